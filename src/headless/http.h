#pragma once
// The little HTTP/1.1 the loopback host speaks: one request per connection, a head read whole
// before anything is decided, and answers it writes itself. Strict on purpose: what is ambiguous
// is refused rather than guessed at.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldrin::headless {

// A longer head is refused with 431.
inline constexpr size_t kMaxHead = 16 << 10;

struct Request {
  std::string method, target, path;            // path: the target without query or fragment
  std::map<std::string, std::string> headers;  // names in lower case
  bool duplicateHost = false, duplicateLength = false;
  std::string body;

  bool Has(const std::string& lower) const { return headers.count(lower) != 0; }
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

// What a route answers. The server adds the framing and the headers every answer carries.
struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones
};

// `head` is everything before the blank line. False when it is not a well-formed request head:
// the request line is not exactly "METHOD SP /target SP HTTP/1.x", a header line has no name or
// a space in it, or a control character other than tab appears anywhere.
bool ParseHead(std::string_view head, Request& req);

bool IsLoopbackName(std::string_view host);
// The Host header without its port: "127.0.0.1:34115" -> "127.0.0.1", "[::1]:80" -> "[::1]".
std::string_view HostOnly(std::string_view host);
// Whether an Accept-Encoding value takes gzip (named, or through "*", with a weight above 0).
bool AcceptsGzip(std::string_view acceptEncoding);

const char* ReasonPhrase(int status);

}  // namespace veldrin::headless
