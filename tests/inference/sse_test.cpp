/*
 * Feeds event-stream bytes to the reader and checks the pieces handed to the callback and the
 * final outcome, which is either the finish reason or an error. The usual path is Feed until it
 * returns false or the input ends, then End, then Outcome; Abort takes the place of End when the
 * connection breaks. The same text is fed whole and in small cuts, because results must not depend
 * on where the network splits it. Other tests fix the line limit and what happens when the
 * callback refuses, the context ends or reading fails.
 */
#include "inference/sse.h"

#include <gtest/gtest.h>

#include "testutil/fixture.h"
#include "testutil/local_server.h"

namespace veldrin::inference {
namespace {

using Strings = std::vector<std::string>;

// What one run produced. The outcome's type is qualified because the inference namespace has a
// Result of its own.
struct Read {
  Strings pieces;
  veldrin::Result<std::string> outcome;
};

// Feeds `body` in pieces of `step` bytes (0: whole), as the network might cut it.
Read feed(std::string_view body, size_t step, const Context& ctx = Context::Background()) {
  // Starts with an empty success, which is replaced once the reader has ended.
  Read r{{}, std::string()};
  DeltaFunc onDelta = [&](std::string_view d) -> Status {
    // The piece is copied into a string, so nothing here depends on the view after the callback
    // returns.
    r.pieces.emplace_back(d);
    return {};
  };
  ProviderSSEReader reader(ctx, onDelta);
  // A step of 0 would never advance the loop; one more than the length covers the whole body in a
  // single call.
  if (step == 0) step = body.size() + 1;
  // Feeding stops at the first false. substr shortens the last piece: 10 bytes at step 7 go in as
  // 7 and 3.
  for (size_t i = 0; i < body.size() && reader.Feed(body.substr(i, step)); i += step) {
  }
  // Needed for a last line without a line feed, which is only known to be complete once the input
  // ends.
  reader.End();
  r.outcome = reader.Outcome();
  return r;
}

// Gives only the JSON; the callers add "data: " and the line ends. The content is pasted in
// unescaped, which lets a test put in a raw bad byte but means that quotes or backslashes must
// come already escaped.
std::string chunk(std::string_view content, std::string_view reason = "") {
  std::string r = reason.empty() ? "null" : "\"" + std::string(reason) + "\"";
  return R"({"choices":[{"index":0,"delta":{"content":")" + std::string(content) + R"("},"finish_reason":)" + r + "}]}";
}

// The separator is part of this prefix. An error object without a message gives the same words
// without the colon, so that case spells out its text.
const std::string kStreamError = "本地模型在流式响应中报错: ";

// Lines count one by one, so a single line feed between two data lines is enough. A finish reason
// stays until another replaces it: "length", then "stop", then null gives "stop". Empty content
// makes no piece. Unusable data lines are skipped, while a reported error ends the stream and
// keeps the pieces already delivered. An absent reason is returned here as an empty text, not as
// "stop".
TEST(ReadProviderSSE, Cases) {
  struct Case {
    std::string name, body;
    Strings pieces;
    std::string reason;  // the outcome when `error` is empty
    // When not empty, the run must fail with exactly this text.
    std::string error;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"plain", "data: " + chunk("a") + "\n\ndata: " + chunk("b", "stop") + "\n\ndata: [DONE]\n\n", {"a", "b"}, "stop", ""},
      {"crlf and comments",
       ": ping - 2025-01-01 00:00:00\r\n\r\ndata: " + chunk("a") + "\r\n\r\n:\r\ndata: " + chunk("b", "length") +
           "\r\n\r\ndata: [DONE]\r\n\r\n",
       {"a", "b"}, "length", ""},
      {"no [DONE]", "data: " + chunk("a", "stop") + "\n\n", {"a"}, "stop", ""},
      {"no [DONE], no reason", "data: " + chunk("a") + "\n\n", {"a"}, "", ""},
      {"last line without line feed", "data: " + chunk("a") + "\n\ndata: " + chunk("b", "stop"), {"a", "b"}, "stop", ""},
      {"malformed line skipped",
       "data: " + chunk("a") + "\n\ndata: {\"choices\":[{\"delta\":\n\ndata: " + chunk("b") + "\n\n", {"a", "b"}, "", ""},
      {"shapes skipped",
       "data: []\ndata: 7\ndata: null\ndata: {}\ndata: {\"choices\":[]}\ndata: {\"choices\":{}}\n"
       "data: {\"choices\":[{\"delta\":\"x\"}]}\ndata: {\"choices\":[{\"delta\":{\"content\":5}}]}\ndata: " +
           chunk("a") + "\n",
       {"a"}, "", ""},
      {"data: without blank", "data:" + chunk("a") + "\ndata:[DONE]\n", {"a"}, "", ""},
      {"other fields skipped",
       "event: message\nid: 1\nretry: 10\nDATA: " + chunk("x") + "\n data: " + chunk("a") + "  \n", {"a"}, "", ""},
      {"reason from an empty delta, a later one replaces",
       "data: " + chunk("a", "length") + "\ndata: " + chunk("", "stop") + "\ndata: " + chunk("") + "\n", {"a"}, "stop", ""},
      {"nothing after [DONE]", "data: " + chunk("a") + "\ndata: [DONE] \ndata: " + chunk("b", "length") + "\n", {"a"}, "", ""},
      {"null content and role-only chunks",
       R"(data: {"choices":[{"delta":{"role":"assistant","content":null},"finish_reason":null}]})"
       "\ndata: " + chunk("a") + "\n",
       {"a"}, "", ""},
      {"first choice only", R"(data: {"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"},"finish_reason":"x"}]})",
       {"a"}, "", ""},
      {"member names differing in case", R"(data: {"Choices":[{"Delta":{"Content":"a"},"Finish_Reason":"stop"}]})",
       {"a"}, "stop", ""},
      {"invalid UTF-8 becomes U+FFFD", "data: " + chunk("a\xff" "b") + "\n", {"a\xEF\xBF\xBD" "b"}, "", ""},
      {"error: null is no error",
       R"(data: {"error":null,"choices":[{"delta":{"content":"a"}}]})" "\n", {"a"}, "", ""},
      // A failure in mid-stream ends the exchange; what came before stays delivered.
      {"error object (no [DONE] after it)",
       "data: " + chunk("a") + "\n\ndata: {\"error\":{\"message\":\"model runner has unexpectedly stopped\",\"type\":\"api_error\"}}\n\n" +
           "data: " + chunk("b") + "\n",
       {"a"}, "", kStreamError + "model runner has unexpectedly stopped"},
      {"error text followed by [DONE]",
       "data:" + chunk("a") + "\n\ndata:{\"error\":\"Request failed during generation: out of memory\",\"error_type\":\"generation\"}\n\ndata:[DONE]\n\n",
       {"a"}, "", kStreamError + "Request failed during generation: out of memory"},
      {"error: line",
       "data: " + chunk("a") + "\n\nerror: {\"code\":500,\"message\":\"context shift disabled\",\"type\":\"server_error\"}\n\n",
       {"a"}, "", kStreamError + "context shift disabled"},
      {"error: line with plain text", "error: upstream gone\n", {}, "", kStreamError + "upstream gone"},
      {"error object without message", "data: {\"error\":{}}\n", {}, "", "本地模型在流式响应中报错"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Whole, byte by byte, and in sevens. Single bytes separate CR from LF and cut multi-byte
    // characters and field names; sevens put the cuts at varying places in the lines.
    for (size_t step : {size_t(0), size_t(1), size_t(7)}) {
      Read r = feed(c.body, step);
      EXPECT_EQ(r.pieces, c.pieces) << c.name << " step " << step;
      if (c.error.empty()) {
        // Stops the test on an unexpected error, since the next line reads the value.
        ASSERT_TRUE(r.outcome.has_value()) << c.name << ": " << r.outcome.error().Text();
        EXPECT_EQ(*r.outcome, c.reason) << c.name;
      } else {
        ASSERT_FALSE(r.outcome.has_value()) << c.name;
        EXPECT_EQ(r.outcome.error().Text(), c.error) << c.name;
        // The kind of error is checked as well as its text, so callers can recognise a failure the
        // model server itself reported.
        EXPECT_TRUE(r.outcome.error().Is(ErrProviderReportedError())) << c.name;
      }
    }
  }
}

TEST(ReadProviderSSE, WholeBodyHelperMatchesFeeding) {
  // The last line has no line feed, so the helper must also finish the input, not just feed it.
  std::string body = "data: " + chunk("a") + "\r\ndata: " + chunk("b", "stop");
  Strings pieces;
  auto out = readProviderSSE(Context::Background(), body, [&](std::string_view d) -> Status {
    pieces.emplace_back(d);
    return {};
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "stop");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(pieces, (Strings{"a", "b"}));
}

TEST(ReadProviderSSE, LineLimitIsOneMiB) {
  // The longest line allowed is one byte short of 1 MiB; its piece comes through whole.
  std::string prefix = "data: {\"choices\":[{\"delta\":{\"content\":\"";
  std::string suffix = "\"}}]}";
  // Prefix and suffix take 39 and 5 bytes, so with a limit of 1,048,576 the fill is 1,048,531
  // bytes and the line one byte short of the limit.
  std::string fill(kMaxEventLine - 1 - prefix.size() - suffix.size(), 'x');
  std::string longest = prefix + fill + suffix;
  ASSERT_EQ(longest.size(), kMaxEventLine - 1);
  // The large steps reach the limit in one call or in a few, the small one by gathering about a
  // thousand parts.
  for (size_t step : {size_t(0), size_t(65536), size_t(1000)}) {
    // The following line must come through too, so a line of the longest length leaves the reader
    // usable.
    Read ok = feed(longest + "\n" + "data: " + chunk("after") + "\n", step);
    ASSERT_TRUE(ok.outcome.has_value());
    EXPECT_EQ(ok.pieces, (Strings{fill, "after"}));

    // One more character brings the line to the limit itself. It also makes the JSON malformed,
    // which alone would only be skipped, so the failure comes from the length. The line after it
    // is not delivered.
    Read tooLong = feed("data: " + chunk("before") + "\n" + longest + "x\ndata: " + chunk("after") + "\n", step);
    ASSERT_FALSE(tooLong.outcome.has_value());
    EXPECT_EQ(tooLong.outcome.error().Text(), "读取本地流式响应失败: token too long");
    EXPECT_EQ(tooLong.pieces, Strings{"before"});
  }
  // A line that never ends is refused once it reaches the limit, without waiting for more.
  DeltaFunc none = [](std::string_view) -> Status { return {}; };
  ProviderSSEReader reader(Context::Background(), none);
  std::string block(64 << 10, 'y');
  bool more = true;
  size_t fed = 0;
  // The bound of four times the limit ends the loop even if the reader keeps accepting.
  while (more && fed < 4 * kMaxEventLine) {
    more = reader.Feed(block);
    fed += block.size();
  }
  EXPECT_FALSE(more);
  // The block that is refused is counted too: 16 blocks of 64 KiB make exactly 1 MiB.
  EXPECT_EQ(fed, kMaxEventLine);
}

// The callback's error ends the reading for good: "c" is in the same input and is dropped, later
// input is refused, and End does not replace the error.
TEST(ReadProviderSSE, RefusedPieceStopsAtOnceWithItsError) {
  const Error refused = Error::New("relay stream closed");
  Strings pieces;
  DeltaFunc onDelta = [&](std::string_view d) -> Status {
    pieces.emplace_back(d);
    if (pieces.size() == 2) return Fail(refused);
    return {};
  };
  ProviderSSEReader reader(Context::Background(), onDelta);
  EXPECT_FALSE(reader.Feed("data: " + chunk("a") + "\ndata: " + chunk("b") + "\ndata: " + chunk("c") + "\n"));
  EXPECT_FALSE(reader.Feed("data: " + chunk("d") + "\n"));
  reader.End();
  EXPECT_EQ(pieces, (Strings{"a", "b"}));
  ASSERT_FALSE(reader.Outcome().has_value());
  // The callback's own error comes back, without a prefix or wrapper, so the caller can tell it
  // from a read failure.
  EXPECT_TRUE(reader.Outcome().error().SameAs(refused));
}

// The callback cancels while handling "a". The second line is already in the same input, so its
// absence shows that the context is looked at between lines and not just between calls to Feed.
TEST(ReadProviderSSE, EndedContextStopsAtTheNextLine) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Strings pieces;
  DeltaFunc onDelta = [&, cancel = cancel](std::string_view d) -> Status {
    pieces.emplace_back(d);
    cancel();
    return {};
  };
  ProviderSSEReader reader(ctx, onDelta);
  EXPECT_FALSE(reader.Feed("data: " + chunk("a") + "\ndata: " + chunk("b") + "\n"));
  EXPECT_EQ(pieces, Strings{"a"});
  ASSERT_FALSE(reader.Outcome().has_value());
  EXPECT_TRUE(reader.Outcome().error().Is(ErrCanceled()));
}

TEST(ReadProviderSSE, ReadFailureWrapsItsCause) {
  const Error reset = Error::New("connection reset by peer");
  DeltaFunc none = [](std::string_view) -> Status { return {}; };
  ProviderSSEReader reader(Context::Background(), none);
  // Input ends inside a line, which is normal while reading, so Feed still asks for more.
  EXPECT_TRUE(reader.Feed("data: " + chunk("a", "stop") + "\ndata: {\"cho"));
  // The finish reason "stop" had already arrived, yet a broken connection makes the outcome an
  // error.
  reader.Abort(reset);
  ASSERT_FALSE(reader.Outcome().has_value());
  EXPECT_EQ(reader.Outcome().error().Text(), "读取本地流式响应失败: connection reset by peer");
  // The cause can still be found beneath the added prefix.
  EXPECT_TRUE(reader.Outcome().error().Is(reset));
}

// Every captured stream comes through to its pieces and finish reason, however it is cut.
TEST(ReadProviderSSE, ReplaysCapturedStreams) {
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
    std::string body = testutil::ReadFixture("stream/" + c.file);
    // Names the file when a fixture yields nothing, instead of failing later on missing pieces.
    ASSERT_FALSE(body.empty()) << c.file;
    // Runs the whole body first (0), then cuts of 3, 6 and so on up to 39 bytes.
    for (size_t step = 0; step < 40; step += 3) {
      Read r = feed(body, step);
      ASSERT_TRUE(r.outcome.has_value()) << c.file;
      EXPECT_EQ(r.pieces, c.pieces) << c.file << " step " << step;
      EXPECT_EQ(*r.outcome, c.reason) << c.file;
    }
  }
}

}  // namespace
}  // namespace veldrin::inference
