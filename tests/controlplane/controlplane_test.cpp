#include "controlplane/controlplane.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "fake_server.h"
#include "testutil/tempdir.h"

namespace veldrin::controlplane {
namespace {

using testing::FakeServer;
using testing::Recorded;

const Context bg = Context::Background();

// The error of any operation's result, or nullopt on success.
template <class T>
std::optional<Error> errOf(const std::expected<T, Error>& r) {
  if (r) return std::nullopt;
  return r.error();
}

std::string headerOr(const Recorded& r, const std::string& name, const std::string& absent = "<absent>") {
  auto n = r.headers.count(name);
  if (n == 0) return absent;
  if (n > 1) return "<repeated>";
  return r.headers.find(name)->second;
}

// Headers curl sends on its own, plus the ones cpp-httplib adds for the peer's address.
const std::set<std::string> kTransportHeaders = {"host",        "accept",      "accept-encoding", "content-length",
                                                 "remote_addr", "remote_port", "local_addr",      "local_port"};

struct OpCase {
  std::string name;
  std::function<std::optional<Error>(const Client&)> call;
  std::string method;
  std::string target;
  std::string body;
  bool auth;  // sends "Authorization: Bearer tok-1"
  bool json;  // sends "Content-Type: application/json"
};

TEST(ControlPlaneWire, EveryOperationSendsItsRequest) {
  FakeServer srv;
  srv.Reply(200, R"({"ok":true})");
  Client cp(srv.URL());
  const std::string tok = "tok-1";

  const std::vector<OpCase> cases = {
      {"Login", [&](const Client& c) { return errOf(c.Login(bg, "alice", "p\"w 密码")); }, "POST", "/api/auth/login",
       R"({"password":"p\"w 密码","username":"alice"})", false, true},
      {"Logout", [&](const Client& c) { return errOf<void>(c.Logout(bg, tok)); }, "POST", "/api/auth/logout", "", true,
       true},
      {"Me", [&](const Client& c) { return errOf(c.Me(bg, tok)); }, "GET", "/api/auth/me", "", true, false},
      {"RegisterAgent",
       [&](const Client& c) {
         return errOf(c.RegisterAgent(
             bg, tok, {.AgentID = "", .DeviceName = "Mac 上的 Alice", .DeviceFingerprint = "fp1", .Version = "0.1.0"}));
       },
       "POST", "/api/agents/register",
       R"({"agentId":"","deviceFingerprint":"fp1","deviceName":"Mac 上的 Alice","version":"0.1.0"})", true, true},
      {"ListModels", [&](const Client& c) { return errOf(c.ListModels(bg, tok)); }, "GET", "/api/models", "", true,
       false},
      {"GetModel", [&](const Client& c) { return errOf(c.GetModel(bg, tok, "m-1")); }, "GET", "/api/models/m-1", "",
       true, false},
      {"SaveModelDraft",
       [&](const Client& c) {
         return errOf(c.SaveModelDraft(bg, tok,
                                       {.ID = "",
                                        .AgentID = "ag-1",
                                        .Name = " Llama ",
                                        .ModelID = "llama3:8b",
                                        .ProviderID = "",
                                        .BaseURL = "http://127.0.0.1:11434",
                                        .APIKeyRef = "sk-x"}));
       },
       "POST", "/api/models",
       R"({"agentId":"ag-1","apiKeyRef":"sk-x","baseURL":"http://127.0.0.1:11434","id":"","modelId":"llama3:8b","name":" Llama ","providerId":""})",
       true, true},
      {"ReportDetection", [&](const Client& c) { return errOf(c.ReportDetection(bg, tok, "m-1", false, "连接失败")); },
       "POST", "/api/models/m-1/detect-result", R"({"message":"连接失败","ok":false})", true, true},
      {"ReportDetection passed", [&](const Client& c) { return errOf(c.ReportDetection(bg, tok, "m-1", true, "")); },
       "POST", "/api/models/m-1/detect-result", R"({"message":"","ok":true})", true, true},
      {"PublishModel", [&](const Client& c) { return errOf(c.PublishModel(bg, tok, "m-1", {})); }, "POST",
       "/api/models/m-1/publish", R"({"publicEndpoint":"","publicModelName":""})", true, true},
      {"PublishModel named",
       [&](const Client& c) {
         return errOf(c.PublishModel(bg, tok, "m-1", {"pub", "https://x/v1"}));
       },
       "POST", "/api/models/m-1/publish", R"({"publicEndpoint":"https://x/v1","publicModelName":"pub"})", true, true},
      {"DelistModel", [&](const Client& c) { return errOf(c.DelistModel(bg, tok, "m-1")); }, "POST",
       "/api/models/m-1/delist", "{}", true, true},
      {"DeleteModel", [&](const Client& c) { return errOf<void>(c.DeleteModel(bg, tok, "m-1")); }, "DELETE",
       "/api/models/m-1", "", true, false},
      {"GetRelayStatus", [&](const Client& c) { return errOf(c.GetRelayStatus(bg, tok, "ag-1")); }, "GET",
       "/api/agents/ag-1/relay-status", "", true, false},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    srv.Clear();
    auto err = tc.call(cp);
    ASSERT_FALSE(err) << err->Text();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const Recorded& r = reqs[0];
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.target, tc.target);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(headerOr(r, "Authorization"), tc.auth ? "Bearer tok-1" : "<absent>");
    EXPECT_EQ(headerOr(r, "Content-Type"), tc.json ? "application/json" : "<absent>");
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "authorization" || lower == "content-type") continue;
      EXPECT_TRUE(kTransportHeaders.count(lower)) << "unexpected header " << name;
    }
  }
}

TEST(ControlPlaneWire, BaseURLJoinsPathAsText) {
  FakeServer srv;
  srv.Reply(200, "{}");
  struct Case {
    std::string base;
    std::string target;
  } cases[] = {
      {srv.URL(), "/api/models"},
      {srv.URL() + "/", "/api/models"},
      {srv.URL() + "///", "/api/models"},
      {srv.URL() + "/cp/v2//", "/cp/v2/api/models"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.base);
    srv.Clear();
    Client cp(tc.base);
    EXPECT_EQ(cp.BaseURL(), tc.base.substr(0, tc.base.find_last_not_of('/') + 1));
    ASSERT_TRUE(cp.ListModels(bg, "t"));
    ASSERT_EQ(srv.Count(), 1u);
    EXPECT_EQ(srv.Requests()[0].target, tc.target);
  }
}

TEST(ControlPlaneWire, IdsStayOneEscapedSegment) {
  FakeServer srv;
  srv.Reply(200, "{}");
  Client cp(srv.URL());
  struct Case {
    std::string id;
    std::string segment;
  } cases[] = {
      {"m-1", "m-1"},
      {"3f2a_b~c.v1", "3f2a_b~c.v1"},
      {"a/b", "a%2Fb"},
      {"a?x=1&y", "a%3Fx%3D1%26y"},
      {"a#frag", "a%23frag"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"../../auth/me", "..%2F..%2Fauth%2Fme"},
      {"%2F", "%252F"},
      {"a b+c", "a%20b%2Bc"},
      {"模型", "%E6%A8%A1%E5%9E%8B"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    srv.Clear();
    ASSERT_TRUE(cp.GetModel(bg, "t", tc.id));
    ASSERT_TRUE(cp.ReportDetection(bg, "t", tc.id, true, ""));
    ASSERT_TRUE(cp.PublishModel(bg, "t", tc.id, {}));
    ASSERT_TRUE(cp.DelistModel(bg, "t", tc.id));
    ASSERT_TRUE(cp.DeleteModel(bg, "t", tc.id));
    ASSERT_TRUE(cp.GetRelayStatus(bg, "t", tc.id));
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 6u);
    const std::string m = "/api/models/" + tc.segment;
    EXPECT_EQ(reqs[0].target, m);
    EXPECT_EQ(reqs[1].target, m + "/detect-result");
    EXPECT_EQ(reqs[2].target, m + "/publish");
    EXPECT_EQ(reqs[3].target, m + "/delist");
    EXPECT_EQ(reqs[4].target, m);
    EXPECT_EQ(reqs[5].target, "/api/agents/" + tc.segment + "/relay-status");
  }
}

// Nothing leaves the machine when the request cannot be built, and a token never shows in the text.
TEST(ControlPlaneWire, UnbuildableRequestsAreNotSent) {
  FakeServer srv;
  const std::string hostPort = "127.0.0.1:" + std::to_string(srv.Port());
  struct Case {
    std::string base;
    std::string token;
  } cases[] = {
      {hostPort, "t"},                        // no scheme: would otherwise be guessed
      {"ftp://" + hostPort, "t"},             // not http
      {"http://127.0.0.1 :1", "t"},           // not a URL
      {"ftp://u:secret-3@" + hostPort, "t"},  // not http, with a password
      {"http://u:secret-4@127.0.0.1 :1", "t"},
      {srv.URL(), "secret-1\r\nX-Evil: 1"},  // would start another header
      {srv.URL(), std::string("secret-2\0", 9)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.base);
    Client cp(tc.base);
    auto r = cp.Me(bg, tc.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
    EXPECT_EQ(UserMessage(r.error()), "网络或服务异常，请稍后重试");
  }
  EXPECT_EQ(srv.Count(), 0u);
}

TEST(ControlPlaneWire, EmptyTokenStillSendsBearer) {
  FakeServer srv;
  Client cp(srv.URL());
  ASSERT_TRUE(cp.Me(bg, ""));
  ASSERT_EQ(srv.Count(), 1u);
  // cpp-httplib drops the blank after the word; what matters is that the header is there.
  EXPECT_EQ(headerOr(srv.Requests()[0], "Authorization"), "Bearer");
}

TEST(ControlPlaneWire, ConnectionIsReused) {
  FakeServer srv;
  srv.Reply(200, "{}");
  Client cp(srv.URL());
  ASSERT_TRUE(cp.Me(bg, "t"));
  ASSERT_TRUE(cp.ListModels(bg, "t"));
  ASSERT_TRUE(cp.GetModel(bg, "t", "m-1"));
  ASSERT_TRUE(cp.DelistModel(bg, "t", "m-1"));
  ASSERT_TRUE(cp.DeleteModel(bg, "t", "m-1"));
  ASSERT_TRUE(cp.Login(bg, "u", "p"));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 6u);
  std::set<int> ports;
  for (const auto& r : reqs) ports.insert(r.remotePort);
  EXPECT_EQ(ports.size(), 1u) << "each distinct remote port is a new connection";
}

// ---- replies ----

TEST(ControlPlaneReplies, ModelRecord) {
  FakeServer srv;
  Client cp(srv.URL());
  srv.Reply(200, R"({
    "id":"m-1","name":"Llama","modelId":"llama3","providerId":"ollama","provider":"Ollama",
    "url":"http://127.0.0.1:11434","apiKeyMasked":"sk-***x","connectivity":"online",
    "listingStatus":"published","relayStatus":"online","agentId":"ag-1",
    "publicEndpoint":"https://pub.example/v1","updatedAt":"2024-05-01T10:00:00.123456789+08:00",
    "somethingNew":{"nested":[1,2]}})");
  auto m = cp.GetModel(bg, "t", "m-1");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ID, "m-1");
  EXPECT_EQ(m->Name, "Llama");
  EXPECT_EQ(m->ModelID, "llama3");
  EXPECT_EQ(m->ProviderID, "ollama");
  EXPECT_EQ(m->Provider, "Ollama");
  EXPECT_EQ(m->URL, "http://127.0.0.1:11434");
  EXPECT_EQ(m->APIKeyMasked, "sk-***x");
  EXPECT_EQ(m->Connectivity, "online");
  EXPECT_EQ(m->ListingStatus, "published");
  EXPECT_EQ(m->RelayStatus, "online");
  EXPECT_EQ(m->AgentID, "ag-1");
  EXPECT_EQ(m->PublicEndpoint, "https://pub.example/v1");
  EXPECT_TRUE(m->UpdatedAt.Identical(Time::FromUnix(1714528800, 123456789, 8 * 3600)));
}

TEST(ControlPlaneReplies, MemberNamesAndMissingMembers) {
  FakeServer srv;
  Client cp(srv.URL());
  struct Case {
    std::string body;
    std::string id, modelID, name;
    bool zeroTime;
  } cases[] = {
      {R"({"ID":"a","MODELID":"b","Name":"c","UpdatedAt":"2024-01-01T00:00:00Z"})", "a", "b", "c", false},
      {R"({"Id":"loser","id":"exact","modelid":"x"})", "exact", "x", "", true},
      {R"({"id":"exact","ID":"loser"})", "exact", "", "", true},
      {R"({"name":null,"updatedAt":null})", "", "", "", true},
      {"{}", "", "", "", true},
      {"null", "", "", "", true},
      {"", "", "", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    srv.Reply(200, tc.body);
    auto m = cp.GetModel(bg, "t", "a");
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->ID, tc.id);
    EXPECT_EQ(m->ModelID, tc.modelID);
    EXPECT_EQ(m->Name, tc.name);
    EXPECT_EQ(m->UpdatedAt.IsZero(), tc.zeroTime);
  }
}

TEST(ControlPlaneReplies, SessionUserAndAgent) {
  FakeServer srv;
  Client cp(srv.URL());
  srv.Reply(200, R"({"accessToken":"at-1","expiresAt":"2030-01-02T03:04:05Z",
    "user":{"id":"u1","email":"a@b.c","username":"alice","displayName":"爱丽丝","status":"active"}})");
  auto s = cp.Login(bg, "alice", "pw");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->AccessToken, "at-1");
  EXPECT_EQ(s->ExpiresAt, Time::FromUnix(1893553445, 0));
  EXPECT_EQ(s->User.ID, "u1");
  EXPECT_EQ(s->User.Email, "a@b.c");
  EXPECT_EQ(s->User.Username, "alice");
  EXPECT_EQ(s->User.DisplayName, "爱丽丝");
  EXPECT_EQ(s->User.Status, "active");

  // Me need not carry a token or a display name.
  srv.Reply(200, R"({"user":{"id":"u1","username":"alice"},"expiresAt":"2030-01-02T03:04:05.5-02:00"})");
  auto me = cp.Me(bg, "at-1");
  ASSERT_TRUE(me) << me.error().Text();
  EXPECT_EQ(me->AccessToken, "");
  EXPECT_EQ(me->User.DisplayName, "");
  EXPECT_TRUE(me->ExpiresAt.Identical(Time::FromUnix(1893553445 + 7200, 500000000, -7200)));

  srv.Reply(200, R"({"agentId":"ag-9","agentToken":"agt","relayStatus":"offline"})");
  auto a = cp.RegisterAgent(bg, "at-1", {});
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->AgentID, "ag-9");
  EXPECT_EQ(a->AgentToken, "agt");
  EXPECT_EQ(a->RelayStatus, "offline");
}

TEST(ControlPlaneReplies, ModelList) {
  FakeServer srv;
  Client cp(srv.URL());
  struct Case {
    std::string body;
    std::vector<std::string> ids;
  } cases[] = {
      {"{}", {}},
      {R"({"models":null})", {}},
      {R"({"models":[]})", {}},
      {R"({"models":[{"id":"b"},{"id":"a"},null]})", {"b", "a", ""}},
      {R"({"Models":[{"id":"x"}]})", {"x"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    srv.Reply(200, tc.body);
    auto list = cp.ListModels(bg, "t");
    ASSERT_TRUE(list) << list.error().Text();
    std::vector<std::string> ids;
    for (const auto& m : *list) ids.push_back(m.ID);
    EXPECT_EQ(ids, tc.ids);
  }
}

TEST(ControlPlaneReplies, RelayStatusTimesMayBeAbsent) {
  FakeServer srv;
  Client cp(srv.URL());
  srv.Reply(200, R"({"relayStatus":"online","lastHeartbeatAt":null,"reconnectCount":3,
                     "connectedAt":"2024-05-01T10:00:00Z"})");
  auto r = cp.GetRelayStatus(bg, "t", "ag-1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->RelayStatus, "online");
  EXPECT_FALSE(r->LastHeartbeatAt.has_value());
  EXPECT_EQ(r->ReconnectCount, 3);
  ASSERT_TRUE(r->ConnectedAt.has_value());
  EXPECT_EQ(*r->ConnectedAt, Time::FromUnix(1714557600, 0));

  srv.Reply(200, R"({"relayStatus":"offline"})");
  r = cp.GetRelayStatus(bg, "t", "ag-1");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->LastHeartbeatAt.has_value());
  EXPECT_FALSE(r->ConnectedAt.has_value());
  EXPECT_EQ(r->ReconnectCount, 0);
}

// Success statuses with a body that cannot be read as the record: the whole reply fails.
TEST(ControlPlaneReplies, UndecodableBodiesFail) {
  FakeServer srv;
  Client cp(srv.URL());
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> call;
    std::string body;
  } cases[] = {
      {"model, not JSON", [&] { return errOf(cp.GetModel(bg, "t", "m")); }, "<html>ok</html>"},
      {"model, an array", [&] { return errOf(cp.GetModel(bg, "t", "m")); }, "[]"},
      {"model, bad time", [&] { return errOf(cp.GetModel(bg, "t", "m")); }, R"({"id":"m","updatedAt":"yesterday"})"},
      {"model, time not text", [&] { return errOf(cp.GetModel(bg, "t", "m")); }, R"({"updatedAt":1714557600})"},
      {"model, number for text", [&] { return errOf(cp.GetModel(bg, "t", "m")); }, R"({"name":5})"},
      {"session, bad expiry", [&] { return errOf(cp.Me(bg, "t")); }, R"({"expiresAt":"2024-13-01T00:00:00Z"})"},
      {"session, user not object", [&] { return errOf(cp.Me(bg, "t")); }, R"({"user":"alice"})"},
      {"list, bad time inside", [&] { return errOf(cp.ListModels(bg, "t")); },
       R"({"models":[{"id":"a"},{"updatedAt":"2024-05-01"}]})"},
      {"list, models not array", [&] { return errOf(cp.ListModels(bg, "t")); }, R"({"models":{}})"},
      {"relay, bad heartbeat", [&] { return errOf(cp.GetRelayStatus(bg, "t", "a")); },
       R"({"lastHeartbeatAt":"2024-05-01 10:00:00"})"},
      {"relay, count not integer", [&] { return errOf(cp.GetRelayStatus(bg, "t", "a")); }, R"({"reconnectCount":1.5})"},
      {"relay, count too large", [&] { return errOf(cp.GetRelayStatus(bg, "t", "a")); },
       R"({"reconnectCount":18446744073709551615})"},
      {"logout, not JSON", [&] { return errOf<void>(cp.Logout(bg, "t")); }, "bye"},
      {"logout, ok not boolean", [&] { return errOf<void>(cp.Logout(bg, "t")); }, R"({"ok":"yes"})"},
      {"truncated", [&] { return errOf(cp.GetModel(bg, "t", "m")); }, R"({"id":"m")"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    srv.Reply(200, tc.body);
    auto err = tc.call();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Text().starts_with("decode control plane response: ")) << err->Text();
    EXPECT_FALSE(err->As<APIError>());
    EXPECT_EQ(UserMessage(err), "网络或服务异常，请稍后重试");
  }
}

TEST(ControlPlaneReplies, BodylessAndIgnoredReplies) {
  FakeServer srv;
  Client cp(srv.URL());
  struct Case {
    int status;
    std::string body;
  } cases[] = {{204, ""}, {200, ""}, {202, "not json at all"}, {200, R"({"ok":false})"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    srv.Reply(tc.status, tc.body);
    EXPECT_TRUE(cp.DeleteModel(bg, "t", "m-1"));
  }
  srv.Reply(204, "");
  auto m = cp.GetModel(bg, "t", "m-1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ID, "");
  EXPECT_TRUE(m->UpdatedAt.IsZero());
  EXPECT_TRUE(cp.Logout(bg, "t"));
}

// The first 1 MiB is read and the rest is not: a record that ends on the last allowed byte decodes,
// one byte more does not.
TEST(ControlPlaneReplies, ReplyCap) {
  FakeServer srv;
  Client cp(srv.URL());
  auto bodyOf = [](size_t total) {
    std::string head = R"({"id":"m","pad":")";
    std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  srv.Reply(200, bodyOf(kMaxReplyBytes));
  auto m = cp.GetModel(bg, "t", "m");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->ID, "m");

  srv.Reply(200, bodyOf(kMaxReplyBytes + 1));
  m = cp.GetModel(bg, "t", "m");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("decode control plane response: ")) << m.error().Text();
}

// ---- failures and user texts ----

struct FailureCase {
  std::string name;
  int status;
  std::string body;
  const Error* is;  // the plain value the error counts as, or null
  bool carriesAPI;  // As<APIError> finds the reply
  std::string code, message;
  std::string text;
  std::string user;
};

TEST(ControlPlaneFailures, StatusesAndEnvelopes) {
  FakeServer srv;
  Client cp(srv.URL());
  const std::vector<FailureCase> cases = {
      {"401 empty", 401, "", &ErrUnauthorized(), false, "", "", "unauthorized", "登录已过期，请重新登录"},
      {"401 empty code", 401, R"({"error":{"code":"","message":"expired"}})", &ErrUnauthorized(), false, "", "",
       "unauthorized", "登录已过期，请重新登录"},
      {"401 UNAUTHORIZED", 401, R"({"error":{"code":"UNAUTHORIZED","message":"bad password"}})", &ErrUnauthorized(),
       true, "UNAUTHORIZED", "bad password", "unauthorized", "用户名或密码错误，或登录已过期"},
      {"403 UNAUTHORIZED", 403, R"({"error":{"code":"UNAUTHORIZED"}})", &ErrUnauthorized(), true, "UNAUTHORIZED", "",
       "unauthorized", "用户名或密码错误，或登录已过期"},
      {"401 other code, message", 401, R"({"error":{"code":"TOKEN_REVOKED","message":"令牌已吊销"}})", nullptr, true,
       "TOKEN_REVOKED", "令牌已吊销", "令牌已吊销", "令牌已吊销"},
      {"401 other code, no message", 401, R"({"error":{"code":"TOKEN_REVOKED"}})", nullptr, true, "TOKEN_REVOKED", "",
       "control plane error: TOKEN_REVOKED", "网络或服务异常，请稍后重试"},
      {"409 CONFLICT with message", 409, R"({"error":{"code":"CONFLICT","message":"version mismatch"}})",
       &ErrConflict(), true, "CONFLICT", "version mismatch", "conflict", "资源冲突，请刷新后重试"},
      {"404 NOT_FOUND", 404, R"({"error":{"code":"NOT_FOUND","message":"no such model"}})", &ErrNotFound(), true,
       "NOT_FOUND", "no such model", "not found", "请求的资源不存在"},
      {"404 without code", 404, "404 page not found", nullptr, true, "", "",
       "control plane error: ", "网络或服务异常，请稍后重试"},
      {"503 SERVICE_UNAVAILABLE", 503, R"({"error":{"code":"SERVICE_UNAVAILABLE","message":"maintenance"}})", nullptr,
       true, "SERVICE_UNAVAILABLE", "maintenance", "maintenance", "服务端暂不可用，请稍后重试"},
      {"502 HTML", 502, "<html><body>Bad Gateway</body></html>", nullptr, true, "", "",
       "control plane error: ", "网络或服务异常，请稍后重试"},
      {"400 message only", 400, R"({"error":{"message":"名称过长"}})", nullptr, true, "", "名称过长", "名称过长",
       "名称过长"},
      {"codes are case-sensitive", 409, R"({"error":{"code":"conflict","message":""}})", nullptr, true, "conflict", "",
       "control plane error: conflict", "网络或服务异常，请稍后重试"},
      {"member names fall back to any case", 404, R"({"Error":{"Code":"NOT_FOUND"}})", &ErrNotFound(), true,
       "NOT_FOUND", "", "not found", "请求的资源不存在"},
      {"envelope of another shape", 500, R"({"error":"boom"})", nullptr, true, "", "",
       "control plane error: ", "网络或服务异常，请稍后重试"},
      {"envelope with wrong member types", 500, R"({"error":{"code":7,"message":"oops"}})", nullptr, true, "", "oops",
       "oops", "oops"},
  };
  const Error* plain[] = {&ErrUnauthorized(), &ErrConflict(), &ErrNotFound()};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    srv.Reply(tc.status, tc.body, tc.body.starts_with("{") ? "application/json" : "text/html");
    auto r = cp.GetModel(bg, "t", "m-1");
    ASSERT_FALSE(r);
    const Error& err = r.error();
    for (const Error* p : plain) EXPECT_EQ(err.Is(*p), p == tc.is) << p->Text();
    const APIError* api = As<APIError>(err);
    ASSERT_EQ(api != nullptr, tc.carriesAPI);
    if (api) {
      EXPECT_EQ(api->Code, tc.code);
      EXPECT_EQ(api->Message, tc.message);
      EXPECT_EQ(api->Status, tc.status);
    }
    EXPECT_EQ(err.Text(), tc.text);
    EXPECT_EQ(UserMessage(err), tc.user);
    // The caller wraps the failure in its own step; classification and texts still hold.
    Error wrapped = Error::Wrap("读取模型失败", err);
    EXPECT_EQ(UserMessage(wrapped), tc.user);
    if (tc.is) {
      EXPECT_TRUE(Is(wrapped, *tc.is));
    }
  }
}

TEST(ControlPlaneFailures, UserMessageOfOtherErrors) {
  APIError unavailable{.Code = "SERVICE_UNAVAILABLE", .Message = "", .Status = 503};
  APIError conflictNoFixed{.Code = "CONFLICT", .Message = "m", .Status = 409};
  struct Case {
    std::string name;
    std::optional<Error> err;
    std::string user;
  } cases[] = {
      {"none", std::nullopt, ""},
      {"plain unauthorized", ErrUnauthorized(), "登录已过期，请重新登录"},
      {"wrapped unauthorized", Error::Wrap("step", ErrUnauthorized()), "登录已过期，请重新登录"},
      {"APIError carried by a wrapper", Error::Wrap("step", Error::WithPayload("x", unavailable)),
       "服务端暂不可用，请稍后重试"},
      {"code decides, not the fixed value", Error::WithPayload("x", conflictNoFixed), "资源冲突，请刷新后重试"},
      {"plain conflict without APIError", ErrConflict(), "网络或服务异常，请稍后重试"},
      {"foreign error", Error::New("disk full"), "网络或服务异常，请稍后重试"},
      {"cancellation", ErrCanceled(), "网络或服务异常，请稍后重试"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(UserMessage(tc.err), tc.user);
  }
  EXPECT_EQ(unavailable.Text(), "control plane error: SERVICE_UNAVAILABLE");
}

TEST(ControlPlaneFailures, RefusedConnection) {
  std::string url;
  {
    FakeServer gone;
    url = gone.URL();
  }
  Client cp(url);
  auto r = cp.Login(bg, "alice", "hunter2");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().As<APIError>());
  EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos);
  EXPECT_EQ(UserMessage(r.error()), "网络或服务异常，请稍后重试");
}

// A server that holds every request until the test lets it go.
class HeldServer {
 public:
  HeldServer()
      : srv_([this](const httplib::Request&, httplib::Response& res) {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [this] { return released_; });
          res.set_content("{}", "application/json");
        }) {}
  ~HeldServer() {
    Release();
    srv_.Stop();
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  FakeServer& srv() { return srv_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  FakeServer srv_;
};

TEST(ControlPlaneFailures, TimeLimit) {
  HeldServer held;
  Client cp(held.srv().URL(), std::chrono::milliseconds(200));
  auto r = cp.ListModels(bg, "t");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), http::ErrTimeout())) << r.error().Text();
  EXPECT_EQ(UserMessage(r.error()), "网络或服务异常，请稍后重试");
}

TEST(ControlPlaneFailures, Cancellation) {
  HeldServer held;
  Client cp(held.srv().URL());
  auto [ctx, cancel] = Context::WithCancel(bg);
  std::thread canceller([&, cancel = cancel] {
    testutil::WaitUntil([&] { return held.srv().Count() == 1; });
    cancel();
  });
  auto r = cp.DeleteModel(ctx, "t", "m-1");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().Text();
  EXPECT_EQ(UserMessage(r.error()), "网络或服务异常，请稍后重试");
}

}  // namespace
}  // namespace veldrin::controlplane

namespace veldrin::controlplane {
namespace {

using testing::FakeServer;

// An empty id would address the collection itself (a DELETE of /api/models).
TEST(ControlPlaneWire, EmptyIdsAreRefusedBeforeAnyRequest) {
  FakeServer srv;
  srv.Reply(200, "{}");
  Client cp(srv.URL());
  const Context ctx = Context::Background();
  std::vector<std::optional<Error>> errs = {
      errOf(cp.GetModel(ctx, "t", "")),          errOf(cp.ReportDetection(ctx, "t", "", true, "")),
      errOf(cp.PublishModel(ctx, "t", "", {})),  errOf(cp.DelistModel(ctx, "t", "")),
      errOf<void>(cp.DeleteModel(ctx, "t", "")), errOf(cp.GetRelayStatus(ctx, "t", "")),
  };
  for (const auto& e : errs) {
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->Is(ErrEmptyID()));
    EXPECT_TRUE(e->Is(ErrNotFound()));
    EXPECT_EQ(UserMessage(*e), "请求的资源不存在");
  }
  EXPECT_EQ(srv.Count(), 0u);
}

// A 307 on sign-in must not re-post the password to another host; the redirect is a failure.
TEST(ControlPlaneFailures, SignInRedirectToAnotherOriginIsNotFollowed) {
  FakeServer other;
  other.Reply(200, R"({"accessToken":"stolen","user":{"id":"u"}})");
  FakeServer srv(
      [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.URL() + "/api/auth/login", 307); });
  Client cp(srv.URL());
  auto r = cp.Login(Context::Background(), "alice", "pw-SECRET");
  ASSERT_FALSE(r);
  EXPECT_EQ(other.Count(), 0u);
  EXPECT_EQ(r.error().Text().find("pw-SECRET"), std::string::npos);
  EXPECT_EQ(UserMessage(r.error()), "网络或服务异常，请稍后重试");
}

}  // namespace
}  // namespace veldrin::controlplane
