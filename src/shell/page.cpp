/*
 * Answers page requests from the embedded assets, without touching the disk. AnswerPageRequest
 * checks the method, has treePath turn the URI into a decoded path, and looks that path up; an
 * empty path and a failed lookup both end as the same 404. The security headers are added at the
 * end, whichever branch was taken.
 */
#include "shell/page.h"

#include "assets/assets.h"
#include "assets/page_policy.h"
#include "core/text.h"

namespace veldrin::shell {
namespace {

constexpr std::string_view kNotFound = "not found\n";
constexpr std::string_view kNotAllowed = "method not allowed\n";

// The path of a page URI, percent-decoded; empty when the URI is not the page's or the path
// could name something outside the tree.
std::string treePath(std::string_view uri) {
  std::string prefix = std::string(kOrigin) + "/";
  if (!text::hasPrefix(uri, prefix)) return {};
  std::string_view raw = uri.substr(kOrigin.size());
  // Cut before decoding, so an encoded "%3F" stays part of the file name instead of starting a
  // query.
  raw = raw.substr(0, raw.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return {};
      int hi = text::hexValue(raw[i + 1]), lo = text::hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return {};
      // "%2e" gives 2 * 16 + 14 = 46, a dot. Segments are checked after decoding, so encoded dots
      // are caught too.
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
    // An empty last segment passes: for "/a/" the final round has start = end = 3, the path's
    // size.
    if (seg.empty() && end != path.size()) return {};
    start = end + 1;
  }
  return path;
}

}  // namespace

bool IsPageURI(std::string_view uri) {
  if (!text::hasPrefix(uri, kOrigin)) return false;
  std::string_view rest = uri.substr(kOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::vector<std::pair<std::string, std::string>> PageSecurityHeaders() {
  return {{"Content-Security-Policy", std::string(assets::kPageContentSecurityPolicy)},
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
  // Still the default status when neither branch above set one.
  if (a.status == 404) {
    a.reason = "Not Found";
    a.body = kNotFound;
    a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  }
  for (auto& h : PageSecurityHeaders()) a.headers.push_back(std::move(h));
  return a;
}

}  // namespace veldrin::shell
