#pragma once
// Keeps the agent connected to the relay: one background loop runs sessions one after another,
// waits 1, 2, 5, 10, then 30 s between them, and records a small status for the interface.
// Thread-safe: every public member may be called from any thread; none blocks on the network.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/context.h"
#include "core/time.h"
#include "relay/handler.h"
#include "relay/security.h"

namespace veldrin::relay {

class TaskGroup;

struct Credentials {
  std::string AgentID;
  std::string AgentToken;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

inline constexpr const char* kStatusOffline = "offline";
inline constexpr const char* kStatusConnecting = "connecting";
inline constexpr const char* kStatusOnline = "online";
inline constexpr const char* kStatusDegraded = "degraded";

struct Snapshot {
  std::string Status;
  std::optional<Time> LastHeartbeatAt;
  int ReconnectCount = 0;
  std::optional<Time> ConnectedAt;
  std::string LastError;
  int ActiveInferenceCount = 0;
};

inline constexpr std::array<std::chrono::seconds, 5> kBackoff = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                                 std::chrono::seconds(5), std::chrono::seconds(10),
                                                                 std::chrono::seconds(30)};

struct ManagerOptions {
  // Waits `delay` or until `ctx` ends; true when `ctx` ended. Tests shorten the back-off with it.
  std::function<bool(const Context& ctx, std::chrono::milliseconds delay)> Wait;
  // Called as a loop returns, after its last state change; lets tests know a replaced loop is gone.
  std::function<void()> LoopEnded;
  // How sessions secure the connection; default: from the environment (SecurityFromEnv).
  std::optional<TransportSecurity> Security;
  // Bytes of prompt the requests in flight may hold together before new ones are refused with
  // AGENT_BUSY; 0: 512 MiB.
  size_t MaxInferenceBytes = 0;
};

class Manager {
 public:
  Manager(std::string grpcAddr, std::string deviceName, ManagerOptions opts = {});
  // Cancels the loop and joins it and every inference task still running.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The next session uses it; the one in progress keeps its own.
  void SetInferenceHandler(std::shared_ptr<InferenceHandler> handler);
  // Starts the loop for `creds` unless it already runs for them; `ctx` is the application's.
  void EnsureRunning(const Context& ctx, const Credentials& creds);
  // Cancels the loop and marks the manager offline at once, without waiting for the loop.
  void Stop();
  relay::Snapshot Snapshot() const;

 private:
  void runLoop(Context ctx, uint64_t generation);
  // Loop-side state changes, by the loop's generation. Each applies only while that generation is
  // current, checked under the lock that Stop and EnsureRunning advance it under, so a loop that
  // was stopped or replaced never overwrites the state of what came after it.
  void markConnected(uint64_t loop, const Time& t);
  void markHeartbeat(uint64_t loop, const Time& t);
  void markError(uint64_t loop, const std::string& text);
  void setStatus(uint64_t loop, const char* status, const std::string& text);

  mutable std::shared_mutex mu_;
  const std::string grpcAddr_;
  const std::string deviceName_;
  Credentials creds_;
  std::shared_ptr<InferenceHandler> inferenceHandler_;
  bool running_ = false;
  std::optional<CancelFunc> runCancel_;
  std::atomic<int32_t> activeInferences_{0};
  std::string status_ = kStatusOffline;
  std::optional<Time> lastHeartbeatAt_;
  int reconnectCount_ = 0;
  std::optional<Time> connectedAt_;
  std::string lastError_;

  // Which loop is current: a stopped or replaced loop finds its number outdated.
  uint64_t generation_ = 0;
  ManagerOptions opts_;
  // Behind pointers so that users of this header do not see the task pool.
  const std::unique_ptr<TaskGroup> loops_;  // current and replaced loops
  const std::unique_ptr<TaskGroup> tasks_;  // inference requests, which outlive their sessions
};

std::unique_ptr<Manager> NewManager(std::string grpcAddr, std::string deviceName, ManagerOptions opts = {});

}  // namespace veldrin::relay
