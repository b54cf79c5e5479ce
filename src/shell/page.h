#pragma once
// What the window's custom scheme answers: the embedded page tree under one origin, nothing else.
// Kept free of GTK so that it can be tested directly.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldrin::shell {

// The page's one origin. Everything of the page is served from it; any other origin is foreign.
inline constexpr std::string_view kScheme = "veldrin";
inline constexpr std::string_view kHost = "app";
inline constexpr std::string_view kOrigin = "veldrin://app";
inline constexpr std::string_view kStartURL = "veldrin://app/index.html";

// True for a URI of the page's origin (scheme and host exactly, any path).
bool IsPageURI(std::string_view uri);

struct PageAnswer {
  int status = 404;
  std::string_view reason;
  std::string_view body;                                     // points into the embedded tree or a static text
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first
};

// The answer to a request for `uri` with `method`: 200 with the embedded file and its type by
// extension; 404 for anything outside the tree (other origins, unknown files, dot segments,
// encoded slashes or NULs); 405 for methods other than GET and HEAD. Every answer carries the
// page's security headers.
PageAnswer AnswerPageRequest(std::string_view method, std::string_view uri);

// Headers every page answer carries, as the headless host sends them: the shared page policy, no
// sniffing, no caching, no referrer.
std::vector<std::pair<std::string, std::string>> PageSecurityHeaders();

}  // namespace veldrin::shell
