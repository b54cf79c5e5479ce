/*
 * Parses the head of an HTTP/1.x request and interprets single header values and status codes.
 * ParseHead checks the request line, then stores the headers one by one under lower-case names.
 * The other public functions keep no state and work on plain values; HostOnly takes the port off,
 * without which a host would not match in IsLoopbackName.
 */
#include "headless/http.h"

#include <optional>

#include "core/text.h"

namespace veldrin::headless {
namespace {

bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// A weight ("q=0.5") as thousandths; nullopt when malformed.
std::optional<int> weight(std::string_view q) {
  // Up to three decimals are taken and padded to thousandths: "0.5" gives frac 5, then 500, and
  // "0." counts as 0. "1.001" comes to 1001 and is refused at the end.
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  int whole = q[0] - '0';
  int frac = 0, digits = 0;
  if (q.size() > 1) {
    if (q[1] != '.' || q.size() > 5) return std::nullopt;
    for (char c : q.substr(2)) {
      if (c < '0' || c > '9') return std::nullopt;
      frac = frac * 10 + (c - '0');
      ++digits;
    }
  }
  while (digits++ < 3) frac *= 10;
  int w = whole * 1000 + frac;
  return w > 1000 ? std::nullopt : std::optional<int>(w);
}

}  // namespace

bool ParseHead(std::string_view head, Request& req) {
  // Tab, CR and LF pass here because their place is judged further down; bytes from 0x80 up pass
  // too.
  for (unsigned char c : head)
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return false;
  auto lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  auto sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return false;
  auto sp2 = first.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) return false;
  std::string_view method = first.substr(0, sp1), target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = first.substr(sp2 + 1);
  // Only targets with a leading slash are taken: "*" and full URLs fail.
  if (!isToken(method) || target.empty() || target[0] != '/') return false;
  if (version.size() != 8 || !text::hasPrefix(version, "HTTP/1.") || version[7] < '0' || version[7] > '9') return false;
  if (target.find_first_of("\t\r\n") != std::string_view::npos) return false;
  // From here on req is being filled, so a bad header line returns false with req partly written.
  // Earlier headers and flags are not cleared, so a fresh Request is expected.
  req.method = std::string(method);
  req.target = std::string(target);
  req.path = req.target.substr(0, req.target.find_first_of("?#"));
  size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    // A lone CR or LF would let one line pass for two to some other reader.
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    // A blank line has no colon and fails, so head must come without the empty line that ends it.
    // The token check also refuses a space before the colon and continuation lines that start with
    // a space.
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return false;
    std::string name = text::toLowerASCII(line.substr(0, colon));
    std::string value(text::trimSpace(line.substr(colon + 1)));
    // Both flags must be set before the assignment below stores the name; for a repeated header
    // the last value stays.
    if (name == "host" && req.Has(name)) req.duplicateHost = true;
    if (name == "content-length" && req.Has(name)) req.duplicateLength = true;
    req.headers[name] = std::move(value);
  }
  return true;
}

bool IsLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

std::string_view HostOnly(std::string_view h) {
  // Brackets stay on, which is why IsLoopbackName knows "[::1]" too: "[::1]:8080" gives "[::1]",
  // and "localhost:8080" gives "localhost".
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return close == std::string_view::npos ? h : h.substr(0, close + 1);
  }
  auto colon = h.find(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

bool AcceptsGzip(std::string_view value) {
  std::optional<int> named, any;
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    auto semi = item.find(';');
    std::string coding = text::toLowerASCII(text::trimSpace(item.substr(0, semi)));
    // No q parameter means full weight; a later q replaces an earlier one.
    std::optional<int> w = 1000;
    while (semi != std::string_view::npos) {
      item = item.substr(semi + 1);
      semi = item.find(';');
      std::string_view param = text::trimSpace(item.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
        w = weight(text::trimSpace(param.substr(2)));
    }
    if (!w) continue;  // a weight that cannot be read takes nothing
    if (coding == "gzip" || coding == "x-gzip") named = *w;
    if (coding == "*") any = *w;
  }
  // A coding named outright beats the wildcard whatever their order: "gzip;q=0, *" gives named 0
  // and any 1000, so the answer is false. An empty value sets neither and is false too.
  if (named) return *named > 0;
  return any && *any > 0;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace veldrin::headless
