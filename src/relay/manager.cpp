#include "relay/manager.h"

#include <algorithm>
#include <mutex>

namespace veldrin::relay {

Manager::Manager(std::string grpcAddr, std::string deviceName, ManagerOptions opts)
    : grpcAddr_(std::move(grpcAddr)), deviceName_(std::move(deviceName)), opts_(std::move(opts)) {
  if (!opts_.Wait) opts_.Wait = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.WaitFor(d); };
  if (!opts_.Security) opts_.Security = SecurityFromEnv();
}

Manager::~Manager() {
  {
    std::unique_lock lk(mu_);
    if (runCancel_) (*runCancel_)();
    runCancel_.reset();
  }
  loops_.Wait();
  tasks_.Wait();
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
  std::unique_lock lk(mu_);
  if (running_ && creds == creds_) return;
  if (runCancel_) (*runCancel_)();
  creds_ = creds;
  running_ = true;
  auto run = Context::WithCancel(ctx);
  runCancel_ = run.cancel;
  uint64_t gen = ++generation_;
  loops_.Go([this, runCtx = run.ctx, gen] {
    runLoop(runCtx, gen);
    if (opts_.LoopEnded) opts_.LoopEnded();
  });
}

void Manager::Stop() {
  std::unique_lock lk(mu_);
  if (runCancel_) (*runCancel_)();
  runCancel_.reset();
  running_ = false;
  status_ = kStatusOffline;
  connectedAt_.reset();
  lastHeartbeatAt_.reset();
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
  s.ActiveInferenceCount = activeInferences_.load();
  return s;
}

void Manager::markConnected(const Context& loop, const Time& t) {
  std::unique_lock lk(mu_);
  if (loop.Done()) return;
  status_ = kStatusOnline;
  connectedAt_ = t;
  lastError_.clear();
}

void Manager::markHeartbeat(const Context& loop, const Time& t) {
  std::unique_lock lk(mu_);
  if (loop.Done()) return;
  status_ = kStatusOnline;
  lastHeartbeatAt_ = t;
  lastError_.clear();
}

void Manager::markError(const Context& loop, const std::string& text) {
  std::unique_lock lk(mu_);
  if (loop.Done()) return;
  status_ = kStatusDegraded;
  lastError_ = text;
}

void Manager::setStatus(const Context& loop, const char* status, const std::string& text) {
  std::unique_lock lk(mu_);
  if (loop.Done()) return;
  status_ = status;
  if (!text.empty()) lastError_ = text;
}

void Manager::runLoop(Context ctx, uint64_t generation) {
  for (size_t attempt = 0;; ++attempt) {
    if (ctx.Done()) return;
    setStatus(ctx, kStatusConnecting, "");

    sessionConfig cfg;
    {
      std::shared_lock lk(mu_);
      cfg.GRPCAddr = grpcAddr_;
      cfg.AgentID = creds_.AgentID;
      cfg.AgentToken = creds_.AgentToken;
      cfg.DeviceName = deviceName_;
      cfg.ProtocolVersion = kProtocolVersion;
      cfg.ClientVersion = kClientVersion;
      cfg.Handler = inferenceHandler_;
    }
    cfg.OnConnected = [this, ctx](const Time& t) { markConnected(ctx, t); };
    cfg.OnHeartbeat = [this, ctx](const Time& t) { markHeartbeat(ctx, t); };
    cfg.OnError = [this, ctx](const std::string& text) { markError(ctx, text); };
    cfg.OnInferenceStart = [this] { activeInferences_.fetch_add(1); };
    cfg.OnInferenceEnd = [this] { activeInferences_.fetch_sub(1); };
    cfg.Tasks = &tasks_;
    cfg.Security = *opts_.Security;

    Error err = runSession(ctx, cfg);

    std::chrono::milliseconds delay;
    {
      std::unique_lock lk(mu_);
      if (ctx.Done()) {
        // A replaced loop leaves its successor's state alone.
        if (generation == generation_) {
          running_ = false;
          status_ = kStatusOffline;
        }
        return;
      }
      ++reconnectCount_;
      status_ = kStatusDegraded;
      lastError_ = err.Text();
      delay = kBackoff[std::min<size_t>(attempt, kBackoff.size() - 1)];
    }
    if (opts_.Wait(ctx, delay)) return;
  }
}

}  // namespace veldrin::relay
