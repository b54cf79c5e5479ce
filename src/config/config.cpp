#include "config/config.h"

#include <cstdlib>

#include "core/text.h"

namespace veldrin::config {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool isLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The standard host-and-port split: "[v6]:port" or exactly one colon.
bool splitsHostPort(std::string_view v) {
  if (!v.empty() && v[0] == '[') {
    auto close = v.find(']');
    return close != std::string_view::npos && close + 1 < v.size() && v[close + 1] == ':' &&
           v.find(':', close + 2) == std::string_view::npos;
  }
  auto first = v.find(':');
  return first != std::string_view::npos && v.find(':', first + 1) == std::string_view::npos &&
         v.find('[') == std::string_view::npos && v.find(']') == std::string_view::npos;
}

std::string withDefaultPort(std::string v) {
  if (splitsHostPort(v)) return v;
  return v + ":80";
}

}  // namespace

std::string urlHostName(std::string_view url, bool& parsed) {
  parsed = false;
  // Control characters and spaces make a URL unparsable.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f || c == ' ') return "";
  std::string_view rest = url;
  // Scheme: letters first, then "scheme chars", ended by ':'. Without one the value is a
  // relative reference; a first segment with ':' before any '/' is then an error.
  auto colon = rest.find(':');
  auto slash = rest.find('/');
  bool hasScheme = false;
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    bool ok = !scheme.empty();
    for (size_t i = 0; ok && i < scheme.size(); ++i) ok = isSchemeChar(scheme[i], i == 0);
    if (!ok) return "";  // "missing protocol scheme" or a bad scheme
    hasScheme = true;
    rest = rest.substr(colon + 1);
  }
  (void)hasScheme;
  // Fragment and query do not belong to the authority.
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  parsed = true;
  if (!text::hasPrefix(rest, "//")) return "";
  rest = rest.substr(2);
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) {
      parsed = false;
      return "";
    }
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !allDigits(after.substr(1)))) {
      parsed = false;
      return "";
    }
    return std::string(host.substr(1, close - 1));
  }
  if (auto c = host.rfind(':'); c != std::string_view::npos) {
    if (!allDigits(host.substr(c + 1))) {
      parsed = false;  // invalid port
      return "";
    }
    host = host.substr(0, c);
  }
  return std::string(host);
}

Config Load() {
  Config c;
  std::string url(text::trimUnicodeSpace(env("VELDRIN_CONTROL_PLANE_URL")));
  c.RelayGRPCAddr = std::string(text::trimUnicodeSpace(env("VELDRIN_RELAY_GRPC_ADDR")));
  if (url.empty()) url = std::string(kDefaultControlPlaneURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  c.ControlPlaneURL = url;
  return c;
}

std::string DeriveRelayGRPCAddr(std::string_view controlPlaneURL, std::string_view override) {
  std::string_view o = text::trimUnicodeSpace(override);
  if (!o.empty()) return std::string(o);
  bool parsed = false;
  std::string host = urlHostName(controlPlaneURL, parsed);
  if (!parsed || host.empty()) return std::string(kDefaultRelayGRPCAddr);
  if (isLoopbackHost(host)) return std::string(kLoopbackRelayGRPCAddr);
  if (!text::hasPrefix(host, "channel.")) host = "channel." + host;
  return withDefaultPort(std::move(host));
}

}  // namespace veldrin::config
