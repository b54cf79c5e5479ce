#include "headless/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "httpclient/client.h"

namespace veldrin::headless {
namespace {

using json::Json;

class HeadlessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    table.Add("Greet", 1, [](const Context&, const Json& args) -> Result<json::OrderedJson> {
      auto name = bridge::StringArg(args, 0);
      if (!name) return Fail(name.error());
      if (name->empty()) return Fail("名字不能为空");
      return json::OrderedJson("你好 " + *name);
    });
    table.Add("Logout", 0,
              [](const Context&, const Json&) -> Result<json::OrderedJson> { return json::OrderedJson(nullptr); });
    Options o;
    o.port = 0;
    o.token = "test-bridge-token";
    server = std::make_unique<Server>(table, Context::Background(), o);
    ASSERT_TRUE(server->Bind().has_value());
    serving = std::thread([this] { server->Serve(); });
    base = "http://127.0.0.1:" + std::to_string(server->Port());
  }
  void TearDown() override {
    client.reset();  // closes its kept-alive connection, so the server stops at once
    server->Stop();
    serving.join();
  }

  http::Response post(const std::string& path, const std::string& body, http::Headers headers) {
    http::Request r;
    r.method = "POST";
    r.url = base + path;
    r.body = body;
    r.headers = std::move(headers);
    r.timeout = std::chrono::seconds(10);
    auto res = client->Do(Context::Background(), r);
    EXPECT_TRUE(res.has_value());
    return res.value_or(http::Response{});
  }

  bridge::Table table;
  std::unique_ptr<Server> server;
  std::thread serving;
  std::string base;
  std::unique_ptr<http::Client> client = std::make_unique<http::Client>();
};

const http::Headers kAuth = {{"Authorization", "Bearer test-bridge-token"}, {"Content-Type", "application/json"}};

TEST_F(HeadlessServer, AnswersBridgeCallsAndGuardsThem) {
  struct Case {
    std::string path, body;
    http::Headers headers;
    long status;
    std::string reply;
  } cases[] = {
      {"/bridge/Greet", R"(["世界"])", kAuth, 200, R"({"result":"你好 世界"})"},
      {"/bridge/Greet", R"([""])", kAuth, 200, R"({"error":"名字不能为空"})"},
      {"/bridge/Logout", "", kAuth, 200, R"({"result":null})"},
      {"/bridge/Logout", "[]", kAuth, 200, R"({"result":null})"},
      {"/bridge/Greet", R"(["a"])", {}, 401, ""},
      {"/bridge/Greet", R"(["a"])", {{"Authorization", "Bearer wrong-bridge-tokn"}}, 401, ""},
      {"/bridge/Greet", R"(["a"])", {{"Authorization", "test-bridge-token"}}, 401, ""},
      {"/bridge/Nope", "[]", kAuth, 404, ""},
      {"/bridge/Greet", R"({"a":1})", kAuth, 400, ""},
      {"/bridge/Greet", R"([1])", kAuth, 400, ""},
      {"/bridge/Greet", R"(["a","b"])", kAuth, 400, ""},
      {"/bridge/Greet", R"([)", kAuth, 400, ""},
  };
  for (const auto& c : cases) {
    auto res = post(c.path, c.body, c.headers);

    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply) << c.path << " " << c.body;
    }
  }
}

TEST_F(HeadlessServer, RefusesForeignHostsAndServesThePage) {
  auto foreign = post("/bridge/Logout", "[]",
                      {{"Authorization", "Bearer test-bridge-token"}, {"Host", "evil.example"}});
  EXPECT_EQ(foreign.status, 421);
  auto rebinding = post("/bridge/Logout", "[]",
                        {{"Authorization", "Bearer test-bridge-token"}, {"Host", "127.0.0.1.evil.example:80"}});
  EXPECT_EQ(rebinding.status, 421);

  http::Request get;
  get.url = base + "/";
  auto page = client->Do(Context::Background(), get);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->Header("Content-Type").find("text/html"), std::string::npos);
  get.url = base + "/missing.js";
  EXPECT_EQ(client->Do(Context::Background(), get)->status, 404);
  get.url = base + "/";
  get.headers = {{"Host", "attacker.example"}};
  EXPECT_EQ(client->Do(Context::Background(), get)->status, 421);
}

TEST_F(HeadlessServer, ManyCallsAtOnce) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      http::Client c;
      for (int k = 0; k < 10; ++k) {
        http::Request r;
        r.method = "POST";
        r.url = base + "/bridge/Greet";
        r.body = "[\"n" + std::to_string(i) + "\"]";
        r.headers = kAuth;
        auto res = c.Do(Context::Background(), r);
        if (res && res->status == 200 && res->body == "{\"result\":\"你好 n" + std::to_string(i) + "\"}") ok++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 80);
}

TEST(Listen, OnlyLoopbackAddresses) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"127.0.0.1:34115", true, "127.0.0.1", 34115},
      {"localhost:0", true, "127.0.0.1", 0},
      {"[::1]:8080", true, "::1", 8080},
      {"0.0.0.0:34115", false, "", 0},
      {"192.168.1.2:80", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:99999", false, "", 0},
      {"127.0.0.1:x", false, "", 0},
  };
  for (const auto& c : cases) {
    auto o = ParseListen(c.in);
    EXPECT_EQ(o.has_value(), c.ok) << c.in;
    if (o && c.ok) {
      EXPECT_EQ(o->host, c.host);
      EXPECT_EQ(o->port, c.port);
    }
  }
}

TEST(Token, RandomPerStartUnlessSet) {
  ::unsetenv("VELDRIN_BRIDGE_TOKEN");
  auto a = TokenFromEnvOrRandom(), b = TokenFromEnvOrRandom();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_NE(*a, *b);
  const std::string fixed(32, 'f');
  ::setenv("VELDRIN_BRIDGE_TOKEN", fixed.c_str(), 1);
  EXPECT_EQ(TokenFromEnvOrRandom(), fixed);
  // A short token is guessed in no time: refused with a clear reason, never used.
  ::setenv("VELDRIN_BRIDGE_TOKEN", std::string(31, 'f').c_str(), 1);
  auto shortOne = TokenFromEnvOrRandom();
  ASSERT_FALSE(shortOne);
  EXPECT_NE(shortOne.error().Text().find("at least 32 characters"), std::string::npos);
  ::unsetenv("VELDRIN_BRIDGE_TOKEN");
}

}  // namespace
}  // namespace veldrin::headless
