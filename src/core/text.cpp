/*
 * Trims, compares, cuts and repairs byte strings that usually hold UTF-8. Unicode trimming and
 * validUTF8 share one strict decoder, so they agree on what counts as a character, while the ASCII
 * helpers work byte by byte. The trimming functions return views into the caller's buffer, which
 * must outlive them.
 */
#include "core/text.h"

#include <cstdint>

namespace veldrin::text {
namespace {

bool isAsciiInputSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isUnicodeSpace(uint32_t r) {
  // clang-format off
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops at 0x200A because the next code point, the zero width space, is not
      // White_Space.
      return r >= 0x2000 && r <= 0x200A;
  }
  // clang-format on
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t decode(std::string_view s, size_t i, uint32_t& r) {
  // `i` must be inside `s`. On failure `r` may hold a partial value, so callers test the returned
  // length first.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    r = b;
    return 1;
  }
  size_t n;
  // The smallest code point that needs n bytes. Without it the overlong pair C0 A0 would decode to
  // 0x20 and pass as a space.
  uint32_t min;
  // clang-format off
  if ((b & 0xE0) == 0xC0) { n = 2; r = b & 0x1F; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { n = 3; r = b & 0x0F; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { n = 4; r = b & 0x07; min = 0x10000; }
  else return 0;
  // clang-format on
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  // Besides overlong forms, this refuses surrogates and values past the last Unicode code point,
  // none of which UTF-8 may encode.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Start of the UTF-8 sequence that ends at s[end-1], and its rune; 0 length when invalid.
size_t decodeLast(std::string_view s, size_t end, uint32_t& r) {
  // Needs end > 0. Steps back over at most four bytes, stopping at the first that is not a
  // continuation byte, and decodes forward from there.
  size_t start = end;
  for (size_t k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  size_t n = decode(s, start, r);
  // The character must end exactly at `end`: for 'a' followed by a stray 0x80, decode returns 1
  // but two bytes were stepped over, so the result is 0.
  return n == end - start ? n : 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isAsciiInputSpace(s[b])) ++b;
  while (e > b && isAsciiInputSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  uint32_t r;
  while (b < e) {
    size_t n = decode(s, b, r);
    // An invalid byte ends the trimming and stays in the result.
    if (n == 0 || !isUnicodeSpace(r)) break;
    b += n;
  }
  while (e > b) {
    size_t n = decodeLast(s, e, r);
    if (n == 0 || !isUnicodeSpace(r)) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // Folding never changes the length, so different sizes cannot match. Bytes outside A-Z must be
  // identical.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // `s`.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

size_t charBoundary(std::string_view s, size_t n) {
  // Also keeps s[n] below in range. For "a€" (61 E2 82 AC) and n = 3, the loop backs up to 1,
  // before the whole euro sign.
  if (n >= s.size()) return s.size();
  // Back up over continuation bytes to the first byte of a character.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string cappedUTF8(std::string_view s, size_t maxBytes) {
  // Repair comes before the cut because one bad byte grows to three, which could push an already
  // cut text past maxBytes.
  std::string out = validUTF8(s);
  out.resize(charBoundary(out, maxBytes));
  return out;
}

std::string validUTF8(std::string_view s) {
  // Valid runs are copied whole; ASCII needs no decoding.
  std::string out;
  // Start of the bytes not yet copied to `out`.
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = decode(s, i, r);
    if (n != 0) {
      i += n;
      continue;
    }
    if (out.empty()) out.reserve(s.size() + 16);
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    // Skips one byte only, so decoding resumes right behind it: a text ending in the cut-off pair
    // E2 82 gets two replacement characters.
    run = ++i;
  }
  // `run` is at least 1 after a replacement, so 0 means that nothing was invalid.
  if (run == 0) return std::string(s);
  out.append(s.substr(run));
  return out;
}

void appendHex(std::string& out, unsigned char byte, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 0xF];
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) appendHex(out, b);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace veldrin::text
