// The way out (one write in flight, piles sent together, sources held back instead of blocked) and
// requests served on the forwarding client's loop, without a thread each.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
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

// Records each write; the test completes it, as a transport would later.
class HeldWire : public relay::wire {
 public:
  struct Write {
    RelayClientMessage msg;
    bool more;
  };
  void startWrite(const RelayClientMessage* msg, bool more) override {
    std::lock_guard lk(mu_);
    EXPECT_FALSE(inFlight_) << "a second write started before the first was answered";
    inFlight_ = true;
    writes_.push_back({*msg, more});
  }
  // Answers the write in flight; false when none was.
  bool Complete(relay::outbox& out, bool ok = true) {
    {
      std::lock_guard lk(mu_);
      if (!inFlight_) return false;
      inFlight_ = false;
    }
    out.written(ok);
    return true;
  }
  std::vector<Write> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  bool inFlight_ = false;
  std::vector<Write> writes_;
};

RelayClientMessage Complete(const std::string& id) {
  auto m = relay::envelope();
  m.mutable_inference_response_complete()->set_request_id(id);
  return m;
}

TEST(Outbox, OneWriteInFlightAndWhatPilesUpLeavesTogetherInOrder) {
  HeldWire wire;
  relay::outbox out(&wire);
  ASSERT_TRUE(out.sendChunk("a", "first"));
  // Everything below piles up behind the first write.
  ASSERT_TRUE(out.sendChunk("b", "second"));
  ASSERT_TRUE(out.send(Complete("a")));
  ASSERT_TRUE(out.sendChunk("b", "third"));
  ASSERT_EQ(wire.Writes().size(), 1u);
  while (wire.Complete(out)) {
  }
  auto w = wire.Writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].msg.inference_response_chunk().delta(), "first");
  EXPECT_FALSE(w[0].more);
  // The pile: all but its last with the buffer hint, then one flush.
  EXPECT_EQ(w[1].msg.inference_response_chunk().request_id(), "b");
  EXPECT_EQ(w[1].msg.inference_response_chunk().delta(), "second");
  EXPECT_TRUE(w[1].more);
  EXPECT_EQ(w[2].msg.inference_response_complete().request_id(), "a");
  EXPECT_TRUE(w[2].more);
  EXPECT_EQ(w[3].msg.inference_response_chunk().delta(), "third");
  EXPECT_FALSE(w[3].more);
  EXPECT_GT(w[3].msg.sent_at_unix_ms(), 0);
}

TEST(Outbox, AFullOutboxHoldsSourcesBackAndResumesThemOnceItDrains) {
  HeldWire wire;
  relay::outbox out(&wire);
  const std::string piece(64 << 10, 'x');
  ASSERT_TRUE(out.sendChunk("r", piece));  // in flight
  int resumed = 0;
  auto resume = [&resumed] { ++resumed; };
  size_t queued = 0;
  while (!out.holdBack(resume)) {
    ASSERT_TRUE(out.sendChunk("r", piece));  // never waits
    queued += piece.size();
    ASSERT_LE(queued, relay::outbox::kMaxQueuedBytes + piece.size());
  }
  EXPECT_GE(queued, relay::outbox::kMaxQueuedBytes - piece.size());
  EXPECT_EQ(resumed, 0);
  // The first write ends: the pile becomes the next batch, so the sources may go on.
  ASSERT_TRUE(wire.Complete(out));
  EXPECT_EQ(resumed, 1);
  EXPECT_FALSE(out.holdBack(resume));
  while (wire.Complete(out)) {
  }
  EXPECT_EQ(wire.Writes().size(), 1 + queued / piece.size());
  EXPECT_EQ(resumed, 1);
}

TEST(Outbox, AFailedWriteOrACloseFailsLaterSendsAndWakesWhoWaits) {
  for (bool viaClose : {false, true}) {
    SCOPED_TRACE(viaClose ? "close" : "failed write");
    HeldWire wire;
    relay::outbox out(&wire);
    const std::string piece(256 << 10, 'x');
    ASSERT_TRUE(out.sendChunk("r", piece));
    int resumed = 0;
    while (!out.holdBack([&resumed] { ++resumed; })) ASSERT_TRUE(out.sendChunk("r", piece));
    std::thread waiter([&] { EXPECT_FALSE(out.waitRoom()); });
    if (viaClose) out.close();
    else ASSERT_TRUE(wire.Complete(out, false));
    waiter.join();
    EXPECT_EQ(resumed, 1);
    EXPECT_FALSE(out.sendChunk("r", "late"));
    EXPECT_FALSE(out.send(Complete("r")));
    EXPECT_FALSE(out.holdBack([] {}));
    // Nothing queued is written after the failure.
    wire.Complete(out);
    EXPECT_LE(wire.Writes().size(), 2u);
  }
}

// A handler with its own loop, as the application's: every call on one forwarding client.
class LoopHandler : public relay::InferenceHandler {
 public:
  explicit LoopHandler(std::string base) : base_(std::move(base)) {}
  Result HandleInference(const Context&, const Call&) override {
    ADD_FAILURE() << "a handler with a loop is never given a thread";
    return {};
  }
  bool StartInference(const Context& ctx, Call& call, DoneFunc& done) override {
    inference::StartChatCompletion(ctx, client, {base_, ""}, std::move(call), std::move(done));
    return true;
  }
  http::Client client;

 private:
  std::string base_;
};

int threadCount() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Piece `i`: its number, `pad` filler bytes and a ';'.
std::string event(int i, size_t pad) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(i) + ":" + std::string(pad, '.') +
         ";\"},\"finish_reason\":null}]}\n\n";
}

// A local model server streaming `events` numbered pieces per request, recording how far it got.
struct StreamingServer {
  httplib::Server svr;
  std::thread serving;
  std::string base;
  std::atomic<int> written{0};
  std::atomic<int64_t> writingSince{0};  // steady ms when the write in progress began; 0: none
  std::atomic<bool> broken{false};       // a write failed: the agent closed the connection

  // Answers that start after Hold wait until Open.
  void Hold() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

  explicit StreamingServer(int events, size_t pad = 0) {
    // A paused reader may keep a write waiting for a while; that is the point, not a failure.
    svr.set_write_timeout(120, 0);
    svr.Post("/v1/chat/completions", [this, events, pad](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider(
          "text/event-stream", [this, events, pad, i = 0](size_t, httplib::DataSink& sink) mutable {
            if (i == events) {
              std::string last = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
              sink.write(last.data(), last.size());
              sink.done();
              return true;
            }
            if (i == 0) {
              std::unique_lock lk(mu_);
              cv_.wait_for(lk, 60s, [this] { return open_; });
            }
            std::string ev = event(i++, pad);
            writingSince = nowMs();
            bool ok = sink.write(ev.data(), ev.size());
            writingSince = 0;
            ++written;
            if (!ok) broken = true;
            return ok;
          });
    });
    int port = svr.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { svr.listen_after_bind(); });
    base = "http://127.0.0.1:" + std::to_string(port);
  }
  ~StreamingServer() {
    Open();
    svr.stop();
    serving.join();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;

  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
};

// Reads the answers to `ids` to their ends; each must be its pieces 0..events-1 in order.
void expectWholeAnswers(FakeConn& conn, const std::vector<std::string>& ids, int events) {
  std::map<std::string, int> next;
  std::set<std::string> open(ids.begin(), ids.end());
  while (!open.empty()) {
    auto m = conn.NextAnswer(60s);
    ASSERT_TRUE(m) << open.size() << " answers unfinished";
    if (m->has_inference_response_complete()) {
      const auto& c = m->inference_response_complete();
      EXPECT_FALSE(c.has_error()) << c.error().message();
      EXPECT_EQ(next[c.request_id()], events) << c.request_id();
      open.erase(c.request_id());
      continue;
    }
    ASSERT_TRUE(m->has_inference_response_chunk());
    const auto& ch = m->inference_response_chunk();
    // A chunk may hold several pieces: "0:..;1:..;".
    std::string_view d = ch.delta();
    while (!d.empty()) {
      size_t semi = d.find(';');
      ASSERT_NE(semi, std::string_view::npos);
      std::string_view piece = d.substr(0, semi);
      ASSERT_EQ(std::string(piece.substr(0, piece.find(':'))), std::to_string(next[ch.request_id()]))
          << ch.request_id();
      ++next[ch.request_id()];
      d.remove_prefix(semi + 1);
    }
  }
}

TEST(Loop, StreamsRunOnTheClientsLoopWithoutAThreadEach) {
  StreamingServer model(50);
  auto handler = std::make_shared<LoopHandler>(model.base);
  FakeRelay relay;
  SessionRun session(relay.Addr(), handler);
  session.Start();
  auto conn = Handshake(relay);
  ASSERT_TRUE(conn);
  // The loop's thread exists once the client has served a call.
  conn->Send(Request("warm", true));
  expectWholeAnswers(*conn, {"warm"}, 50);
  const int before = threadCount();

  // Held by the local server until all of them run at once.
  model.Hold();
  conn->PauseReading();
  std::vector<std::string> ids;
  for (int i = 0; i < 32; ++i) {
    ids.push_back("s" + std::to_string(i));
    conn->Send(Request(ids.back(), true));
  }
  ASSERT_TRUE(WaitUntil([&] { return session.active == 32; }));
  // Not a thread per request: the local server's pool is already running, the loop too.
  EXPECT_LT(threadCount(), before + 16);
  model.Open();
  conn->ResumeReading();
  expectWholeAnswers(*conn, ids, 50);
  ASSERT_TRUE(WaitUntil([&] { return session.active == 0; }));
}

TEST(Loop, ARelayReadingSlowlyPausesTheLocalServerAndLosesNothing) {
  // Far more than the relay's and the sockets' buffers hold: 40 MB.
  constexpr int kEvents = 40'000;
  StreamingServer model(kEvents, 1000);
  auto handler = std::make_shared<LoopHandler>(model.base);
  FakeRelay relay;
  SessionRun session(relay.Addr(), handler);
  session.Start();
  auto conn = Handshake(relay);
  ASSERT_TRUE(conn);
  conn->PauseReading();
  conn->Send(Request("big", true));
  // The local server's write stays blocked: the agent stopped reading it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        int64_t since = model.writingSince;
        return since != 0 && StreamingServer::nowMs() - since > 300;
      },
      60s));
  EXPECT_LT(model.written.load(), kEvents);
  conn->ResumeReading();
  expectWholeAnswers(*conn, {"big"}, kEvents);
}

TEST(Loop, CancellingTheSessionEndsTheTransferAtTheLocalServer) {
  StreamingServer model(1'000'000);
  auto handler = std::make_shared<LoopHandler>(model.base);
  FakeRelay relay;
  SessionRun session(relay.Addr(), handler);
  session.Start();
  auto conn = Handshake(relay);
  ASSERT_TRUE(conn);
  conn->Send(Request("endless", true));
  ASSERT_TRUE(WaitUntil([&] { return model.written > 10; }));
  session.Cancel();
  ASSERT_TRUE(session.Result());
  ASSERT_TRUE(WaitUntil([&] { return session.active == 0; }));
  // The connection is gone: the server's writes fail and it stops.
  ASSERT_TRUE(WaitUntil([&] { return model.broken.load(); }));
  EXPECT_LT(model.written.load(), 1'000'000);
}

TEST(Limits, PromptBytesInFlightAreBoundedAndOneBeyondIsRefusedAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto handler = std::make_shared<FuncHandler>([&](const Context&, const Call& c) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 60s, [&] { return release; });
    return Result{"ok " + c.RequestID, "stop", "", ""};
  });
  FakeRelay relay;
  SessionRun session(relay.Addr(), handler);
  session.cfg.MaxInferenceBytes = 10'000;
  session.Start();
  auto conn = Handshake(relay);
  ASSERT_TRUE(conn);
  auto withPrompt = [](const std::string& id, size_t bytes) {
    auto m = Request(id, false);
    m.mutable_inference_request()->mutable_messages(0)->set_content(std::string(bytes, 'p'));
    return m;
  };
  conn->Send(withPrompt("held", 6'000));
  ASSERT_TRUE(WaitUntil([&] { return session.active == 1; }));
  conn->Send(withPrompt("over", 6'000));
  auto a = conn->NextAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->inference_response().request_id(), "over");
  EXPECT_EQ(a->inference_response().error().code(), "AGENT_BUSY");
  EXPECT_FALSE(a->inference_response().error().message().empty());
  // A small one still fits beside the held one.
  conn->Send(withPrompt("small", 100));
  ASSERT_TRUE(WaitUntil([&] { return session.active == 2; }));
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto m = conn->NextAnswer();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->inference_response().has_error());
    answered.insert(m->inference_response().request_id());
  }
  EXPECT_EQ(answered, (std::set<std::string>{"held", "small"}));
  // Their bytes are given back: the large one fits again.
  conn->Send(withPrompt("again", 6'000));
  auto b = conn->NextAnswer();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->inference_response().request_id(), "again");
  EXPECT_FALSE(b->inference_response().has_error());
}

}  // namespace
}  // namespace veldrin::relaytest
