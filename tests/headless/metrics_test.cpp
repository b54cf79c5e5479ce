#include "headless/metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "headless/server.h"
#include "httpclient/client.h"

namespace veldrin::headless {
namespace {

using clientmodel::RelayActivityEntry;
using clientmodel::RelayStatusDTO;

TEST(Metrics, TheSixSeriesInTheTextFormat) {
  RelayStatusDTO relay;
  relay.RelayStatus = "online";
  relay.ReconnectCount = 4;
  relay.ActiveInferenceCount = 2;
  std::vector<RelayActivityEntry> models = {
      {"llama3", 7, 1, 2, std::nullopt, "E: x", 40},
      {"qwen2:7b", 3, 0, 0, std::nullopt, "", 0},
  };
  EXPECT_EQ(RenderMetrics(relay, models),
            "# HELP veldrin_relay_up 1 while the relay connection is online, else 0.\n"
            "# TYPE veldrin_relay_up gauge\n"
            "veldrin_relay_up 1\n"
            "# HELP veldrin_relay_reconnects_total Relay sessions that ended and were tried again.\n"
            "# TYPE veldrin_relay_reconnects_total counter\n"
            "veldrin_relay_reconnects_total 4\n"
            "# HELP veldrin_relay_inflight_requests Inference requests being answered now.\n"
            "# TYPE veldrin_relay_inflight_requests gauge\n"
            "veldrin_relay_inflight_requests 2\n"
            "# HELP veldrin_relay_requests_total Finished inference requests per model identifier.\n"
            "# TYPE veldrin_relay_requests_total counter\n"
            "veldrin_relay_requests_total{model=\"llama3\"} 7\n"
            "veldrin_relay_requests_total{model=\"qwen2:7b\"} 3\n"
            "# HELP veldrin_relay_request_failures_total Inference requests that ended with an error.\n"
            "# TYPE veldrin_relay_request_failures_total counter\n"
            "veldrin_relay_request_failures_total{model=\"llama3\"} 1\n"
            "veldrin_relay_request_failures_total{model=\"qwen2:7b\"} 0\n"
            "# HELP veldrin_relay_chunks_total Streamed answer chunks sent to the relay.\n"
            "# TYPE veldrin_relay_chunks_total counter\n"
            "veldrin_relay_chunks_total{model=\"llama3\"} 40\n"
            "veldrin_relay_chunks_total{model=\"qwen2:7b\"} 0\n");

  // Every state but online is down; without traffic the per-model families have no samples.
  for (const char* state : {"connecting", "degraded", "offline", ""}) {
    relay.RelayStatus = state;
    std::string text = RenderMetrics(relay, {});
    EXPECT_NE(text.find("\nveldrin_relay_up 0\n"), std::string::npos) << state;
    EXPECT_EQ(text.find("{model="), std::string::npos);
  }
}

TEST(Metrics, LabelValuesAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain-model:7b", "plain-model:7b"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)"},
      {R"(\n)", R"(\\n)"},  // a backslash and an n, not a line feed
      {"tab\tand 中文", "tab\tand 中文"},
      {"bad\xff", "bad\xEF\xBF\xBD"},  // repaired to U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.out) << c.in;
    std::string text = RenderMetrics({}, {{c.in, 1, 0, 0, std::nullopt, "", 0}});
    EXPECT_NE(text.find("veldrin_relay_requests_total{model=\"" + c.out + "\"} 1\n"), std::string::npos) << c.in;
  }
}

// GET /metrics on the headless listener: the bridge's token or nothing.
class MetricsRoute : public ::testing::Test {
 protected:
  void start(std::function<std::string()> metrics) {
    Options o;
    o.port = 0;
    o.token = kToken;
    server = std::make_unique<Server>(table, Context::Background(), o);
    if (metrics)
      server->Handle("GET", "/metrics", Server::Access::Token, [metrics = std::move(metrics)](const Request&) {
        return Response{200, kMetricsContentType, metrics(), {}};
      });
    ASSERT_TRUE(server->Bind().has_value());
    serving = std::thread([this] { server->Serve(); });
  }
  void TearDown() override {
    client.reset();
    if (server) server->Stop();
    if (serving.joinable()) serving.join();
  }
  http::Response get(http::Headers headers, const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server->Port()) + "/metrics";
    r.headers = std::move(headers);
    r.timeout = std::chrono::seconds(10);
    auto res = client->Do(Context::Background(), r);
    EXPECT_TRUE(res.has_value());
    return res.value_or(http::Response{});
  }

  static constexpr const char* kToken = "metrics-test-bridge-token-0123456789";
  bridge::Table table;
  std::unique_ptr<Server> server;
  std::thread serving;
  std::unique_ptr<http::Client> client = std::make_unique<http::Client>();
};

TEST_F(MetricsRoute, NeedsTheBridgeToken) {
  std::atomic<int> asked{0};
  start([&] {
    ++asked;
    return RenderMetrics({}, {{"llama3", 1, 0, 0, std::nullopt, "", 0}});
  });
  const std::string bearer = std::string("Bearer ") + kToken;
  struct Case {
    http::Headers headers;
    long status;
  } cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", kToken}}, 401},
      {{{"Authorization", bearer + "x"}}, 401},
      {{{"Authorization", bearer}, {"Host", "metrics.example"}}, 421},
      {{{"Authorization", bearer}}, 200},
  };
  for (const auto& c : cases) {
    auto res = get(c.headers);
    EXPECT_EQ(res.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(res.body.find(kToken), std::string::npos);
    if (c.status != 200) continue;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(res.body.find("veldrin_relay_requests_total{model=\"llama3\"} 1\n"), std::string::npos);
  }
  EXPECT_EQ(asked.load(), 1);  // refused scrapes read nothing
  EXPECT_EQ(get({{"Authorization", bearer}}, "POST").status, 404);
}

TEST_F(MetricsRoute, AbsentWithoutASource) {
  start(nullptr);
  EXPECT_EQ(get({{"Authorization", std::string("Bearer ") + kToken}}).status, 404);
}

}  // namespace
}  // namespace veldrin::headless
