#pragma once
// Serves the embedded page and the bridge over loopback HTTP, for machines without a display and
// for browser tests. Every request must name a loopback Host (against DNS rebinding); bridge calls
// also need the bearer token handed to the page in the URL fragment, and when a browser names the
// calling page (Origin) it must be this server's own. All of that is checked before a body is read.
// One request per connection; reading it has a deadline, so a slow client cannot hold a worker.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "bridge/table.h"
#include "core/context.h"
#include "core/error.h"

namespace veldrin::headless {

struct Options {
  std::string host = "127.0.0.1";
  int port = 34115;  // 0 picks a free port
  std::string token;
  // From the first byte of a request to its last; a request not read by then is dropped.
  std::chrono::milliseconds requestDeadline{10'000};
  // Larger bridge bodies are refused with 413 without being read.
  size_t maxBody = 4 << 20;
  // Connections served at once; one more is refused with 503 at once.
  size_t maxConnections = 64;
  // The body of GET /metrics (Prometheus text), behind the same bearer token; none: 404.
  std::function<std::string()> metrics;
};

// A token set through the environment must be at least this long.
inline constexpr size_t kMinTokenLength = 32;

// Parses "--listen" values: "127.0.0.1:PORT", "localhost:PORT" or "[::1]:PORT". Non-loopback is refused.
Result<Options> ParseListen(std::string_view value);

// A fresh random token (hex), unless VELDRIN_BRIDGE_TOKEN is set; a set token shorter than
// kMinTokenLength is refused.
Result<std::string> TokenFromEnvOrRandom();

class Server {
 public:
  Server(const bridge::Table& table, Context ctx, Options opts);
  ~Server();

  // Binds; the port is known afterwards.
  Status Bind();
  int Port() const;
  std::string URL() const;  // http://127.0.0.1:PORT/#token=TOKEN
  // Serves until Stop(); returns after the listener has closed and every connection has ended.
  // Returns at once when Stop() came first.
  void Serve();
  // Closes the listener and every open connection. May come before, during or after Serve().
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldrin::headless
