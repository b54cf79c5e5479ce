#pragma once
// The application object: every command the page calls, the shared steps they use, start-up, and
// the relay's inference handler that routes each request to the local model server.
//
// Built once by NewApp and started once by `startup` (through the hook that Startup makes) before
// the first command. Commands may run at the same time as each other and as relay inference tasks.
// App has no lock of its own: its fields are fixed after start-up, and each component guards its
// own state.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientmodel/clientmodel.h"
#include "config/config.h"
#include "controlplane/controlplane.h"
#include "core/context.h"
#include "core/error.h"
#include "core/texts.h"
#include "core/time.h"
#include "credentials/store.h"
#include "httpclient/client.h"
#include "keychain/keychain.h"
#include "modelroute/route.h"
#include "providersecrets/store.h"
#include "relay/handler.h"
#include "relay/manager.h"
#include "session/session.h"
#include "traffic/meter.h"

namespace veldrin::app {

inline constexpr std::string_view kAgentVersion = "0.1.0";

inline constexpr std::string_view kRouteNotFoundCode = "MODEL_ROUTE_NOT_FOUND";
inline constexpr std::string_view kRouteNotFoundMessage = texts::RouteNotFound;

// What NewApp builds, replaceable so that tests can run against fakes. Every unset member takes
// the production choice.
struct Options {
  // Control-plane URL and relay override; default: from the environment.
  std::optional<config::Config> Config;
  // The per-user directory holding the state files; default: files::UserDir. A failure leaves
  // the app without its stores.
  std::function<Result<std::filesystem::path>()> UserDir;
  // The credential store behind the tokens and provider keys; default: the system's.
  std::shared_ptr<keychain::Keychain> Keychain;
  // The clock every session validity test asks; default: the system clock.
  std::function<Time()> Now;
  // Relay manager hooks (back-off wait); default: none.
  relay::ManagerOptions Relay;
};

class App : public relay::InferenceHandler {
 public:
  // Use NewApp.
  explicit App(Options opts);
  // Stops the relay and waits for its loop and inference tasks, which use this object.
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up step: keeps `ctx` (every control-plane call and the relay run under it), restores
  // the stored session and starts the relay when agent credentials are known.
  void startup(const Context& ctx);

  // Session commands.
  clientmodel::SessionStatusDTO GetSessionStatus();
  // The password is sent with the one sign-in request and kept nowhere.
  Result<clientmodel::LoginResult> Login(const std::string& username, const std::string& password);
  Status Logout();
  std::string Greet(const std::string& name);

  // Model commands.
  Result<std::vector<clientmodel::ClientModel>> ListModels();
  Result<clientmodel::ClientModel> GetModel(const std::string& id);
  Result<clientmodel::ClientModel> SaveModelDraft(const clientmodel::SaveModelDraftInput& in);
  Result<clientmodel::DiscoverProviderModelsResult> DiscoverProviderModels(
      const clientmodel::DiscoverProviderModelsInput& in);
  Result<clientmodel::DetectModelResult> DetectModel(const clientmodel::DetectModelInput& in);

  // Listing commands.
  Result<clientmodel::ClientModel> PublishModel(const std::string& id);
  Result<clientmodel::ClientModel> DelistModel(const std::string& id);
  Status DeleteModel(const std::string& id);

  // Relay commands.
  Status ConnectRelay();
  void DisconnectRelay();
  clientmodel::RelayStatusDTO RelayStatus();
  // The relay manager's own view only: no control-plane request, PublishedModelCount 0. Cheap
  // enough to be asked often (metrics).
  clientmodel::RelayStatusDTO LocalRelayStatus();
  // One entry per model identifier the relay has asked for since start, in byte order of the
  // identifiers. Never fails.
  std::vector<clientmodel::RelayActivityEntry> RelayActivity();

  // The state folder or files that cannot be used right now (a folder of another user, a file
  // that cannot be read or decoded), each with the page's text naming it. Asked again on each call.
  std::vector<clientmodel::StateWarningDTO> StateWarnings();

  // The relay's handler: forwards the call to the local server its model's route names, and
  // counts it for RelayActivity.
  inference::Result HandleInference(const Context& ctx, const inference::Call& call) override;
  // The same on the forwarding client's loop, without a thread per request.
  bool StartInference(const Context& ctx, inference::Call& call, DoneFunc& done) override;

 private:
  // Shared steps.
  void restorePersistedState();
  Result<credentials::PersistedState> loadPersistedState();
  Status persistState(const std::string& username, bool rememberUsername);
  Status syncSession(const std::string& accessToken);
  void ensureRelayRunning();
  Result<std::string> requireAccessToken();

  // Model steps.
  std::vector<clientmodel::ClientModel> mapModels(const std::vector<controlplane::ModelDTO>& dtos,
                                                  const std::string& ownerUserID);
  Result<clientmodel::ClientModel> saveModelDraft(const std::string& accessToken,
                                                  const clientmodel::SaveModelDraftInput& in);
  Result<clientmodel::ClientModel> changeListing(const std::string& id, bool publish);
  void cleanupAfterDelete(const controlplane::ModelDTO& record);

  // Routes.
  void rememberRoute(const std::string& apiKey, const clientmodel::ClientModel& model);
  void forgetRoute(const std::string& modelID, const std::string& registryID);
  void loadPersistedRoutes();
  inference::Result forward(const Context& ctx, const inference::Call& call, traffic::Meter::Request& metered);
  static inference::Result routeNotFound();

  // The shell's context, or the background one before start-up.
  Context appContext() const;
  std::optional<Context> startedContext() const;
  Time now() const { return now_(); }
  std::string sessionUserID() const { return sessions_.Snapshot().UserID; }

  // Set once by startup; the mutex only makes that one hand-over visible to every thread.
  mutable std::mutex ctxMu_;
  std::optional<Context> ctx_;

  config::Config config_;
  std::unique_ptr<controlplane::Client> controlPlane_;
  session::Manager sessions_;
  std::unique_ptr<credentials::Store> credentials_;  // null when it could not be created
  modelroute::Cache routeCache_;
  // Every forwarded call goes through it, so connections to local servers are reused; it keeps
  // as many idle ones as requests commonly run at once. A loop per core: one thread alone reading
  // every stream's pieces delays the last of a burst by the whole burst's work.
  http::Client forwardClient_{64, 0};
  std::unique_ptr<modelroute::Store> routeStore_;        // null when it could not be created
  std::unique_ptr<providersecrets::Store> secretStore_;  // null when it could not be created
  std::optional<std::filesystem::path> refusedDir_;      // the state folder, when it was refused
  std::unique_ptr<relay::Manager> relayManager_;
  traffic::Meter traffic_;  // counted by inference requests, which ~App waits for first
  std::function<Time()> now_;
};

// Builds the application: stores where they can be created, configuration, control-plane client,
// routes from the route file, an empty session and an offline relay with this app as its handler.
// Never fails.
std::unique_ptr<App> NewApp(Options opts = {});

// The start-up hook for a host: calls `startup` of `app` with the context it is given.
std::function<void(const Context&)> Startup(App& app);

// The commands' trimming of user input: space, tab, LF and CR at both ends, nothing else.
std::string trimSpace(std::string_view s);

// Any failure as a plain error whose text is the page's message; the original is not kept.
Error userFacingError(const Error& err);
std::optional<Error> userFacingError(const std::optional<Error>& err);

}  // namespace veldrin::app
