/*
 * Runs the application under test against loopback services that keep their state in memory. The
 * control plane hands out the sign-in and agent tokens and stores model records, the relay passes
 * inference requests to the connected agent and gathers its answers, and the model server gives
 * fixed completions. Server handlers and relay threads run beside the test thread, so shared state
 * sits behind each fake's mutex or in atomics. The fixture owns the fakes, points the app options
 * at them, and stops the previous app before it starts the next.
 */
#pragma once
// In-process stand-ins for the outside world of the application: a control plane (HTTP/JSON), a
// relay (gRPC) and a local model server (OpenAI-compatible HTTP), each on a loopback port, plus a
// settable clock and a fixture that builds App on them with a temp per-user directory and the
// in-memory credential store.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/files.h"
#include "core/json.h"
#include "keychain/memory.h"
#include "relay/v1/relay.grpc.pb.h"
#include "testutil/fake_relay.h"
#include "testutil/local_server.h"
#include "testutil/tempdir.h"

namespace veldrin::apptest {

using json::Json;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 literals, such as
// "2026-06-01T12:00:00Z".
inline Time T(const char* rfc3339) { return *Time::ParseRFC3339(rfc3339); }

// The fakes' HTTP servers register their routes, then listen.
inline constexpr testutil::LocalServerOptions kRoutesFirst{.start = false};

// ---------------------------------------------------------------------------------------------
// Control plane: users, sessions, agents and model records in memory.

struct SeenRequest {
  std::string Method;
  std::string Path;
  // The header as sent, with its scheme, for example "Bearer access-1"; empty when the request had
  // none.
  std::string Authorization;
  std::string Body;
};

class FakeControlPlane {
 public:
  // What the next replies look like; change under Lock().
  struct Settings {
    // Only reported to the client: the fake compares it with no clock, so a token goes on working
    // here past this time until logout erases it.
    std::string ExpiresAt = "2030-01-01T00:00:00Z";
    // Affects the user read alone; a login reply still carries expiresAt.
    bool MeOmitsExpiry = false;
    int MeStatus = 200;  // e.g. 401 for an expired sign-in, 503 for an outage
    int RegisterStatus = 200;
    // Connectivity the detection report records; empty: from the reported verdict.
    std::string ForcedConnectivity;
    // Any value but 200 sends an error in place of RelayStatusReply.
    int RelayStatusCode = 200;
    Json RelayStatusReply = Json::object();
    int ListStatus = 200;
    int DeleteStatus = 200;
  };

  // Most handlers follow one order: take mu_, record the request, check the token, then apply any
  // status set by the test. Requests refused with a 401 or a forced failure are therefore still
  // found in Requests().
  FakeControlPlane() {
    auto& s = server_.svr;
    s.Post("/api/auth/login", [this](const auto& req, auto& res) { login(req, res); });
    s.Post("/api/auth/logout", [this](const auto& req, auto& res) {
      std::lock_guard lk(mu_);
      record(req);
      if (!authorised(req, res)) return;
      // From here on the token is unknown, so a later request with it gets the same 401 as an
      // expired sign-in.
      tokens_.erase(bearer(req));
      reply(res, 200, {{"ok", true}});
    });
    s.Get("/api/auth/me", [this](const auto& req, auto& res) { me(req, res); });
    s.Post("/api/agents/register", [this](const auto& req, auto& res) { registerAgent(req, res); });
    s.Get("/api/models", [this](const auto& req, auto& res) {
      std::lock_guard lk(mu_);
      record(req);
      if (!authorised(req, res)) return;
      // Tested after the token, so a request with a bad token gets 401 even while an outage is set
      // up.
      if (settings_.ListStatus != 200) return reply(res, settings_.ListStatus, errorBody("SERVICE_UNAVAILABLE"));
      Json list = Json::array();
      // The map is ordered by id as text, and the list follows it: "m-10" comes before "m-2",
      // whatever the order of creation.
      for (auto& [id, m] : models_) list.push_back(m);
      reply(res, 200, {{"models", list}});
    });
    s.Post("/api/models", [this](const auto& req, auto& res) { saveModel(req, res); });
    // The pattern takes exactly one path segment, so /api/models/m-4 matches and
    // /api/models/m-4/publish does not.
    s.Get(R"(/api/models/([^/]+))", [this](const auto& req, auto& res) {
      std::lock_guard lk(mu_);
      record(req);
      if (!authorised(req, res)) return;
      auto it = models_.find(req.matches[1].str());
      if (it == models_.end()) return reply(res, 404, errorBody("NOT_FOUND"));
      reply(res, 200, it->second);
    });
    s.Delete(R"(/api/models/([^/]+))", [this](const auto& req, auto& res) {
      std::lock_guard lk(mu_);
      record(req);
      if (!authorised(req, res)) return;
      if (settings_.DeleteStatus != 200) return reply(res, settings_.DeleteStatus, errorBody("CONFLICT"));
      // erase returns how many records it removed, so deleting the same id a second time gives
      // 404.
      if (models_.erase(req.matches[1].str()) == 0) return reply(res, 404, errorBody("NOT_FOUND"));
      res.status = 204;
    });
    // One handler serves three actions: for /api/models/m-4/publish, matches[1] is "m-4" and
    // matches[2] is "publish".
    s.Post(R"(/api/models/([^/]+)/(detect-result|publish|delist))",
           [this](const auto& req, auto& res) { changeModel(req, res); });
    s.Get(R"(/api/agents/([^/]+)/relay-status)", [this](const auto& req, auto& res) {
      std::lock_guard lk(mu_);
      record(req);
      if (!authorised(req, res)) return;
      if (settings_.RelayStatusCode != 200)
        return reply(res, settings_.RelayStatusCode, errorBody("SERVICE_UNAVAILABLE"));
      reply(res, 200, settings_.RelayStatusReply);
    });
    server_.Start();
  }

  std::string URL() const { return server_.URL(); }

  void AddUser(const std::string& username, const std::string& password, const std::string& id,
               const std::string& displayName) {
    // A second call with the same username replaces the password, id and display name; tokens
    // already handed out map to the username and stay valid.
    std::lock_guard lk(mu_);
    users_[username] = User{password, id, displayName};
  }

  // Until `release` is notified, every reply to the user read waits once it is ready; MeReady tells
  // when one is. Null: they go at once.
  void HoldMe(testutil::Signal* release) { holdMe_ = release; }
  testutil::Signal& MeReady() { return meReady_; }

  // Runs `fn` on the settings under the lock.
  template <class F>
  void Configure(F fn) {
    // The mutex is not recursive, so `fn` must not call back into methods that lock it, such as
    // Model or Requests; that would deadlock.
    std::lock_guard lk(mu_);
    fn(settings_);
  }

  // A model record as it would be stored; replaces one with the same id.
  void PutModel(const Json& m) {
    std::lock_guard lk(mu_);
    models_[m.at("id").get<std::string>()] = m;
  }
  void PatchModel(const std::string& id, const Json& patch) {
    std::lock_guard lk(mu_);
    // A shallow merge: top-level keys in the patch replace those of the record and the others
    // stay. An id that is not stored makes at() throw.
    models_.at(id).update(patch);
  }
  std::optional<Json> Model(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = models_.find(id);
    if (it == models_.end()) return std::nullopt;
    // Returns a copy, so the test can inspect it while handlers go on changing the stored record.
    return it->second;
  }
  std::vector<SeenRequest> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  size_t RequestCount() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  // Requests whose method and path are these, in order.
  std::vector<SeenRequest> Requests(const std::string& method, const std::string& path) const {
    std::vector<SeenRequest> out;
    // Works on the snapshot that the other overload takes under the lock, so this method must not
    // lock mu_ itself.
    for (auto& r : Requests())
      if (r.Method == method && r.Path == path) out.push_back(r);
    return out;
  }

 private:
  // Not owned: the signal must stay alive for as long as a handler may wait on it. It is atomic
  // because HoldMe and the handlers use it without mu_.
  std::atomic<testutil::Signal*> holdMe_{nullptr};
  testutil::Signal meReady_;
  struct User {
    std::string Password;
    std::string ID;
    std::string DisplayName;
  };

  static Json errorBody(const std::string& code, const std::string& message = "") {
    return {{"error", {{"code", code}, {"message", message}}}};
  }
  static void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  static std::string bearer(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    // Anything but a "Bearer " prefix gives an empty string, which authorised() refuses since
    // every issued token starts with "access-". "Bearer access-1" gives "access-1", the prefix
    // being 7 characters long.
    return h.rfind("Bearer ", 0) == 0 ? h.substr(7) : "";
  }
  // Expects mu_ to be held by the caller, as do authorised and userJSON; none of them locks.
  void record(const httplib::Request& req) {
    requests_.push_back({req.method, req.path, req.get_header_value("Authorization"), req.body});
  }
  // Unknown tokens get a 401 without a code, as an expired sign-in does.
  bool authorised(const httplib::Request& req, httplib::Response& res) {
    if (tokens_.count(bearer(req))) return true;
    res.status = 401;
    return false;
  }
  Json userJSON(const std::string& username) const {
    // Throws for an unknown username. Callers pass a name just checked in login or one taken from
    // tokens_, and no method removes users.
    const User& u = users_.at(username);
    Json j = {{"id", u.ID}, {"email", username + "@example.com"}, {"username", username}, {"status", "active"}};
    if (!u.DisplayName.empty()) j["displayName"] = u.DisplayName;
    return j;
  }

  void login(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    record(req);
    Json body = Json::parse(req.body, nullptr, false);
    std::string name = body.value("username", ""), pw = body.value("password", "");
    auto it = users_.find(name);
    // The password is compared exactly, blanks included. An unknown user and a wrong password get
    // the same reply, and its error code tells it apart from the bare 401 for an unknown token.
    if (it == users_.end() || it->second.Password != pw)
      return reply(res, 401, errorBody("UNAUTHORIZED", "invalid credentials"));
    // Each login adds a token and leaves earlier ones valid, so one user can have several sessions
    // at once.
    std::string tok = "access-" + std::to_string(++seq_);
    tokens_[tok] = name;
    reply(res, 200, {{"accessToken", tok}, {"user", userJSON(name)}, {"expiresAt", settings_.ExpiresAt}});
  }

  void me(const httplib::Request& req, httplib::Response& res) {
    meLocked(req, res);
    // The reply is ready, and goes once the test lets it.
    if (testutil::Signal* hold = holdMe_.load()) {
      // meLocked has released mu_ by now, so other requests are served while this reply is held.
      // Its content is already fixed: settings changed during the wait show up in the next reply,
      // not in this one.
      meReady_.Notify();
      hold->Wait();
    }
  }
  void meLocked(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    record(req);
    // The forced status comes before the token check here, so with 503 set even a request without
    // a token sees the outage. A forced 401 has no body, matching what authorised() sends.
    if (settings_.MeStatus != 200) {
      res.status = settings_.MeStatus;
      if (settings_.MeStatus != 401) res.set_content(errorBody("SERVICE_UNAVAILABLE").dump(), "application/json");
      return;
    }
    if (!authorised(req, res)) return;
    Json j = {{"user", userJSON(tokens_.at(bearer(req)))}};
    if (!settings_.MeOmitsExpiry) j["expiresAt"] = settings_.ExpiresAt;
    reply(res, 200, j);
  }

  void registerAgent(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    record(req);
    if (!authorised(req, res)) return;
    if (settings_.RegisterStatus != 200) return reply(res, settings_.RegisterStatus, errorBody("SERVICE_UNAVAILABLE"));
    Json body = Json::parse(req.body, nullptr, false);
    std::string id = body.value("agentId", "");
    // A known id keeps its id and token, so an app that restarts and sends its stored id gets the
    // same agent back. An empty or unknown id is replaced with a new one; the id sent is not
    // adopted.
    if (id.empty() || !agents_.count(id)) {
      id = "agent-" + std::to_string(++seq_);
      agents_[id] = "agent-token-" + std::to_string(++seq_);
    }
    reply(res, 200, {{"agentId", id}, {"agentToken", agents_[id]}, {"relayStatus", "offline"}});
  }

  void saveModel(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    record(req);
    if (!authorised(req, res)) return;
    Json b = Json::parse(req.body, nullptr, false);
    std::string id = b.value("id", "");
    if (id.empty()) id = "m-" + std::to_string(++seq_);
    // Saving starts from the stored record if there is one, so connectivity, listing status and
    // public endpoint survive an edit. Otherwise a draft is built, under the id sent or a
    // generated one.
    Json m = models_.count(id) ? models_[id]
                               : Json{{"id", id},
                                      {"connectivity", "offline"},
                                      {"listingStatus", "draft"},
                                      {"relayStatus", "offline"},
                                      {"publicEndpoint", ""},
                                      {"provider", "Provider"}};
    std::string key = b.value("apiKeyRef", "");
    // These fields are overwritten on every save, and one missing from the request becomes empty.
    // The key itself is not put in the record, just a mask; a save without a key clears the mask
    // too.
    m.update({{"name", b.value("name", "")},
              {"modelId", b.value("modelId", "")},
              {"providerId", b.value("providerId", "")},
              {"url", b.value("baseURL", "")},
              {"agentId", b.value("agentId", "")},
              {"apiKeyMasked", key.empty() ? "" : "****"},
              {"updatedAt", "2026-01-02T03:04:05Z"}});
    models_[id] = m;
    reply(res, 200, m);
  }

  void changeModel(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu_);
    record(req);
    if (!authorised(req, res)) return;
    auto it = models_.find(req.matches[1].str());
    if (it == models_.end()) return reply(res, 404, errorBody("NOT_FOUND"));
    std::string action = req.matches[2].str();
    Json b = Json::parse(req.body, nullptr, false);
    // A reference into the map, so the assignments below change the stored record and the reply
    // shows the result.
    Json& m = it->second;
    if (action == "detect-result") {
      // A report without "ok" counts as offline. ForcedConnectivity then overrides either verdict,
      // so a test can have the server disagree with what the client reported.
      std::string c = b.value("ok", false) ? "online" : "offline";
      if (!settings_.ForcedConnectivity.empty()) c = settings_.ForcedConnectivity;
      m["connectivity"] = c;
    } else if (action == "publish") {
      m["listingStatus"] = "published";
      m["publicEndpoint"] = "https://public.example/v1";
    } else {
      // The route pattern lets just three actions through, so this branch is delist. The public
      // endpoint set by publish stays in the record.
      m["listingStatus"] = "delisted";
    }
    reply(res, 200, m);
  }

  // Guards the members from settings_ to seq_; the signal pointer above is atomic instead.
  mutable std::mutex mu_;
  Settings settings_;
  std::map<std::string, User> users_;
  std::map<std::string, std::string> tokens_;  // access token -> user name
  std::map<std::string, std::string> agents_;  // agent id -> agent token
  std::map<std::string, Json> models_;
  std::vector<SeenRequest> requests_;
  // One counter serves tokens, agents and models. On a new fake, a login gives "access-1", a first
  // registration "agent-2" with "agent-token-3", and the next new model "m-4".
  int seq_ = 0;
  testutil::LocalServer server_{kRoutesFirst};  // last: stops before the state its handlers use goes away
};

// ---------------------------------------------------------------------------------------------
// Relay: accepts agents, sends them inference requests and collects their answers.

using ::relay::v1::InferenceRequest;
using ::relay::v1::RelayClientMessage;
using ::relay::v1::RelayServerMessage;

// What came back for one request id: a plain request ends with Whole, a streamed one with Chunks
// in order of arrival and then Complete.
struct RelayAnswer {
  std::optional<::relay::v1::InferenceResponse> Whole;
  std::vector<std::string> Chunks;
  std::optional<::relay::v1::InferenceResponseComplete> Complete;
  // Chunks alone do not finish an answer, so Ask keeps waiting until Complete follows them.
  bool Done() const { return Whole || Complete; }
};

// The relay tests' scripted relay, answering for itself: it acknowledges each hello (or refuses
// it), sends inference requests on the newest connection and collects the answers.
class FakeRelay {
 public:
  FakeRelay() : acceptor_([this] { acceptLoop(); }) {}
  ~FakeRelay() {
    // The order matters: the flag ends the loops, joining the acceptor means no thread can be
    // added any more, and then the serving threads can be joined without missing one.
    stopping_ = true;
    acceptor_.join();
    for (auto& t : served_) t.join();  // only the acceptor added to it
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::string Addr() const { return relay_.Addr(); }

  // Answer every hello with this error instead of a hello_ack (an empty text accepts).
  void RefuseWith(const std::string& message) {
    // Read when a hello arrives, so connections already accepted stay up.
    std::lock_guard lk(mu_);
    refuse_ = message;
  }

  std::vector<::relay::v1::Hello> Hellos() const {
    // Holds refused hellos as well, since serve records each one before it decides.
    std::lock_guard lk(mu_);
    return hellos_;
  }
  bool Connected() const {
    std::lock_guard lk(mu_);
    return current_ != nullptr;
  }
  bool WaitConnected() const {
    return testutil::WaitUntil([this] { return Connected(); });
  }

  // Sends the request on the current connection and waits for its last answer message.
  std::optional<RelayAnswer> Ask(const std::string& requestID, const std::string& model, bool stream,
                                 std::chrono::milliseconds limit = 20s) {
    RelayServerMessage msg;
    auto* r = msg.mutable_inference_request();
    r->set_request_id(requestID);
    r->set_model(model);
    r->set_stream(stream);
    auto* m = r->add_messages();
    m->set_role("user");
    m->set_content("hi");
    std::shared_ptr<relaytest::FakeConn> conn;
    {
      // The connection is copied under the lock and used outside it, because serve needs mu_ to
      // store the answer. The shared pointer keeps it alive if it is replaced meanwhile.
      std::lock_guard lk(mu_);
      conn = current_;
    }
    if (!conn || !conn->Send(msg)) return std::nullopt;
    std::unique_lock lk(mu_);
    // The predicate is checked before waiting, so an answer that arrived right after Send is not
    // missed. Answers are not erased: use a new request id each time, or an old answer is returned
    // at once. A connection that drops does not end the wait early; it runs to `limit`.
    if (!cv_.wait_for(lk, limit, [&] { return answers_[requestID].Done(); })) return std::nullopt;
    return answers_[requestID];
  }

 private:
  // Waits are bounded so that both loops see `stopping_` soon after it is set.
  static constexpr auto kPoll = 50ms;

  void acceptLoop() {
    while (!stopping_) {
      // The lambda holds its own shared pointer, so the connection lives as long as its thread.
      // Each connection gets a thread, which lets a new one be accepted while an old one is still
      // ending.
      if (auto conn = relay_.Accept(kPoll)) served_.emplace_back([this, conn] { serve(conn); });
    }
  }

  // The next message of `conn`, or none once it has ended (or the fake is going away).
  std::optional<RelayClientMessage> next(relaytest::FakeConn& conn) {
    while (!stopping_) {
      if (auto m = conn.Next(nullptr, kPoll)) return m;
      if (conn.WaitDone(0ms)) return std::nullopt;
    }
    return std::nullopt;
  }

  void serve(const std::shared_ptr<relaytest::FakeConn>& conn) {
    auto in = next(*conn);
    // The first message must be a hello; anything else ends the connection without recording it.
    if (!in || !in->has_hello()) return conn->End();
    {
      std::lock_guard lk(mu_);
      hellos_.push_back(in->hello());
      RelayServerMessage first;
      if (!refuse_.empty()) {
        first.mutable_error()->set_code("UNAUTHORIZED");
        first.mutable_error()->set_message(refuse_);
        conn->Send(first);
        return conn->End();
      }
      first.mutable_hello_ack()->set_agent_id(in->hello().agent_id());
      // 3,600,000 ms is one hour, far beyond the 20 s that Ask waits by default.
      first.mutable_hello_ack()->set_heartbeat_interval_ms(3'600'000);
      conn->Send(first);
      // Set after the acknowledgement is sent and under the same lock, so Ask cannot put an
      // inference request ahead of the hello_ack.
      current_ = conn;
    }
    cv_.notify_all();
    while ((in = next(*conn))) {
      std::lock_guard lk(mu_);
      if (in->has_inference_response()) {
        answers_[in->inference_response().request_id()].Whole = in->inference_response();
      } else if (in->has_inference_response_chunk()) {
        answers_[in->inference_response_chunk().request_id()].Chunks.push_back(in->inference_response_chunk().delta());
      } else if (in->has_inference_response_complete()) {
        answers_[in->inference_response_complete().request_id()].Complete = in->inference_response_complete();
      }
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    // A newer connection may have taken over by now; the comparison keeps the end of the old one
    // from clearing it.
    if (current_ == conn) current_ = nullptr;
    cv_.notify_all();
  }

  relaytest::FakeRelay relay_;  // first: it outlives the threads that serve its connections
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::relay::v1::Hello> hellos_;
  std::string refuse_;
  std::shared_ptr<relaytest::FakeConn> current_;
  std::map<std::string, RelayAnswer> answers_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> served_;
  std::thread acceptor_;  // last: started once everything it uses exists
};

// ---------------------------------------------------------------------------------------------
// Local model server: an OpenAI-compatible model list and chat completions, whole and streamed.

class FakeModelServer {
 public:
  explicit FakeModelServer(std::vector<std::string> models = {"llama3", "qwen2"}) : models_(std::move(models)) {
    auto& s = server_.svr;
    s.Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      listAuth_.push_back(req.get_header_value("Authorization"));
      Json data = Json::array();
      for (auto& m : models_) data.push_back({{"id", m}, {"object", "model"}});
      res.set_content(Json{{"object", "list"}, {"data", data}}.dump(), "application/json");
    });
    s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body, nullptr, false);
      {
        std::lock_guard lk(mu_);
        // Recorded before the failure check, so requests answered with a forced error are counted
        // too.
        chatAuth_.push_back(req.get_header_value("Authorization"));
      }
      std::string model = body.value("model", "");
      // Comes before the stream check, so a failing streamed request gets a plain JSON error and
      // no event stream.
      if (int status = failStatus_.load(); status != 0) {
        res.status = status;
        res.set_content(R"({"error":{"message":"down"}})", "application/json");
        return;
      }
      if (!body.value("stream", false)) {
        // The extra brace level makes "choices" an array of one object, the shape clients of this
        // API expect. The text names the requested model, so a test can tell which model was
        // asked.
        Json answer = {{"choices",
                        {{{"index", 0},
                          {"message", {{"role", "assistant"}, {"content", "Hello from " + model}}},
                          {"finish_reason", "stop"}}}}};
        res.set_content(answer.dump(), "application/json");
        return;
      }
      // The provider runs after this handler has returned, so it captures nothing from it.
      // Whatever the prompt or model, the stream is "Hel", "lo", an empty delta with finish_reason
      // "stop", then [DONE].
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        for (const char* piece : {"Hel", "lo"}) {
          Json c = {{"choices", {{{"index", 0}, {"delta", {{"content", piece}}}, {"finish_reason", nullptr}}}}};
          // The blank line after the data ends a server-sent event; without it a client would join
          // this piece to the next.
          std::string line = "data: " + c.dump() + "\n\n";
          sink.write(line.data(), line.size());
        }
        Json last = {{"choices", {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}}}};
        std::string tail = "data: " + last.dump() + "\n\ndata: [DONE]\n\n";
        sink.write(tail.data(), tail.size());
        sink.done();
        return true;
      });
    });
    server_.Start();
  }

  std::string URL() const { return server_.URL(); }
  // Chat completions answer with this HTTP status from now on (0: answer normally).
  void FailChatWith(int status) { failStatus_.store(status); }
  std::vector<std::string> ListAuth() const {
    std::lock_guard lk(mu_);
    return listAuth_;
  }
  std::vector<std::string> ChatAuth() const {
    std::lock_guard lk(mu_);
    return chatAuth_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> models_;
  std::vector<std::string> listAuth_;
  std::vector<std::string> chatAuth_;
  std::atomic<int> failStatus_{0};
  // Last, so it is destroyed first, while the mutex and lists its handlers use still exist.
  testutil::LocalServer server_{kRoutesFirst};
};

// ---------------------------------------------------------------------------------------------

class FakeClock {
 public:
  // Time is kept in whole milliseconds and stands still until Set; being atomic, it can be changed
  // while the app's threads read it.
  explicit FakeClock(Time t) : ms_(t.UnixMilli()) {}
  Time Now() const { return Time::FromUnixMilli(ms_.load()); }
  void Set(Time t) { ms_.store(t.UnixMilli()); }

 private:
  std::atomic<int64_t> ms_;
};

// Builds and starts apps on the fakes. Several apps in a row over the same directory and
// credential store play restarts of the program.
class AppFixture : public ::testing::Test {
 protected:
  AppFixture() {
    // The leading blanks make sign-in fail if the password is trimmed anywhere on its way to the
    // server.
    cp.AddUser("alice", "  secret pw", "u-alice", "Alice");
    stateDir = tmp.path() / "veldrin";
  }
  // Stops the app while the fakes it talks to are still running; the members go afterwards.
  ~AppFixture() override { StopApp(); }

  app::Options Opts() {
    app::Options o;
    // The address ends in a slash while the routes begin with one, so a client that joins the two
    // without dropping one would ask for "//api/..." and miss the route.
    o.Config = config::Config{cp.URL() + "/", relay.Addr()};
    o.UserDir = [this]() -> Result<std::filesystem::path> {
      // Read at each call, so a test can set noUserDir at any time before the app asks for the
      // directory.
      if (noUserDir) return Fail("no per-user directory");
      std::filesystem::create_directories(stateDir);
      return stateDir;
    };
    // The fixture shares ownership of the store, so credentials outlive the app and the next one
    // finds them.
    o.Keychain = keys;
    o.Now = [this] { return clock.Now(); };
    // Reconnect at once instead of after seconds.
    o.Relay.Wait = [](const Context& ctx, std::chrono::milliseconds) { return ctx.WaitFor(20ms); };
    return o;
  }

  app::App& StartApp() {
    // The old app goes first, so two never use the same directory at once, and its cancel function
    // is called before the next line but one replaces it.
    StopApp();
    auto root = Context::WithCancel(Context::Background());
    cancelRoot = root.cancel;
    a = app::NewApp(Opts());
    auto startup = app::Startup(*a);
    startup(root.ctx);
    return *a;
  }
  void StopApp() {
    a.reset();
    cancelRoot();
  }

  // Signs alice in (with the password as stored, leading blanks included).
  void SignIn() {
    auto r = a->Login("alice", "  secret pw");
    // Needs a started app. A failed ASSERT leaves just this helper, not the calling test, which
    // goes on unless it checks HasFatalFailure().
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  clientmodel::ClientModel SaveModel(const std::string& modelID, const std::string& key = "",
                                     const std::string& url = "") {
    clientmodel::SaveModelDraftInput in{"", "Model " + modelID, modelID, "vllm", url.empty() ? models.URL() : url, key};
    // Failure is reported without stopping the test and gives a default-constructed model, so
    // later checks on the result may fail as well.
    auto r = a->SaveModelDraft(in);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : clientmodel::ClientModel{};
  }

  std::string ReadState(const char* name) {
    auto s = files::ReadFile(stateDir / name);
    // A file that cannot be read looks the same as an empty one.
    return s ? *s : "";
  }
  Json StateJSON(const char* name) {
    auto j = json::Parse(ReadState(name));
    // Text that does not parse gives a null Json, so a test can compare without handling an error.
    return j ? *j : Json();
  }

  // Every byte written to disk or to the credential store, for secrets that must not be there.
  std::string EverythingStored() {
    std::string all;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(tmp.path(), ec))
      if (e.is_regular_file()) all += ReadState(e.path().filename().c_str());
    // Names are included with the values, so a search also finds a secret that ended up in a key.
    for (auto& [k, v] : keys->Items()) all += k + "=" + v + "\n";
    return all;
  }

  // Members are destroyed in reverse order, so the directory outlasts the fakes and the app that
  // are declared below it.
  testutil::TempDir tmp;
  std::filesystem::path stateDir;
  bool noUserDir = false;
  std::shared_ptr<keychain::MemoryKeychain> keys = std::make_shared<keychain::MemoryKeychain>();
  FakeClock clock{T("2026-06-01T12:00:00Z")};
  FakeControlPlane cp;
  FakeRelay relay;
  FakeModelServer models;
  CancelFunc cancelRoot;
  std::unique_ptr<app::App> a;
};

}  // namespace veldrin::apptest
