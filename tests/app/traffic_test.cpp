// Relay traffic counted per model identifier, as the relay drives it: what RelayActivity answers
// and what the metrics page shows, one request at a time and many at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/fakes.h"
#include "bridge/app_methods.h"
#include "headless/metrics.h"

namespace veldrin::apptest {
namespace {

using ::testing::HasSubstr;

using TrafficTest = AppFixture;

std::string activityJSON(app::App& a) {
  auto table = bridge::AppMethods(a);
  auto r = table.Call(Context::Background(), "RelayActivity", "[]");
  EXPECT_EQ(r.kind, bridge::Reply::Kind::Ok) << r.error;
  return json::Dump(r.result);
}

TEST_F(TrafficTest, StreamedWholeAndFailedRequestsOfTwoModels) {
  StartApp();
  EXPECT_EQ(activityJSON(*a), "[]");  // nothing served yet, nothing listed
  SignIn();
  SaveModel("llama3");
  SaveModel("qwen2");
  ASSERT_TRUE(relay.WaitConnected());

  auto ask = [&](const std::string& id, const std::string& model, bool stream) {
    auto answer = relay.Ask(id, model, stream);
    EXPECT_TRUE(answer && answer->Done()) << id;
    return answer.value_or(RelayAnswer{});
  };
  clock.Set(T("2026-06-01T12:00:01Z"));
  ask("w1", "llama3", false);
  ask("s1", "llama3", true);
  ask("s2", "qwen2", true);
  ask("w2", "qwen2", false);
  models.FailChatWith(503);
  clock.Set(T("2026-06-01T12:00:02Z"));
  auto f1 = ask("f1", "llama3", false);
  ASSERT_TRUE(f1.Whole);
  EXPECT_EQ(f1.Whole->error().code(), "PROVIDER_ERROR");
  clock.Set(T("2026-06-01T12:00:03Z"));
  auto f2 = ask("f2", "qwen2", true);
  ASSERT_TRUE(f2.Complete);
  EXPECT_EQ(f2.Complete->error().code(), "PROVIDER_ERROR");
  // An identifier without a route is counted too: its failure is what its owner needs to see.
  ask("n1", "Llama3", false);

  EXPECT_EQ(activityJSON(*a),
            R"([{"modelId":"Llama3","requests":1,"failures":1,"inFlight":0,"lastRequestAt":"2026-06-01T12:00:03Z",)"
            R"("lastError":"MODEL_ROUTE_NOT_FOUND: 未找到本地模型路由，请先在客户端保存并检测模型","chunks":0},)"
            R"({"modelId":"llama3","requests":3,"failures":1,"inFlight":0,"lastRequestAt":"2026-06-01T12:00:02Z",)"
            R"("lastError":"PROVIDER_ERROR: 本地模型返回 HTTP 503","chunks":2},)"
            R"({"modelId":"qwen2","requests":3,"failures":1,"inFlight":0,"lastRequestAt":"2026-06-01T12:00:03Z",)"
            R"("lastError":"PROVIDER_ERROR: 本地模型返回 HTTP 503: {\"error\":{\"message\":\"down\"}}","chunks":2}])");

  // The metrics page reads the same counters, and the relay's own state beside them (whose
  // in-flight count drops once each answer's last message is out).
  ASSERT_TRUE(testutil::WaitUntil([&] { return a->LocalRelayStatus().ActiveInferenceCount == 0; }));
  std::string text = headless::RenderMetrics(a->LocalRelayStatus(), a->RelayActivity());
  for (const char* line :
       {"veldrin_relay_up 1\n", "veldrin_relay_reconnects_total 0\n", "veldrin_relay_inflight_requests 0\n",
        "veldrin_relay_requests_total{model=\"llama3\"} 3\n", "veldrin_relay_requests_total{model=\"Llama3\"} 1\n",
        "veldrin_relay_request_failures_total{model=\"qwen2\"} 1\n", "veldrin_relay_chunks_total{model=\"qwen2\"} 2\n"})
    EXPECT_THAT(text, HasSubstr(line));

  // Counters live in memory only: nothing stored mentions them, and a restarted agent starts from
  // nothing.
  for (const char* counted : {"lastRequestAt", "PROVIDER_ERROR", "chunks"})
    EXPECT_THAT(EverythingStored(), ::testing::Not(HasSubstr(counted)));
  StartApp();
  EXPECT_EQ(activityJSON(*a), "[]");
}

TEST_F(TrafficTest, CountsStayExactUnderConcurrentRequests) {
  StartApp();
  SignIn();
  SaveModel("llama3");
  SaveModel("qwen2");
  ASSERT_TRUE(relay.WaitConnected());

  constexpr int kThreads = 4, kEach = 8;
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  // Someone watching while requests run never sees a count go back or a request vanish.
  std::thread watcher([&] {
    std::map<std::string, int64_t> last;
    while (!done.load()) {
      for (const auto& e : a->RelayActivity()) {
        if (e.InFlight < 0 || e.Failures > e.Requests || e.Requests < last[e.ModelID]) ++broken;
        last[e.ModelID] = e.Requests;
      }
      (void)a->LocalRelayStatus();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> askers;
  for (int t = 0; t < kThreads; ++t) {
    askers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread asks for every kind: both models, streamed and whole, and a model without
        // a route, which fails.
        const char* model = i % 4 == 3 ? "missing" : (i % 2 == 0 ? "llama3" : "qwen2");
        auto answer = relay.Ask("c" + std::to_string(t) + "-" + std::to_string(i), model, (i + t) % 2 == 0);
        if (!answer || !answer->Done()) ++broken;
      }
    });
  }
  for (auto& th : askers) th.join();
  done = true;
  watcher.join();
  EXPECT_EQ(broken.load(), 0);

  ASSERT_TRUE(testutil::WaitUntil([&] { return a->LocalRelayStatus().ActiveInferenceCount == 0; }));
  // Per thread: i = 0,2,4,6 llama3; 1,5 qwen2; 3,7 missing. Streamed when i + t is even.
  int64_t streamedQwen = 0, streamedLlama = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) {
      if ((i + t) % 2 != 0) continue;
      if (i % 4 == 3) continue;
      (i % 2 == 0 ? streamedLlama : streamedQwen) += 1;
    }
  auto all = a->RelayActivity();
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, clientmodel::RelayActivityEntry> by;
  for (auto& e : all) by[e.ModelID] = e;
  EXPECT_EQ(by["llama3"].Requests, kThreads * 4);
  EXPECT_EQ(by["qwen2"].Requests, kThreads * 2);
  EXPECT_EQ(by["missing"].Requests, kThreads * 2);
  EXPECT_EQ(by["missing"].Failures, kThreads * 2);
  EXPECT_EQ(by["llama3"].Failures + by["qwen2"].Failures, 0);
  EXPECT_EQ(by["llama3"].Chunks, 2 * streamedLlama);
  EXPECT_EQ(by["qwen2"].Chunks, 2 * streamedQwen);
  for (auto& [model, e] : by) EXPECT_EQ(e.InFlight, 0) << model;
}

}  // namespace
}  // namespace veldrin::apptest
