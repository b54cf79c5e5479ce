// The headless host's request head reader and the header readers after it, on any bytes a local
// client could send before the blank line.
#include <cstdint>
#include <string_view>

#include "headless/http.h"

using namespace veldrin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > headless::kMaxHead) return 0;  // longer heads are refused before they are parsed
  std::string_view head(reinterpret_cast<const char*>(data), size);
  headless::Request req;
  if (!headless::ParseHead(head, req)) return 0;
  if (req.target.empty() || req.target[0] != '/' || req.path.size() > req.target.size()) __builtin_trap();
  for (const auto& [name, value] : req.headers) {
    for (char c : name)
      if (c >= 'A' && c <= 'Z') __builtin_trap();  // names are kept in lower case
    if (value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  (void)headless::IsLoopbackName(headless::HostOnly(req.Header("host")));
  (void)headless::AcceptsGzip(req.Header("accept-encoding"));
  return 0;
}
