/*
 * Checks how diagnostic events are written as text and how the switch for logging them works.
 * Line() returns the text directly, while Log() is observed by capturing stderr. Enable() acts on
 * the whole process, so the second test switches logging off again before it looks at the lines.
 */
#include "core/diag.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace veldrin::diag {
namespace {

TEST(Diag, OneLinePerEventWithQuotedValues) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"llama3:8b", "llama3:8b"},          {"", R"("")"},
      {"two words", R"("two words")"},     {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},   {"line\nbreak\r\tand\x01", R"("line\nbreak\r\tand\x01")"},
      {"back\\slash", R"("back\\slash")"}, {"模型", "模型"},
  };
  // A value stays bare unless it is empty or holds a space, an equals sign, a quote, a backslash
  // or a control character. Non-ASCII text alone does not cause quoting.
  for (const auto& c : cases) EXPECT_EQ(Line("ev", {{"k", c.value}}), "veldrin ev k=" + c.want + "\n") << c.value;
  EXPECT_EQ(Line("inference-end", {{"request", "r1"}, {"ms", int64_t{12}}, {"stream", true}}),
            "veldrin inference-end request=r1 ms=12 stream=true\n");
  EXPECT_EQ(Line("relay-stop", {}), "veldrin relay-stop\n");
}

TEST(Diag, OffWritesNothingAndLinesStayWholeAcrossThreads) {
  Enable(false);
  ::testing::internal::CaptureStderr();
  Log("not-written");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  Enable(true);
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  // Long lines ending in a known run make it likely that output mixed between threads shows up as
  // a wrong ending.
  const std::string filler(300, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) Log("ev", {{"thread", t}, {"i", i}, {"filler", filler}});
    });
  for (auto& th : threads) th.join();
  std::string out = ::testing::internal::GetCapturedStderr();
  Enable(false);

  std::istringstream lines(out);
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find(" veldrin ev thread=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" filler=" + filler)) << line;
    // Keeps only the part from the event on, so whatever precedes it in a logged line plays no
    // part in telling lines apart.
    seen.insert(line.substr(at));
  }
  // 8 threads times 50 events, each with its own thread and i pair; a lost line would leave the
  // set smaller.
  EXPECT_EQ(seen.size(), 400u);
}

}  // namespace
}  // namespace veldrin::diag
