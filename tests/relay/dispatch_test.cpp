// Inference requests arriving on a live session and the answers the agent sends back.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <set>

#include "inference/forward.h"
#include "relay/harness.h"
#include "relay/session.h"
#include "testutil/tempdir.h"

namespace veldrin::relaytest {
namespace {

using inference::Call;
using inference::Result;
using testutil::WaitUntil;

// Opens until told to; waiting is bounded so a broken test ends instead of hanging.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter cannot miss the wake-up between testing it and
  // going to sleep. The gate never closes again, and later waits return at once.
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false if the gate is still closed when the limit passes. The predicate covers spurious
  // wake-ups and a gate opened before the wait began.
  bool Wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A live session with `handler`, its connection handshaken.
struct Live {
  // Comes first because the session needs its address at construction; it is also destroyed last,
  // after the session.
  FakeRelay relay;
  SessionRun session;
  std::shared_ptr<FakeConn> conn;
  // The constructor does not check the handshake itself, so every test asserts conn before using
  // it.
  explicit Live(std::shared_ptr<relay::InferenceHandler> handler) : session(relay.Addr(), std::move(handler)) {
    session.Start();
    conn = Handshake(relay);
  }
};

TEST(Dispatch, WithoutHandlerEveryRequestIsRefused) {
  Live live(nullptr);
  ASSERT_TRUE(live.conn);
  live.conn->Send(Request("plain", false));
  auto a = live.conn->NextAnswer();
  ASSERT_TRUE(a && a->has_inference_response());
  EXPECT_EQ(a->inference_response().request_id(), "plain");
  EXPECT_EQ(a->inference_response().content(), "");
  EXPECT_EQ(a->inference_response().finish_reason(), "");
  EXPECT_EQ(a->inference_response().error().code(), "HANDLER_NOT_CONFIGURED");
  EXPECT_EQ(a->inference_response().error().message(), "推理处理器未配置");

  live.conn->Send(Request("streamed", true));
  auto b = live.conn->NextAnswer();
  ASSERT_TRUE(b && b->has_inference_response_complete())
      << "payload " << (b ? int(b->payload_case()) : -1);  // no chunk before it
  EXPECT_EQ(b->inference_response_complete().request_id(), "streamed");
  EXPECT_EQ(b->inference_response_complete().error().code(), "HANDLER_NOT_CONFIGURED");
  EXPECT_EQ(b->inference_response_complete().error().message(), "推理处理器未配置");
}

TEST(Dispatch, RequestBecomesCallAndResultBecomesAnswer) {
  // Guards seen, which the handler fills on another thread. Both are declared before the session
  // because the handler holds references to them.
  std::mutex mu;
  std::map<std::string, Call> seen;
  auto handler = std::make_shared<FuncHandler>([&](const Context&, const Call& c) {
    {
      std::lock_guard lk(mu);
      seen[c.RequestID] = c;
    }
    Result r;
    if (c.Model == "fails") {
      r.ErrorCode = "PROVIDER_ERROR";
      r.ErrorMessage = "本地模型返回 HTTP 500";
    } else if (c.Model == "message-only") {
      r.Content = "x";
      r.FinishReason = "stop";
      // A message without a code must not turn into an error; case r5 expects a normal answer.
      r.ErrorMessage = "ignored without a code";
    } else if (c.Model == "bad-utf8") {
      // Neither byte can occur in UTF-8, which a protobuf string field requires. Each one is
      // replaced separately, so two bad bytes become two U+FFFD characters.
      r.Content = "ok\xff\xfe!";
      r.FinishReason = "length";
    } else {
      r.Content = c.Messages.empty() ? "" : "answer to " + c.Messages[0].Content;
      r.FinishReason = "stop";
    }
    return r;
  });
  Live live(handler);
  ASSERT_TRUE(live.conn);

  struct Case {
    RelayServerMessage req;
    // Requested timeouts of 0 and -5 both reach the handler as 0ms, while 30'000 arrives as 30
    // seconds.
    std::chrono::milliseconds wantTimeout;
    std::string content, finish, code, message;
  };
  // Sent after the loop rather than from the table, because the loop expects exactly one message
  // per call.
  auto noMessages = Request("r-empty", false);
  noMessages.mutable_inference_request()->clear_messages();
  const Case cases[] = {
      {Request("r1", false, "m", 0), 0ms, "answer to hi r1", "stop", "", ""},
      {Request("r2", false, "m", -5), 0ms, "answer to hi r2", "stop", "", ""},
      {Request("r3", false, "m", 30'000), 30'000ms, "answer to hi r3", "stop", "", ""},
      {Request("r4", false, "fails"), 0ms, "", "", "PROVIDER_ERROR", "本地模型返回 HTTP 500"},
      {Request("r5", false, "message-only"), 0ms, "x", "stop", "", ""},
      {Request("r6", false, "bad-utf8"), 0ms, "ok\uFFFD\uFFFD!", "length", "", ""},
  };
  for (const auto& c : cases) {
    const std::string id = c.req.inference_request().request_id();
    SCOPED_TRACE(id);
    int64_t before = Time::Now().UnixMilli();
    live.conn->Send(c.req);
    auto a = live.conn->NextAnswer();
    ASSERT_TRUE(a && a->has_inference_response());
    const auto& resp = a->inference_response();
    EXPECT_EQ(resp.request_id(), id);
    EXPECT_EQ(resp.content(), c.content);
    EXPECT_EQ(resp.finish_reason(), c.finish);
    // An error is attached only when there is a code. Reading an absent error gives protobuf's
    // empty defaults, so the next two checks also hold for successful answers.
    EXPECT_EQ(resp.has_error(), !c.code.empty());
    EXPECT_EQ(resp.error().code(), c.code);
    EXPECT_EQ(resp.error().message(), c.message);
    EXPECT_GE(a->sent_at_unix_ms(), before);
    // Released at the end of each round. Holding it across the next Send would block the handler
    // and the answer the test waits for.
    std::lock_guard lk(mu);
    const Call& call = seen.at(id);
    EXPECT_EQ(call.Model, c.req.inference_request().model());
    EXPECT_EQ(call.Timeout, c.wantTimeout);
    EXPECT_FALSE(call.Stream);
    // A plain request carries no delta callback, so a handler must look at Stream before calling
    // it.
    EXPECT_FALSE(call.OnDelta);
    ASSERT_EQ(call.Messages.size(), 1u);
    EXPECT_EQ(call.Messages[0].Role, "user");
    EXPECT_EQ(call.Messages[0].Content, "hi " + id);
  }
  live.conn->Send(noMessages);
  // Waiting for the answer also ensures that the handler has recorded the call before seen is
  // read.
  ASSERT_TRUE(live.conn->NextAnswer());
  std::lock_guard lk(mu);
  EXPECT_TRUE(seen.at("r-empty").Messages.empty());
}

TEST(Dispatch, StreamedAnswerIsChunksInOrderThenOneComplete) {
  auto handler = std::make_shared<FuncHandler>([](const Context&, const Call& c) {
    Result r;
    EXPECT_TRUE(c.Stream);
    for (const char* piece : {"Hel", "lo", " world"})
      if (!c.OnDelta(piece)) return Result{"", "", "STREAM_FAILED", "refused"};
    // The text has already gone out as deltas. If this were sent as a further chunk, the check for
    // a complete message after three chunks would fail.
    r.Content = "not sent";
    r.FinishReason = c.Model == "fails" ? "" : "stop";
    if (c.Model == "fails") {
      r.ErrorCode = "STREAM_FAILED";
      r.ErrorMessage = "读取本地流式响应失败: reset";
    }
    return r;
  });
  Live live(handler);
  ASSERT_TRUE(live.conn);
  for (std::string model : {"ok", "fails"}) {
    SCOPED_TRACE(model);
    live.conn->Send(Request("s-" + model, true, model));
    std::vector<std::string> deltas;
    // The failing model delivers the same three chunks: an error that comes late does not take
    // them back and shows up only in the complete message.
    for (int i = 0; i < 3; ++i) {
      auto m = live.conn->NextAnswer();
      ASSERT_TRUE(m && m->has_inference_response_chunk());
      EXPECT_EQ(m->inference_response_chunk().request_id(), "s-" + model);
      deltas.push_back(m->inference_response_chunk().delta());
    }
    EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo", " world"}));
    auto done = live.conn->NextAnswer();
    ASSERT_TRUE(done && done->has_inference_response_complete());
    const auto& c = done->inference_response_complete();
    EXPECT_EQ(c.request_id(), "s-" + model);
    if (model == "ok") {
      EXPECT_EQ(c.finish_reason(), "stop");
      EXPECT_FALSE(c.has_error());
    } else {
      EXPECT_EQ(c.error().code(), "STREAM_FAILED");
      EXPECT_EQ(c.error().message(), "读取本地流式响应失败: reset");
    }
  }
}

// CONCURRENCY: many requests at once share the stream; each message stays whole and every
// request's chunks keep their order.
TEST(Dispatch, ConcurrentRequestsInterleaveWithoutMixing) {
  constexpr int kRequests = 24, kChunks = 40;
  Gate bothStarted;
  std::atomic<int> started{0};
  auto handler = std::make_shared<FuncHandler>([&](const Context&, const Call& c) {
    // If requests were handled one at a time, p1 would sit here until the gate's limit and answer
    // TIMEOUT with empty content, failing the "done" check.
    if (c.Model == "pair") {
      // The first of the pair answers only once the second has started: requests do not queue.
      if (++started == 2) bothStarted.Open();
      if (!bothStarted.Wait()) return Result{"", "", "TIMEOUT", "second request never started"};
      return Result{"done", "stop", "", ""};
    }
    // Pads each piece with 0 to 600 dots so that messages of different lengths share the stream.
    // For q3 and i = 10 the padding is 10 % 7 * 100 = 300 dots, and "q3:10" makes 305 characters.
    for (int i = 0; i < kChunks; ++i)
      if (!c.OnDelta(c.RequestID + ":" + std::to_string(i) + std::string(i % 7 * 100, '.')))
        return Result{"", "", "STREAM_FAILED", "refused"};
    return Result{"", "stop", "", ""};
  });
  Live live(handler);
  ASSERT_TRUE(live.conn);

  live.conn->Send(Request("p1", false, "pair"));
  live.conn->Send(Request("p2", false, "pair"));
  for (int i = 0; i < 2; ++i) {
    auto a = live.conn->NextAnswer();
    ASSERT_TRUE(a && a->has_inference_response());
    EXPECT_EQ(a->inference_response().content(), "done");
  }

  for (int r = 0; r < kRequests; ++r) live.conn->Send(Request("q" + std::to_string(r), true));
  // Holds the chunk number expected next for each request; an id seen for the first time starts at
  // 0.
  std::map<std::string, int> next;
  std::set<std::string> complete;
  while (complete.size() < kRequests) {
    auto m = live.conn->NextAnswer();
    ASSERT_TRUE(m);
    if (m->has_inference_response_chunk()) {
      const auto& ch = m->inference_response_chunk();
      ASSERT_FALSE(complete.count(ch.request_id())) << "chunk after complete";
      int& n = next[ch.request_id()];
      // The prefix alone is not enough, since "q1:1" also begins "q1:10". The size below tells
      // them apart: 104 characters for chunk 1, 305 for chunk 10.
      ASSERT_TRUE(ch.delta().starts_with(ch.request_id() + ":" + std::to_string(n)));
      EXPECT_EQ(ch.delta().size(), (ch.request_id() + ":" + std::to_string(n)).size() + n % 7 * 100);
      ++n;
    } else {
      ASSERT_TRUE(m->has_inference_response_complete());
      // A complete message may come only after all 40 chunks of its own request, whatever the
      // others are doing.
      EXPECT_EQ(next[m->inference_response_complete().request_id()], kChunks);
      complete.insert(m->inference_response_complete().request_id());
    }
  }
  // The last answer can arrive before the count of running requests has dropped, so the test
  // polls.
  EXPECT_TRUE(WaitUntil([&] { return live.session.active == 0; }));
}

// A request outlives the session it came in: its late answer is lost, cleanly.
TEST(Dispatch, RequestOutlivingItsSessionFailsItsSendsCleanly) {
  Gate release;
  std::atomic<bool> firstSendFailed{false};
  auto handler = std::make_shared<FuncHandler>([&](const Context&, const Call& c) {
    release.Wait();
    // By now the session has ended, so the callback must report failure rather than block or
    // crash.
    firstSendFailed = !c.OnDelta("late");
    return Result{"", "stop", "", ""};
  });
  Live live(handler);
  ASSERT_TRUE(live.conn);
  live.conn->Send(Request("slow", true));
  // The request must already be in the handler when the connection ends, or there would be nothing
  // to outlive the session.
  ASSERT_TRUE(WaitUntil([&] { return live.session.active == 1; }));
  live.conn->End();
  auto err = live.session.Result();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "relay 连接已关闭");
  EXPECT_EQ(live.session.active, 1);  // not waited for, not cut short
  release.Open();
  // The handler refers to locals of this test, so it has to finish before they go out of scope.
  // Its result is also stored by then.
  ASSERT_TRUE(WaitUntil([&] { return live.session.active == 0; }));
  EXPECT_TRUE(firstSendFailed);
}

// A relay that stops reading blocks the agent's writes on flow control; cancelling the run
// context must still end the session at once and fail the blocked send.
TEST(Dispatch, CancellationUnblocksASendStuckOnFlowControl) {
  std::atomic<bool> refused{false};
  std::atomic<int64_t> sendingSince{0};  // steady-clock ms when the send in progress began; 0: none
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  };
  auto handler = std::make_shared<FuncHandler>([&](const Context&, const Call& c) {
    const std::string big(256 * 1024, 'x');
    for (;;) {
      // Marks the start of one send, and the line after the call clears it. A value that stays old
      // therefore means a single blocked send, not a long series of quick ones.
      sendingSince = nowMs();
      bool ok = static_cast<bool>(c.OnDelta(big));
      sendingSince = 0;
      if (!ok) break;
    }
    refused = true;
    return Result{"", "", "STREAM_FAILED", "refused"};
  });
  Live live(handler);
  ASSERT_TRUE(live.conn);
  // Has to come before the request, so that the relay does not drain the flood.
  live.conn->PauseReading();
  live.conn->Send(Request("flood", true));
  // Once the transport's windows are full, one send stays in progress.
  ASSERT_TRUE(WaitUntil([&] {
    // Read once into a local. With two reads, the handler could clear the value in between, and
    // nowMs() - 0 would look like a very long send. A send that began at 1000 counts as stuck from
    // 1201 on.
    int64_t since = sendingSince;
    return since != 0 && nowMs() - since > 200;
  }));
  live.session.Cancel();
  auto err = live.session.Result(5s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->SameAs(ErrCanceled()));
  // The handler leaves its loop only on a refused send, so this shows that the cancellation
  // reached the blocked call and not just the session.
  EXPECT_TRUE(WaitUntil([&] { return refused.load(); }, 5s));
}

// The whole road: relay request, handler, forwarding to a local model server, answer back.
TEST(Dispatch, ForwardsToALocalModelServer) {
  httplib::Server model;
  std::atomic<int> requests{0};
  model.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    ++requests;
    // Looks for the compact spelling in the raw body; with a space after the colon, a streamed
    // request would get the whole answer instead.
    if (req.body.find("\"stream\":true") == std::string::npos) {
      res.set_content(R"({"choices":[{"message":{"content":"whole answer"},"finish_reason":"stop"}]})",
                      "application/json");
      return;
    }
    std::string body;
    // Builds server-sent events, each ended by a blank line. The finish reason comes in a separate
    // event with an empty delta, ahead of the [DONE] marker.
    for (const char* p : {"one ", "two ", "three"})
      body += std::string("data: {\"choices\":[{\"delta\":{\"content\":\"") + p + "\"},\"finish_reason\":null}]}\n\n";
    body += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"length\"}]}\n\ndata: [DONE]\n\n";
    res.set_content(body, "text/event-stream");
  });
  // Binding before the thread starts means that the chosen port is known when the base address is
  // built.
  int port = model.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { model.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  http::Client client;
  auto handler = std::make_shared<FuncHandler>([&](const Context& ctx, const Call& c) {
    return c.Stream ? inference::ForwardChatCompletionStream(ctx, client, {base, ""}, c)
                    : inference::ForwardChatCompletion(ctx, client, {base, ""}, c);
  });
  {
    // The enclosing block ends the session before the model server is stopped.
    Live live(handler);
    ASSERT_TRUE(live.conn);
    live.conn->Send(Request("w", false));
    auto a = live.conn->NextAnswer();
    ASSERT_TRUE(a && a->has_inference_response());
    EXPECT_EQ(a->inference_response().content(), "whole answer");
    EXPECT_EQ(a->inference_response().finish_reason(), "stop");

    live.conn->Send(Request("s", true));
    // Deltas are joined before comparing, so the test does not depend on how the text is split
    // into chunks.
    std::string text;
    for (;;) {
      auto m = live.conn->NextAnswer();
      ASSERT_TRUE(m);
      if (m->has_inference_response_complete()) {
        EXPECT_EQ(m->inference_response_complete().finish_reason(), "length");
        EXPECT_FALSE(m->inference_response_complete().has_error());
        break;
      }
      ASSERT_TRUE(m->has_inference_response_chunk());
      text += m->inference_response_chunk().delta();
    }
    EXPECT_EQ(text, "one two three");
    // One model request per relay request, with no retries.
    EXPECT_EQ(requests, 2);
  }
  // Makes listen_after_bind return; without it the join would wait forever.
  model.stop();
  serving.join();
}

}  // namespace
}  // namespace veldrin::relaytest
