#pragma once
// The operating system's credential store, reduced to what the local stores need: secret items
// of the current user under the application's name "veldrin", one per item name. Backends: the
// Secret Service (libsecret) on Linux and an in-memory one for tests; a macOS Keychain backend
// would implement the same interface.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veldrin::keychain {

inline constexpr std::string_view kService = "veldrin";

// No credential store could be reached (no session bus, no Secret Service on it). The errors
// returned carry the cause in their text and unwrap to this value.
const Error& ErrUnavailable();
// The credential store is there but refused access (locked keyring, dismissed prompt).
const Error& ErrAccessDenied();
// The credential store did not answer in time; also unwraps to ErrUnavailable.
const Error& ErrTimeout();

class Keychain {
 public:
  virtual ~Keychain() = default;
  // Creates the item or replaces its secret, as one write.
  virtual Status Store(std::string_view item, std::string_view secret) = 0;
  // The item's secret; nullopt when there is no such item.
  virtual Result<std::optional<std::string>> Read(std::string_view item) = 0;
  // Removes the item; a missing item is not an error.
  virtual Status Remove(std::string_view item) = 0;
};

// The platform's credential store. Creating it touches nothing; the first call connects.
std::shared_ptr<Keychain> System();

}  // namespace veldrin::keychain
