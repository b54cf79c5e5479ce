#pragma once
// A point in time: an instant plus the zone offset it was written with. Comparisons are by
// instant; the offset only matters when the time is written out again.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veldrin {

class Time {
 public:
  // The zero value: 0001-01-01T00:00:00Z.
  Time() = default;

  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec, int32_t offsetSec = 0);
  static Time FromUnixMilli(int64_t ms);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  // RFC 3339 ("2024-05-01T10:00:00.5+08:00"); up to nine fractional digits are kept.
  static Result<Time> ParseRFC3339(std::string_view text);
  // RFC 3339 with trailing fractional zeros dropped; fails for years outside 0..9999.
  Result<std::string> FormatRFC3339() const;

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int32_t OffsetSec() const { return offset_; }
  int64_t UnixMilli() const;
  Time Add(std::chrono::nanoseconds d) const;
  // The same instant shown in another zone offset.
  Time In(int32_t offsetSec) const { return FromUnix(sec_, nsec_, offsetSec); }

  // Instant comparison, whatever the offsets.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  // Same instant and same offset.
  bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z in Unix seconds

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace veldrin
