#pragma once
// How the relay connection is secured. The relay link is plaintext HTTP/2 unless a relay that
// offers TLS is asked for: VELDRIN_RELAY_TLS=1 (the gRPC library's default roots) or
// VELDRIN_RELAY_CA_FILE=<PEM file> (trust exactly those certificates, for a private CA).
#include <string>

namespace veldrin::relay {

struct TransportSecurity {
  bool TLS = false;
  std::string RootCertsFile;  // PEM; empty: the default roots
};
TransportSecurity SecurityFromEnv();

}  // namespace veldrin::relay
