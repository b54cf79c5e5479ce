#include "app/app.h"

#include <chrono>
#include <iostream>

#include "core/diag.h"
#include "core/files.h"
#include "core/text.h"
#include "core/texts.h"
#include "device/device.h"

namespace veldrin::app {
namespace {

// The relay manager keeps its handler alive with shared ownership, while App is owned by its host.
// This forwarder points back at the App, which stops the relay (joining every inference task)
// before it goes away. It also writes the diagnostic log's inference events: identifiers, the
// outcome's code and the time taken, never the messages or the answer.
class forwardingHandler final : public relay::InferenceHandler {
 public:
  explicit forwardingHandler(App* app) : app_(app) {}
  inference::Result HandleInference(const Context& ctx, const inference::Call& call) override {
    if (!diag::Enabled()) return app_->HandleInference(ctx, call);
    const auto start = logStart(call);
    auto r = app_->HandleInference(ctx, call);
    logEnd(call.RequestID, call.Model, start, r);
    return r;
  }
  // The same without a thread per request (App::StartInference always starts the call).
  bool StartInference(const Context& ctx, inference::Call& call, DoneFunc& done) override {
    if (!diag::Enabled()) return app_->StartInference(ctx, call, done);
    DoneFunc logged = [request = call.RequestID, model = call.Model, start = logStart(call),
                       relayDone = std::move(done)](inference::Result r) {
      logEnd(request, model, start, r);
      relayDone(std::move(r));
    };
    return app_->StartInference(ctx, call, logged);
  }

 private:
  static std::chrono::steady_clock::time_point logStart(const inference::Call& call) {
    diag::Log("inference-start", {{"request", call.RequestID}, {"model", call.Model}, {"stream", call.Stream}});
    return std::chrono::steady_clock::now();
  }
  static void logEnd(const std::string& request, const std::string& model, std::chrono::steady_clock::time_point start,
                     const inference::Result& r) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    diag::Log("inference-end", {{"request", request},
                                {"model", model},
                                {"outcome", r.ErrorCode.empty() ? std::string("ok") : r.ErrorCode},
                                {"ms", ms.count()}});
  }

 private:
  App* app_;
};

// The relay manager's hooks as the app hands them on, with a diagnostic line for each wait
// before reconnecting (a session ended or could not start).
relay::ManagerOptions withDiagnostics(relay::ManagerOptions opts) {
  auto wait = std::move(opts.Wait);
  if (!wait) wait = [](const Context& ctx, std::chrono::milliseconds d) { return ctx.WaitFor(d); };
  opts.Wait = [wait = std::move(wait)](const Context& ctx, std::chrono::milliseconds d) {
    diag::Log("relay-reconnect-wait", {{"ms", d.count()}});
    return wait(ctx, d);
  };
  auto ended = std::move(opts.LoopEnded);
  opts.LoopEnded = [ended = std::move(ended)] {
    diag::Log("relay-loop-ended");
    if (ended) ended();
  };
  return opts;
}

}  // namespace

std::string trimSpace(std::string_view s) { return std::string(text::trimSpace(s)); }

Error userFacingError(const Error& err) {
  if (err.Is(session::ErrSessionExpired())) return Error::New(texts::SessionExpired);
  return Error::New(controlplane::UserMessage(err));
}

std::optional<Error> userFacingError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return userFacingError(*err);
}

App::App(Options opts) {
  auto userDir = opts.UserDir ? opts.UserDir() : files::UserDir();
  auto keys = opts.Keychain ? opts.Keychain : keychain::System();
  // Private when it is ours. Another user's folder is not used at all, and that is said aloud:
  // nothing will be kept.
  if (userDir) {
    if (auto secured = files::SecureDir(*userDir); !secured) userDir = Fail(secured.error());
  }
  if (!userDir) {
    diag::Log("state-folder-unusable", {{"error", userDir.error().Text()}});
    if (const auto* p = userDir.error().As<files::PathProblem>(); p && userDir.error().Is(files::ErrNotOurs())) {
      refusedDir_ = p->path;
      std::cerr << "Warning: " << userDir.error().Text() << "; nothing will be saved" << std::endl;
    }
  }
  // A store that cannot be created is simply absent.
  if (userDir) credentials_ = std::make_unique<credentials::Store>(*userDir, keys);

  config_ = opts.Config ? *opts.Config : config::Load();
  std::string relayAddr = config::DeriveRelayGRPCAddr(config_.ControlPlaneURL, config_.RelayGRPCAddr);

  if (userDir) {
    routeStore_ = std::make_unique<modelroute::Store>(*userDir);
    secretStore_ = std::make_unique<providersecrets::Store>(*userDir, keys);
  }

  controlPlane_ = std::make_unique<controlplane::Client>(config_.ControlPlaneURL);
  relayManager_ = relay::NewManager(relayAddr, device::Name(), withDiagnostics(std::move(opts.Relay)));
  diag::Log("app-start", {{"relay", relayAddr}, {"stores", userDir.has_value()}});
  now_ = opts.Now ? std::move(opts.Now) : [] { return Time::Now(); };

  relayManager_->SetInferenceHandler(std::make_shared<forwardingHandler>(this));
  loadPersistedRoutes();
}

App::~App() {
  // Joins the relay loop and every inference task before the fields they use are destroyed.
  relayManager_.reset();
}

std::unique_ptr<App> NewApp(Options opts) { return std::make_unique<App>(std::move(opts)); }

std::function<void(const Context&)> Startup(App& app) {
  return [&app](const Context& ctx) { app.startup(ctx); };
}

void App::startup(const Context& ctx) {
  {
    std::lock_guard lk(ctxMu_);
    ctx_ = ctx;
  }
  restorePersistedState();
  ensureRelayRunning();
}

std::optional<Context> App::startedContext() const {
  std::lock_guard lk(ctxMu_);
  return ctx_;
}

Context App::appContext() const {
  auto ctx = startedContext();
  return ctx ? *ctx : Context::Background();
}

void App::restorePersistedState() {
  auto st = loadPersistedState();
  if (!st) {
    // An unreadable state counts as none; the page shows the sign-in screen.
    diag::Log("session-not-restored", {{"error", st.error().Text()}});
    return;
  }
  sessions_.Restore(session::Snapshot{st->AccessToken, st->UserID, st->Username, st->DisplayName, st->ExpiresAt,
                                      st->AgentID, st->AgentToken});
}

Result<credentials::PersistedState> App::loadPersistedState() {
  if (!credentials_) return credentials::PersistedState{};
  return credentials_->Load();
}

Status App::persistState(const std::string& username, bool rememberUsername) {
  if (!credentials_) return {};
  auto s = sessions_.Snapshot();
  credentials::PersistedState st;
  st.Username = username;
  st.RememberUsername = rememberUsername;
  st.AccessToken = s.AccessToken;
  st.ExpiresAt = s.ExpiresAt;
  st.UserID = s.UserID;
  st.DisplayName = s.DisplayName;
  st.AgentID = s.AgentID;
  st.AgentToken = s.AgentToken;
  return credentials_->Save(st);
}

Status App::syncSession(const std::string& accessToken) {
  auto me = controlPlane_->Me(appContext(), accessToken);
  if (!me) {
    if (me.error().Is(controlplane::ErrUnauthorized())) {
      sessions_.ClearUIOf(accessToken);
      return Fail(userFacingError(session::ErrSessionExpired()));
    }
    return Fail(userFacingError(me.error()));
  }
  // Signed out (or in again) while this command ran: what it read belongs to a session that ended.
  if (!sessions_.RefreshUI(accessToken, me->User.ID, me->User.Username, me->User.DisplayName, me->ExpiresAt)) return {};
  return persistState(sessions_.Snapshot().Username, true);
}

void App::ensureRelayRunning() {
  auto ctx = startedContext();
  if (!relayManager_ || !ctx) return;
  auto s = sessions_.Snapshot();
  // Without both halves of the identity the manager starts nothing.
  if (!s.AgentID.empty() && !s.AgentToken.empty()) diag::Log("relay-ensure-running", {{"agent", s.AgentID}});
  relayManager_->EnsureRunning(*ctx, relay::Credentials{s.AgentID, s.AgentToken});
}

std::vector<clientmodel::StateWarningDTO> App::StateWarnings() {
  std::vector<clientmodel::StateWarningDTO> out;
  if (refusedDir_) out.push_back({refusedDir_->string(), texts::StateFolderRefused(refusedDir_->string())});
  if (credentials_ && !credentials_->CheckFile()) {
    std::string f = credentials_->Path().string();
    out.push_back({f, texts::ClientStateUnreadable(f)});
  }
  if (routeStore_ && !routeStore_->Load()) {
    std::string f = routeStore_->Path().string();
    out.push_back({f, texts::RouteFileUnreadable(f)});
  }
  return out;
}

Result<std::string> App::requireAccessToken() {
  auto tok = sessions_.RequireAccessToken(now());
  if (!tok) return Fail(userFacingError(session::ErrSessionExpired()));
  return tok;
}

}  // namespace veldrin::app
