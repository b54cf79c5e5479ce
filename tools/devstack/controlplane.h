#pragma once
// The reference control plane: in-memory users, access tokens, agents and model records behind
// the HTTP/JSON API the agent speaks, plus the loopback-only /internal/relay/* endpoints a relay
// running in another process uses as its RelayDirectory.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devstack/directory.h"
#include "devstack/util.h"

namespace veldrin::devstack {

struct ControlPlaneOptions {
  std::string demoUser = "demo";
  std::string demoPassword = "demo-password";
  std::chrono::seconds tokenTTL = std::chrono::hours(12);
  // Public OpenAI-compatible base URL written into published records.
  std::string publicEndpoint = "http://127.0.0.1:8081/v1";
  // An agent the relay has not heard of for this long shows as offline: a relay that was killed
  // never reports the disconnect.
  std::chrono::milliseconds relayStaleAfter = std::chrono::seconds(60);
};

// Faults put on the agent's API (/api/...), so tests can see a slow or failing service. Set at run time
// through POST /admin/faults; GET /admin/faults shows them and "held", the number of requests being
// delayed or hung at that moment.
struct ControlPlaneFaults {
  // Waited before each matching request is handled.
  int64_t delayMs = 0;
  // "none"; "status:NNN", an HTML error page with that status, as a proxy in front sends; "drop", the
  // connection closed after the headers, before the promised body; "hang", no answer until the faults
  // change or the server stops (then 503).
  std::string fail = "none";
  // Only requests whose path starts with this; empty: every /api/ request.
  std::string path;
  // The number of requests to fault, then the faults clear themselves; 0: until changed.
  int64_t times = 0;
};

// Checks a fault text ("none", "status:502", "drop", "hang").
Status ValidateControlPlaneFail(const std::string& fail);

class ControlPlane : public RelayDirectory {
 public:
  explicit ControlPlane(ControlPlaneOptions opts);
  ~ControlPlane() override;

  Status Start(const HostPort& at);
  void Stop();
  int Port() const { return http_.Port(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  void SetPublicEndpoint(std::string url);

  // Replaces the faults with the members present in `patch` over the defaults ("delayMs", "fail",
  // "path", "times"); an empty object clears them.
  Status SetFaults(const nlohmann::json& patch);
  OJson Faults();

  Result<bool> VerifyAgent(const std::string& agentId, const std::string& agentToken) override;
  Result<std::vector<PublishedModel>> PublishedModels() override;
  void ReportRelayEvent(const std::string& agentId, RelayEvent ev) override;

 private:
  struct User {
    std::string id, username, password, email, displayName;
  };
  struct Token {
    std::string userId;
    Time expiresAt;
  };
  struct Agent {
    std::string id{}, ownerId{}, token{}, fingerprint{}, deviceName{}, version{};
    std::string relayStatus = "offline";
    std::optional<Time> lastHeartbeatAt{}, connectedAt{};
    std::chrono::steady_clock::time_point lastSeen{};
    int64_t reconnectCount = 0;
    bool everConnected = false;
  };
  struct Model {
    std::string id{}, ownerId{}, agentId{}, name{}, modelId{}, providerId{}, baseURL{}, apiKeyMasked{};
    std::string connectivity = "offline", listingStatus = "draft", detectMessage{};
    std::string publicModelName{}, publicEndpoint{};
    Time createdAt{}, updatedAt{};
  };
  using Req = httplib::Request;
  using Res = httplib::Response;

  void routes();
  // Applies the faults to one /api/ request; true when it answered (or cut) the request itself.
  bool applyFaults(const Req& req, Res& res);
  // The user id behind the request's bearer token, or empty after replying 401.
  std::string authenticate(const Req& req, Res& res);
  Model* findModel(const std::string& id, const std::string& ownerId);
  Agent* findAgent(const std::string& id);
  // The agent's relay status, turned "offline" once the relay has gone quiet.
  std::string relayStatusOf(const Agent& a) const;
  OJson modelJson(const Model& m);
  OJson userJson(const User& u) const;

  void login(const Req&, Res&);
  void logout(const Req&, Res&);
  void me(const Req&, Res&);
  void registerAgent(const Req&, Res&);
  void relayStatus(const Req&, Res&);
  void listModels(const Req&, Res&);
  void getModel(const Req&, Res&);
  void saveModel(const Req&, Res&);
  void detectResult(const Req&, Res&);
  void publish(const Req&, Res&);
  void delist(const Req&, Res&);
  void deleteModel(const Req&, Res&);

  ControlPlaneOptions opts_;
  HttpRunner http_{HttpRunner::kStreamWorkers};  // the relay asks it once per request, many at once
  std::mutex mu_;
  std::vector<User> users_;
  std::vector<std::pair<std::string, Token>> tokens_;
  std::vector<Agent> agents_;
  std::vector<Model> models_;  // in creation order

  // The faults have a lock of their own: a delayed or hanging request waits on it, never on mu_.
  std::mutex faultMu_;
  std::condition_variable faultCv_;
  ControlPlaneFaults faults_;
  uint64_t faultsSet_ = 0;  // bumped by every SetFaults: releases requests that hang
  int64_t held_ = 0;        // requests being delayed or hung right now
  bool stopping_ = false;
};

// The error envelope {"error":{"code":...,"message":...}}.
void ReplyError(httplib::Response& res, int status, std::string_view code, std::string_view message);

// The display name the control plane shows for a provider id.
std::string ProviderDisplayName(const std::string& providerId);

// A key shown to users: its first three and last four characters around "****".
std::string MaskAPIKey(const std::string& key);

}  // namespace veldrin::devstack
