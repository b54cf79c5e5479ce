#pragma once
// A libcurl client whose transfers run on event loops (a thread each, epoll under curl's socket
// interface; one loop unless asked for more): connections and DNS answers are shared by every
// request of a loop, each has a total time limit, prompt cancellation from a Context, a body cap
// and incremental reading.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace veldrin::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  // Redirects are followed for GET, HEAD and POST (a POST turns into a GET after 301, 302 and
  // 303); any other method gets the redirect itself as its answer. A redirect that would carry
  // the body to another origin (307, 308) or lead from https to http is not followed either: it
  // is the answer. Authorization and Cookie headers are dropped when the origin changes.
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty, or always for POST/PUT/PATCH
  // Limit for the whole exchange: connecting, sending, waiting and reading the body. 0: none.
  std::chrono::milliseconds timeout{0};
  // Do(): read at most this many body bytes; the rest is not read and that is not an error
  // (Response::truncated tells). 0: no cap.
  size_t maxBody = 0;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response, in arrival order
  std::string body;
  bool truncated = false;
  // First header value with this name (ASCII case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// The URL as error texts show it: a password in its user part is replaced by "xxxxx".
std::string RedactURL(std::string_view url);
// Why curl would refuse to parse `url` as a request target ("parse \"<url>\": <reason>", with any
// password masked), or "" when it parses.
std::string URLProblem(const std::string& url);

// The total time limit of a request ran out. The error text is curl's, naming host and port.
const Error& ErrTimeout();
// A stream handler returned false; the transfer was stopped and its connection closed.
const Error& ErrStopped();

// Thread-safe: Do, Stream and Start may be called from any thread at once. A transfer runs, and
// calls its handlers, on one loop thread of the client, which starts with the first request it
// gets; handlers must not block it. The destructor ends what is still running (ErrCanceled) and must
// not run on the loop thread.
class Client {
 public:
  // `maxIdle`: how many idle connections each loop keeps for reuse. `loops`: how many event loops
  // share the transfers (0: one per core the process may run on, at most kMaxLoops). A transfer
  // goes to the loop with the fewest in flight, the first on a tie, so a further loop only starts
  // once transfers overlap.
  explicit Client(size_t maxIdle = 4, size_t loops = 1);
  static constexpr size_t kMaxLoops = 4;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole body (up to maxBody). Cancelling `ctx` ends the
  // transfer promptly and returns an error that Is ErrCanceled()/ErrDeadlineExceeded().
  Result<Response> Do(const Context& ctx, const Request& req);

  struct StreamHandlers {
    // Called once with status and headers (empty body) before the first piece of body, or at the
    // end when there is no body. Returning false stops the transfer (ErrStopped).
    std::function<bool(const Response&)> onResponse;
    // Called with each piece of body as it arrives. Returning false stops the transfer (ErrStopped).
    std::function<bool(std::string_view)> onData;
    // Optional, asked before each piece: true leaves the piece unread and pauses the transfer until
    // `resume` (callable from any thread, while the client lives) is called: the reader holds
    // enough for now.
    std::function<bool(const std::function<void()>& resume)> holdBack;
    // Optional, asked when onData stopped the transfer: true when the answer is whole and only the
    // body's end is left (an event stream after its closing event). The transfer then ends for the
    // caller at once, as stopped, while the loop reads and drops the rest for a moment, so that
    // the connection can serve the next request instead of being closed.
    std::function<bool()> answered;
  };
  // Sends the request and hands the body over piece by piece; the returned Response has no body.
  Result<Response> Stream(const Context& ctx, const Request& req, const StreamHandlers& handlers);

  using DoneFunc = std::function<void(Result<Response>)>;
  // Starts the request on the loop and returns at once. The handlers, then `done` (exactly once,
  // with what Stream would return), run on the loop thread. Without onData the body is collected
  // into the Response as Do does. `ctx` must stay valid until `done` has been called.
  void Start(const Context& ctx, Request req, StreamHandlers handlers, DoneFunc done);

 private:
  using TransferID = uint64_t;
  struct Loop;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veldrin::http
