#pragma once
#include <string>
#include <string_view>

namespace veldrin::device {

// Host name, or "darwin-client" when it is unknown.
std::string Name();
// SHA-256 (hex) of "<os>|<arch>|<host name>|<user name>"; stable while host and user stay.
std::string Fingerprint();

// The "<os>|<arch>|" prefix of the build target: "linux|amd64|", "darwin|arm64|", ...
std::string fingerprintPrefix();
// Fingerprint for explicit parts (Fingerprint() uses the build target and the environment).
std::string fingerprintOf(std::string_view os, std::string_view arch, std::string_view host, std::string_view user);

}  // namespace veldrin::device
