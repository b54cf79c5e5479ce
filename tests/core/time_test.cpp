/*
 * Checks parsing, formatting and comparison of times that carry a zone offset and nanoseconds.
 * Formatting returns a result that can fail, since not every instant has a writable year.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace veldrin {
namespace {

TEST(Time, RoundTripsKeepTheZoneAndDropTrailingZeros) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.500000000+08:00", "2024-05-01T10:00:00.5+08:00"},
      {"2024-05-01T10:00:00.123456789-03:30", "2024-05-01T10:00:00.123456789-03:30"},
      {"2024-02-29T23:59:59.000000001Z", "2024-02-29T23:59:59.000000001Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    // Trailing zeros of the fraction go, so .500000000 becomes .5, and a +00:00 offset is written
    // as Z. Other offsets stay as given.
    EXPECT_EQ(*t->FormatRFC3339(), c.out) << c.in;
  }
}

TEST(Time, RejectsMalformedTexts) {
  for (const char* bad : {"", "2024-05-01", "2024-05-01 10:00:00Z", "2024-13-01T10:00:00Z", "2023-02-29T10:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:00:00", "2024-05-01T10:00:00+0800",
                          "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zjunk", "yesterday"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, ZeroValueAndInstantComparison) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  // The zero value is the start of year 1, not the Unix epoch.
  EXPECT_EQ(*zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  auto a = *Time::ParseRFC3339("2024-05-01T10:00:00+08:00");
  auto b = *Time::ParseRFC3339("2024-05-01T02:00:00Z");
  EXPECT_EQ(a, b);
  // 10:00 at +08:00 is 02:00 UTC, so == sees one instant; Identical still tells the two apart.
  EXPECT_FALSE(a.Identical(b));
  EXPECT_LT(zero, b);
  EXPECT_LT(b, b.Add(std::chrono::nanoseconds(1)));
  EXPECT_EQ(Time::FromUnixMilli(1714528800123).UnixMilli(), 1714528800123);
  // One millisecond before the epoch must borrow from the second: second -1 plus 999 ms, not a
  // negative fraction.
  EXPECT_EQ(*Time::FromUnixMilli(-1).FormatRFC3339(), "1969-12-31T23:59:59.999Z");
}

TEST(Time, YearsOutsideZeroTo9999CannotBeWritten) {
  // Going back 400 times 366 days from year 1 lands well below year 0. The LL keeps the product,
  // over 12 billion seconds, from overflowing a 32-bit int.
  Time early = Time::FromUnix(Time::kZeroSec - 400LL * 366 * 86400, 0);
  EXPECT_FALSE(early.FormatRFC3339().has_value());
  Time late = *Time::ParseRFC3339("9999-12-31T23:59:59Z");
  EXPECT_TRUE(late.FormatRFC3339().has_value());
  EXPECT_FALSE(late.Add(std::chrono::seconds(1)).FormatRFC3339().has_value());
  // The offset moves the written year too.
  auto t = *Time::ParseRFC3339("9999-12-31T23:00:00Z");
  EXPECT_TRUE(t.FormatRFC3339().has_value());
  // At +02:00 the same instant reads 01:00 on 1 January 10000, which does not fit four digits.
  EXPECT_FALSE(t.In(2 * 3600).FormatRFC3339().has_value());
}

}  // namespace
}  // namespace veldrin
