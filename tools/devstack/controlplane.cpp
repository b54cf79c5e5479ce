/*
 * Serves a small control plane over HTTP from in-memory records: sign-in, agent registration, a
 * model's way from detection to publishing and delisting, and the view a relay needs of agents and
 * published models. A request under /api/ first passes applyFaults, which can delay, hang or spoil
 * it on demand; then its handler authenticates, reads the body, takes mu_ and works on the
 * records. authenticate locks mu_ itself, so handlers call it before taking the lock. Faults have
 * their own mutex, so a held request does not block the records. Helpers that return an empty
 * value or false have already written the error reply, and the caller must simply return.
 */
#include "devstack/controlplane.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>
#include <map>

#include "core/json.h"
#include "core/text.h"

namespace veldrin::devstack {

namespace {

constexpr int kBadRequest = 400, kUnauthorized = 401, kNotFound = 404, kConflict = 409;

// The request body as a JSON object; replies 400 and gives nothing when it is not one.
std::optional<json::Json> bodyObject(const httplib::Request& req, httplib::Response& res) {
  // An empty body counts as {}, so a POST without one gets past this check; "[]" or "3" is valid
  // JSON but still gets the 400.
  auto v = json::Parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
  if (!v || !v->is_object()) {
    ReplyError(res, kBadRequest, "BAD_REQUEST", "请求体必须是 JSON 对象");
    return std::nullopt;
  }
  return std::move(*v);
}

// Reads string members; replies 400 naming the member when one has the wrong type.
bool readStrings(const json::Json& obj, httplib::Response& res,
                 std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  // Stops at the first bad member. Outputs earlier in the list are already written by then, so
  // callers drop them all on false.
  for (auto [name, out] : members) {
    if (auto st = json::ReadString(obj, name, *out); !st) {
      ReplyError(res, kBadRequest, "BAD_REQUEST", st.error().Text());
      return false;
    }
  }
  return true;
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much of
// a guess was right. It reads a.size() bytes from both sides, which is why the sizes are compared
// first.
bool equalSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string trimmed(const std::string& s) { return std::string(text::trimSpace(s)); }

// Reads the number from a "status:NNN" fault: "status:503" gives 503. "status:503x" fails because
// parsing must reach the end of the text, and "status:200" because codes outside 400 to 599 are
// refused.
std::optional<int> faultStatus(const std::string& fail) {
  if (!fail.starts_with("status:")) return std::nullopt;
  std::string_view digits = std::string_view(fail).substr(7);
  int code = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  if (ec != std::errc() || p != digits.data() + digits.size() || code < 400 || code > 599) return std::nullopt;
  return code;
}

// What a reverse proxy in front of a dead or slow service answers: HTML, not the API's JSON.
std::string proxyErrorPage(int status) {
  static const std::map<int, std::string> kReasons = {{500, "Internal Server Error"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Temporarily Unavailable"},
                                                      {504, "Gateway Time-out"}};
  auto reason = kReasons.find(status);
  // A status without an entry gets a general word: 418 becomes "418 Error".
  std::string line = std::to_string(status) + " " + (reason == kReasons.end() ? "Error" : reason->second);
  return "<html>\r\n<head><title>" + line + "</title></head>\r\n<body>\r\n<center><h1>" + line +
         "</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
}

}  // namespace

// SetFaults runs this before storing a fault, so applyFaults can rely on a stored status still
// parsing.
Status ValidateControlPlaneFail(const std::string& fail) {
  if (fail == "none" || fail == "drop" || fail == "hang" || faultStatus(fail)) return {};
  return Fail("unknown fault \"" + fail + "\" (none, status:NNN, drop, hang)");
}

// The body has the form {"error": {"code": ..., "message": ...}}. The code may be empty, as in the
// 401 from authenticate.
void ReplyError(httplib::Response& res, int status, std::string_view code, std::string_view message) {
  ReplyJson(res, status, OJson{{"error", {{"code", code}, {"message", message}}}});
}

std::string ProviderDisplayName(const std::string& providerId) {
  // clang-format off
  static const std::map<std::string, std::string> kNames = {
      {"ollama", "Ollama"},       {"vllm", "vLLM"},           {"lm-studio", "LM Studio"},
      {"llama-cpp", "llama.cpp"}, {"localai", "LocalAI"},     {"tgi", "Text Generation Inference"},
      {"sglang", "SGLang"},       {"xinference", "Xinference"}, {"mlx", "MLX"},
      {"fastchat", "FastChat"},   {"jan", "Jan"},             {"gpt4all", "GPT4All"},
      {"koboldcpp", "KoboldCpp"}, {"tabby", "TabbyAPI"},      {"openllm", "OpenLLM"}};
  // clang-format on
  auto it = kNames.find(providerId);
  // An id not in the table is shown as it stands.
  return it == kNames.end() ? providerId : it->second;
}

// Shows the first three and last four characters: "abcdefghijkl" becomes "abc****ijkl". At eight
// characters or fewer those seven would give away nearly the whole key, so nothing is shown. The
// stars are four whatever the length, so the mask does not reveal it.
std::string MaskAPIKey(const std::string& key) {
  if (key.empty()) return "";
  if (key.size() <= 8) return "****";
  return key.substr(0, 3) + "****" + key.substr(key.size() - 4);
}

ControlPlane::ControlPlane(ControlPlaneOptions opts) : opts_(std::move(opts)) {
  // The one account, made from the options; no route adds another. Its id is random, so it differs
  // from one instance to the next.
  users_.push_back(User{.id = "usr_" + RandomHex(6),
                        .username = opts_.demoUser,
                        .password = opts_.demoPassword,
                        .email = opts_.demoUser + "@localhost",
                        .displayName = "Demo User"});
  routes();
}

// The route handlers hold this object's address, so the server has to stop before the members go.
ControlPlane::~ControlPlane() { Stop(); }

Status ControlPlane::Start(const HostPort& at) { return http_.Start(at); }

void ControlPlane::Stop() {
  {
    // Set under the mutex so that a request between testing its wait condition and going to sleep
    // cannot miss the notification below.
    std::lock_guard lk(faultMu_);
    stopping_ = true;
  }
  // Delayed and hanging requests hold workers that the server's stop waits for.
  faultCv_.notify_all();
  http_.Stop();
}

// Replaces the whole fault setting: a member left out of patch goes back to its default, not to
// its current value. So {"delayMs": 200} sent after a hang also ends the hang. Everything is
// checked before the lock is taken, so a refused patch changes nothing.
Status ControlPlane::SetFaults(const nlohmann::json& patch) {
  if (!patch.is_object()) return Fail("expected a JSON object");
  ControlPlaneFaults next;
  try {
    if (patch.contains("delayMs")) next.delayMs = patch.at("delayMs").get<int64_t>();
    if (patch.contains("fail")) next.fail = patch.at("fail").get<std::string>();
    if (patch.contains("path")) next.path = patch.at("path").get<std::string>();
    if (patch.contains("times")) next.times = patch.at("times").get<int64_t>();
  } catch (const nlohmann::json::exception&) {
    return Fail("delayMs and times must be numbers, fail and path strings");
  }
  if (auto st = ValidateControlPlaneFail(next.fail); !st) return st;
  if (next.delayMs < 0 || next.times < 0) return Fail("delayMs and times must not be negative");
  {
    std::lock_guard lk(faultMu_);
    faults_ = std::move(next);
    // Hanging requests compare this counter with the value they noted, so setting the same faults
    // again releases them too.
    ++faultsSet_;
  }
  faultCv_.notify_all();
  return {};
}

// times shows how many uses are left, and held how many requests are waiting in a delay or hang
// right now.
OJson ControlPlane::Faults() {
  std::lock_guard lk(faultMu_);
  return OJson{{"delayMs", faults_.delayMs},
               {"fail", faults_.fail},
               {"path", faults_.path},
               {"times", faults_.times},
               {"held", held_}};
}

// True means the request has been answered and must not reach its route. After a mere delay it
// returns false and the request goes on as usual.
bool ControlPlane::applyFaults(const Req& req, Res& res) {
  ControlPlaneFaults f;
  {
    std::unique_lock lk(faultMu_);
    if (faults_.delayMs == 0 && faults_.fail == "none") return false;
    // A prefix match: "/api/models" also covers "/api/models/x/publish". Requests that do not
    // match use up none of the count.
    if (!faults_.path.empty() && !req.path.starts_with(faults_.path)) return false;
    // Work from a copy, since the next line may reset the setting and the waits below let go of
    // the lock.
    f = faults_;
    // With times 2 the first request leaves 1, the second brings it to 0 and restores the
    // defaults, and the third passes untouched. Zero from the start means no limit. The use is
    // counted before the wait, so requests arriving together cannot exceed it.
    if (faults_.times > 0 && --faults_.times == 0) faults_ = ControlPlaneFaults{};
    // The reset above does not change faultsSet_, so the last counted hang still holds its request
    // until new faults are set or the server stops.
    const uint64_t set = faultsSet_;
    ++held_;
    // wait_for gives the condition's value, so stopped is true only when the control plane is
    // stopping. New faults wake the wait but do not shorten the delay.
    bool stopped = f.delayMs > 0 &&
                   faultCv_.wait_for(lk, std::chrono::milliseconds(f.delayMs), [&] { return stopping_; });
    // A hang comes after the delay, if both are set, and has no time limit of its own.
    if (!stopped && f.fail == "hang") faultCv_.wait(lk, [&] { return stopping_ || faultsSet_ != set; });
    --held_;
    if (stopped || f.fail == "hang") {
      ReplyError(res, 503, "SERVICE_UNAVAILABLE", stopped ? "control plane stopping" : "released from hang");
      return true;
    }
  }
  if (auto status = faultStatus(f.fail)) {
    res.status = *status;
    res.set_content(proxyErrorPage(*status), "text/html");
    return true;
  }
  if (f.fail == "drop") {
    // Headers promise a body that never comes: the client sees the connection end mid-answer.
    res.set_content_provider(64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; });
    return true;
  }
  return false;
}

// Takes mu_ because publish reads the value on a server thread. Models already published keep the
// endpoint they were given.
void ControlPlane::SetPublicEndpoint(std::string url) {
  std::lock_guard lk(mu_);
  opts_.publicEndpoint = std::move(url);
}

void ControlPlane::routes() {
  auto& s = http_.server();
  // Faults apply to /api/ alone. The /admin/ routes stay reachable, so a fault can be lifted while
  // it is active, and so do the relay's /internal/ routes.
  s.set_pre_routing_handler([this](const Req& req, Res& res) {
    bool answered = req.path.starts_with("/api/") && applyFaults(req, res);
    return answered ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });
  s.Get("/admin/faults", [this](const Req&, Res& res) { ReplyJson(res, 200, Faults()); });
  s.Post("/admin/faults", [this](const Req& req, Res& res) {
    // bodyObject is not needed, as SetFaults refuses anything but an object. An empty body becomes
    // {}, which restores the defaults.
    auto body = json::Parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    Status st = body ? SetFaults(*body) : Status(Fail("body is not JSON"));
    if (!st) return ReplyError(res, kBadRequest, "BAD_REQUEST", st.error().Text());
    ReplyJson(res, 200, Faults());
  });
  // Turns a member function into a handler. It captures this, so the handlers are valid only while
  // this object lives.
  auto bind = [this](void (ControlPlane::*fn)(const Req&, Res&)) {
    return [this, fn](const Req& req, Res& res) { (this->*fn)(req, res); };
  };
  s.Post("/api/auth/login", bind(&ControlPlane::login));
  s.Post("/api/auth/logout", bind(&ControlPlane::logout));
  s.Get("/api/auth/me", bind(&ControlPlane::me));
  s.Post("/api/agents/register", bind(&ControlPlane::registerAgent));
  // The group takes one path segment, and handlers read it as req.matches[1]. For
  // "/api/agents/agt_1/relay-status" that is "agt_1".
  s.Get(R"(/api/agents/([^/]+)/relay-status)", bind(&ControlPlane::relayStatus));
  s.Get("/api/models", bind(&ControlPlane::listModels));
  s.Post("/api/models", bind(&ControlPlane::saveModel));
  s.Get(R"(/api/models/([^/]+))", bind(&ControlPlane::getModel));
  s.Delete(R"(/api/models/([^/]+))", bind(&ControlPlane::deleteModel));
  s.Post(R"(/api/models/([^/]+)/detect-result)", bind(&ControlPlane::detectResult));
  s.Post(R"(/api/models/([^/]+)/publish)", bind(&ControlPlane::publish));
  s.Post(R"(/api/models/([^/]+)/delist)", bind(&ControlPlane::delist));

  // The relay's view, for a relay in another process. Loopback only, like the whole server.
  s.Post("/internal/relay/verify-agent", [this](const Req& req, Res& res) {
    auto body = bodyObject(req, res);
    std::string id, token;
    if (!body || !readStrings(*body, res, {{"agentId", &id}, {"agentToken", &token}})) return;
    // A wrong id or token is still a 200, with ok false. The result can be dereferenced unchecked
    // because VerifyAgent has no path that returns an error.
    ReplyJson(res, 200, OJson{{"ok", *VerifyAgent(id, token)}});
  });
  s.Get("/internal/relay/published-models", [this](const Req&, Res& res) {
    // Made an array explicitly, so that no models gives [] and not null.
    OJson list = OJson::array();
    auto models = PublishedModels();  // kept alive for the loop: *temporary would dangle
    for (const auto& m : *models)
      list.push_back(
          {{"publicName", m.publicName}, {"modelId", m.modelId}, {"agentId", m.agentId}, {"created", m.createdUnix}});
    ReplyJson(res, 200, OJson{{"models", list}});
  });
  s.Post("/internal/relay/agent-event", [this](const Req& req, Res& res) {
    auto body = bodyObject(req, res);
    std::string id, event;
    if (!body || !readStrings(*body, res, {{"agentId", &id}, {"event", &event}})) return;
    static const std::map<std::string, RelayEvent> kEvents = {{"connected", RelayEvent::Connected},
                                                              {"heartbeat", RelayEvent::Heartbeat},
                                                              {"disconnected", RelayEvent::Disconnected}};
    auto it = kEvents.find(event);
    if (it == kEvents.end()) return ReplyError(res, kBadRequest, "BAD_REQUEST", "unknown event");
    // An event for an unknown agent is ignored there, and the reply is still ok.
    ReportRelayEvent(id, it->second);
    ReplyJson(res, 200, OJson{{"ok", true}});
  });

  // Runs for error statuses. Bodies already set, by ReplyError or by a status fault, are left
  // alone; an unmatched path has none and gets the JSON form here.
  s.set_error_handler([](const Req&, Res& res) {
    if (res.body.empty())
      ReplyError(res, res.status, res.status == kNotFound ? "NOT_FOUND" : "BAD_REQUEST", "no such endpoint");
  });
}

// Gives the user id for the bearer token, or an empty string after replying 401. The lock is
// released on return, so the session can end before the caller takes mu_ again.
std::string ControlPlane::authenticate(const Req& req, Res& res) {
  std::string header = req.get_header_value("Authorization");
  std::string token = header.starts_with("Bearer ") ? header.substr(7) : "";
  std::lock_guard lk(mu_);
  Time now = Time::Now();
  // Expired tokens are removed here, on the next authenticated call, so the loop below meets live
  // ones only.
  std::erase_if(tokens_, [&](const auto& t) { return t.second.expiresAt <= now; });
  for (const auto& [value, t] : tokens_)
    if (!token.empty() && equalSecret(value, token)) return t.userId;
  // No code: the agent reads a bare 401 as an expired sign-in.
  ReplyError(res, kUnauthorized, "", "access token missing, invalid or expired");
  return "";
}

// Another user's model is treated as missing, so callers reply 404 for both. The pointer leads
// into models_: use it only while holding mu_, and not after adding or erasing models.
ControlPlane::Model* ControlPlane::findModel(const std::string& id, const std::string& ownerId) {
  for (auto& m : models_)
    if (m.id == id && m.ownerId == ownerId) return &m;
  return nullptr;
}

// Does not look at the owner, because relay calls have no user. Handlers acting for a user must
// compare ownerId themselves.
ControlPlane::Agent* ControlPlane::findAgent(const std::string& id) {
  for (auto& a : agents_)
    if (a.id == id) return &a;
  return nullptr;
}

// Works out staleness when asked and leaves the stored status alone. With a limit of 30 s, an
// agent last heard from 31 s ago reads as offline, and its next heartbeat makes it online again.
// The steady clock keeps wall-clock changes out of this.
std::string ControlPlane::relayStatusOf(const Agent& a) const {
  if (a.relayStatus == "online" && std::chrono::steady_clock::now() - a.lastSeen > opts_.relayStaleAfter)
    return "offline";
  return a.relayStatus;
}

OJson ControlPlane::userJson(const User& u) const {
  return {
      {"id", u.id}, {"email", u.email}, {"username", u.username}, {"displayName", u.displayName}, {"status", "active"}};
}

OJson ControlPlane::modelJson(const Model& m) {
  // The relay status belongs to the agent, not the model; a model whose agent is not found reads
  // as offline. Callers hold mu_.
  const Agent* a = findAgent(m.agentId);
  return {{"id", m.id},
          {"name", m.name},
          {"modelId", m.modelId},
          {"providerId", m.providerId},
          {"provider", ProviderDisplayName(m.providerId)},
          {"url", m.baseURL},
          {"apiKeyMasked", m.apiKeyMasked},
          {"connectivity", m.connectivity},
          {"detectMessage", m.detectMessage},
          {"listingStatus", m.listingStatus},
          {"relayStatus", a ? relayStatusOf(*a) : "offline"},
          {"agentId", m.agentId},
          {"publicModelName", m.publicModelName},
          {"publicEndpoint", m.publicEndpoint},
          {"createdAt", TimeJson(m.createdAt)},
          {"updatedAt", TimeJson(m.updatedAt)}};
}

void ControlPlane::login(const Req& req, Res& res) {
  auto body = bodyObject(req, res);
  std::string username, password;
  if (!body || !readStrings(*body, res, {{"username", &username}, {"password", &password}})) return;
  std::lock_guard lk(mu_);
  auto u = std::find_if(users_.begin(), users_.end(),
                        [&](const User& u) { return u.username == username && equalSecret(u.password, password); });
  // An unknown name and a wrong password get the same answer, so the reply does not tell which
  // names exist.
  if (username.empty() || u == users_.end()) return ReplyError(res, kUnauthorized, "UNAUTHORIZED", "用户名或密码错误");
  std::string token = RandomHex(32);
  Time expires = Time::Now().Add(opts_.tokenTTL);
  // Added beside earlier tokens, so one user can be signed in several times at once.
  tokens_.push_back({token, Token{u->id, expires}});
  ReplyJson(res, 200, OJson{{"accessToken", token}, {"user", userJson(*u)}, {"expiresAt", TimeJson(expires)}});
}

void ControlPlane::logout(const Req& req, Res& res) {
  if (authenticate(req, res).empty()) return;
  // authenticate has succeeded, so the header starts with the seven characters of "Bearer ".
  std::string token = req.get_header_value("Authorization").substr(7);
  std::lock_guard lk(mu_);
  // Ends this session alone; the user's other tokens stay valid.
  std::erase_if(tokens_, [&](const auto& t) { return t.first == token; });
  ReplyJson(res, 200, OJson{{"ok", true}});
}

void ControlPlane::me(const Req& req, Res& res) {
  std::string uid = authenticate(req, res);
  if (uid.empty()) return;
  std::string token = req.get_header_value("Authorization").substr(7);
  std::lock_guard lk(mu_);
  auto t = std::find_if(tokens_.begin(), tokens_.end(), [&](const auto& t) { return t.first == token; });
  auto u = std::find_if(users_.begin(), users_.end(), [&](const User& u) { return u.id == uid; });
  // Looked up again because another request may have signed this session out after authenticate
  // released the lock.
  if (t == tokens_.end() || u == users_.end()) return ReplyError(res, kUnauthorized, "", "session ended");
  ReplyJson(res, 200, OJson{{"user", userJson(*u)}, {"expiresAt", TimeJson(t->second.expiresAt)}});
}

void ControlPlane::registerAgent(const Req& req, Res& res) {
  std::string uid = authenticate(req, res);
  if (uid.empty()) return;
  auto body = bodyObject(req, res);
  std::string agentId, deviceName, fingerprint, version;
  if (!body || !readStrings(*body, res,
                            {{"agentId", &agentId},
                             {"deviceName", &deviceName},
                             {"deviceFingerprint", &fingerprint},
                             {"version", &version}}))
    return;
  std::lock_guard lk(mu_);
  // The same machine keeps its agent: by the id it remembers, else by its fingerprint.
  Agent* a = findAgent(agentId);
  // An id owned by someone else counts as unknown, and the search goes on by fingerprint.
  if (a && a->ownerId != uid) a = nullptr;
  // Without the check for an empty fingerprint, machines that send none would be taken for one
  // another.
  if (!a && !fingerprint.empty()) {
    auto it = std::find_if(agents_.begin(), agents_.end(),
                           [&](const Agent& x) { return x.ownerId == uid && x.fingerprint == fingerprint; });
    if (it != agents_.end()) a = &*it;
  }
  if (!a) {
    // The token is made once, here. Registering again returns the same one, so a copy the agent
    // has kept goes on working.
    agents_.push_back(Agent{.id = "agt_" + RandomHex(8), .ownerId = uid, .token = RandomHex(32)});
    a = &agents_.back();
  }
  // An empty fingerprint keeps the stored one, while device name and version are overwritten even
  // when empty.
  if (!fingerprint.empty()) a->fingerprint = fingerprint;
  a->deviceName = deviceName;
  a->version = version;
  ReplyJson(res, 200, OJson{{"agentId", a->id}, {"agentToken", a->token}, {"relayStatus", relayStatusOf(*a)}});
}

void ControlPlane::relayStatus(const Req& req, Res& res) {
  std::string uid = authenticate(req, res);
  if (uid.empty()) return;
  std::lock_guard lk(mu_);
  Agent* a = findAgent(req.matches[1]);
  // Another user's agent gets the same answer as one that does not exist.
  if (!a || a->ownerId != uid) return ReplyError(res, kNotFound, "NOT_FOUND", "agent 不存在");
  ReplyJson(res, 200,
            OJson{{"relayStatus", relayStatusOf(*a)},
                  {"lastHeartbeatAt", TimeJson(a->lastHeartbeatAt)},
                  {"reconnectCount", a->reconnectCount},
                  {"connectedAt", relayStatusOf(*a) == "online" ? TimeJson(a->connectedAt) : OJson(nullptr)}});
}

void ControlPlane::listModels(const Req& req, Res& res) {
  std::string uid = authenticate(req, res);
  if (uid.empty()) return;
  std::lock_guard lk(mu_);
  // An explicit array, so a user without models gets [].
  OJson list = OJson::array();
  for (const auto& m : models_)
    if (m.ownerId == uid) list.push_back(modelJson(m));
  ReplyJson(res, 200, OJson{{"models", list}});
}

void ControlPlane::getModel(const Req& req, Res& res) {
  std::string uid = authenticate(req, res);
  if (uid.empty()) return;
  std::lock_guard lk(mu_);
  Model* m = findModel(req.matches[1], uid);
  if (!m) return ReplyError(res, kNotFound, "NOT_FOUND", "模型不存在");
  ReplyJson(res, 200, modelJson(*m));
}

void ControlPlane::saveModel(const Req& req, Res& res) {
  std::string uid = authenticate(req, res);
  if (uid.empty()) return;
  auto body = bodyObject(req, res);
  std::string id, agentId, name, modelId, providerId, baseURL, apiKey;
  if (!body || !readStrings(*body, res,
                            {{"id", &id},
                             {"agentId", &agentId},
                             {"name", &name},
                             {"modelId", &modelId},
                             {"providerId", &providerId},
                             {"baseURL", &baseURL},
                             {"apiKeyRef", &apiKey}}))
    return;
  // Trimming serves this check only; the values are stored as sent.
  if (trimmed(name).empty() || trimmed(modelId).empty())
    return ReplyError(res, kBadRequest, "INVALID_ARGUMENT", "展示名称和模型标识不能为空");
  std::lock_guard lk(mu_);
  Agent* a = findAgent(agentId);
  // The agent comes from the body, so a bad one is a 400, unlike a model id that is not found.
  // Checking it before the record is added keeps a refused request from leaving a model behind.
  if (!a || a->ownerId != uid) return ReplyError(res, kBadRequest, "INVALID_ARGUMENT", "agent 不存在或不属于当前用户");
  Model* m = nullptr;
  // Without an id a new model is made; with one, the user's existing model is updated.
  if (id.empty()) {
    models_.push_back(Model{.id = "mdl_" + RandomHex(8), .ownerId = uid, .createdAt = Time::Now()});
    m = &models_.back();
  } else if (!(m = findModel(id, uid))) {
    return ReplyError(res, kNotFound, "NOT_FOUND", "模型不存在");
  }
  // A changed target has not been detected yet.
  if (m->modelId != modelId || m->baseURL != baseURL || m->providerId != providerId) {
    // publish requires "online", so the new target needs another detect-result first. A change of
    // name, agent or key alone does not come here and keeps the old result.
    m->connectivity = "offline";
    m->detectMessage.clear();
  }
  m->agentId = agentId;
  m->name = name;
  m->modelId = modelId;
  m->providerId = providerId;
  m->baseURL = baseURL;
  // Only the masked form is kept; an empty key keeps the one already known.
  if (!apiKey.empty()) m->apiKeyMasked = MaskAPIKey(apiKey);
  m->updatedAt = Time::Now();
  ReplyJson(res, 200, modelJson(*m));
}

void ControlPlane::detectResult(const Req& req, Res& res) {
  std::string uid = authenticate(req, res);
  if (uid.empty()) return;
  auto body = bodyObject(req, res);
  if (!body) return;
  // The detection has run on the caller's side; this handler records the reported outcome.
  bool ok = false;
  std::string message;
  if (auto st = json::ReadBool(*body, "ok", ok); !st)
    return ReplyError(res, kBadRequest, "BAD_REQUEST", st.error().Text());
  if (!readStrings(*body, res, {{"message", &message}})) return;
  std::lock_guard lk(mu_);
  Model* m = findModel(req.matches[1], uid);
  if (!m) return ReplyError(res, kNotFound, "NOT_FOUND", "模型不存在");
  // These are the words publish tests for, so the two must stay in step.
  m->connectivity = ok ? "online" : "offline";
  m->detectMessage = message;
  m->updatedAt = Time::Now();
  ReplyJson(res, 200, modelJson(*m));
}

void ControlPlane::publish(const Req& req, Res& res) {
  std::string uid = authenticate(req, res);
  if (uid.empty()) return;
  auto body = bodyObject(req, res);
  // The client's endpoint is read, so a wrong type still gets a 400, but its value is not used;
  // the configured endpoint is stored instead.
  std::string publicName, endpointIgnored;
  if (!body || !readStrings(*body, res, {{"publicModelName", &publicName}, {"publicEndpoint", &endpointIgnored}}))
    return;
  std::lock_guard lk(mu_);
  Model* m = findModel(req.matches[1], uid);
  if (!m) return ReplyError(res, kNotFound, "NOT_FOUND", "模型不存在");
  if (m->listingStatus == "published") return ReplyError(res, kConflict, "CONFLICT", "模型已发布");
  if (m->connectivity != "online")
    return ReplyError(res, kConflict, "MODEL_NOT_DETECTED", "模型尚未通过检测，无法发布");
  // "  my-llama " becomes "my-llama", and a name of blanks falls back to the model id.
  publicName = trimmed(publicName);
  if (publicName.empty()) publicName = m->modelId;
  // Public names are unique across all users, because the relay gets them in one list. The
  // comparison is exact, so case matters. The model itself is passed over.
  for (const auto& other : models_)
    if (&other != m && other.listingStatus == "published" && other.publicModelName == publicName)
      return ReplyError(res, kConflict, "CONFLICT", "公开模型名已被占用: " + publicName);
  // All refusals lie above this point, so a failed publish leaves the model as it was.
  m->listingStatus = "published";
  m->publicModelName = publicName;
  m->publicEndpoint = opts_.publicEndpoint;
  m->updatedAt = Time::Now();
  ReplyJson(res, 200, modelJson(*m));
}

void ControlPlane::delist(const Req& req, Res& res) {
  std::string uid = authenticate(req, res);
  if (uid.empty()) return;
  std::lock_guard lk(mu_);
  Model* m = findModel(req.matches[1], uid);
  if (!m) return ReplyError(res, kNotFound, "NOT_FOUND", "模型不存在");
  if (m->listingStatus != "published") return ReplyError(res, kConflict, "CONFLICT", "模型未发布");
  // publish refuses only "published", so a delisted model can be published again.
  m->listingStatus = "delisted";
  // Nothing holds the public name any longer, so another model may take it.
  m->publicModelName.clear();
  m->publicEndpoint.clear();
  m->updatedAt = Time::Now();
  ReplyJson(res, 200, modelJson(*m));
}

void ControlPlane::deleteModel(const Req& req, Res& res) {
  std::string uid = authenticate(req, res);
  if (uid.empty()) return;
  std::lock_guard lk(mu_);
  // Looked up first because erasing nothing would otherwise be answered with ok.
  if (!findModel(req.matches[1], uid)) return ReplyError(res, kNotFound, "NOT_FOUND", "模型不存在");
  // A published model may be deleted too; it then drops out of PublishedModels and its public name
  // is free.
  std::erase_if(models_, [&](const Model& m) { return m.id == req.matches[1] && m.ownerId == uid; });
  ReplyJson(res, 200, OJson{{"ok", true}});
}

Result<bool> ControlPlane::VerifyAgent(const std::string& agentId, const std::string& agentToken) {
  std::lock_guard lk(mu_);
  Agent* a = findAgent(agentId);
  // A missing agent is ruled out before its token is read, and an empty token is refused outright.
  return a && !agentToken.empty() && equalSecret(a->token, agentToken);
}

Result<std::vector<PublishedModel>> ControlPlane::PublishedModels() {
  std::lock_guard lk(mu_);
  // Returns copies, so the caller can go through them after the lock is released. Models of all
  // users are included.
  std::vector<PublishedModel> out;
  for (const auto& m : models_)
    if (m.listingStatus == "published") out.push_back({m.publicModelName, m.modelId, m.agentId, m.createdAt.UnixSec()});
  return out;
}

void ControlPlane::ReportRelayEvent(const std::string& agentId, RelayEvent ev) {
  std::lock_guard lk(mu_);
  Agent* a = findAgent(agentId);
  if (!a) return;
  Time now = Time::Now();
  // Any of the three events counts as a sign of life for relayStatusOf.
  a->lastSeen = std::chrono::steady_clock::now();
  switch (ev) {
    case RelayEvent::Connected:
      // The first connection is not a reconnect: three Connected events give a count of 2, whether
      // or not a Disconnected came between them.
      if (a->everConnected) ++a->reconnectCount;
      a->everConnected = true;
      a->relayStatus = "online";
      a->connectedAt = now;
      break;
    // Does not set the status, so a heartbeat after Disconnected leaves the agent offline until it
    // connects again.
    case RelayEvent::Heartbeat: a->lastHeartbeatAt = now; break;
    case RelayEvent::Disconnected:
      a->relayStatus = "offline";
      // The last heartbeat and the reconnect count are kept across a disconnect.
      a->connectedAt.reset();
      break;
  }
}

}  // namespace veldrin::devstack
