#pragma once
// The reference relay: the gRPC RelayService agents connect to, and a public OpenAI-compatible
// HTTP endpoint whose chat completions for published models are sent to the serving agent.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "devstack/directory.h"
#include "devstack/util.h"

namespace veldrin::devstack {

struct RelayOptions {
  HostPort grpcListen{"127.0.0.1", 9090};
  HostPort publicListen{"127.0.0.1", 8081};
  int64_t heartbeatMs = 15000;  // sent in hello_ack
  // Limit handed to the agent with every request; the relay waits a little longer itself.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(120);
  // PEM files; both set: agents connect with TLS instead of plaintext HTTP/2.
  std::string tlsCertFile{};
  std::string tlsKeyFile{};
};

class AgentConn;

class Relay {
 public:
  // `dir` must outlive the relay.
  Relay(RelayOptions opts, RelayDirectory& dir);
  ~Relay();

  Status Start();
  void Stop();
  int GrpcPort() const { return grpcPort_; }
  int PublicPort() const { return http_.Port(); }
  std::string PublicURL() const { return "http://127.0.0.1:" + std::to_string(PublicPort()) + "/v1"; }
  bool AgentConnected(const std::string& agentId);

 private:
  class Service;
  using Req = httplib::Request;
  using Res = httplib::Response;

  void routes();
  void listModels(const Req&, Res&);
  void getModel(const Req&, Res&);
  void chatCompletions(const Req&, Res&);
  std::shared_ptr<AgentConn> connFor(const std::string& agentId);

  RelayOptions opts_;
  RelayDirectory& dir_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> grpc_;
  int grpcPort_ = 0;
  HttpRunner http_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AgentConn>> agents_;
  std::atomic<bool> stopping_{false};
};

// OpenAI-style error body: {"error":{"message":...,"type":...,"param":null,"code":...}}.
OJson OpenAIError(std::string_view message, std::string_view type, std::string_view code);

}  // namespace veldrin::devstack
