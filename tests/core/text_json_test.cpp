/*
 * Checks the text helpers for trimming, hex and UTF-8 cutting, and the JSON helpers for parsing,
 * member lookup and typed reads. Much of it concerns invalid UTF-8: which calls leave it alone,
 * which replace it with U+FFFD, and where the replacement changes lengths. Failures come back as
 * empty results or null pointers, which the tests check for directly.
 */
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/text.h"

namespace veldrin {
namespace {

TEST(Text, TheTwoTrimmingsDiffer) {
  struct Case {
    std::string in, input, unicode;
  } cases[] = {
      {" \t\r\nabc\n\r\t ", "abc", "abc"},
      {"\v\fabc\f", "\v\fabc\f", "abc"},
      {"\u00A0abc\u3000", "\u00A0abc\u3000", "abc"},
      {"\u2003 a b \u2028", "\u2003 a b \u2028", "a b"},
      {"   ", "", ""},
      {"", "", ""},
      {"\u200Babc", "\u200Babc", "\u200Babc"},  // zero-width space is not white space
  };
  for (const auto& c : cases) {
    // trimSpace removes only space, tab, CR and LF. trimUnicodeSpace also removes vertical tab,
    // form feed and wider spaces such as U+00A0 and U+3000.
    EXPECT_EQ(text::trimSpace(c.in), c.input) << c.in;
    EXPECT_EQ(text::trimUnicodeSpace(c.in), c.unicode) << c.in;
  }
  // Invalid UTF-8 at the edges stops the trim instead of being eaten.
  EXPECT_EQ(text::trimUnicodeSpace("\xC2 x \xA0"), "\xC2 x \xA0");
}

TEST(Text, HexBothWays) {
  // The explicit length matters: the first byte is NUL, so building from the literal alone would
  // give an empty string.
  EXPECT_EQ(text::hexEncode(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  std::string upper;
  text::appendHex(upper, 0x2f, /*upper=*/true);
  EXPECT_EQ(upper, "2F");
  for (int v = 0; v < 16; ++v) {
    std::string d;
    // Even values are written in upper case and odd ones in lower, so 10 gives "0A" and 11 gives
    // "0b"; d[1] is the low digit.
    text::appendHex(d, static_cast<unsigned char>(v), v % 2 == 0);
    EXPECT_EQ(text::hexValue(d[1]), v);
  }
  // Apart from the space, these are the neighbours of the valid ranges: '/' and ':' around the
  // digits, '@' and 'G' around A to F, '`' and 'g' around a to f.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(text::hexValue(c), -1) << c;
}

TEST(Text, CappedUTF8CutsOnlyBetweenCharacters) {
  const std::string han = "\u4E2D";  // three bytes
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a" + han, 3, "a"},        // the character would be split: it goes whole
      {"a" + han, 4, "a" + han},  // exactly fits
      {han, 2, ""},
      // clang-format off
      {"a\xFF" "b", 4, "a\xEF\xBF\xBD"},  // repaired first, then cut: U+FFFD is three bytes
      // clang-format on
      {"", 0, ""},
  };
  // The order of repair and cut shows in the \xFF case: its 3 bytes would fit a cap of 4, but
  // repair makes them 5, so the final b is cut off.
  for (const auto& c : cases) EXPECT_EQ(text::cappedUTF8(c.in, c.max), c.out) << c.in << " " << c.max;
  // Byte 2 lies inside the character that starts at 1, so the boundary moves back to 1. A position
  // past the end becomes the length, here 2.
  EXPECT_EQ(text::charBoundary("a" + han, 2), 1u);
  EXPECT_EQ(text::charBoundary("ab", 9), 2u);
}

TEST(Json, ParseLenientRepairsOnlyWhatTheStrictParseRefuses) {
  auto repaired = json::ParseLenient("{\"s\":\"ok\xFFgo\"}");
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(repaired->at("s").get<std::string>(), "ok\xEF\xBF\xBDgo");
  EXPECT_EQ(json::ParseLenient("{\"a\":1}")->at("a").get<int>(), 1);
  EXPECT_FALSE(json::ParseLenient("{\"a\":").has_value());
  // Replacing bad bytes does not mend structure: an unfinished object still fails after the
  // repair.
  EXPECT_FALSE(json::ParseLenient("{\"a\xFF\":").has_value());
}

TEST(Json, ParseNeverThrowsAndDumpReplacesInvalidUTF8) {
  EXPECT_FALSE(json::Parse("{\"a\":").has_value());
  EXPECT_FALSE(json::Parse("").has_value());
  EXPECT_TRUE(json::Parse("{\"a\":1}").has_value());
  // A value built in code can hold a raw 0xFF that no parse has checked, so Dump has to deal with
  // it.
  json::Json v = {{"s", std::string("ok\xFFgo")}};
  EXPECT_EQ(json::Dump(v), "{\"s\":\"ok\xEF\xBF\xBDgo\"}");
}

TEST(Json, MemberPrefersExactNameThenAnyLetterCase) {
  auto v = *json::Parse(R"({"ModelID":"upper","modelId":"exact","Other":1})");
  // ModelID comes first in the text, yet the exact name wins over position.
  EXPECT_EQ(json::Member(v, "modelId")->get<std::string>(), "exact");
  EXPECT_NE(json::Member(v, "modelid"), nullptr);  // no exact match: a letter-case variant is taken
  EXPECT_EQ(json::Member(v, "other")->get<int>(), 1);
  EXPECT_EQ(json::Member(v, "missing"), nullptr);
  EXPECT_EQ(json::Member(json::Json::array(), "x"), nullptr);
}

TEST(Json, TypedReadersTreatNullAsAbsentAndRejectWrongTypes) {
  auto v = *json::Parse(R"({"name":null,"Count":3,"flag":"yes","at":"2024-05-01T10:00:00Z","bad":"soon"})");
  std::string name = "keep";
  // A null succeeds and leaves the caller's value untouched, so defaults set beforehand survive.
  EXPECT_TRUE(json::ReadString(v, "name", name).has_value());
  EXPECT_EQ(name, "keep");
  int64_t count = 0;
  // Typed readers accept letter-case variants too: "count" finds the member "Count".
  EXPECT_TRUE(json::ReadInt(v, "count", count).has_value());
  EXPECT_EQ(count, 3);
  bool flag = false;
  EXPECT_FALSE(json::ReadBool(v, "flag", flag).has_value());
  std::optional<Time> at, missing, bad;
  EXPECT_TRUE(json::ReadTime(v, "at", at).has_value());
  EXPECT_EQ(at->UnixSec(), 1714557600);
  // An absent time is a success with no value, while a text that is present but unreadable, as in
  // "bad", is an error.
  EXPECT_TRUE(json::ReadTime(v, "nothing", missing).has_value());
  EXPECT_FALSE(missing.has_value());
  EXPECT_FALSE(json::ReadTime(v, "bad", bad).has_value());
}

}  // namespace
}  // namespace veldrin
