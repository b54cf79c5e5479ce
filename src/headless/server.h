#pragma once
// Serves the embedded page and the bridge over loopback HTTP, for machines without a display and
// for browser tests. Only this user (and root) may connect: a connection from another local user
// is closed as it is accepted. Every request must name a loopback Host (against DNS rebinding);
// bridge calls also need the bearer token handed to the page in the URL fragment, and when a
// browser names the calling page (Origin) it must be this server's own. All of that is checked
// before a body is read.
//
// One thread waits on every connection at once (idle ones cost no thread); the request head has
// a short deadline of its own and the whole request a longer one; calls run on a fixed set of
// workers. A connection that cannot be served gets 503 with a text, never a bare reset.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "bridge/table.h"
#include "core/context.h"
#include "core/error.h"
#include "headless/http.h"

namespace veldrin::headless {

struct Options {
  std::string host = "127.0.0.1";
  int port = 34115;  // 0 picks a free port
  std::string token;
  // From accepting a connection to the end of its request head; a slower client gets 408.
  std::chrono::milliseconds headDeadline{5'000};
  // From accepting a connection to the last byte of its request body.
  std::chrono::milliseconds requestDeadline{10'000};
  // Larger bridge bodies are refused with 413 without being read.
  size_t maxBody = 4 << 20;
  // This user's connections at once; one more is answered 503 at once.
  size_t maxConnections = 64;
  // Threads that run bridge calls and routes; more calls wait their turn.
  size_t workers = 8;
};

// A token set through the environment must be at least this long.
inline constexpr size_t kMinTokenLength = 32;

// Parses "--listen" values: "127.0.0.1:PORT", "localhost:PORT" or "[::1]:PORT". Non-loopback is refused.
Result<Options> ParseListen(std::string_view value);

// A fresh random token (hex), unless VELDRIN_BRIDGE_TOKEN is set; a set token shorter than
// kMinTokenLength is refused.
Result<std::string> TokenFromEnvOrRandom();

// The page address printed at start: the token goes in the fragment, percent-encoded where a
// character would not come back unchanged from the page's reading of it ("+", "/", "=", ...).
std::string PageURL(std::string_view host, int port, std::string_view token);

class Server {
 public:
  Server(const bridge::Table& table, Context ctx, Options opts);
  ~Server();

  // Who may use a route: Token needs what a bridge call needs (the bearer token, and the page's
  // own Origin when one is named); Open needs only a loopback Host.
  enum class Access { Token, Open };
  // Runs on a worker with the request read whole (body included, up to maxBody).
  using Handler = std::function<Response(const Request&)>;
  // Adds a route for exactly `method` and `path`, ahead of the page and the bridge. Before Serve().
  void Handle(std::string method, std::string path, Access access, Handler handler);

  // Binds; the port is known afterwards.
  Status Bind();
  int Port() const;
  std::string URL() const;  // PageURL of the bound address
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
