#include "config/config.h"

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace veldrin::config {
namespace {

using testutil::ScopedEnv;

TEST(Config, LoadTrimsAndFallsBackToTheBuiltInURL) {
  struct Case {
    std::optional<std::string> url, relay;
    std::string wantURL, wantRelay;
  } cases[] = {
      {std::nullopt, std::nullopt, std::string(kDefaultControlPlaneURL), ""},
      {"", "", std::string(kDefaultControlPlaneURL), ""},
      {" \t\u3000 ", "  ", std::string(kDefaultControlPlaneURL), ""},
      {"  http://cp.example.test:8443/api///  ", "\u00A0relay.example.test:7000 ", "http://cp.example.test:8443/api",
       "relay.example.test:7000"},
      {"not a url/", "x", "not a url", "x"},
  };
  for (const auto& c : cases) {
    ScopedEnv u("VELDRIN_CONTROL_PLANE_URL", c.url);
    ScopedEnv r("VELDRIN_RELAY_GRPC_ADDR", c.relay);
    Config got = Load();
    EXPECT_EQ(got.ControlPlaneURL, c.wantURL) << c.url.value_or("<unset>");
    EXPECT_EQ(got.RelayGRPCAddr, c.wantRelay);
  }
}

TEST(Config, BuiltInDefaultsAgree) {
  EXPECT_TRUE(std::string(kDefaultControlPlaneURL).starts_with("https://"));
  EXPECT_EQ(DeriveRelayGRPCAddr(kDefaultControlPlaneURL, ""), kDefaultRelayGRPCAddr);
}

TEST(Config, DeriveRelayAddress) {
  const std::string def(kDefaultRelayGRPCAddr);
  struct Case {
    std::string url, override, want;
  } cases[] = {
      {"https://api.example.test", "  relay.example.test:7000  ", "relay.example.test:7000"},
      {"http://localhost:8080", "relay.example.test", "relay.example.test"},
      {"https://api.example.test:8443", "", "channel.api.example.test:80"},
      {"https://api.example.test/v1/base", "", "channel.api.example.test:80"},
      {"https://user:pw@api.example.test:8443", "", "channel.api.example.test:80"},
      {"https://channel.api.example.test", "", "channel.api.example.test:80"},
      {"http://localhost:8080", "", "127.0.0.1:9090"},
      {"http://localhost", "", "127.0.0.1:9090"},
      {"http://127.0.0.1:18080", "", "127.0.0.1:9090"},
      {"http://[::1]:8080", "", "127.0.0.1:9090"},
      {"http://LOCALHOST:8080", "", "channel.LOCALHOST:80"},
      {"http://[2001:db8::1]:8080", "", "channel.2001:db8::1:80"},
      {"api.example.test", "", def},
      {"api.example.test:8443", "", def},
      {"127.0.0.1:8080", "", def},
      {"", "", def},
      {"http://", "", def},
      {"http://host:port", "", def},
      {"http://bad host", "", def},
  };
  for (const auto& c : cases) EXPECT_EQ(DeriveRelayGRPCAddr(c.url, c.override), c.want) << c.url;
}

}  // namespace
}  // namespace veldrin::config
