// Control-plane replies of every kind, successful or not, through the client's own decoders.
#include <cstdint>
#include <string_view>

#include "controlplane/controlplane.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr std::string_view kKinds[] = {"session", "agent", "model", "models", "relayStatus", "logout"};
  const uint8_t sel = data[0];
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  long status = sel & 0x80 ? 400 + (sel & 0x0f) : 200;
  (void)veldrin::controlplane::DecodeReply(kKinds[(sel & 0x7f) % 6], status, body);
  return 0;
}
