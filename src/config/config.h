#pragma once
#include <string>
#include <string_view>

namespace veldrin::config {

// The operator's control plane when VELDRIN_CONTROL_PLANE_URL gives none. https, so the sign-in
// password never travels in the clear by default.
inline constexpr std::string_view kDefaultControlPlaneURL = "https://api.veldrin.example";
// "channel." + host of the default URL + ":80".
inline constexpr std::string_view kDefaultRelayGRPCAddr = "channel.api.veldrin.example:80";
inline constexpr std::string_view kLoopbackRelayGRPCAddr = "127.0.0.1:9090";

struct Config {
  std::string ControlPlaneURL;  // never ends in "/"
  std::string RelayGRPCAddr;    // the override from the environment, trimmed; may be empty
};

Config Load();
// The relay address to dial: the override when given, else derived from the control-plane URL.
std::string DeriveRelayGRPCAddr(std::string_view controlPlaneURL, std::string_view override);

// Host name of a URL's authority as libcurl parses it (an IPv6 literal without brackets), or ""
// when the URL has none; `parsed` is false when libcurl refuses the URL.
std::string urlHostName(std::string_view url, bool& parsed);

}  // namespace veldrin::config
