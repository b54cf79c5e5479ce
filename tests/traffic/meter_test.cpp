#include "traffic/meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace veldrin::traffic {
namespace {

Time at(int64_t ms) { return Time::FromUnixMilli(ms); }

TEST(Meter, CountsOneModelFromBeginToEnd) {
  Meter m;
  auto a = m.Begin("llama3");
  auto b = m.Begin("llama3");
  a.Chunk();
  a.Chunk();
  auto mid = m.Snapshot();
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_EQ(mid[0].inFlight, 2);
  EXPECT_EQ(mid[0].requests, 0);
  EXPECT_EQ(mid[0].chunks, 2);  // pieces count as they go, not at the end
  EXPECT_FALSE(mid[0].lastRequestAt);

  // The later end wins, whichever order they finish in; an error stays until the next one.
  b.End("", "", at(2000));
  a.End("PROVIDER_ERROR", "本地模型返回 HTTP 500", at(1000));
  a.End("OTHER", "ended twice", at(9000));  // a second End changes nothing
  auto c = m.Begin("llama3");
  c.End("", "", at(3000));
  auto s = m.Snapshot();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].model, "llama3");
  EXPECT_EQ(s[0].requests, 3);
  EXPECT_EQ(s[0].failures, 1);
  EXPECT_EQ(s[0].inFlight, 0);
  EXPECT_EQ(s[0].lastRequestAt, at(3000));
  EXPECT_EQ(s[0].lastError, "PROVIDER_ERROR: 本地模型返回 HTTP 500");
}

TEST(Meter, ARequestDroppedWithoutEndLeavesNoTrace) {
  Meter m;
  { auto r = m.Begin("m"); }
  auto moved = m.Begin("m");
  Meter::Request taken(std::move(moved));
  moved.End("X", "", at(1));  // the moved-from request counts nothing
  taken.End("", "", at(5));
  auto s = m.Snapshot();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].requests, 1);
  EXPECT_EQ(s[0].failures, 0);
  EXPECT_EQ(s[0].inFlight, 0);
}

TEST(Meter, TheTableIsBounded) {
  Meter m;
  std::string tooLong(Meter::kMaxModelBytes + 1, 'x');
  m.Begin(tooLong).End("E", "", at(1));
  EXPECT_TRUE(m.Snapshot().empty());

  for (size_t i = 0; i < Meter::kMaxModels; ++i) m.Begin("m" + std::to_string(i)).End("", "", at(1));
  m.Begin("one-more").End("", "", at(1));
  m.Begin("m0").End("", "", at(2));  // known ones keep counting
  auto s = m.Snapshot();
  ASSERT_EQ(s.size(), Meter::kMaxModels);
  EXPECT_EQ(s.front().model, "m0");
  EXPECT_EQ(s.front().requests, 2);
  for (const auto& t : s) EXPECT_NE(t.model, "one-more");

  // A long error text is cut at a character boundary.
  Meter e;
  std::string longText;
  while (longText.size() < 2 * Meter::kMaxErrorBytes) longText += "错";
  e.Begin("m").End("CODE", longText, at(1));
  auto err = e.Snapshot()[0].lastError;
  EXPECT_LE(err.size(), Meter::kMaxErrorBytes);
  EXPECT_TRUE(err.starts_with("CODE: 错"));
  EXPECT_EQ((err.size() - 6) % 3, 0u);
}

// Many requests at once on a few models, with a reader watching: every count comes out exact.
TEST(Meter, ConcurrentRequestsAreCountedExactly) {
  Meter m;
  constexpr int kThreads = 4, kEach = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (const auto& t : m.Snapshot())
        if (t.inFlight < 0 || t.failures > t.requests) ++broken;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = m.Begin("model-" + std::to_string((t + i) % 3));
        r.Chunk();
        r.End(i % 5 == 0 ? "E" : "", "", at(t * kEach + i));
        // A model whose every request fails: its failures equal its requests at rest, so a
        // reader that could see a failure before its request would see them cross.
        m.Begin("failing").End("E", "", at(t * kEach + i));
      }
    });
  }
  for (auto& th : ts) th.join();
  done = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  int64_t requests = 0, failures = 0, chunks = 0;
  for (const auto& t : m.Snapshot()) {
    requests += t.requests;
    failures += t.failures;
    chunks += t.chunks;
    EXPECT_EQ(t.inFlight, 0);
  }
  EXPECT_EQ(requests, 2 * kThreads * kEach);
  EXPECT_EQ(chunks, kThreads * kEach);
  EXPECT_EQ(failures, kThreads * (kEach / 5) + kThreads * kEach);
}

}  // namespace
}  // namespace veldrin::traffic
