#include "device/device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testutil/tempdir.h"

namespace veldrin::device {
namespace {

using testutil::ScopedEnv;

TEST(Device, WorkedFingerprintExample) {
  EXPECT_EQ(fingerprintOf("darwin", "arm64", "build-mac", "dev"),
            "e868c7599634131c6691943dd57fe5da6a02c3467971deebc54dc38ce79b2d87");
}

TEST(Device, FingerprintUsesThisTargetHostAndUser) {
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(fingerprintPrefix(), "linux|amd64|");
#endif
  std::string os = fingerprintPrefix().substr(0, fingerprintPrefix().find('|'));
  std::string arch = fingerprintPrefix().substr(os.size() + 1);
  arch.pop_back();
  {
    ScopedEnv u("USER", "alice");
    ScopedEnv n("USERNAME", "bob");
    EXPECT_EQ(Fingerprint(), fingerprintOf(os, arch, host, "alice"));
  }
  {
    ScopedEnv u("USER", "");
    ScopedEnv n("USERNAME", "bob");
    EXPECT_EQ(Fingerprint(), fingerprintOf(os, arch, host, "bob"));
  }
  {
    ScopedEnv u("USER", std::nullopt);
    ScopedEnv n("USERNAME", std::nullopt);
    EXPECT_EQ(Fingerprint(), fingerprintOf(os, arch, host, ""));  // input ends with the bar
  }
  EXPECT_EQ(Fingerprint().size(), 64u);
}

TEST(Device, NameIsTheHostName) {
  char host[256] = {0};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(Name(), std::string(host).empty() ? "darwin-client" : std::string(host));
}

}  // namespace
}  // namespace veldrin::device
