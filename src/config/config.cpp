/*
 * Reads the control-plane and relay settings from the environment and works out which relay
 * address to dial. Load trims both and gives only the URL a default; an empty relay override stays
 * empty until DeriveRelayGRPCAddr fills it from the URL's host. That host comes from libcurl's
 * parser.
 */
#include "config/config.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "core/text.h"

namespace veldrin::config {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable reads the same as an empty one; building a string from null would be
  // undefined.
  return v ? std::string(v) : std::string();
}

bool isLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The standard host-and-port split: "[v6]:port" or exactly one colon.
bool splitsHostPort(std::string_view v) {
  if (!v.empty() && v[0] == '[') {
    auto close = v.find(']');
    return close != std::string_view::npos && close + 1 < v.size() && v[close + 1] == ':' &&
           v.find(':', close + 2) == std::string_view::npos;
  }
  // A second colon means no port split, as in a bare IPv6 literal.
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
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return "";
  // Any scheme: only the authority matters here. A URL curl refuses is one the control-plane
  // client could not reach either.
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  // Set before the host lookup, so a URL that parses but has no host gives "" with `parsed` true.
  parsed = true;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return "";
  std::string out = host;
  curl_free(host);
  // An IPv6 literal comes in brackets.
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

Config Load() {
  Config c;
  std::string url(text::trimUnicodeSpace(env("VELDRIN_CONTROL_PLANE_URL")));
  c.RelayGRPCAddr = std::string(text::trimUnicodeSpace(env("VELDRIN_RELAY_GRPC_ADDR")));
  // Tested after trimming, so a value of only spaces also gets the default.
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
