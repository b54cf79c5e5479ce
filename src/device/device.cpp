/*
 * Derives a machine's identity from its host name, the user variables and the build target. Name
 * falls back to a fixed text, while Fingerprint gathers the parts and leaves joining and hashing
 * to fingerprintOf. Nothing is cached, so each call asks the system again.
 */
#include "device/device.h"

#include <openssl/sha.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/text.h"

namespace veldrin::device {
namespace {

bool hostName(std::string& out) {
  char buf[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(buf, sizeof buf) != 0) return false;
  // A name cut to fit the buffer may arrive without a terminator.
  buf[HOST_NAME_MAX] = '\0';
  out = buf;
  return true;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

constexpr std::string_view targetOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

constexpr std::string_view targetArch() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

}  // namespace

std::string Name() {
  std::string h;
  if (!hostName(h) || h.empty()) return "darwin-client";
  return h;
}

std::string fingerprintPrefix() { return std::string(targetOS()) + "|" + std::string(targetArch()) + "|"; }

std::string fingerprintOf(std::string_view os, std::string_view arch, std::string_view host, std::string_view user) {
  std::string input;
  // The bars keep the parts distinct: without them host "ab" with user "c" and host "a" with user
  // "bc" would hash alike. Order and bars must stay in step with fingerprintPrefix.
  input.append(os).append("|").append(arch).append("|").append(host).append("|").append(user);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return text::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string Fingerprint() {
  std::string host;
  // An unknown host enters as an empty part, as in "linux|amd64||u", not as Name's substitute.
  if (!hostName(host)) host.clear();
  std::string user = env("USER");
  if (user.empty()) user = env("USERNAME");
  return fingerprintOf(targetOS(), targetArch(), host, user);
}

}  // namespace veldrin::device
