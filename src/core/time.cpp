/*
 * Converts between RFC 3339 text, clock readings and a time kept as Unix seconds, nanoseconds and
 * a zone offset. The factories, Add and the parser all finish in FromUnix, which brings the
 * nanoseconds into range. Parsing subtracts the offset from the written local time and formatting
 * adds it back, so the offset changes how a time is written, not which instant it is. Calendar
 * dates pass through a day count, and divisions round down so that times before 1970 land in the
 * right second and day.
 */
#include "core/time.h"

#include <cstdio>

namespace veldrin {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 makes the division round down for
  // negative years: -1 gives era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. For 1 April the month term is (153 * 1 + 2) / 5 = 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so the latter gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. For 1970-01-01 doe is 135080, and (135080 - 92
  // + 3 - 0) / 365 = 369, the March-based year 1969 of the era that starts in 1600.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12, as it indexes the table.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Rounds towards negative infinity for a positive divisor, where plain division rounds towards
// zero: floorDiv(-1, 1000) is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offsetSec) {
  // Normalise nanoseconds into [0, 1e9).
  sec += floorDiv(nsec, 1'000'000'000);
  nsec = static_cast<int32_t>(nsec - floorDiv(nsec, 1'000'000'000) * 1'000'000'000);
  Time t;
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offsetSec;
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  // -1 ms becomes second -1 plus 999000000 ns.
  return FromUnix(floorDiv(ms, 1000), static_cast<int32_t>((ms - floorDiv(ms, 1000) * 1000) * 1'000'000));
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(floorDiv(ns, 1'000'000'000), static_cast<int32_t>(ns - floorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t ns = d.count();
  int64_t s = floorDiv(ns, 1'000'000'000);
  int64_t rest = ns - s * 1'000'000'000;
  // Each part is below 1e9, so the sum fits int32_t; FromUnix carries a full second over.
  return FromUnix(sec_ + s, static_cast<int32_t>(nsec_ + rest), offset_);
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time \"" + std::string(s) + "\": not an RFC 3339 time"); };
  int year, mon, day, hh, mm, ss;
  // The shortest valid text, ending in 'Z', has 20 characters. That test runs before the fixed
  // positions are indexed.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mon) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hh) || s[13] != ':' || !digits(s, 14, 2, mm) ||
      s[16] != ':' || !digits(s, 17, 2, ss))
    return bad();
  // The month is checked before daysIn uses it. Second 60 is refused, so a leap second does not
  // parse.
  if (mon < 1 || mon > 12 || day < 1 || static_cast<unsigned>(day) > daysIn(year, mon) || hh > 23 || mm > 59 || ss > 59)
    return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Worth of the first digit, so ".5" gives 500000000. After nine digits it has shrunk to 0.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nsec += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t local = daysFromCivil(year, mon, day) * 86400 + hh * 3600 + mm * 60 + ss;
  // 00:30 at +01:00 is 23:30 UTC on the day before.
  return FromUnix(local - offset, static_cast<int32_t>(nsec), offset);
}

Result<std::string> Time::FormatRFC3339() const {
  int64_t local = sec_ + offset_;
  int64_t days = floorDiv(local, 86400);
  int64_t secOfDay = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // The parser reads exactly four year digits, so a year outside this range could not be read
  // back.
  if (y < 0 || y > 9999) return Fail("time: year outside of range [0,9999]");
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(y), m, d,
                        static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                        static_cast<int>(secOfDay % 60));
  std::string out(buf, static_cast<size_t>(n));
  // Trailing zeros are dropped, so 500000000 prints as ".5". A nonzero value guarantees a digit at
  // which the trimming stops.
  if (nsec_ != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", nsec_);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // A time read with "+00:00" is therefore written back with 'Z'.
  if (offset_ == 0) {
    out += 'Z';
  } else {
    // The sign is printed separately, so hours and minutes must both come from the absolute value.
    int o = offset_ < 0 ? -offset_ : offset_;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_ < 0 ? '-' : '+', o / 3600, o / 60 % 60);
    out += buf;
  }
  return out;
}

}  // namespace veldrin
