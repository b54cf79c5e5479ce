/*
 * Runs ForwardChatCompletionStream against in-process servers on loopback and checks the pieces it
 * hands on, the error code and message, and the finish reason. The server's answer is built from
 * chunk events, sent whole by a served route, paced by StreamingRoute, or written byte for byte by
 * a raw server. Collector supplies the call and keeps what its callback receives, and stream runs
 * that call over the client shared by the test program. Callbacks and route handlers keep pointers
 * to these helpers, so a helper has to live for as long as a request can still reach it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "inference/forward.h"
#include "testutil/fixture.h"
#include "testutil/local_server.h"

namespace veldrin::inference {
namespace {

using testutil::LocalServer;
using Strings = std::vector<std::string>;

// Builds one server-sent event. chunk("a", "stop") gives content "a" with finish_reason "stop";
// without a reason the field is JSON null. The content goes in unescaped, so tests can pass broken
// bytes through, but a quote or backslash would break the JSON.
std::string chunk(std::string_view content, std::string_view reason = "") {
  std::string r = reason.empty() ? "null" : "\"" + std::string(reason) + "\"";
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(content) + "\"},\"finish_reason\":" + r +
         "}]}\n\n";
}

// Collects pieces; the test can refuse one or watch them arrive.
struct Collector {
  // Guards pieces, which a server handler thread may read through Pieces() while the call is still
  // adding to it.
  std::mutex mu;
  Strings pieces;
  // The argument is the number of pieces kept so far, so the first piece passes 1. A failed Status
  // refuses the piece and ends the stream.
  std::function<Status(size_t index)> after;  // called after piece `index` is kept

  Call call(std::string model = "m") {
    Call c;
    c.Model = std::move(model);
    c.Messages = {{"user", "hi"}};
    c.Stream = true;
    // The callback holds this, so the Collector must outlive the call. Using one Collector for
    // several calls adds their pieces together.
    c.OnDelta = [this](std::string_view d) -> Status {
      size_t n;
      {
        // The lock ends before `after` runs, so `after` may itself call Pieces() without
        // deadlocking on this non-recursive mutex.
        std::lock_guard lk(mu);
        pieces.emplace_back(d);
        n = pieces.size();
      }
      return after ? after(n) : Status{};
    };
    return c;
  }
  Strings Pieces() {
    std::lock_guard lk(mu);
    return pieces;
  }
};

Result stream(std::string_view base, const Call& call, std::string_view key = "",
              const Context& ctx = Context::Background()) {
  // base and key may view temporaries such as fake.URL() + "/v1". Those live until the caller's
  // full expression ends, which is after this blocking call returns.
  return ForwardChatCompletionStream(ctx, testutil::sharedClient(), {base, key}, call);
}

// Sends `parts` one after another on a chunked event stream; with `waitFor` set, part i+1 goes
// only once waitFor(i) is true; with `holdOpen`, keeps the stream open afterwards with comment
// lines until the client goes, and records that.
struct StreamingRoute {
  Strings parts;
  // Runs on the server's handler thread and is not asked before part 0.
  std::function<bool(size_t)> waitFor;
  bool holdOpen = false;
  // Both flags are set on a handler thread and read by the test thread, hence atomic.
  std::atomic<bool> clientGone{false};
  std::atomic<bool> waitTimedOut{false};

  void Install(LocalServer& fake) {
    fake.svr.Post("/v1/chat/completions", [this, &fake](const httplib::Request&, httplib::Response& res) {
      // One invocation of the provider sends the whole stream, so the offset that httplib passes
      // is not needed.
      res.set_chunked_content_provider("text/event-stream", [this, &fake](size_t, httplib::DataSink& sink) {
        for (size_t i = 0; i < parts.size(); ++i) {
          // A wait that times out is only noted and the part is sent anyway, so the stream still
          // ends and the test fails on the flag instead of hanging.
          if (i > 0 && waitFor && !testutil::WaitUntil([&] { return waitFor(i); })) waitTimedOut = true;
          if (!sink.write(parts[i].data(), parts[i].size())) {
            clientGone = true;
            return false;
          }
        }
        // The wait on release doubles as the 5 ms pause between writes. A line starting with a
        // colon is an event-stream comment, so it adds no piece on the client's side.
        if (holdOpen) {
          // Like a server still generating: it only notices the client is gone when a write fails.
          while (!fake.release.Wait(std::chrono::milliseconds(5))) {
            if (!sink.write(":\n\n", 3)) {
              clientGone = true;
              return false;
            }
          }
          // Returning false without sink.done() abandons the body, so no final chunk marks it as
          // complete.
          return false;
        }
        // Writes the terminating chunk. Without it the client could not tell a complete body from
        // a dropped one, nor use the connection again.
        sink.done();
        return true;
      });
    });
  }
};

TEST(ForwardChatCompletionStream, SendsTheStreamingRequest) {
  LocalServer fake;
  fake.Serve("/v1/chat/completions", 200, chunk("a", "stop") + "data: [DONE]\n\n", "text/event-stream");
  Collector col;
  Result r = stream(fake.URL() + "/v1", col.call("qwen"), "sk-9");
  EXPECT_EQ(r.ErrorCode, "") << r.ErrorMessage;
  // Streamed text goes to OnDelta alone; the result's Content stays empty.
  EXPECT_EQ(r.Content, "");
  EXPECT_EQ(r.FinishReason, "stop");
  EXPECT_EQ(col.Pieces(), Strings{"a"});
  auto seen = fake.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  // Compared as exact text, so an extra field or another key order fails here.
  EXPECT_EQ(seen[0].body, R"({"messages":[{"role":"user","content":"hi"}],"model":"qwen","stream":true})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-9");
}

// A stream that ends with [DONE] leaves its connection for the next request, whether the body
// has a length or is chunked.
TEST(ForwardChatCompletionStream, StreamsOneAfterAnotherShareOneConnection) {
  // The server starts only after its routes and the pre-routing handler are in place. The limit of
  // 100 keeps the server from closing the connection itself within these three requests.
  LocalServer fake(testutil::LocalServerOptions{.start = false, .keepAliveMax = 100});
  StreamingRoute chunked;
  chunked.parts = {chunk("a"), chunk("b", "stop"), "data: [DONE]\n\n"};
  chunked.Install(fake);
  fake.svr.Post("/whole/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(chunk("a", "stop") + "data: [DONE]\n\n", "text/event-stream");
  });
  // Sees each request before a route is chosen, which records both routes in one place; Unhandled
  // lets normal routing go on.
  fake.svr.set_pre_routing_handler([&](const httplib::Request& r, httplib::Response&) {
    fake.Record(r);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  fake.Start();
  // A client of its own starts without connections left by other tests, so the ports counted below
  // belong to these three requests.
  http::Client client;
  // Chunked, then with a length, then chunked again, so that a further request follows each kind
  // of ending.
  for (std::string base : {fake.URL() + "/v1", fake.URL() + "/whole/v1", fake.URL() + "/v1"}) {
    Collector col;
    Result r = ForwardChatCompletionStream(Context::Background(), client, {base, ""}, col.call());
    EXPECT_EQ(r.ErrorCode, "") << base << ": " << r.ErrorMessage;
    EXPECT_EQ(r.FinishReason, "stop") << base;
  }
  // Each new TCP connection would come from another client port, so a single distinct port means
  // the connection was reused.
  std::set<int> ports;
  for (const auto& seen : fake.Seen()) ports.insert(seen.remotePort);
  EXPECT_EQ(ports.size(), 1u) << "a stream's end closed its connection";
}

// Every captured stream, served byte for byte, comes through to its pieces and finish reason.
TEST(ForwardChatCompletionStream, ReplaysCapturedStreams) {
  struct Case {
    std::string file;
    Strings pieces;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"ollama-2024.sse", {" if", " you"}, "stop"},
      {"vllm-2026.sse", {" ."}, "stop"},
      {"tgi-usage-last.sse", {"\n\n"}, "length"},
  };
  for (const auto& c : cases) {
    LocalServer fake;
    fake.Serve("/v1/chat/completions", 200, testutil::ReadFixture("stream/" + c.file), "text/event-stream");
    Collector col;
    // The base has no /v1 here, yet the request reaches /v1/chat/completions. A base that ends in
    // /v1, as in SendsTheStreamingRequest, leads to the same path.
    Result r = stream(fake.URL(), col.call());
    EXPECT_EQ(r.ErrorCode, "") << c.file << ": " << r.ErrorMessage;
    EXPECT_EQ(col.Pieces(), c.pieces) << c.file;
    EXPECT_EQ(r.FinishReason, c.reason) << c.file;
  }
}

TEST(ForwardChatCompletionStream, OutcomesWithoutAFailure) {
  struct Case {
    std::string body;
    Strings pieces;
    std::string reason;
  };
  // In the second case the reason goes from "length" to "tool_calls" and the closing null does not
  // clear it; the two empty contents give no piece. With no reason at all, even for an empty body,
  // the result is "stop".
  const std::vector<Case> cases = {
      {chunk("a") + chunk("b"), {"a", "b"}, "stop"},  // no [DONE], no reason
      {chunk("a", "length") + chunk("", "tool_calls") + chunk(""), {"a"}, "tool_calls"},
      {"", {}, "stop"},
  };
  for (const auto& c : cases) {
    LocalServer fake;
    fake.Serve("/v1/chat/completions", 200, c.body, "text/event-stream");
    Collector col;
    Result r = stream(fake.URL(), col.call());
    EXPECT_EQ(r.ErrorCode, "") << r.ErrorMessage;
    EXPECT_EQ(col.Pieces(), c.pieces);
    EXPECT_EQ(r.FinishReason, c.reason);
  }
}

TEST(ForwardChatCompletionStream, FailuresBeforeTheStream) {
  Collector col;
  {
    Call c = col.call();
    c.OnDelta = nullptr;
    // The base is empty too, so this also fixes the order of the checks: the missing callback wins
    // over the missing address.
    Result r = stream("", c);  // checked before anything else
    EXPECT_EQ(r.ErrorCode, "INVALID_STREAM");
    EXPECT_EQ(r.ErrorMessage, "流式回调未配置");
  }
  {
    Result r = stream("", col.call());
    EXPECT_EQ(r.ErrorCode, "MODEL_NOT_CONFIGURED");
    EXPECT_EQ(r.ErrorMessage, "本地模型地址未配置");
  }
  {
    // The IPv6 bracket is never closed, so the address is malformed and the failure is told apart
    // from a server that cannot be reached.
    Result r = stream("http://[::1", col.call());
    EXPECT_EQ(r.ErrorCode, "REQUEST_FAILED");
    EXPECT_FALSE(r.ErrorMessage.empty());
  }
  {
    Result r = stream(testutil::ClosedPortURL(), col.call());
    EXPECT_EQ(r.ErrorCode, "PROVIDER_UNREACHABLE");
    EXPECT_TRUE(r.ErrorMessage.starts_with("本地模型请求失败: ")) << r.ErrorMessage;
  }
  {
    testutil::SilentListener silent;
    Call c = col.call();
    // The kernel completes the connection, so only this limit ends the wait. No response header
    // has arrived by then, which makes it unreachable rather than a failed stream.
    c.Timeout = std::chrono::milliseconds(300);
    Result r = stream(silent.URL(), c);
    EXPECT_EQ(r.ErrorCode, "PROVIDER_UNREACHABLE");
  }
  // The blocks share one collector, so this single check covers them all.
  EXPECT_TRUE(col.Pieces().empty());
}

TEST(ForwardChatCompletionStream, ErrorStatusQuotesTheTrimmedBody) {
  struct Case {
    int status;
    std::string body, message;
  };
  // Whitespace is trimmed at both ends, an empty body leaves the message ending after the colon
  // and space, and the invalid byte 0xff becomes U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {404, "  not found \n", "本地模型返回 HTTP 404: not found"},
      {500, "", "本地模型返回 HTTP 500: "},
      {400, R"({"error":{"message":"model 'x' not found"}})",
       R"(本地模型返回 HTTP 400: {"error":{"message":"model 'x' not found"}})"},
      {503, "bad \xff byte", "本地模型返回 HTTP 503: bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    LocalServer fake;
    fake.Serve("/v1/chat/completions", c.status, c.body, "text/plain");
    Collector col;
    Result r = stream(fake.URL(), col.call());
    EXPECT_EQ(r.ErrorCode, "PROVIDER_ERROR");
    EXPECT_EQ(r.ErrorMessage, c.message);
    EXPECT_EQ(r.FinishReason, "");
  }
  // A huge error body is quoted only up to 64 KiB, so that the answer fits in one relay message.
  LocalServer fake;
  // 6 MiB are sent and exactly 65536 bytes are quoted, with no mark to show the cut.
  fake.Serve("/v1/chat/completions", 500, std::string(6 << 20, 'e'), "text/plain");
  Collector col;
  Result r = stream(fake.URL(), col.call());
  EXPECT_EQ(r.ErrorMessage, "本地模型返回 HTTP 500: " + std::string(64 << 10, 'e'));
}

TEST(ForwardChatCompletionStream, MidStreamErrorEventFails) {
  LocalServer fake;
  fake.Serve("/v1/chat/completions", 200,
             chunk("partial") + "data: {\"error\":{\"message\":\"model runner has unexpectedly stopped\"}}\n\n",
             "text/event-stream");
  Collector col;
  Result r = stream(fake.URL(), col.call());
  // The status was 200 and a piece had already gone out, so this is a failed stream, not
  // PROVIDER_ERROR. The finish reason stays empty instead of falling back to "stop".
  EXPECT_EQ(r.ErrorCode, "STREAM_FAILED");
  EXPECT_EQ(r.ErrorMessage, "本地模型在流式响应中报错: model runner has unexpectedly stopped");
  EXPECT_EQ(r.FinishReason, "");
  EXPECT_EQ(col.Pieces(), Strings{"partial"});
}

// Each piece is handed on while the server is still generating: the server sends the second
// piece only after the first one has been delivered.
TEST(ForwardChatCompletionStream, PiecesPassOnAsTheyArrive) {
  LocalServer fake;
  Collector col;
  StreamingRoute route;
  route.parts = {chunk("one"), chunk("two"), chunk("three", "stop") + "data: [DONE]\n\n"};
  // Part 1 waits for one delivered piece and part 2 for two. A client that gathered the whole body
  // before handing it on would make the first wait time out.
  route.waitFor = [&](size_t i) { return col.Pieces().size() >= i; };
  route.Install(fake);
  Result r = stream(fake.URL(), col.call());
  EXPECT_EQ(r.ErrorCode, "") << r.ErrorMessage;
  EXPECT_EQ(col.Pieces(), (Strings{"one", "two", "three"}));
  // The pieces alone would match even after a timeout, since the parts are sent regardless; this
  // flag is what proves they were delivered in time.
  EXPECT_FALSE(route.waitTimedOut);
}

// A refused piece or a cancelled context ends the exchange and closes the connection, so the
// server stops generating.
TEST(ForwardChatCompletionStream, StopsAtOnceAndClosesTheConnection) {
  {
    LocalServer fake;
    StreamingRoute route;
    // All three events go out in one write, so "c" may already be in the client's hands when "b"
    // is refused, and it must still not be delivered.
    route.parts = {chunk("a") + chunk("b") + chunk("c")};
    route.holdOpen = true;
    route.Install(fake);
    Collector col;
    col.after = [](size_t n) -> Status {
      if (n == 2) return Fail("relay stream closed");
      return {};
    };
    Result r = stream(fake.URL(), col.call());
    EXPECT_EQ(r.ErrorCode, "STREAM_FAILED");
    // The callback's own error text comes back unchanged, with no prefix.
    EXPECT_EQ(r.ErrorMessage, "relay stream closed");
    EXPECT_EQ(col.Pieces(), (Strings{"a", "b"}));
    // The call can return before the server's next write fails, so the flag is waited for rather
    // than read once.
    EXPECT_TRUE(testutil::WaitUntil([&] { return route.clientGone.load(); }));
  }
  {
    LocalServer fake;
    StreamingRoute route;
    route.parts = {chunk("a")};
    route.holdOpen = true;
    route.Install(fake);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    Collector col;
    // The callback accepts the piece, so the stop has to come from the cancelled context.
    col.after = [cancel = cancel](size_t) -> Status {
      cancel();
      return {};
    };
    Result r = stream(fake.URL(), col.call(), "", ctx);
    EXPECT_EQ(r.ErrorCode, "STREAM_FAILED");
    EXPECT_NE(r.ErrorMessage.find("context canceled"), std::string::npos) << r.ErrorMessage;
    EXPECT_EQ(col.Pieces(), Strings{"a"});
    EXPECT_TRUE(testutil::WaitUntil([&] { return route.clientGone.load(); }));
  }
}

TEST(ForwardChatCompletionStream, TimeLimitCoversTheWholeStream) {
  {
    // Pieces, then nothing more before the call's limit.
    LocalServer fake;
    StreamingRoute route;
    route.parts = {chunk("a")};
    route.holdOpen = true;
    route.Install(fake);
    Collector col;
    Call c = col.call();
    // Comment lines keep arriving about every 5 ms, so a limit on idle time would never pass; only
    // one on the whole call ends this stream.
    c.Timeout = std::chrono::milliseconds(400);
    Result r = stream(fake.URL(), c);
    EXPECT_EQ(r.ErrorCode, "STREAM_FAILED");
    EXPECT_EQ(col.Pieces(), Strings{"a"});
    EXPECT_TRUE(testutil::WaitUntil([&] { return route.clientGone.load(); }));
  }
  {
    // Headers, then silence: the answer had begun, so this is a failed stream, not an unreachable server.
    testutil::RawServer raw("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
                            true);
    Collector col;
    Call c = col.call();
    c.Timeout = std::chrono::milliseconds(300);
    Result r = stream(raw.URL(), c);
    EXPECT_EQ(r.ErrorCode, "STREAM_FAILED");
    EXPECT_TRUE(r.ErrorMessage.starts_with("读取本地流式响应失败: ")) << r.ErrorMessage;
  }
}

TEST(ForwardChatCompletionStream, BrokenStreams) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  auto chunked = [](const std::string& s) {
    char len[16];
    // Chunk sizes are written in hexadecimal: 26 bytes of data are framed by a first line of "1a".
    std::snprintf(len, sizeof len, "%zx\r\n", s.size());
    return std::string(len) + s + "\r\n";
  };
  {
    // The server drops the connection in mid-stream.
    testutil::RawServer raw(head + "Transfer-Encoding: chunked\r\n\r\n" + chunked(chunk("a") + "data: {\"cho"));
    Collector col;
    Result r = stream(raw.URL(), col.call());
    // The zero-length chunk that ends a chunked body never came, so the close counts as a broken
    // read. The complete event before it is still delivered, while the half-written line gives no
    // piece.
    EXPECT_EQ(r.ErrorCode, "STREAM_FAILED");
    EXPECT_TRUE(r.ErrorMessage.starts_with("读取本地流式响应失败: ")) << r.ErrorMessage;
    EXPECT_EQ(col.Pieces(), Strings{"a"});
  }
  {
    // A body delimited by closing the connection ends in order, even without [DONE].
    testutil::RawServer raw(head + "Connection: close\r\n\r\n" + chunk("a", "stop") + chunk("b"));
    Collector col;
    Result r = stream(raw.URL(), col.call());
    EXPECT_EQ(r.ErrorCode, "") << r.ErrorMessage;
    // The piece after the finish reason is still handed on, and its null reason leaves "stop" in
    // place.
    EXPECT_EQ(r.FinishReason, "stop");
    EXPECT_EQ(col.Pieces(), (Strings{"a", "b"}));
  }
  {
    // A line that never ends.
    LocalServer fake;
    // 2 MiB follow "data: " with no line break. The reader gives up on the line instead of
    // buffering without end, after the event before it has been delivered.
    fake.Serve("/v1/chat/completions", 200, chunk("a") + "data: " + std::string(2 << 20, 'z'), "text/event-stream");
    Collector col;
    Result r = stream(fake.URL(), col.call());
    EXPECT_EQ(r.ErrorCode, "STREAM_FAILED");
    EXPECT_EQ(r.ErrorMessage, "读取本地流式响应失败: token too long");
    EXPECT_EQ(col.Pieces(), Strings{"a"});
  }
  {
    // Garbage in between real events.
    LocalServer fake;
    // The explicit length of 10 keeps the leading zero byte, where a plain literal would end.
    // Lines that are not valid events are skipped, while "a" followed by a cut-off UTF-8 sequence
    // is kept with U+FFFD in place of the stray byte.
    fake.Serve(
        "/v1/chat/completions", 200,
        std::string("\x00\x01garbage\n", 10) + "data: {{{\n" + chunk("a\xc3") + "data: \xff\xfe\n" + chunk("b", "stop"),
        "text/event-stream");
    Collector col;
    Result r = stream(fake.URL(), col.call());
    EXPECT_EQ(r.ErrorCode, "") << r.ErrorMessage;
    EXPECT_EQ(col.Pieces(), (Strings{"a\xEF\xBF\xBD", "b"}));
  }
}

// Calls share nothing: many at once each get their own pieces, in order.
TEST(ForwardChatCompletionStream, ConcurrentCallsKeepTheirOwnPieces) {
  LocalServer fake;
  // The model name is echoed in each piece, so a piece that reached the wrong call would show.
  fake.svr.Post("/v1/chat/completions", [](const httplib::Request& req, httplib::Response& res) {
    auto doc = nlohmann::json::parse(req.body);
    std::string model = doc["model"];
    std::string body;
    for (int i = 0; i < 50; ++i) body += chunk(model + "-" + std::to_string(i));
    res.set_content(body + "data: [DONE]\n\n", "text/event-stream");
  });
  constexpr int kCalls = 6;
  // A Collector holds a mutex and cannot be moved, so the vector gets its full size at once and
  // must not grow.
  std::vector<Collector> cols(kCalls);
  std::vector<Result> results(kCalls);
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it. Each thread writes only its own
  // slot, so results needs no lock, and joining comes before the slots are read.
  for (int t = 0; t < kCalls; ++t)
    threads.emplace_back([&, t] { results[t] = stream(fake.URL(), cols[t].call("m" + std::to_string(t))); });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kCalls; ++t) {
    EXPECT_EQ(results[t].ErrorCode, "") << results[t].ErrorMessage;
    Strings want;
    for (int i = 0; i < 50; ++i) want.push_back("m" + std::to_string(t) + "-" + std::to_string(i));
    EXPECT_EQ(cols[t].Pieces(), want);
  }
}

}  // namespace
}  // namespace veldrin::inference
