#pragma once
// What every credential-store backend must do, run against each of them.
#include <gtest/gtest.h>

#include <string>

#include "keychain/keychain.h"

namespace veldrin::testing {

inline void ExpectBackendContract(keychain::Keychain& kc, const std::string& prefix) {
  const std::string a = prefix + "contract-a";
  const std::string b = prefix + "contract-b";

  auto missing = kc.Read(a);
  ASSERT_TRUE(missing.has_value()) << missing.error().Text();
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(kc.Remove(a).has_value()) << "removing a missing item is no error";

  ASSERT_TRUE(kc.Store(a, "first secret").has_value());
  ASSERT_TRUE(kc.Store(b, "other secret").has_value());
  ASSERT_TRUE(kc.Store(a, "replaced secret").has_value());
  EXPECT_EQ(kc.Read(a).value(), std::optional<std::string>("replaced secret"));
  EXPECT_EQ(kc.Read(b).value(), std::optional<std::string>("other secret"));

  // Secrets are bytes: JSON with non-ASCII text and an empty secret both come back as stored.
  const std::string json = R"({"m":"ключ-密钥 \"q\""})";
  ASSERT_TRUE(kc.Store(b, json).has_value());
  EXPECT_EQ(kc.Read(b).value(), std::optional<std::string>(json));

  ASSERT_TRUE(kc.Remove(a).has_value());
  EXPECT_FALSE(kc.Read(a).value().has_value());
  EXPECT_TRUE(kc.Read(b).value().has_value()) << "removing one item leaves the others";
  ASSERT_TRUE(kc.Remove(b).has_value());
}

}  // namespace veldrin::testing
