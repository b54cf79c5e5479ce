// What a web page, a local program or a slow client can do to the loopback bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assets/page_policy.h"
#include "headless/raw_client.h"
#include "headless/server.h"
#include "httpclient/client.h"
#include "testutil/tempdir.h"

namespace veldrin::headless {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testutil::WaitUntil;

using rawclient::Raw;
int statusOf(const std::string& answer) { return rawclient::StatusOf(answer); }

class Hardening : public ::testing::Test {
 protected:
  void Start(Options o = {}) {
    table.Add("Greet", 1, [this](const Context&, const Json& args) -> Result<json::OrderedJson> {
      ++calls;
      return json::OrderedJson("hi " + args[0].get<std::string>());
    });
    o.port = 0;
    o.token = token;
    server = std::make_unique<Server>(table, Context::Background(), o);
    ASSERT_TRUE(server->Bind().has_value());
    serving = std::thread([this] {
      server->Serve();
      served = true;
    });
    port = server->Port();
    host = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    if (server) server->Stop();
    if (serving.joinable()) serving.join();
  }
  std::string Call(const std::string& extraHeaders, const std::string& body = R"(["x"])") {
    Raw r(port);
    r.Send("POST /bridge/Greet HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: application/json\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return r.ReadAll(10s);
  }

  const std::string token = std::string(40, 't');
  std::string auth() const { return "Authorization: Bearer " + token + "\r\n"; }
  bridge::Table table;
  std::atomic<int> calls{0};
  std::unique_ptr<Server> server;
  std::thread serving;
  std::atomic<bool> served{false};  // Serve has returned
  int port = 0;
  std::string host;
};

// Any web page can POST to loopback without a preflight: the answer must come before the body is
// read, and the body must never be taken in whole.
TEST_F(Hardening, HugeBodiesAreRefusedBeforeTheyAreRead) {
  Start();
  const std::string huge = "Content-Length: 402653184\r\n";  // 384 MiB announced, none sent
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"", 401},
      {"Origin: https://evil.example\r\n" + auth(), 403},
      {auth(), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    Raw r(port);
    ASSERT_TRUE(r.Connected());
    r.Send("POST /bridge/Greet HTTP/1.1\r\nHost: " + host + "\r\n" + c.headers + huge + "\r\n");
    r.Send(std::string(64 << 10, '['));
    bool closed = false;
    std::string answer = r.ReadAll(5s, &closed);
    EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  // Chunked bodies have no length to check first.
  Raw r(port);
  r.Send("POST /bridge/Greet HTTP/1.1\r\nHost: " + host + "\r\n" + auth() + "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(statusOf(r.ReadAll(5s)), 411);
  EXPECT_EQ(calls.load(), 0);
}

// A same-origin fetch from the page names the page's own origin; any other origin is refused,
// also with the right token, and so is "null" (sandboxed or file pages).
TEST_F(Hardening, OnlyThePagesOwnOriginMayCall) {
  Start();
  const std::string p = std::to_string(port);
  struct Case {
    std::string origin;
    int status;
  } cases[] = {
      {"", 200},
      {"Origin: http://127.0.0.1:" + p + "\r\n", 200},
      {"Origin: http://localhost:" + p + "\r\n", 200},
      {"Origin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n", 403},
      {"Origin: https://127.0.0.1:" + p + "\r\n", 403},
      {"Origin: http://evil.example\r\n", 403},
      {"Origin: null\r\n", 403},
      {"Origin: \r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    std::string answer = Call(c.origin + auth());
    EXPECT_EQ(statusOf(answer), c.status) << answer;
    if (c.status == 200) {
      EXPECT_NE(answer.find(R"({"result":"hi x"})"), std::string::npos);
    }
  }
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(Hardening, PageAnswersCarryTheContentSecurityPolicy) {
  Start();
  http::Client c;
  http::Request get;
  get.url = "http://" + host + "/";
  auto page = c.Do(Context::Background(), get);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const std::string csp = page->Header("Content-Security-Policy");
  EXPECT_EQ(csp, assets::kPageContentSecurityPolicy);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  EXPECT_EQ(page->Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page->Header("X-Content-Type-Options"), "nosniff");
}

// Slow clients hold nothing for long: each request has a deadline and real calls go on meanwhile.
TEST_F(Hardening, SlowClientsDoNotStarveCalls) {
  Options o;
  o.requestDeadline = 1500ms;
  Start(o);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(slow.back()->Connected());
    slow.back()->Send("POST /bridge/Greet HTTP/1.1\r\nHost: " + host + "\r\n");  // and then nothing
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(statusOf(Call(auth())), 200);
  EXPECT_EQ(calls.load(), 20);

  // A body that trickles in is cut at the deadline too: the one set, well before the default one.
  auto start = std::chrono::steady_clock::now();
  Raw trickle(port);
  trickle.Send("POST /bridge/Greet HTTP/1.1\r\nHost: " + host + "\r\n" + auth() + "Content-Length: 100\r\n\r\n[");
  bool closed = false;
  std::string answer = slow[0]->ReadAll(30s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(statusOf(answer), 408);
  EXPECT_EQ(statusOf(trickle.ReadAll(30s, &closed)), 408);
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, Options{}.requestDeadline);
}

// Stopping closes the connections still being read instead of waiting for their deadline. The
// deadline is far beyond every wait here, so a stop that waited for it could not pass.
TEST_F(Hardening, StopClosesSlowConnectionsWithoutWaitingForTheirDeadline) {
  Options o;
  o.requestDeadline = 10min;
  Start(o);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(slow.back()->Connected());
    slow.back()->Send("GET / HTTP/1.1\r\n");  // and then nothing
  }
  ASSERT_EQ(statusOf(Call(auth())), 200);  // accepting is in order: the server has taken the ones above

  server->Stop();
  const bool returned = WaitUntil([&] { return served.load(); }, 60s);
  EXPECT_TRUE(returned) << "Serve still waits for the slow clients";
  if (returned) {
    for (auto& s : slow) {
      bool closed = false;
      // Closed without an answer: a 408 would mean the request deadline ended it, not the stop.
      EXPECT_EQ(s->ReadAll(10s, &closed), "");
      EXPECT_TRUE(closed);
    }
  }
  slow.clear();  // a stop that waited for the clients ends once they have gone
}

TEST_F(Hardening, ConnectionsBeyondTheBoundAreRefusedAtOnce) {
  Options o;
  o.maxConnections = 2;
  o.requestDeadline = 5s;
  Start(o);
  Raw a(port), b(port);
  a.Send("GET / HTTP/1.1\r\n");
  b.Send("GET / HTTP/1.1\r\n");
  // Accepting is in order: once a third is refused, the first two are being served.
  std::string answer;
  ASSERT_TRUE(WaitUntil([&] {
    Raw c(port);
    answer = c.ReadAll(1s);
    return statusOf(answer) == 503;
  }));
}

// A stop that comes before the server listens must not be lost.
TEST(HeadlessStop, StopBeforeServeIsKept) {
  bridge::Table table;
  Options o;
  o.port = 0;
  o.token = std::string(32, 'x');
  Server server(table, Context::Background(), o);
  ASSERT_TRUE(server.Bind().has_value());
  server.Stop();
  std::atomic<bool> returned{false};
  std::thread t([&] {
    server.Serve();
    returned = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 5s));
  if (!returned) {
    // Today's fault: Serve would listen for ever; stop it again so the test can end.
    while (!returned) {
      server.Stop();
      WaitUntil([&] { return returned.load(); }, 100ms);
    }
  }
  t.join();
}

}  // namespace
}  // namespace veldrin::headless
