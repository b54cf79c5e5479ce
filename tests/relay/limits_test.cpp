// Bounds that keep one request, or a flood of them, from taking the stream or the process down.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>

#include "core/text.h"
#include "relay/harness.h"
#include "relay/session.h"
#include "testutil/tempdir.h"

namespace veldrin::relaytest {
namespace {

using inference::Call;
using inference::Result;
using testutil::WaitUntil;

// Closed until opened, or until the context of the call ends.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 300s, [&] { return open; });
  }
};

// Megabytes of text pass through UTF-8 repair; under the sanitizers that takes a while.
constexpr auto kSlow = 120s;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
// The megabyte tests check sizes, not races: the address-sanitizer run covers them. Under the
// thread sanitizer moving megabytes through gRPC can take minutes on a loaded machine.
#define SKIP_MEGABYTES_UNDER_TSAN() \
  if (kThreadSanitizer) GTEST_SKIP() << "megabyte messages are checked in the address-sanitizer run"

struct Live {
  FakeRelay relay;
  SessionRun session;
  std::shared_ptr<FakeConn> conn;
  // `maxInferences` unset keeps the session's default bound.
  explicit Live(std::shared_ptr<relay::InferenceHandler> handler, std::optional<size_t> maxInferences = {})
      : session(relay.Addr(), std::move(handler)) {
    if (maxInferences) session.cfg.MaxInferences = *maxInferences;
    session.Start();
    conn = Handshake(relay);
  }
};

std::string AnswerID(const RelayClientMessage& m) {
  if (m.has_inference_response()) return m.inference_response().request_id();
  if (m.has_inference_response_complete()) return m.inference_response_complete().request_id();
  if (m.has_inference_response_chunk()) return m.inference_response_chunk().request_id();
  return "";
}

// Holds `bound` requests at once; the next ones are refused at once and the stream lives on.
// `configured` is the session's bound; unset keeps the default.
void ExpectRefusalsBeyondTheBound(int bound, std::optional<size_t> configured) {
  Latch release;
  std::atomic<int> entered{0};
  auto handler = std::make_shared<FuncHandler>([&](const Context&, const Call& c) {
    Result r;
    if (c.Model == "hold") {
      ++entered;
      release.Wait();
    }
    r.Content = "done " + c.RequestID;
    r.FinishReason = "stop";
    return r;
  });
  Live live(handler, configured);
  // A failed check below must not leave the held requests waiting on the latch.
  struct OpenOnExit {
    Latch& latch;
    ~OpenOnExit() { latch.Open(); }
  } openOnExit{release};
  ASSERT_TRUE(live.conn);

  for (int i = 0; i < bound; ++i) live.conn->Send(Request("hold-" + std::to_string(i), false, "hold"));
  ASSERT_TRUE(WaitUntil([&] { return entered.load() == bound; }, 60s));

  // Both kinds of answer carry the refusal; no thread was started for them.
  live.conn->Send(Request("over-plain", false, "hold"));
  live.conn->Send(Request("over-stream", true, "hold"));
  std::map<std::string, RelayClientMessage> refused;
  for (int i = 0; i < 2; ++i) {
    auto a = live.conn->NextAnswer();
    ASSERT_TRUE(a);
    refused[AnswerID(*a)] = *a;
  }
  ASSERT_TRUE(refused.count("over-plain") && refused.count("over-stream"));
  EXPECT_EQ(refused["over-plain"].inference_response().error().code(), "AGENT_BUSY");
  EXPECT_FALSE(refused["over-plain"].inference_response().error().message().empty());
  EXPECT_EQ(refused["over-stream"].inference_response_complete().error().code(), "AGENT_BUSY");
  EXPECT_EQ(live.session.active.load(), bound);
  EXPECT_EQ(entered.load(), bound);

  // Once the held requests end, every one of them is answered and new ones are served again.
  release.Open();
  int answered = 0;
  while (answered < bound) {
    auto a = live.conn->NextAnswer();
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->inference_response().has_error()) << a->inference_response().error().code();
    ++answered;
  }
  ASSERT_TRUE(WaitUntil([&] { return live.session.active == 0; }));
  live.conn->Send(Request("after", false, "m"));
  auto a = live.conn->NextAnswer();
  ASSERT_TRUE(a && a->has_inference_response());
  EXPECT_EQ(a->inference_response().content(), "done after");
  EXPECT_FALSE(live.session.Result(0ms).has_value());
}

TEST(Limits, RequestsBeyondTheBoundAreRefusedAtOnceAndTheStreamLivesOn) {
  for (int bound : {1, 8}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    ExpectRefusalsBeyondTheBound(bound, static_cast<size_t>(bound));
  }
}

// The default bound, with all 256 threads held at once. Left to the address-sanitizer run: the
// bound's logic is checked above under both sanitizers, and 256 threads at once under the thread
// sanitizer are slow on a loaded machine.
TEST(Limits, TheDefaultBoundHolds256RequestsAtOnce) {
  if (kThreadSanitizer) GTEST_SKIP() << "the default bound is checked in the address-sanitizer run";
  static_assert(relay::kMaxConcurrentInferences == 256);
  ExpectRefusalsBeyondTheBound(256, std::nullopt);
}

// A relay that keeps exactly the bound busy sends the next request the moment it has the last
// message of one before: that request must find the place free, every time.
TEST(Limits, ANewRequestRightAfterAnAnswerAtTheBoundIsServed) {
  auto handler = std::make_shared<FuncHandler>([](const Context&, const Call& c) {
    if (c.Stream && !c.OnDelta("piece")) return Result{"", "", "STREAM_FAILED", "refused"};
    return Result{c.Stream ? "" : "whole", "stop", "", ""};
  });
  FakeRelay relay;
  SessionRun session(relay.Addr(), handler);
  session.cfg.MaxInferences = 1;
  session.Start();
  auto conn = Handshake(relay);
  ASSERT_TRUE(conn);
  for (int i = 0; i < 300; ++i) {
    const bool stream = i % 2 == 0;
    conn->Send(Request("r" + std::to_string(i), stream, "m"));
    for (;;) {
      auto a = conn->NextAnswer();
      ASSERT_TRUE(a) << i;
      if (a->has_inference_response_chunk()) continue;
      const auto& err = stream ? a->inference_response_complete().error() : a->inference_response().error();
      ASSERT_EQ(err.code(), "") << "request " << i << ": " << err.message();
      break;
    }
  }
}

TEST(Limits, OversizedAnswersFailAloneWhileOtherAnswersGoOn) {
  SKIP_MEGABYTES_UNDER_TSAN();
  Latch release;
  auto handler = std::make_shared<FuncHandler>([&](const Context&, const Call& c) {
    Result r;
    if (c.Model == "bad-error") {
      r.ErrorCode = "PROVIDER_ERROR";
      r.ErrorMessage = "本地模型返回 HTTP 500: " + std::string(4 << 20, '\xff');  // 12 MB once replaced
    } else if (c.Model == "huge-answer") {
      r.Content = std::string(5 << 20, 'x');
      r.FinishReason = "stop";
    } else if (c.Model == "huge-delta") {
      std::string piece;
      for (int i = 0; i < (3 << 19) / 3 + 7; ++i) piece += "语";  // cuts must fall between characters
      (void)c.OnDelta(piece);
      r.FinishReason = "stop";
    } else {
      (void)c.OnDelta("first ");
      release.Wait();
      (void)c.OnDelta("last");
      r.FinishReason = "stop";
    }
    return r;
  });
  Live live(handler);
  ASSERT_TRUE(live.conn);

  // A streamed answer in flight across the failures.
  live.conn->Send(Request("inflight", true, "slow"));
  auto first = live.conn->NextAnswer(kSlow);
  ASSERT_TRUE(first && first->has_inference_response_chunk());

  live.conn->Send(Request("bad-error", true, "bad-error"));
  auto e = live.conn->NextAnswer(kSlow);
  ASSERT_TRUE(e && e->has_inference_response_complete()) << "payload " << (e ? int(e->payload_case()) : -1);
  const auto& msg = e->inference_response_complete().error().message();
  EXPECT_EQ(e->inference_response_complete().error().code(), "PROVIDER_ERROR");
  EXPECT_LE(msg.size(), relay::kMaxErrorTextBytes);
  EXPECT_TRUE(msg.starts_with("本地模型返回 HTTP 500: \uFFFD"));

  live.conn->Send(Request("huge-answer", false, "huge-answer"));
  auto h = live.conn->NextAnswer(kSlow);
  ASSERT_TRUE(h && h->has_inference_response());
  EXPECT_EQ(h->inference_response().error().code(), "RESPONSE_TOO_LARGE");
  EXPECT_EQ(h->inference_response().content(), "");

  live.conn->Send(Request("huge-delta", true, "huge-delta"));
  std::string joined;
  for (;;) {
    auto m = live.conn->NextAnswer(kSlow);
    ASSERT_TRUE(m);
    if (m->has_inference_response_complete()) {
      EXPECT_FALSE(m->inference_response_complete().has_error());
      break;
    }
    ASSERT_TRUE(m->has_inference_response_chunk());
    EXPECT_LE(m->inference_response_chunk().delta().size(), relay::kMaxDeltaBytes);
    joined += m->inference_response_chunk().delta();
  }
  EXPECT_EQ(joined.size(), size_t((3 << 19) / 3 + 7) * 3);
  EXPECT_EQ(text::validUTF8(joined), joined);

  release.Open();
  auto last = live.conn->NextAnswer(kSlow);
  ASSERT_TRUE(last && last->has_inference_response_chunk());
  EXPECT_EQ(last->inference_response_chunk().delta(), "last");
  auto done = live.conn->NextAnswer(kSlow);
  ASSERT_TRUE(done && done->has_inference_response_complete());
  EXPECT_FALSE(done->inference_response_complete().has_error());
  EXPECT_FALSE(live.session.Result(0ms).has_value());
}

TEST(Limits, ALongPromptIsReceivedWithoutEndingTheStream) {
  SKIP_MEGABYTES_UNDER_TSAN();
  auto handler = std::make_shared<FuncHandler>([&](const Context&, const Call& c) {
    Result r;
    r.Content = std::to_string(c.Messages.empty() ? 0 : c.Messages[0].Content.size());
    r.FinishReason = "stop";
    return r;
  });
  Live live(handler);
  ASSERT_TRUE(live.conn);
  auto req = Request("long", false);
  req.mutable_inference_request()->mutable_messages(0)->set_content(std::string(5'000'000, 'p'));
  live.conn->Send(req);
  auto a = live.conn->NextAnswer(kSlow);
  ASSERT_TRUE(a && a->has_inference_response());
  EXPECT_EQ(a->inference_response().content(), "5000000");
  EXPECT_FALSE(live.session.Result(0ms).has_value());
}

TEST(Limits, HugeTimeoutsAreClampedNotOverflowed) {
  std::mutex mu;
  std::map<std::string, std::chrono::milliseconds> seen;
  auto handler = std::make_shared<FuncHandler>([&](const Context&, const Call& c) {
    std::lock_guard lk(mu);
    seen[c.RequestID] = c.Timeout;
    return Result{"ok", "stop", "", ""};
  });
  Live live(handler);
  ASSERT_TRUE(live.conn);
  for (int64_t ms : {int64_t{9'300'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    live.conn->Send(Request(std::to_string(ms), false, "m", ms));
    ASSERT_TRUE(live.conn->NextAnswer());
    std::lock_guard lk(mu);
    auto t = seen.at(std::to_string(ms));
    EXPECT_GT(t, std::chrono::hours(24 * 365));
    // Far enough from the clock's end that a deadline of now + t is still representable.
    EXPECT_LT(t, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::duration::max()) / 2);
  }
  EXPECT_EQ(relay::requestTimeout(0), 0ms);
  EXPECT_EQ(relay::requestTimeout(-3), 0ms);
  EXPECT_EQ(relay::requestTimeout(30'000), 30'000ms);
}

}  // namespace
}  // namespace veldrin::relaytest
