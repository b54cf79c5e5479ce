#pragma once
// The freedesktop Secret Service over D-Bus (gnome-keyring and others), through libsecret. Items
// use a private schema with the attributes service = "veldrin" and account = the item name, and
// go into the user's default collection.
//
// Every call runs on one process-wide worker thread: D-Bus set-up through libsecret can block
// without honouring cancellation (a bus that never answers), so the caller waits only up to the
// timeout and gets ErrTimeout; the stuck call is cancelled where possible and later calls queue
// behind it, so a late write can never land after a newer one.
#include <chrono>

#include "keychain/keychain.h"

namespace veldrin::keychain {

inline constexpr const char* kSchemaName = "app.veldrin.Secret";

struct SecretServiceOptions {
  // Long enough for the user to answer an unlock prompt of the desktop's keyring.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

class SecretServiceKeychain : public Keychain {
 public:
  explicit SecretServiceKeychain(SecretServiceOptions opts = {});

  Status Store(std::string_view item, std::string_view secret) override;
  Result<std::optional<std::string>> Read(std::string_view item) override;
  Status Remove(std::string_view item) override;

 private:
  SecretServiceOptions opts_;
};

}  // namespace veldrin::keychain
