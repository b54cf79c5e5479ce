#pragma once
// Serves the embedded page and the bridge over loopback HTTP, for machines without a display and
// for browser tests. Every request must name a loopback Host (against DNS rebinding); bridge calls
// also need the bearer token handed to the page in the URL fragment.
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
};

// Parses "--listen" values: "127.0.0.1:PORT", "localhost:PORT" or "[::1]:PORT". Non-loopback is refused.
Result<Options> ParseListen(std::string_view value);

// A fresh random token (hex), unless VELDRIN_BRIDGE_TOKEN is set.
std::string TokenFromEnvOrRandom();

class Server {
 public:
  Server(const bridge::Table& table, Context ctx, Options opts);
  ~Server();

  // Binds; the port is known afterwards.
  Status Bind();
  int Port() const;
  std::string URL() const;  // http://127.0.0.1:PORT/#token=TOKEN
  // Serves until Stop(); returns after the listener has closed.
  void Serve();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldrin::headless
