/*
 * Drives a ControlPlane over real HTTP on a loopback port, through sign-in, agent registration,
 * the life of a model, relay status and injected faults. Most tests sign in first and pass the
 * bearer token on; models also need a registered agent to belong to. What the HTTP side changes is
 * cross-checked through direct calls such as PublishedModels, VerifyAgent and Faults. Each fixture
 * test gets its own server, so accounts, agents and faults don't carry over.
 */
#include "devstack/controlplane.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devstack/helpers.h"
#include "testutil/tempdir.h"

namespace veldrin::devstack {
namespace {

using testing::Call;
using testing::json;
using testing::Post;
using veldrin::testutil::WaitUntil;

class ControlPlaneTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so requests have to use cp_.Port() and parallel
  // runs don't collide.
  void SetUp() override { ASSERT_TRUE(cp_.Start({"127.0.0.1", 0})); }

  // The password must match demoPassword in the fixture's options below.
  std::string login() {
    auto r = Post(cp_.Port(), "/api/auth/login", {{"username", "demo"}, {"password", "pw-for-tests"}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("accessToken", "");
  }
  // An empty id stands for a machine that remembers no agent, which leaves the fingerprint to
  // decide.
  std::string registerAgent(const std::string& token, const std::string& fingerprint, const std::string& id = "") {
    auto r = Post(cp_.Port(), "/api/agents/register",
                  {{"agentId", id}, {"deviceName", "box"}, {"deviceFingerprint", fingerprint}, {"version", "0.1.0"}},
                  token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("agentId", "");
  }

  ControlPlane cp_{ControlPlaneOptions{.demoPassword = "pw-for-tests", .publicEndpoint = "http://pub.test/v1"}};
};

TEST_F(ControlPlaneTest, SignInIssuesTokenAndUser) {
  auto r = Post(cp_.Port(), "/api/auth/login", {{"username", "demo"}, {"password", "pw-for-tests"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.body["accessToken"].get<std::string>().empty());
  EXPECT_EQ(r.body["user"]["username"], "demo");
  auto expires = Time::ParseRFC3339(r.body["expiresAt"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_GT(*expires, Time::Now());

  // Uses the token just issued, so the user reported here must be the one named in the sign-in
  // reply.
  auto me = Call(cp_.Port(), "GET", "/api/auth/me", "", r.body["accessToken"]);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["user"]["id"], r.body["user"]["id"]);
}

TEST_F(ControlPlaneTest, RefusalsCarryTheErrorEnvelope) {
  struct Case {
    const char* name;
    std::string method, path, body, token;
    int status;
    std::string code;
  };
  std::string token = login();
  // A failed sign-in carries the code UNAUTHORIZED, while a missing or unknown bearer token gives
  // 401 with an empty code. An unknown agent in the path is 404, but one named in the body of a
  // draft is a 400 for a bad argument. An escaped slash in an id gets the same answer as any
  // unknown id.
  const std::vector<Case> cases = {
      {"wrong password", "POST", "/api/auth/login", R"({"username":"demo","password":"nope"})", "", 401,
       "UNAUTHORIZED"},
      {"unknown user", "POST", "/api/auth/login", R"({"username":"eve","password":"pw-for-tests"})", "", 401,
       "UNAUTHORIZED"},
      {"not JSON", "POST", "/api/auth/login", "{", "", 400, "BAD_REQUEST"},
      {"no token", "GET", "/api/models", "", "", 401, ""},
      {"foreign token", "GET", "/api/auth/me", "", "not-a-token", 401, ""},
      {"unknown model", "GET", "/api/models/mdl_none", "", token, 404, "NOT_FOUND"},
      {"escaped slash in id", "GET", "/api/models/a%2Fb", "", token, 404, "NOT_FOUND"},
      {"unknown agent", "GET", "/api/agents/agt_none/relay-status", "", token, 404, "NOT_FOUND"},
      {"draft for unknown agent", "POST", "/api/models",
       R"({"id":"","agentId":"agt_none","name":"n","modelId":"m","providerId":"","baseURL":"","apiKeyRef":""})", token,
       400, "INVALID_ARGUMENT"},
  };
  for (const auto& c : cases) {
    auto r = Call(cp_.Port(), c.method, c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.name;
    ASSERT_TRUE(r.body.contains("error")) << c.name << ": " << r.raw;
    EXPECT_EQ(r.body["error"]["code"], c.code) << c.name;
    EXPECT_TRUE(r.body["error"]["message"].is_string()) << c.name;
  }
}

TEST_F(ControlPlaneTest, TokensEndWithLogoutAndExpiry) {
  std::string token = login();
  EXPECT_EQ(Post(cp_.Port(), "/api/auth/logout", json::object(), token).status, 200);
  // The token worked for the logout itself, so the refusal here comes from the logout having ended
  // it.
  EXPECT_EQ(Call(cp_.Port(), "GET", "/api/auth/me", "", token).status, 401);

  // With a lifetime of zero the sign-in still succeeds, but the token has expired by its first
  // use. That needs a second server, because the lifetime is a construction option.
  ControlPlane shortLived(ControlPlaneOptions{.demoPassword = "pw", .tokenTTL = std::chrono::seconds(0)});
  ASSERT_TRUE(shortLived.Start({"127.0.0.1", 0}));
  auto r = Post(shortLived.Port(), "/api/auth/login", {{"username", "demo"}, {"password", "pw"}});
  ASSERT_EQ(r.status, 200);
  auto me = Call(shortLived.Port(), "GET", "/api/auth/me", "", r.body["accessToken"]);
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(me.body["error"]["code"], "");
}

TEST_F(ControlPlaneTest, SameMachineKeepsItsAgent) {
  std::string token = login();
  std::string first = registerAgent(token, "fp-1");
  EXPECT_EQ(registerAgent(token, "fp-1"), first);
  // The id and the fingerprint point different ways here. The id decides, and the agent is tied to
  // "fp-other" from now on, which the registration by fingerprint alone relies on below.
  EXPECT_EQ(registerAgent(token, "fp-other", first), first) << "the remembered id wins";
  EXPECT_NE(registerAgent(token, "fp-2"), first);

  // The agent now answers to the fingerprint it last registered with, and keeps its token.
  auto a = Post(cp_.Port(), "/api/agents/register", {{"deviceFingerprint", "fp-other"}}, token);
  // The reply in a was found by fingerprint only and this one by id only, so equal tokens show
  // that both lead to one agent and that registering again does not issue a new token.
  auto b = Post(cp_.Port(), "/api/agents/register", {{"agentId", first}}, token);
  EXPECT_EQ(a.body["agentId"], first);
  EXPECT_EQ(a.body["agentToken"], b.body["agentToken"]);
  // The star unwraps the verdict. Without it the assertion would only see that the call gave a
  // result, and a "no" would pass as well.
  EXPECT_TRUE(*cp_.VerifyAgent(first, a.body["agentToken"]));
  EXPECT_FALSE(*cp_.VerifyAgent(first, "wrong"));
}

TEST_F(ControlPlaneTest, ModelGoesFromDraftToPublishedToDelisted) {
  std::string token = login();
  std::string agent = registerAgent(token, "fp");
  auto saved = Post(cp_.Port(), "/api/models",
                    {{"id", ""},
                     {"agentId", agent},
                     {"name", "Small"},
                     {"modelId", "local-small"},
                     {"providerId", "ollama"},
                     {"baseURL", "http://127.0.0.1:1"},
                     {"apiKeyRef", "sk-secret-123456"}},
                    token);
  ASSERT_EQ(saved.status, 200) << saved.raw;
  const std::string id = saved.body["id"];
  EXPECT_EQ(saved.body["listingStatus"], "draft");
  EXPECT_EQ(saved.body["connectivity"], "offline");
  EXPECT_EQ(saved.body["provider"], "Ollama");
  // The raw reply is searched, not one member, so the key can't slip out under any other name
  // either.
  EXPECT_EQ(saved.raw.find("sk-secret-123456"), std::string::npos) << "only the masked key comes back";

  // Publishing needs a successful detection first; until one is reported the model stays offline
  // and the attempt is a conflict.
  auto notDetected = Post(cp_.Port(), "/api/models/" + id + "/publish", json::object(), token);
  EXPECT_EQ(notDetected.status, 409);
  EXPECT_EQ(notDetected.body["error"]["code"], "MODEL_NOT_DETECTED");

  auto detected = Post(cp_.Port(), "/api/models/" + id + "/detect-result", {{"ok", true}, {"message", ""}}, token);
  EXPECT_EQ(detected.body["connectivity"], "online");

  // Empty public values fall back: the name to the model id "local-small", the endpoint to the
  // publicEndpoint in the server's options.
  auto published = Post(cp_.Port(), "/api/models/" + id + "/publish", {{"publicModelName", ""}, {"publicEndpoint", ""}},
                        token);
  ASSERT_EQ(published.status, 200) << published.raw;
  EXPECT_EQ(published.body["listingStatus"], "published");
  EXPECT_EQ(published.body["publicEndpoint"], "http://pub.test/v1");
  auto routes = cp_.PublishedModels();
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].publicName, "local-small");
  EXPECT_EQ((*routes)[0].agentId, agent);

  // Publishing and delisting are not idempotent: repeating either one is a CONFLICT, not a quiet
  // success.
  EXPECT_EQ(Post(cp_.Port(), "/api/models/" + id + "/publish", json::object(), token).body["error"]["code"],
            "CONFLICT");
  EXPECT_EQ(Post(cp_.Port(), "/api/models/" + id + "/delist", json::object(), token).body["listingStatus"], "delisted");
  EXPECT_EQ(Post(cp_.Port(), "/api/models/" + id + "/delist", json::object(), token).body["error"]["code"], "CONFLICT");
  EXPECT_TRUE(cp_.PublishedModels()->empty());

  // Delisting took away the route but not the model, which stays in its owner's list until the
  // DELETE below.
  auto list = Call(cp_.Port(), "GET", "/api/models", "", token);
  ASSERT_EQ(list.body["models"].size(), 1u);
  EXPECT_EQ(Call(cp_.Port(), "DELETE", "/api/models/" + id, "", token).status, 200);
  EXPECT_EQ(Call(cp_.Port(), "GET", "/api/models/" + id, "", token).status, 404);
}

TEST_F(ControlPlaneTest, RelayEventsShowInRelayStatus) {
  std::string token = login();
  std::string agent = registerAgent(token, "fp");
  // Fetches anew on every call, so each use sees the events reported just before it.
  auto status = [&] { return Call(cp_.Port(), "GET", "/api/agents/" + agent + "/relay-status", "", token).body; };
  EXPECT_EQ(status()["relayStatus"], "offline");
  EXPECT_TRUE(status()["lastHeartbeatAt"].is_null());

  cp_.ReportRelayEvent(agent, RelayEvent::Connected);
  cp_.ReportRelayEvent(agent, RelayEvent::Heartbeat);
  // Kept in a variable so that the three checks look at one and the same reply.
  auto online = status();
  EXPECT_EQ(online["relayStatus"], "online");
  EXPECT_TRUE(online["lastHeartbeatAt"].is_string());
  EXPECT_TRUE(online["connectedAt"].is_string());

  cp_.ReportRelayEvent(agent, RelayEvent::Disconnected);
  cp_.ReportRelayEvent(agent, RelayEvent::Connected);
  // The first connection doesn't count: connect, disconnect, connect makes one reconnect.
  EXPECT_EQ(status()["reconnectCount"], 1);
}

TEST(ControlPlaneStaleRelay, QuietAgentShowsOffline) {
  // A relay that dies never reports the disconnect; silence must not read as online forever.
  ControlPlane cp(ControlPlaneOptions{.demoPassword = "pw", .relayStaleAfter = std::chrono::milliseconds(0)});
  ASSERT_TRUE(cp.Start({"127.0.0.1", 0}));
  std::string token =
      Post(cp.Port(), "/api/auth/login", {{"username", "demo"}, {"password", "pw"}}).body["accessToken"];
  std::string agent = Post(cp.Port(), "/api/agents/register", {{"deviceFingerprint", "fp"}}, token).body["agentId"];
  cp.ReportRelayEvent(agent, RelayEvent::Connected);
  // With a limit of zero the Connected event is already stale when the status is read. The
  // connection time is withheld too, so the reply doesn't contradict itself.
  auto status = Call(cp.Port(), "GET", "/api/agents/" + agent + "/relay-status", "", token).body;
  EXPECT_EQ(status["relayStatus"], "offline");
  EXPECT_TRUE(status["connectedAt"].is_null());
}

TEST_F(ControlPlaneTest, FaultsAnswerAsAProxyWouldOrCutTheConnection) {
  std::string token = login();
  // A 502 page from "the proxy", for one request under the path only.
  ASSERT_EQ(Post(cp_.Port(), "/admin/faults", {{"fail", "status:502"}, {"path", "/api/models"}, {"times", 1}}).status,
            200);
  // A plain client is needed because Call keeps only the status and body, while these checks also
  // look at the content type and at a failed transfer.
  httplib::Client c("127.0.0.1", cp_.Port());
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  // This request must not use up the single fault either, or the next one would be served
  // normally.
  EXPECT_EQ(Call(cp_.Port(), "GET", "/api/auth/me", "", token).status, 200) << "another path is left alone";
  auto page = c.Get("/api/models", auth);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 502);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_NE(page->body.find("502 Bad Gateway"), std::string::npos);
  EXPECT_EQ(Call(cp_.Port(), "GET", "/api/models", "", token).status, 200) << "the fault was for one request";
  EXPECT_EQ(cp_.Faults()["fail"], "none");

  // Headers, then the connection ends before the promised body.
  ASSERT_EQ(Post(cp_.Port(), "/admin/faults", {{"fail", "drop"}}).status, 200);
  // httplib gives an empty result when the transfer breaks off, even though the headers had
  // arrived.
  EXPECT_FALSE(c.Get("/api/models", auth));
  // An empty object puts the faults back to none, as the normal answer on the next line confirms.
  ASSERT_EQ(Post(cp_.Port(), "/admin/faults", json::object()).status, 200);
  EXPECT_EQ(Call(cp_.Port(), "GET", "/api/models", "", token).status, 200);

  // A delay holds the request at least that long, then serves it.
  ASSERT_EQ(Post(cp_.Port(), "/admin/faults", {{"delayMs", 300}}).status, 200);
  // The clock starts after the fault is set, so only the delayed request is measured; it is a
  // steady clock, which system time changes don't affect.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Call(cp_.Port(), "GET", "/api/models", "", token).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

  // An unknown mode, a negative delay and a count that is not a number are each turned away with
  // 400.
  for (json bad : {json{{"fail", "sometimes"}}, json{{"delayMs", -1}}, json{{"times", "two"}}}) {
    EXPECT_EQ(Post(cp_.Port(), "/admin/faults", bad).status, 400) << bad.dump();
  }
  EXPECT_EQ(cp_.Faults()["delayMs"], 300) << "a refused change leaves the faults as they were";
}

TEST_F(ControlPlaneTest, AHangingRequestLastsUntilTheFaultsChangeOrTheServerStops) {
  std::string token = login();
  ASSERT_EQ(Post(cp_.Port(), "/admin/faults", {{"fail", "hang"}}).status, 200);
  // The order matters. The first round sets the hang fault again, which frees the held request yet
  // leaves the fault on for the second round, and that round stops the server for good.
  for (bool byStop : {false, true}) {
    // The start value differs from 503 and from the 0 that Call returns without a reply, so a
    // failure shows which of them happened.
    int status = -1;
    std::thread client([&] { status = Call(cp_.Port(), "GET", "/api/models", "", token).status; });
    // Waits until the server reports the request as held; releasing earlier could miss it, and it
    // would then hang with nothing left to free it.
    ASSERT_TRUE(WaitUntil([&] { return cp_.Faults()["held"] == 1; })) << "byStop=" << byStop;
    if (byStop) cp_.Stop();
    else ASSERT_TRUE(cp_.SetFaults(json{{"fail", "hang"}}));
    // The client thread writes status without a lock, so it may be read only after the join.
    client.join();
    EXPECT_EQ(status, 503) << "byStop=" << byStop;
  }
}

}  // namespace
}  // namespace veldrin::devstack
