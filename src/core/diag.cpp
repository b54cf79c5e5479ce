#include "core/diag.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/text.h"
#include "core/time.h"

namespace veldrin::diag {
namespace {

// -1: not yet read from the environment.
std::atomic<int> state{-1};

bool fromEnv() {
  const char* v = std::getenv("VELDRIN_LOG");
  return v && *v && std::string_view(v) != "0";
}

bool needsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (!needsQuotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          text::appendHex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void writeWhole(std::string_view line) {
  // One lock for every writer of this process, so lines never interleave even where one write
  // of a long line would be split.
  static std::mutex mu;
  std::lock_guard lk(mu);
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or full standard error loses the line, never the program
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool Enabled() {
  int s = state.load(std::memory_order_relaxed);
  if (s < 0) {
    int want = fromEnv() ? 1 : 0;
    // Enable() may have come first; it wins.
    state.compare_exchange_strong(s, want);
    s = state.load(std::memory_order_relaxed);
  }
  return s == 1;
}

void Enable(bool on) { state.store(on ? 1 : 0); }

std::string Line(std::string_view event, std::initializer_list<Field> fields) {
  std::string out = "veldrin ";
  out += event;
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    appendValue(out, f.value);
  }
  out += '\n';
  return out;
}

void Log(std::string_view event, std::initializer_list<Field> fields) {
  if (!Enabled()) return;
  auto stamp = Time::FromUnixMilli(Time::Now().UnixMilli()).FormatRFC3339();
  std::string line = (stamp ? *stamp : std::string("-")) + " " + Line(event, fields);
  writeWhole(line);
}

}  // namespace veldrin::diag
