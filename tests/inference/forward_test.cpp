/*
 * Checks the non-streaming forward call from outside: a small local server is told what to answer,
 * the call runs over the client shared by the test program, and the tests compare the returned
 * error code, text and finish reason, and sometimes the request the server saw. Failures are told
 * apart by how far the exchange got: before a request, before an answer, while reading the body,
 * and while decoding it. Later groups cover limits (quoted error size, very long timeouts) and the
 * request body text, which is compared with what the JSON library writes. Servers are local to a
 * test or a block, so their ports and recorded requests are not carried over.
 */
#include "inference/forward.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"
#include "testutil/local_server.h"

namespace veldrin::inference {
namespace {

using testutil::LocalServer;

// The address and key are passed on as views, so their strings must last until the call returns. A
// temporary such as fake.URL() does, because it lives to the end of the full expression.
Result forward(std::string_view base, const Call& call, std::string_view key = "",
               const Context& ctx = Context::Background()) {
  return ForwardChatCompletion(ctx, testutil::sharedClient(), {base, key}, call);
}

// The user text contains quotation marks, so a body comparison also covers JSON escaping. The
// request id is set in order to show that it is absent from the body sent.
Call hello() {
  Call c;
  c.RequestID = "req-1";
  c.Model = "llama3";
  c.Messages = {{"system", "be brief"}, {"user", "hi \"there\""}};
  return c;
}

TEST(ChatCompletionsURL, Rules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:1", "http://h:1/v1/chat/completions"},
      {"http://h:1/", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1", "http://h:1/v1/chat/completions"},
      {"http://h:1/v1///", "http://h:1/v1/chat/completions"},
      {"  http://h:1/v1/ \t\n", "http://h:1/v1/chat/completions"},
      {"\u3000http://h:1\u00a0", "http://h:1/v1/chat/completions"},
      {"http://h:1/V1", "http://h:1/V1/v1/chat/completions"},
      {"http://h:1/api/v1", "http://h:1/api/v1/chat/completions"},
      {"http://h:1/openai", "http://h:1/openai/v1/chat/completions"},
  };
  for (const auto& [base, want] : cases) EXPECT_EQ(chatCompletionsURL(base), want) << base;
}

TEST(ForwardChatCompletion, SendsTheRequestAndReadsTheFirstChoice) {
  LocalServer fake;
  fake.Serve(
      "/v1/chat/completions", 200,
      R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},"finish_reason":"length"},{"index":1,"message":{"content":"other"},"finish_reason":"stop"}],"usage":{"total_tokens":3}})");
  // The base already ends in "/v1/", so the request reaches the route only if the version is not
  // doubled.
  Result r = forward(fake.URL() + "/v1/", hello(), "sk-123");
  EXPECT_EQ(r.ErrorCode, "");
  EXPECT_EQ(r.ErrorMessage, "");
  EXPECT_EQ(r.Content, "Hello!");
  // The second choice says "stop", so "length" shows that both content and reason came from the
  // first.
  EXPECT_EQ(r.FinishReason, "length");

  auto seen = fake.Seen();
  // An assertion rather than an expectation, because the lines below index the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  // Keys in order; the request id never leaves the agent.
  EXPECT_EQ(
      seen[0].body,
      R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi \"there\""}],"model":"llama3","stream":false})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer sk-123");
}

// An empty content is still an answer: a choice exists, so the code stays empty instead of
// EMPTY_RESPONSE. The empty finish reason is reported as "stop".
TEST(ForwardChatCompletion, NoMessagesIsNullAndNoKeyNoHeader) {
  LocalServer fake;
  fake.Serve("/v1/chat/completions", 200, R"({"choices":[{"message":{"content":""},"finish_reason":""}]})");
  Call c;
  c.Model = "m";
  Result r = forward(fake.URL(), c);
  EXPECT_EQ(r.ErrorCode, "");
  EXPECT_EQ(r.Content, "");
  EXPECT_EQ(r.FinishReason, "stop");
  ASSERT_EQ(fake.Seen().size(), 1u);
  EXPECT_EQ(fake.Seen()[0].body, R"({"messages":null,"model":"m","stream":false})");
  EXPECT_FALSE(fake.Seen()[0].Has("Authorization"));
}

// A status other than success decides the code before the body is decoded, and here the body is
// not quoted in the message. With 200, a wrong JSON shape is DECODE_FAILED, while well-formed JSON
// without a choice is EMPTY_RESPONSE. A bad byte inside the content is replaced, not refused.
TEST(ForwardChatCompletion, AnswersToCodes) {
  struct Case {
    int status;
    std::string body, code, message, content;
  };
  const std::vector<Case> cases = {
      {500, R"({"error":"boom"})", "PROVIDER_ERROR", "本地模型返回 HTTP 500", ""},
      {404, "404 page not found", "PROVIDER_ERROR", "本地模型返回 HTTP 404", ""},
      {200, "not json", "DECODE_FAILED", "解析本地模型响应失败", ""},
      {200, "[]", "DECODE_FAILED", "解析本地模型响应失败", ""},
      {200, R"({"choices":{}})", "DECODE_FAILED", "解析本地模型响应失败", ""},
      {200, R"({"choices":[{"message":{"content":7}}]})", "DECODE_FAILED", "解析本地模型响应失败", ""},
      {200, R"({"choices":[{"message":"x"}]})", "DECODE_FAILED", "解析本地模型响应失败", ""},
      {200, R"({"choices":[]})", "EMPTY_RESPONSE", "本地模型未返回内容", ""},
      {200, R"({"choices":null})", "EMPTY_RESPONSE", "本地模型未返回内容", ""},
      {200, "{}", "EMPTY_RESPONSE", "本地模型未返回内容", ""},
      // A server that answers an unknown route with 200 and an error object.
      {200, R"({"error":"Unexpected endpoint or method."})", "EMPTY_RESPONSE", "本地模型未返回内容", ""},
      {200, R"({"choices":[{"message":{"content":"ok\u00e9 \ud83d\ude00"}}]})", "", "", "ok\u00e9 \U0001F600"},
      // clang-format off
      {200, "{\"choices\":[{\"message\":{\"content\":\"a\xff" "b\"}}]}", "", "", "a\xEF\xBF\xBD" "b"},
      // clang-format on
  };
  for (const auto& c : cases) {
    // A new server for each case, since they all use the same path and httplib answers from the
    // first route registered for it.
    LocalServer fake;
    fake.Serve("/v1/chat/completions", c.status, c.body);
    Result r = forward(fake.URL(), hello());
    EXPECT_EQ(r.ErrorCode, c.code) << c.body;
    EXPECT_EQ(r.ErrorMessage, c.message) << c.body;
    EXPECT_EQ(r.Content, c.content) << c.body;
    // Successful cases carry no finish reason in their bodies, so "stop" here is the default; on
    // failure the field stays empty.
    EXPECT_EQ(r.FinishReason, c.code.empty() ? "stop" : "") << c.body;
  }
}

// The blocks follow the order in which the call can fail: no address, no usable URL, no
// connection, no answer in time.
TEST(ForwardChatCompletion, FailuresBeforeAnAnswer) {
  {
    Result r = forward("", hello());
    EXPECT_EQ(r.ErrorCode, "MODEL_NOT_CONFIGURED");
    EXPECT_EQ(r.ErrorMessage, "本地模型地址未配置");
  }
  {
    Result r = forward("localhost:11434", hello());  // no scheme: not a URL a request can be built for
    EXPECT_EQ(r.ErrorCode, "REQUEST_FAILED");
    EXPECT_FALSE(r.ErrorMessage.empty());
  }
  {
    Result r = forward(testutil::ClosedPortURL(), hello());
    EXPECT_EQ(r.ErrorCode, "PROVIDER_UNREACHABLE");
    EXPECT_TRUE(r.ErrorMessage.starts_with("本地模型请求失败: ")) << r.ErrorMessage;
  }
  {
    // The key travels in a header; a password in the address is masked in the text.
    Result r = forward("http://u:s3cret@" + testutil::ClosedPortURL().substr(7), hello(), "sk-never-shown");
    EXPECT_EQ(r.ErrorCode, "PROVIDER_UNREACHABLE");
    EXPECT_EQ(r.ErrorMessage.find("s3cret"), std::string::npos) << r.ErrorMessage;
    EXPECT_EQ(r.ErrorMessage.find("sk-never-shown"), std::string::npos) << r.ErrorMessage;
  }
  {
    // Accepts and never answers: the call's own limit ends it.
    testutil::SilentListener silent;
    Call c = hello();
    // Connecting succeeds through the listen backlog, so only this limit can end the wait.
    c.Timeout = std::chrono::milliseconds(300);
    Result r = forward(silent.URL(), c);
    EXPECT_EQ(r.ErrorCode, "PROVIDER_UNREACHABLE");
    EXPECT_TRUE(r.ErrorMessage.starts_with("本地模型请求失败: ")) << r.ErrorMessage;
  }
}

TEST(ForwardChatCompletion, BrokenBodies) {
  {
    testutil::RawServer raw(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"choices\":");
    // The header promises 500 bytes and the server closes after 11, so the body is incomplete.
    // That is a read failure, not a decoding failure of the part received.
    Result r = forward(raw.URL(), hello());
    EXPECT_EQ(r.ErrorCode, "READ_FAILED");
    EXPECT_EQ(r.ErrorMessage, "读取本地模型响应失败");
  }
  {
    // The body is read before the status is looked at.
    testutil::RawServer raw("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 500\r\n\r\noops");
    // Four of 500 bytes arrive. A complete body with this status would give PROVIDER_ERROR
    // instead.
    EXPECT_EQ(forward(raw.URL(), hello()).ErrorCode, "READ_FAILED");
  }
  {
    // Headers, then silence past the limit: the answer started, so reading it failed.
    testutil::RawServer raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 50\r\n\r\n{", true);
    Call c = hello();
    c.Timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(forward(raw.URL(), c).ErrorCode, "READ_FAILED");
    // The server thread notices the close on its own time, so the flag is polled. It shows that a
    // timed-out connection is dropped rather than kept for reuse.
    EXPECT_TRUE(testutil::WaitUntil([&] { return raw.PeerClosed(); }));
  }
  {
    // A whole answer longer than 4 MiB is cut and then fails to decode.
    std::string big = R"({"choices":[{"message":{"content":")" + std::string(5 << 20, 'x') + R"("}}]})";
    LocalServer fake;
    fake.Serve("/v1/chat/completions", 200, big);
    // The content alone is 5,242,880 bytes against a limit of 4,194,304, so the cut falls inside
    // the JSON string and leaves it unterminated.
    EXPECT_EQ(forward(fake.URL(), hello()).ErrorCode, "DECODE_FAILED");
  }
}

TEST(ForwardChatCompletion, CancelledContextEndsTheWait) {
  LocalServer fake;
  std::atomic<bool> arrived{false};
  fake.svr.Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    // Set before waiting, so that the cancellation comes while the request is in flight and not
    // before it was sent.
    arrived = true;
    fake.release.Wait();
    res.set_content("{}", "application/json");
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel function is copied into the thread's lambda; the flag is used by reference.
  std::thread canceller([&, cancel = cancel] {
    testutil::WaitUntil([&] { return arrived.load(); });
    cancel();
  });
  Result r = forward(fake.URL(), hello(), "", ctx);
  // Joined before the checks, because destroying a std::thread that is still joinable ends the
  // process.
  canceller.join();
  EXPECT_EQ(r.ErrorCode, "PROVIDER_UNREACHABLE");
  EXPECT_NE(r.ErrorMessage.find("context canceled"), std::string::npos) << r.ErrorMessage;
}

}  // namespace
}  // namespace veldrin::inference

namespace veldrin::inference {
namespace {

// A local server's error body is quoted only up to a bound, measured after bad bytes were
// replaced, so that the answer still fits in one relay message.
TEST(ForwardHardening, QuotedErrorBodyIsCapped) {
  LocalServer fake;
  // U+FFFD takes three bytes, so replacing bad bytes can make the text longer than what was
  // received. A bound applied before the replacement could therefore be exceeded after it.
  fake.Serve("/v1/chat/completions", 500, std::string(4 << 20, '\xff'), "text/plain");
  Call c = hello();
  // The streaming call refuses to start without a callback, so one is set although no piece is
  // expected.
  c.OnDelta = [](std::string_view) -> Status { return {}; };
  Result r = ForwardChatCompletionStream(Context::Background(), testutil::sharedClient(), {fake.URL(), ""}, c);
  EXPECT_EQ(r.ErrorCode, "PROVIDER_ERROR");
  const std::string prefix = "本地模型返回 HTTP 500: ";
  ASSERT_TRUE(r.ErrorMessage.starts_with(prefix + "\uFFFD"));
  // At most, not exactly, 64 KiB: 65536 is not a multiple of three, so a cut at that very byte in
  // a run of U+FFFD would split one (21845 of them fill 65535 bytes).
  EXPECT_LE(r.ErrorMessage.size(), prefix.size() + (64 << 10));
  // Valid text passes through unchanged, so equality shows that the cut left no partial character.
  EXPECT_EQ(text::validUTF8(r.ErrorMessage), r.ErrorMessage);
}

// Limits near the top of the 64-bit range used to overflow the deadline and fail at once.
TEST(ForwardHardening, HugeTimeoutsStillServe) {
  LocalServer fake;
  fake.Serve("/v1/chat/completions", 200, R"({"choices":[{"message":{"content":"ok"},"finish_reason":"stop"}]})");
  // In nanoseconds the first value is 9.3e18, just above the signed 64-bit maximum of about
  // 9.22e18; the second is the largest count the parameter can hold.
  for (int64_t ms : {int64_t{9'300'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    Call c = hello();
    c.Timeout = std::chrono::milliseconds(ms);
    Result r = forward(fake.URL(), c);
    EXPECT_EQ(r.ErrorCode, "") << ms << ": " << r.ErrorMessage;
    EXPECT_EQ(r.Content, "ok");
  }
}

}  // namespace
}  // namespace veldrin::inference

namespace veldrin::inference {
namespace {

// The body is written straight from the moved messages; it must read exactly as the JSON
// library's document of the same call would.
TEST(RequestBody, SameTextAsTheJsonLibraryWritesAndTheMessagesAreTaken) {
  // Covers escapes, control characters, characters of two to four bytes, and several kinds of
  // invalid UTF-8. The text with a NUL gives its length of 12, since a plain C string would end
  // after "nul ".
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "controls \b\f\n\r\t \x01\x1f\x7f",
      std::string("nul \0 inside", 12),
      "\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80",
      "bad \xff byte",
      "cut \xE4\xBD",
      "surrogate \xED\xA0\x80",
      "overlong \xC0\xAF",
      "above \xF4\x90\x80\x80",
  };
  // The ordered document keeps insertion order, so members must be added as messages, model,
  // stream, and within a message as role, content.
  auto reference = [](const Call& call, bool stream) {
    json::OrderedJson body = json::OrderedJson::object();
    if (call.Messages.empty()) {
      // An empty list is written as null, not as an empty array.
      body["messages"] = nullptr;
    } else {
      auto& msgs = body["messages"] = json::OrderedJson::array();
      for (const auto& m : call.Messages) msgs.push_back({{"role", m.Role}, {"content", m.Content}});
    }
    body["model"] = call.Model;
    body["stream"] = stream;
    return json::Dump(body);
  };
  for (const auto& t : texts) {
    for (bool stream : {false, true}) {
      Call c;
      c.Model = t;
      // The text also goes into the model and a role, so escaping is checked in those fields as
      // well as in the content.
      c.Messages = {{"user", t}, {t, "second " + t}};
      // Must be built before requestBody runs, because that call empties the message contents.
      const std::string want = reference(c, stream);
      auto got = requestBody(c, stream);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, want) << t;
      for (const auto& m : c.Messages) EXPECT_TRUE(m.Content.empty()) << "the prompt stayed in the call";
    }
  }
  Call none;
  none.Model = "m";
  // With no messages there is nothing to take, so both arguments may read the same call in either
  // order.
  EXPECT_EQ(*requestBody(none, true), reference(none, true));
}

}  // namespace
}  // namespace veldrin::inference
