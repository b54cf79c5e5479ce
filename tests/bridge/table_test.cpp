#include "bridge/table.h"

#include <gtest/gtest.h>

#include <atomic>

namespace veldrin::bridge {
namespace {

std::string nested(size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// A page can post arguments nested 100,000 deep (200 KB). Whatever walks such a value recurses per
// level and runs off the stack: here the echo copies and dumps its argument. It must never see one.
TEST(BridgeTable, DeeplyNestedArgumentsAreRefusedBeforeAnyHandlerSeesThem) {
  Table table;
  std::atomic<int> calls{0};
  table.Add("Echo", 1, [&](const Context&, const Json& args) -> Result<OrderedJson> {
    ++calls;
    OrderedJson copy = OrderedJson::parse(json::Dump(args[0]));
    return copy;
  });
  const size_t deep = 100'000;
  const std::string cases[] = {
      "[" + nested(deep, "[", "", "]") + "]",
      "[" + nested(deep, R"({"a":)", "1", "}") + "]",
      nested(deep, "[", "", "]"),  // the array itself
      "[" + nested(deep / 2, R"([{"k":)", "null", "}]") + "]",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body.substr(0, 12));
    Reply r = table.Call(Context::Background(), "Echo", body);
    EXPECT_EQ(r.kind, Reply::Kind::BadArguments);
    EXPECT_EQ(r.error, "arguments must be a JSON array");
  }
  EXPECT_EQ(calls.load(), 0);

  // Up to the limit, arguments pass whole.
  std::string deepest = "[" + nested(kMaxNesting - 1, "[", "7", "]") + "]";
  Reply ok = table.Call(Context::Background(), "Echo", deepest);
  ASSERT_EQ(ok.kind, Reply::Kind::Ok) << ok.error;
  EXPECT_EQ(json::Dump(ok.result), nested(kMaxNesting - 1, "[", "7", "]"));
}

TEST(BridgeTable, NestingIsCountedOutsideStringsOnly) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxNesting, "[", "", "]"), true},
      {nested(kMaxNesting + 1, "[", "", "]"), false},
      {nested(kMaxNesting, R"({"x":)", "0", "}"), true},
      {nested(kMaxNesting + 1, R"({"x":)", "0", "}"), false},
      // Brackets inside texts, escaped quotes and backslashes included, are no nesting.
      {R"([")" + std::string(1000, '[') + R"("])", true},
      {R"(["\"[[[[", "\\", ")" + std::string(1000, '{') + R"("])", true},
      // A closing bracket inside a text does not make room for more levels.
      {"[" + std::string(200, ']') + "]", false},  // not JSON, and refused as such
      {R"([")" + std::string(100, ']') + R"(",)" + nested(kMaxNesting, "[", "", "]") + "]", false},
      // Siblings do not add up.
      {"[" + nested(kMaxNesting - 1, "[", "", "]") + "," + nested(kMaxNesting - 1, "[", "", "]") + "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto parsed = ParseMessage(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << (parsed ? "" : parsed.error().Text());
  }
  EXPECT_TRUE(ParseMessage(nested(kMaxNesting + 1, "[", "", "]"), kMaxNesting + 1).has_value());
  auto refused = ParseMessage(nested(100'000, "[", "", "]"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "JSON nested too deeply");
}

}  // namespace
}  // namespace veldrin::bridge
