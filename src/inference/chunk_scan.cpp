/*
 * Walks one streamed event's JSON text from left to right, checking its syntax while copying out
 * just the content and finish reason of the first choice. scanChunkEvent handles the outer object
 * and its choices array, scanChoice handles one choice, and both share a Scanner that holds the
 * read position and a failure flag. Two kinds of rejection stay apart: a failed Scanner ends in
 * kUnsure, while valid JSON of the wrong shape is still read to its end and ends in kNotChunk. The
 * outputs are meaningful only with kChunk.
 */
#include "inference/chunk_scan.h"

#include <cstdint>

#include "core/text.h"

namespace veldrin::inference {
namespace {

// Nesting beyond this goes to the full parser rather than deeper into this one's recursion.
constexpr int kMaxDepth = 64;
// Integers this long may not fit a double; with an exponent the same holds. Both are left alone.
constexpr int kMaxDigits = 300;

// A cursor over the payload with one sticky failure flag: nothing sets ok back to true, so callers
// may run several steps and test it afterwards. It copies nothing itself, so the payload must
// outlive it and the names key() returns.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool ok = true;  // false: leave the payload to the full parser

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool atEnd() const { return p_ == end_; }
  // '\0' at the end matches none of the characters callers compare with, so they need no bounds
  // check of their own. A NUL byte in the payload looks the same, which is why the end is tested
  // with atEnd().
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  // Skips whitespace even when it then returns false, so a failed eat(',') followed by eat('}')
  // starts at the same significant character.
  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  void fail() { ok = false; }

  // A member name without escapes (escaped names could spell a watched member in disguise).
  std::string_view key() {
    ws();
    if (!ok || peek() != '"') return fail(), std::string_view();
    const char* start = ++p_;
    while (p_ < end_ && *p_ != '"') {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '\\' || c < 0x20) return fail(), std::string_view();
      if (c >= 0x80) {
        if (!utf8Sequence()) return fail(), std::string_view();
        continue;
      }
      ++p_;
    }
    if (p_ == end_) return fail(), std::string_view();
    std::string_view k(start, p_ - start);
    ++p_;
    // The colon belongs to the name, so on success the cursor stands before the value. If it is
    // missing the name is still returned, hence callers test ok before using it.
    if (!eat(':')) fail();
    return k;
  }

  // A string value, decoded into `out` when given.
  void string(std::string* out) {
    // Appends to `out` without clearing it, and text decoded before a failure stays there.
    ws();
    if (!ok || peek() != '"') return fail();
    ++p_;
    const char* run = p_;  // bytes not yet copied
    auto flush = [&] {
      if (out) out->append(run, p_ - run);
    };
    while (ok) {
      if (p_ == end_) return fail();
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        // Flushed before stepping over the quote, so that the quote is not copied.
        flush();
        ++p_;
        return;
      }
      if (c < 0x20) return fail();
      if (c >= 0x80) {
        if (!utf8Sequence()) return fail();
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      flush();
      ++p_;
      if (p_ == end_) return fail();
      char e = *p_++;
      char lit = 0;
      switch (e) {
        case '"': lit = '"'; break;
        case '\\': lit = '\\'; break;
        case '/': lit = '/'; break;
        case 'b': lit = '\b'; break;
        case 'f': lit = '\f'; break;
        case 'n': lit = '\n'; break;
        case 'r': lit = '\r'; break;
        case 't': lit = '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return fail();
          // A low surrogate is valid only as the second half of a pair, which is read below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail();
            p_ += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) appendUTF8(*out, cp);
          break;
        }
        default: return fail();
      }
      if (lit && out) out->push_back(lit);
      run = p_;
    }
  }

  // Any value, checked and dropped.
  void skip(int depth) {
    ws();
    if (!ok) return;
    // Depth counts from the outer object at 0, so callers pass the level they have already
    // reached: 1 for its members, 2 for a choice, 3 for a choice's members, 4 for a delta's.
    if (depth > kMaxDepth || p_ == end_) return fail();
    switch (*p_) {
      case '{': {
        ++p_;
        if (eat('}')) return;
        do {
          (void)key();
          skip(depth + 1);
        } while (ok && eat(','));
        if (ok && !eat('}')) fail();
        return;
      }
      case '[': {
        ++p_;
        if (eat(']')) return;
        // A trailing comma fails here: after "[1," the next skip finds ']' and number() rejects
        // it.
        do skip(depth + 1);
        while (ok && eat(','));
        if (ok && !eat(']')) fail();
        return;
      }
      case '"': return string(nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // Consumes `null` when it comes next.
  bool null() {
    // Looks at four bytes only; in "nullx" the leftover x fails the caller's check for a comma or
    // closing bracket.
    ws();
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      return true;
    }
    return false;
  }

 private:
  void literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return fail();
    p_ += word.size();
  }

  void number() {
    const char* start = p_;
    if (peek() == '-') ++p_;
    // A leading zero ends the integer part, so "01" leaves the 1 behind, where the enclosing
    // object or array expects a comma or its end.
    if (peek() == '0') {
      ++p_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++p_;
    } else {
      return fail();
    }
    if (peek() == '.') {
      ++p_;
      if (!(peek() >= '0' && peek() <= '9')) return fail();
      while (peek() >= '0' && peek() <= '9') ++p_;
    }
    if (peek() == 'e' || peek() == 'E') return fail();
    // The length includes sign, point and fraction, so a long fraction is also left to the full
    // parser.
    if (p_ - start > kMaxDigits) return fail();
  }

  // Shifts digits into `v`, which must start at 0: "20AC" becomes 0x20AC.
  bool hex4(uint32_t& v) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }

  // Example: 0x20AC takes the three-byte branch and becomes E2 82 AC.
  static void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One well-formed multi-byte UTF-8 character (no overlong forms, no surrogates, at most U+10FFFF).
  bool utf8Sequence() {
    // Reads without a bounds check: callers ensure one byte is left, and each `avail` test comes
    // before the reads it covers.
    auto b = [&](int i) { return static_cast<unsigned char>(p_[i]); };
    auto cont = [&](int i, unsigned lo = 0x80, unsigned hi = 0xBF) { return b(i) >= lo && b(i) <= hi; };
    const auto avail = end_ - p_;
    unsigned c = b(0);
    int n;
    bool good;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
      good = avail >= 2 && cont(1);
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // The second byte carries the limits: after E0 it starts at A0 to bar overlong forms, after
      // ED it stops at 9F to bar surrogates.
      unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      good = avail >= 3 && cont(1, lo, hi) && cont(2);
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      good = avail >= 4 && cont(1, lo, hi) && cont(2) && cont(3);
    } else {
      return false;
    }
    if (good) p_ += n;
    return good;
  }

  const char* p_;
  const char* end_;
};

// The member name `k` stands for `name` in a lookup that falls back to ASCII case: an exact match
// is taken, a near one (or a second exact one) goes to the full parser.
enum class Match { kNo, kExact, kNear };
Match match(std::string_view k, std::string_view name) {
  if (k == name) return Match::kExact;
  return text::equalFoldASCII(k, name) ? Match::kNear : Match::kNo;
}

// A choice: false when it is not shaped as one (the whole event is then no chunk).
bool scanChoice(Scanner& s, std::string* content, std::string* reason) {
  // A null choice counts as well shaped and leaves both strings empty.
  if (s.null()) return true;
  s.ws();
  if (s.peek() != '{') {
    s.skip(2);
    return false;
  }
  s.eat('{');
  if (s.eat('}')) return true;
  bool good = true, sawDelta = false, sawReason = false;
  do {
    std::string_view k = s.key();
    if (!s.ok) return false;
    Match delta = match(k, "delta"), fin = match(k, "finish_reason");
    if (delta == Match::kNear || fin == Match::kNear || (delta == Match::kExact && sawDelta) ||
        (fin == Match::kExact && sawReason))
      return s.fail(), false;
    if (delta == Match::kExact) {
      sawDelta = true;
      // In a do-while, continue jumps to the condition, so the comma after this value is still
      // consumed.
      if (s.null()) continue;
      s.ws();
      if (s.peek() != '{') {
        // The wrong type is still skipped, not failed, so that a syntax error later on can turn
        // the verdict into kUnsure.
        good = false;
        s.skip(3);
        continue;
      }
      s.eat('{');
      if (s.eat('}')) continue;
      bool sawContent = false;
      do {
        std::string_view dk = s.key();
        if (!s.ok) return false;
        Match m = match(dk, "content");
        if (m == Match::kNear || (m == Match::kExact && sawContent)) return s.fail(), false;
        if (m == Match::kNo) {
          s.skip(4);
          continue;
        }
        sawContent = true;
        if (s.null()) continue;
        s.ws();
        if (s.peek() == '"') {
          s.string(content);
        } else {
          good = false;
          s.skip(4);
        }
      } while (s.ok && s.eat(','));
      if (s.ok && !s.eat('}')) s.fail();
    } else if (fin == Match::kExact) {
      sawReason = true;
      if (s.null()) continue;
      s.ws();
      if (s.peek() == '"') {
        s.string(reason);
      } else {
        good = false;
        s.skip(3);
      }
    } else {
      s.skip(3);
    }
  } while (s.ok && s.eat(','));
  if (s.ok && !s.eat('}')) s.fail();
  return good;
}

}  // namespace

ChunkScan scanChunkEvent(std::string_view payload, std::string& content, std::string& reason) {
  content.clear();
  reason.clear();
  Scanner s(payload);
  if (!s.eat('{')) return ChunkScan::kUnsure;
  bool sawChoices = false, chunk = false;
  if (!s.eat('}')) {
    do {
      std::string_view k = s.key();
      if (!s.ok) return ChunkScan::kUnsure;
      Match c = match(k, "choices");
      // An "error" member of any kind, or anything that may be "choices" under another spelling.
      if (c == Match::kNear || (c == Match::kExact && sawChoices) || text::equalFoldASCII(k, "error"))
        return ChunkScan::kUnsure;
      if (c == Match::kNo) {
        s.skip(1);
        continue;
      }
      sawChoices = true;
      s.ws();
      if (s.peek() != '[') {
        s.skip(1);
        continue;
      }
      s.eat('[');
      if (s.eat(']')) continue;
      bool good = true, first = true;
      do {
        // Later choices get no output strings but are checked alike: one badly shaped choice
        // disqualifies the whole event.
        bool shaped = first ? scanChoice(s, &content, &reason) : scanChoice(s, nullptr, nullptr);
        good = good && shaped;
        first = false;
      } while (s.ok && s.eat(','));
      if (s.ok && !s.eat(']')) s.fail();
      chunk = good;
    } while (s.ok && s.eat(','));
    if (s.ok && !s.eat('}')) s.fail();
  }
  s.ws();
  if (!s.ok || !s.atEnd()) return ChunkScan::kUnsure;
  if (!chunk) {
    // The first choice may have been stored before a later one spoiled the event, as in
    // {"choices":[{"delta":{"content":"a"}},5]}.
    content.clear();
    reason.clear();
    return ChunkScan::kNotChunk;
  }
  return ChunkScan::kChunk;
}

}  // namespace veldrin::inference
