#pragma once
// Runs one relay session on its own thread and records what the session reported back.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/handler.h"
#include "relay/session.h"
#include "relay/tasks.h"
#include "testutil/fake_relay.h"

namespace veldrin::relaytest {

// An inference handler made from a function, so each test states its answer inline.
class FuncHandler : public relay::InferenceHandler {
 public:
  explicit FuncHandler(std::function<inference::Result(const Context&, const inference::Call&)> fn)
      : fn_(std::move(fn)) {}
  inference::Result HandleInference(const Context& ctx, const inference::Call& call) override { return fn_(ctx, call); }

 private:
  std::function<inference::Result(const Context&, const inference::Call&)> fn_;
};

class SessionRun {
 public:
  explicit SessionRun(std::string addr, std::shared_ptr<relay::InferenceHandler> handler = nullptr) {
    cfg.GRPCAddr = std::move(addr);
    cfg.AgentID = "agent-1";
    cfg.AgentToken = "token-secret";
    cfg.DeviceName = "test-device";
    cfg.Handler = std::move(handler);
    cfg.OnConnected = [this](const Time&) { ++connected; };
    cfg.OnHeartbeat = [this](const Time&) { ++heartbeats; };
    cfg.OnError = [this](const std::string& t) {
      std::lock_guard lk(mu_);
      errors.push_back(t);
    };
    cfg.OnInferenceStart = [this] { ++active; };
    cfg.OnInferenceEnd = [this] { --active; };
    cfg.Tasks = &tasks;
  }
  ~SessionRun() {
    run_.cancel();
    if (thread_.joinable()) thread_.join();
    tasks.Wait();
  }

  void Start() {
    thread_ = std::thread([this] {
      Error e = relay::runSession(run_.ctx, cfg);
      std::lock_guard lk(mu_);
      result_ = e;
      cv_.notify_all();
    });
  }
  void Cancel() { run_.cancel(); }
  const Context& ctx() const { return run_.ctx; }

  // The session's returned error, once it has ended within `limit`.
  std::optional<Error> Result(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return result_.has_value(); });
    return result_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lk(mu_);
    return errors;
  }

  relay::sessionConfig cfg;
  relay::TaskGroup tasks;
  std::atomic<int> connected{0}, heartbeats{0}, active{0};

 private:
  Context::WithCancelResult run_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> result_;
  std::vector<std::string> errors;
  std::thread thread_;
};

// Accepts the agent's connection, checks that it opened with a hello, and answers it.
inline std::shared_ptr<FakeConn> Handshake(FakeRelay& relay, int64_t heartbeatMs = 3'600'000) {
  auto conn = relay.Accept();
  if (!conn) return nullptr;
  auto hello = conn->Next();
  if (!hello || !hello->has_hello()) return nullptr;
  conn->Send(HelloAck(heartbeatMs));
  return conn;
}

}  // namespace veldrin::relaytest
