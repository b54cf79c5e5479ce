/*
 * Provides the shared error values that backends wrap as causes, and creates the platform's store.
 */
#include "keychain/keychain.h"

#if defined(__linux__)
#include "keychain/secretservice.h"
#endif

namespace veldrin::keychain {

const Error& ErrUnavailable() {
  static const Error e = Error::New("credential store unavailable");
  return e;
}

const Error& ErrAccessDenied() {
  static const Error e = Error::New("credential store refused access");
  return e;
}

// Its cause is ErrUnavailable, so code that treats the two differently must test for ErrTimeout
// first.
const Error& ErrTimeout() {
  static const Error e = Error::WithCause("credential store did not answer in time", ErrUnavailable());
  return e;
}

#if defined(__linux__)
std::shared_ptr<Keychain> System() { return std::make_shared<SecretServiceKeychain>(); }
#else
#error "no credential store backend for this platform yet (the macOS Keychain backend goes here)"
#endif

}  // namespace veldrin::keychain
