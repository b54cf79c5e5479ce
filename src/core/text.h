#pragma once
// Two trimmings that must not be confused:
//  - trimSpace: what the commands do to user input: space, tab, LF and CR only.
//  - trimUnicodeSpace: "trim white space" of configuration and provider texts: every Unicode
//    White_Space code point (NBSP, ideographic space, ...).
#include <string>
#include <string_view>

namespace veldrin::text {

std::string_view trimSpace(std::string_view s);
std::string_view trimUnicodeSpace(std::string_view s);

// ASCII-only case-insensitive equality.
bool equalFoldASCII(std::string_view a, std::string_view b);
std::string toLowerASCII(std::string_view s);

bool hasPrefix(std::string_view s, std::string_view prefix);
bool hasSuffix(std::string_view s, std::string_view suffix);

// Hex digits: two per byte, lower case unless asked ("%2F" in percent-encoding is upper case).
void appendHex(std::string& out, unsigned char byte, bool upper = false);
std::string hexEncode(std::string_view bytes);
// The value of one hex digit of either case, or -1.
int hexValue(char c);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string validUTF8(std::string_view s);
// The largest cut at most `n` that does not split a UTF-8 character of `s` (0 when none).
size_t charBoundary(std::string_view s, size_t n);
// `s` as valid UTF-8, cut at a character boundary to at most `maxBytes`.
std::string cappedUTF8(std::string_view s, size_t maxBytes);

}  // namespace veldrin::text
