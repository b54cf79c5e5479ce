#pragma once
// The reference relay: the gRPC RelayService agents connect to, and a public OpenAI-compatible
// HTTP endpoint whose chat completions for published models are sent to the serving agent.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

// What the relay does with agents, changeable while it runs (for tests that watch an agent lose
// its relay and get it back).
enum class RelayMode {
  Serve,   // as a relay does
  Refuse,  // connected agents are cut off; each hello is answered with SERVICE_UNAVAILABLE
  Down,    // the gRPC port is closed (agents get "connection refused"); the public endpoint stays
};
// "serve", "refuse", "down"; none for anything else.
std::optional<RelayMode> ParseRelayMode(std::string_view name);
std::string_view RelayModeName(RelayMode m);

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
  // Also on the public listener: GET /admin/relay shows {"mode","agents"}, POST /admin/relay with
  // {"mode":"refuse"} changes it. Going back to Serve from Down listens on the same gRPC port.
  Status SetMode(RelayMode m);
  RelayMode Mode();

 private:
  class Service;
  using Req = httplib::Request;
  using Res = httplib::Response;

  void routes();
  void listModels(const Req&, Res&);
  void getModel(const Req&, Res&);
  void chatCompletions(const Req&, Res&);
  std::shared_ptr<AgentConn> connFor(const std::string& agentId);
  Status startGrpc(const std::string& addr);
  void stopGrpc();
  void cutOffAgents();

  RelayOptions opts_;
  RelayDirectory& dir_;
  std::unique_ptr<Service> service_;
  std::mutex grpcMu_;  // the gRPC server's life and the mode
  std::unique_ptr<grpc::Server> grpc_;
  int grpcPort_ = 0;
  std::atomic<RelayMode> mode_{RelayMode::Serve};
  HttpRunner http_{HttpRunner::kStreamWorkers};  // every public client stream at once
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AgentConn>> agents_;
  std::atomic<bool> stopping_{false};
};

// OpenAI-style error body: {"error":{"message":...,"type":...,"param":null,"code":...}}.
OJson OpenAIError(std::string_view message, std::string_view type, std::string_view code);

}  // namespace veldrin::devstack
