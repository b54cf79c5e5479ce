// RFC 3339 parsing: whatever parses formats again, and the formatted text parses to the same instant.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/time.h"

using veldrin::Time;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = Time::ParseRFC3339(text);
  if (!t) return 0;
  auto s = t->FormatRFC3339();
  if (!s) return 0;  // outside the years a text can hold
  auto again = Time::ParseRFC3339(*s);
  if (!again) std::abort();
  auto s2 = again->FormatRFC3339();
  if (!s2 || *s2 != *s) std::abort();
  return 0;
}
