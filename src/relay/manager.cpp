/*
 * Runs the relay connection on a background thread of control and keeps the status that callers
 * read. EnsureRunning starts runLoop in loops_, and runLoop calls runSession repeatedly, passing
 * callbacks through which the session reports back into the fields guarded by mu_. Starting,
 * stopping and destroying each advance generation_, so a loop that is still winding down can be
 * told from the current one. Contexts are cancelled only after mu_ is released.
 */
#include "relay/manager.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/diag.h"
#include "relay/session.h"
#include "relay/tasks.h"

namespace veldrin::relay {

Manager::Manager(std::string grpcAddr, std::string deviceName, ManagerOptions opts)
    : grpcAddr_(std::move(grpcAddr)),
      deviceName_(std::move(deviceName)),
      opts_(std::move(opts)),
      loops_(std::make_unique<TaskGroup>()),
      tasks_(std::make_unique<TaskGroup>()) {
  if (!opts_.Wait) opts_.Wait = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.WaitFor(d); };
  // Filled in here so that runLoop can dereference the optional without a check.
  if (!opts_.Security) opts_.Security = SecurityFromEnv();
}

Manager::~Manager() {
  std::optional<CancelFunc> cancel;
  {
    std::unique_lock lk(mu_);
    ++generation_;
    cancel = std::exchange(runCancel_, std::nullopt);
  }
  if (cancel) (*cancel)();
  // Loops are joined before tasks: a running session can still add requests to tasks_, and both
  // use this object's members.
  loops_->Wait();
  tasks_->Wait();
}

std::unique_ptr<Manager> NewManager(std::string grpcAddr, std::string deviceName, ManagerOptions opts) {
  return std::make_unique<Manager>(std::move(grpcAddr), std::move(deviceName), std::move(opts));
}

void Manager::SetInferenceHandler(std::shared_ptr<InferenceHandler> handler) {
  std::unique_lock lk(mu_);
  inferenceHandler_ = std::move(handler);
}

void Manager::EnsureRunning(const Context& ctx, const Credentials& creds) {
  if (creds.AgentID.empty() || creds.AgentToken.empty()) return;
  std::optional<CancelFunc> previous;
  std::unique_lock lk(mu_);
  // Stop clears running_, so the same credentials start a new loop after it. Different credentials
  // replace a running loop; empty ones were turned away above and leave it running.
  if (running_ && creds == creds_) return;
  previous = std::exchange(runCancel_, std::nullopt);
  creds_ = creds;
  running_ = true;
  auto run = Context::WithCancel(ctx);
  runCancel_ = run.cancel;
  uint64_t gen = ++generation_;
  loops_->Go([this, runCtx = run.ctx, gen] {
    runLoop(runCtx, gen);
    if (opts_.LoopEnded) opts_.LoopEnded();
  });
  lk.unlock();
  // Cancelling runs the old loop's cancel hooks, which take locks of their own: never under mu_.
  // The old loop is already outdated by the new generation.
  if (previous) (*previous)();
}

void Manager::Stop() {
  std::optional<CancelFunc> cancel;
  {
    std::unique_lock lk(mu_);
    // reconnectCount_ and lastError_ are not reset, so a snapshot taken after a stop still shows
    // them.
    ++generation_;  // the stopped loop's later state changes are ignored from here on
    cancel = std::exchange(runCancel_, std::nullopt);
    running_ = false;
    status_ = kStatusOffline;
    connectedAt_.reset();
    lastHeartbeatAt_.reset();
  }
  if (cancel) (*cancel)();
}

relay::Snapshot Manager::Snapshot() const {
  relay::Snapshot s;
  {
    std::shared_lock lk(mu_);
    s.Status = status_;
    s.LastHeartbeatAt = lastHeartbeatAt_;
    s.ReconnectCount = reconnectCount_;
    s.ConnectedAt = connectedAt_;
    s.LastError = lastError_;
  }
  // Read outside mu_ because it is atomic; it may be slightly newer than the fields copied above.
  s.ActiveInferenceCount = activeInferences_.load();
  return s;
}

void Manager::markConnected(uint64_t loop, const Time& t) {
  {
    std::unique_lock lk(mu_);
    if (loop != generation_) return;
    status_ = kStatusOnline;
    connectedAt_ = t;
    lastError_.clear();
  }
  diag::Log("relay-session-up");
}

void Manager::markHeartbeat(uint64_t loop, const Time& t) {
  std::unique_lock lk(mu_);
  if (loop != generation_) return;
  status_ = kStatusOnline;
  lastHeartbeatAt_ = t;
  // A heartbeat also lifts the degraded state that markError set, without touching connectedAt_.
  lastError_.clear();
}

void Manager::markError(uint64_t loop, const std::string& text) {
  std::unique_lock lk(mu_);
  if (loop != generation_) return;
  status_ = kStatusDegraded;
  lastError_ = text;
}

void Manager::setStatus(uint64_t loop, const char* status, const std::string& text) {
  std::unique_lock lk(mu_);
  if (loop != generation_) return;
  status_ = status;
  // Empty text keeps the earlier error, so the reason for the last failure stays visible while the
  // loop is connecting again.
  if (!text.empty()) lastError_ = text;
}

void Manager::runLoop(Context ctx, uint64_t generation) {
  for (size_t attempt = 0;; ++attempt) {
    if (ctx.Done()) return;
    setStatus(generation, kStatusConnecting, "");

    sessionConfig cfg;
    {
      // Copied afresh for each attempt, which is how a newly installed handler reaches the next
      // session.
      std::shared_lock lk(mu_);
      cfg.GRPCAddr = grpcAddr_;
      cfg.AgentID = creds_.AgentID;
      cfg.AgentToken = creds_.AgentToken;
      cfg.DeviceName = deviceName_;
      cfg.ProtocolVersion = kProtocolVersion;
      cfg.ClientVersion = kClientVersion;
      cfg.Handler = inferenceHandler_;
    }
    cfg.OnConnected = [this, generation](const Time& t) { markConnected(generation, t); };
    cfg.OnHeartbeat = [this, generation](const Time& t) { markHeartbeat(generation, t); };
    cfg.OnError = [this, generation](const std::string& text) { markError(generation, text); };
    // Unlike the callbacks above, these two ignore the generation: requests may outlive their
    // loop, and an end that was skipped would leave the count too high for good.
    cfg.OnInferenceStart = [this] { activeInferences_.fetch_add(1); };
    cfg.OnInferenceEnd = [this] { activeInferences_.fetch_sub(1); };
    cfg.Tasks = tasks_.get();
    cfg.Security = *opts_.Security;
    if (opts_.MaxInferenceBytes) cfg.MaxInferenceBytes = opts_.MaxInferenceBytes;

    Error err = runSession(ctx, cfg);
    // The error's text may quote the relay; the log keeps to the attempt number.
    diag::Log("relay-session-down", {{"attempt", attempt}});

    std::chrono::milliseconds delay;
    {
      std::unique_lock lk(mu_);
      // A stopped or replaced loop leaves its successor's state alone.
      if (generation != generation_) return;
      // Still the current generation, so neither Stop nor a replacement ended the context.
      // Clearing running_ lets a later EnsureRunning start again with the same credentials.
      if (ctx.Done()) {
        running_ = false;
        status_ = kStatusOffline;
        return;
      }
      ++reconnectCount_;
      status_ = kStatusDegraded;
      lastError_ = err.Text();
      // The index stops at the last entry: attempt 0 waits 1 s, attempt 3 waits 10 s, and attempt
      // 7 uses index 4, 30 s.
      delay = kBackoff[std::min<size_t>(attempt, kBackoff.size() - 1)];
    }
    // Waits with mu_ released, so Stop and Snapshot are not held up by the back-off.
    if (opts_.Wait(ctx, delay)) return;
  }
}

}  // namespace veldrin::relay
