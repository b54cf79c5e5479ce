#include "shell/page.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "assets/assets.h"
#include "core/text.h"

namespace veldrin::shell {
namespace {

constexpr std::string_view kNotFound = "not found\n";
constexpr std::string_view kNotAllowed = "method not allowed\n";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a page URI, percent-decoded; empty when the URI is not the page's or the path
// could name something outside the tree.
std::string treePath(std::string_view uri) {
  std::string prefix = std::string(kOrigin) + "/";
  if (!text::hasPrefix(uri, prefix)) return {};
  std::string_view raw = uri.substr(kOrigin.size());
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return {};
      int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return {};
      c = static_cast<char>(hi * 16 + lo);
      // An encoded slash or NUL never names a file of the tree.
      if (c == '/' || c == '\0') return {};
      i += 2;
    }
    if (c == '\\') return {};
    path += c;
  }
  // No "." or ".." segment, and no empty one inside the path ("//").
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg == "." || seg == "..") return {};
    if (seg.empty() && end != path.size()) return {};
    start = end + 1;
  }
  return path;
}

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

size_t findFold(std::string_view hay, std::string_view needle, size_t from) {
  for (size_t i = from; i + needle.size() <= hay.size(); ++i)
    if (text::equalFoldASCII(hay.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

// Whether a start tag's attribute text names a `src` attribute.
bool hasSrcAttribute(std::string_view attrs) {
  for (size_t i = findFold(attrs, "src", 0); i != std::string_view::npos; i = findFold(attrs, "src", i + 1)) {
    bool startsName = i == 0 || attrs[i - 1] == ' ' || attrs[i - 1] == '\t' || attrs[i - 1] == '\n' ||
                      attrs[i - 1] == '\r' || attrs[i - 1] == '/';
    size_t after = i + 3;
    while (after < attrs.size() && (attrs[after] == ' ' || attrs[after] == '\t' || attrs[after] == '\n')) ++after;
    if (startsName && after < attrs.size() && attrs[after] == '=') return true;
  }
  return false;
}

}  // namespace

bool IsPageURI(std::string_view uri) {
  if (!text::hasPrefix(uri, kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string ContentSecurityPolicy(std::string_view html) {
  std::string hashes;
  for (size_t open = findFold(html, "<script", 0); open != std::string_view::npos;
       open = findFold(html, "<script", open + 1)) {
    size_t tagEnd = html.find('>', open);
    if (tagEnd == std::string_view::npos) break;
    size_t close = findFold(html, "</script", tagEnd + 1);
    if (close == std::string_view::npos) break;
    std::string_view attrs = html.substr(open + 7, tagEnd - open - 7);
    std::string_view body = html.substr(tagEnd + 1, close - tagEnd - 1);
    if (!hasSrcAttribute(attrs) && !body.empty()) {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest);
      hashes += " 'sha256-" + base64(digest, sizeof digest) + "'";
    }
    open = close;
  }
  return "default-src 'self'; script-src 'self'" + hashes +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; connect-src 'self'; "
         "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

const std::string& PageContentSecurityPolicy() {
  static const std::string policy = [] {
    auto index = assets::Find("/index.html");
    return ContentSecurityPolicy(index ? index->data : std::string_view());
  }();
  return policy;
}

std::vector<std::pair<std::string, std::string>> PageSecurityHeaders() {
  return {{"Content-Security-Policy", PageContentSecurityPolicy()},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"},
          {"Referrer-Policy", "no-referrer"}};
}

PageAnswer AnswerPageRequest(std::string_view method, std::string_view uri) {
  PageAnswer a;
  if (method != "GET" && method != "HEAD") {
    a.status = 405;
    a.reason = "Method Not Allowed";
    a.body = kNotAllowed;
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    a.headers.emplace_back("Allow", "GET, HEAD");
  } else if (auto path = treePath(uri); !path.empty()) {
    if (auto file = assets::Find(path)) {
      a.status = 200;
      a.reason = "OK";
      a.body = file->data;
      a.headers.emplace_back("Content-Type", std::string(file->mimeType));
    }
  }
  if (a.status == 404) {
    a.reason = "Not Found";
    a.body = kNotFound;
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  }
  for (auto& h : PageSecurityHeaders()) a.headers.push_back(std::move(h));
  return a;
}

}  // namespace veldrin::shell
