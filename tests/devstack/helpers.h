/*
 * Sends blocking JSON requests to a server on the loopback address and picks the data lines out of
 * event streams. Post serializes its body and goes through Call, which turns transport failures
 * and unparsable bodies into values instead of exceptions.
 */
#pragma once
// Shared by the dev stack tests: JSON over httplib and reading server-sent events.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace veldrin::devstack::testing {

using nlohmann::json;

// A status of 0 means that no complete HTTP reply arrived; body is then null and raw empty.
struct Reply {
  int status = 0;
  json body;
  std::string raw;
};

inline Reply Call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& token = "") {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(20);
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  // Any method other than GET and DELETE is sent as a POST.
  httplib::Result r = method == "GET"      ? c.Get(path, h)
                      : method == "DELETE" ? c.Delete(path, h)
                                           : c.Post(path, h, body, "application/json");
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.raw = r->body;
  // With exceptions off, text that is not JSON gives a discarded value; raw still has the original
  // for failure messages.
  out.body = json::parse(r->body, nullptr, false);
  return out;
}

inline Reply Post(int port, const std::string& path, const json& body, const std::string& token = "") {
  return Call(port, "POST", path, body.dump(), token);
}

// The data lines of an event stream, in order ("[DONE]" included).
inline std::vector<std::string> SSEData(const std::string& body) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    // A last line without a newline still counts. For "data: a\n" the newline is at 7, so pos
    // becomes 8, the size, and the loop ends.
    if (end == std::string::npos) end = body.size();
    std::string line = body.substr(pos, end - pos);
    if (line.starts_with("data: ")) out.push_back(line.substr(6));
    pos = end + 1;
  }
  return out;
}

}  // namespace veldrin::devstack::testing
