#pragma once
// An opt-in diagnostic log, for understanding an unattended agent: one line per event on standard
// error, e.g.
//
//   2026-01-02T03:04:05.678Z veldrin inference-end request=r1 model=llama3 outcome=ok ms=412
//
// Off unless VELDRIN_LOG=1 (read at first use) or Enable(true) (the headless host's --log). Lines
// are written whole, one write each, from any thread. Give it identifiers, states, error codes,
// counts and durations only: never a token, key, password, prompt or answer.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace veldrin::diag {

bool Enabled();
void Enable(bool on);

// One `key=value`; a value with spaces, quotes, '=' or control characters is quoted and escaped,
// so that an event is always one line.
struct Field {
  std::string_view key;
  std::string value;

  Field(std::string_view k, std::string_view v) : key(k), value(v) {}
  Field(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Field(std::string_view k, const std::string& v) : key(k), value(v) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class N>
    requires(std::is_integral_v<N> && !std::is_same_v<N, bool>)
  Field(std::string_view k, N v) : key(k), value(std::to_string(v)) {}
};

// Writes the event when the log is on; costs one check when it is off.
void Log(std::string_view event, std::initializer_list<Field> fields = {});

// The line Log writes, without the time stamp (for tests).
std::string Line(std::string_view event, std::initializer_list<Field> fields);

}  // namespace veldrin::diag
