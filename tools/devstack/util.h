#pragma once
// Small pieces shared by the dev stack servers: loopback addresses, random ids, JSON replies and
// running a cpp-httplib server on its own thread.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/time.h"

namespace veldrin::devstack {

using OJson = nlohmann::ordered_json;

struct HostPort {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string str() const { return host + ":" + std::to_string(port); }
};

// "127.0.0.1:8080", "localhost:0" or ":8080". Only loopback hosts are accepted: the dev stack
// holds demo credentials and must never be reachable from another machine.
Result<HostPort> ParseListen(std::string_view text);

// Lower-case hex of `bytes` random bytes from the system's CSPRNG.
std::string RandomHex(size_t bytes);

// RFC 3339 text of `t`, or JSON null for an unset time.
OJson TimeJson(const std::optional<Time>& t);
std::string NowText();

// Writes `body` as the JSON reply with `status`.
void ReplyJson(httplib::Response& res, int status, const OJson& body);

// A cpp-httplib server bound to a loopback address and served on its own thread.
class HttpRunner {
 public:
  // Streams and deliberate stalls each hold a worker; a server that takes many streams at once
  // needs a worker for each, or a request that would end a stall (the mode switch) waits behind
  // the stalled ones for ever.
  static constexpr size_t kDefaultWorkers = 32;
  static constexpr size_t kStreamWorkers = 384;
  explicit HttpRunner(size_t workers = kDefaultWorkers);
  ~HttpRunner();
  httplib::Server& server() { return *srv_; }
  // Binds (port 0 picks a free port) and starts serving.
  Status Start(const HostPort& at);
  int Port() const { return port_; }
  // Stops accepting and waits for the serving thread. Idempotent.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace veldrin::devstack
