/*
 * Serves HTTP on a loopback port with one loop thread, which owns the connections and an epoll
 * set, and a pool of workers that run routes and bridge calls. A connection goes through the
 * phases Head, Body, Working, Writing and Draining; a refusal jumps straight to Writing. route
 * checks a request before its body is read, bodyRead queues the call, and a worker puts the answer
 * in `finished` and wakes the loop to send it. Routes are added and Bind is called before Serve,
 * which blocks until Stop.
 */
#include "headless/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "assets/assets.h"
#include "assets/page_policy.h"
#include "core/text.h"
#include "headless/peer.h"

namespace veldrin::headless {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Once the answer is ready it gets this long to go out, whatever reading took.
constexpr auto kWriteDeadline = 5s;
// After the answer, a body left unread is drained briefly, so the close is no reset that could
// overtake the answer.
constexpr auto kDrainDeadline = 500ms;
// The drain also ends after this many bytes, so a peer that keeps sending cannot stretch it.
constexpr size_t kDrainMost = 256 << 10;

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// The page shows this text for a bridge call it could not make; a person opening the address sees it too.
constexpr std::string_view kBusyText = "Veldrin 后台服务同时处理的连接已达上限，请稍后重试";

// CRYPTO_memcmp needs equal lengths, so these are compared first; it then takes the same time
// wherever the bytes differ, which keeps timing from revealing how much of a guess was right. An
// empty token matches nothing.
bool tokenMatches(std::string_view header, const std::string& token) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!text::hasPrefix(header, kPrefix)) return false;
  std::string_view got = header.substr(kPrefix.size());
  if (got.size() != token.size() || token.empty()) return false;
  return CRYPTO_memcmp(got.data(), token.data(), token.size()) == 0;
}

bool validMethodName(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// What the loop sends on one connection. The bytes behind `asset` are not copied, so they must
// stay in place until the answer has been sent.
struct Answer {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  std::string_view asset;  // the body instead, when it is an embedded file
  bool page = false;       // carries the page: gets the content security policy
  std::string_view cacheControl = "no-store";
  bool gzip = false;  // the asset is the gzip copy
  bool vary = false;  // the answer depends on Accept-Encoding
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer answerOf(int status, std::string type, std::string body) {
  Answer a;
  a.status = status;
  a.type = std::move(type);
  a.body = std::move(body);
  return a;
}
Answer jsonAnswer(int status, const json::OrderedJson& body) {
  return answerOf(status, "application/json", json::Dump(body));
}
Answer textAnswer(int status, std::string body) {
  return answerOf(status, "text/plain; charset=utf-8", std::move(body));
}
Answer busyAnswer() { return jsonAnswer(503, {{"error", kBusyText}}); }

std::string renderHead(const Answer& a) {
  // The pointer, not the size, tells whether there is an asset. startWriting uses the same test,
  // and the two must agree or Content-Length would not match the body sent.
  size_t length = a.asset.data() ? a.asset.size() : a.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + ReasonPhrase(a.status) + "\r\n";
  out += "Content-Type: " + a.type + "\r\n";
  out += "Content-Length: " + std::to_string(length) + "\r\n";
  if (a.gzip) out += "Content-Encoding: gzip\r\n";
  if (a.vary) out += "Vary: Accept-Encoding\r\n";
  out += "Connection: close\r\n";
  out += "Cache-Control: " + std::string(a.cacheControl) + "\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  if (a.page) {
    out += "Content-Security-Policy: " + std::string(assets::kPageContentSecurityPolicy) + "\r\n";
    out += "X-Frame-Options: DENY\r\n";
  }
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  return out;
}

Answer fromResponse(Response r) {
  Answer a = answerOf(r.status, std::move(r.contentType), std::move(r.body));
  // Framing and the fixed headers are the server's: a route cannot set them twice.
  for (auto& h : r.headers) {
    // Header names do not depend on case, so "Content-Length" and "content-length" must both be
    // caught.
    std::string lower = text::toLowerASCII(h.first);
    if (lower == "content-length" || lower == "connection" || lower == "content-type" || lower == "transfer-encoding" ||
        lower == "cache-control")
      continue;
    // A line break inside a name or value would end the header early and turn the remainder into
    // headers or body. Such a header is dropped and the rest of the answer stands.
    if (h.first.find_first_of(":\r\n") != std::string::npos || h.second.find_first_of("\r\n") != std::string::npos)
      continue;
    a.headers.push_back(std::move(h));
  }
  return a;
}

// Last resort when nothing can be kept for a connection: say 503 and close, without waiting.
void refuseAtOnce(int fd) {
  std::string busy = renderHead(busyAnswer()) + busyAnswer().body;
  (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // Closing a socket with unread input makes the kernel send a reset, which can discard the
  // answer, so what has already arrived is read away first.
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

}  // namespace

// Splits HOST:PORT, with IPv6 in brackets: "[::1]:80" gives host "::1" and port "80". Port 0 is
// accepted and leaves the choice of a free port to the kernel.
Result<Options> ParseListen(std::string_view value) {
  Options o;
  std::string_view host, port;
  if (!value.empty() && value[0] == '[') {
    auto close = value.find("]:");
    if (close == std::string_view::npos) return Fail("--listen: expected HOST:PORT");
    host = value.substr(1, close - 1);
    port = value.substr(close + 2);
  } else {
    auto colon = value.rfind(':');
    if (colon == std::string_view::npos) return Fail("--listen: expected HOST:PORT");
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (!IsLoopbackName(host)) return Fail("--listen: only loopback addresses are allowed");
  if (port.empty() || port.size() > 5) return Fail("--listen: bad port");
  // At most five digits reach this loop, so p stays at or below 99999 and cannot overflow; the
  // check after it rejects what lies above 65535.
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail("--listen: bad port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return Fail("--listen: bad port");
  // Bind turns the host into an address with inet_pton, which takes numeric addresses only, so the
  // name is replaced here.
  o.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  o.port = p;
  return o;
}

Result<std::string> TokenFromEnvOrRandom() {
  // A variable that is set but too short is an error and does not fall back to a random token, so
  // the user is not left with a token other than the one configured.
  if (const char* t = std::getenv("VELDRIN_BRIDGE_TOKEN"); t && *t) {
    std::string token = t;
    // The token is the only thing between any local program or web page and the agent's commands.
    if (token.size() < kMinTokenLength)
      return Fail("VELDRIN_BRIDGE_TOKEN must be at least " + std::to_string(kMinTokenLength) + " characters long");
    return token;
  }
  // 24 random bytes become 48 hex digits.
  unsigned char buf[24];
  if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no safe token without randomness
  return text::hexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// The token goes into the fragment, which a browser keeps to itself and does not send with the
// request.
std::string PageURL(std::string_view host, int port, std::string_view token) {
  std::string out = "http://" + std::string(host == "::1" ? "[::1]" : host) + ":" + std::to_string(port) + "/#token=";
  // Bytes outside the unreserved URL characters are percent-encoded, so "a/b" becomes "a%2Fb".
  for (unsigned char c : token) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      text::appendHex(out, c, /*upper=*/true);
    }
  }
  return out;
}

// State falls into two groups by thread: what workers and Stop share is guarded by `mu`, while
// connections and their counters belong to the thread in serve and take no lock.
struct Server::Impl {
  const bridge::Table& table;
  Context ctx;
  Options opts;
  int port = 0;
  int listenFd = -1;
  int wake[2] = {-1, -1};  // Stop and finished calls write here to wake the loop
  int epfd = -1;
  int spareFd = -1;  // given up when descriptors run out, to answer one connection 503
  const uid_t ownUid = ::geteuid();

  struct Route {
    Access access;
    Handler handler;
  };
  // Looked up by method and exact path without a lock, and queued calls keep pointers to the
  // handlers inside, so the map must not change once Serve runs.
  std::map<std::pair<std::string, std::string>, Route> routes;

  // Shared with the workers and Stop, under `mu`.
  std::mutex mu;
  std::condition_variable work;
  // Never reset, so a Stop that comes before Serve makes Serve return at once, and a stopped
  // server cannot be started again.
  bool stopped = false;
  bool workersEnd = false;
  // Names its connection by id, not by pointer: the answer is matched against `conns` only when
  // the loop picks it up.
  struct Job {
    uint64_t conn;
    std::function<Answer()> run;
  };
  std::deque<Job> jobs;
  std::vector<std::pair<uint64_t, Answer>> finished;
  std::vector<std::thread> workers;

  // The loop's own.
  enum class Phase { Head, Body, Working, Writing, Draining };
  using Call = std::function<Answer(Request)>;
  struct Conn {
    int fd = -1;
    Phase phase = Phase::Head;
    bool counted = true;  // one of this user's connections being served (not one being refused)
    // `deadline` belongs to the current phase and is replaced as the phase changes; `accepted`
    // stays, so that the time for the whole request counts from the start.
    Clock::time_point accepted, deadline;
    uint32_t events = 0;  // epoll interest; 0 while off the epoll set
    // First the head as it arrives, then whatever followed the blank line, which is the start of
    // the body.
    std::string in;
    Request req;
    size_t bodyLength = 0;
    Call call;  // what the request asks for, once its body is in
    std::string out;
    std::string_view outBody;
    size_t sent = 0;
    size_t drained = 0;
  };
  // Erasing one entry of a std::map leaves references to the others valid, which the handlers
  // taking a Conn& rely on. Ids only count up, so a late answer cannot reach a newer connection.
  std::map<uint64_t, Conn> conns;
  uint64_t nextId = 2;  // 0 and 1 are the listener and the wake pipe
  size_t served = 0;    // counted connections
  size_t refusing = 0;  // connections getting their 503

  Impl(const bridge::Table& t, Context c, Options o) : table(t), ctx(std::move(c)), opts(std::move(o)) {
    // Both ends are non-blocking: the loop can read until the pipe is empty, and a worker that
    // writes while holding `mu` cannot get stuck.
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  ~Impl() {
    for (int fd : {listenFd, wake[0], wake[1], epfd, spareFd})
      if (fd >= 0) ::close(fd);
  }

  void wakeLoop() {
    // A failed write can be ignored when the pipe is full, because the bytes already in it will
    // wake the loop.
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
  }

  // --- workers ---

  void startWorkers() {
    // A setting of 0 still gives one worker. If not even one thread can be started, bodyRead
    // answers 503.
    size_t n = std::max<size_t>(1, opts.workers);
    for (size_t i = 0; i < n; ++i) {
      try {
        workers.emplace_back([this] { workerLoop(); });
      } catch (const std::system_error&) {
        break;  // fewer workers; calls wait longer
      }
    }
  }

  void workerLoop() {
    std::unique_lock lk(mu);
    for (;;) {
      work.wait(lk, [&] { return workersEnd || !jobs.empty(); });
      if (workersEnd) return;
      Job job = std::move(jobs.front());
      jobs.pop_front();
      // The lock is released while the call runs, so the loop and the other workers can go on.
      lk.unlock();
      Answer a;
      try {
        a = job.run();
      } catch (const std::exception&) {
        // Out of memory, or a route that threw: this call fails, the server goes on.
        a = jsonAnswer(500, {{"error", "internal error"}});
      }
      lk.lock();
      finished.emplace_back(job.conn, std::move(a));
      wakeLoop();
    }
  }

  // Calls still queued are dropped, but one that is already running is waited for, so this takes
  // as long as the slowest of them.
  void stopWorkers() {
    {
      std::lock_guard lk(mu);
      workersEnd = true;
      jobs.clear();
    }
    work.notify_all();
    for (auto& t : workers) t.join();
    workers.clear();
  }

  // --- the epoll set ---

  void watch(uint64_t id, Conn& c, uint32_t events) {
    if (c.events == events) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    // Interest 0 takes the descriptor off the set instead of leaving an empty mask: epoll reports
    // hang-ups and errors even then, and would wake the loop over and over while a call is being
    // worked on.
    if (events == 0) {
      ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    } else if (c.events == 0) {
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, c.fd, &ev);
    } else {
      ::epoll_ctl(epfd, EPOLL_CTL_MOD, c.fd, &ev);
    }
    c.events = events;
  }

  // The Conn is destroyed here, so callers return without touching their reference again.
  void closeConn(std::map<uint64_t, Conn>::iterator it) {
    Conn& c = it->second;
    if (c.events) ::epoll_ctl(epfd, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    (c.counted ? served : refusing)--;
    conns.erase(it);
  }

  // --- accepting ---

  void acceptAll() {
    for (;;) {
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        admit(fd);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors, the waiting connection would keep the listener readable and the loop
      // spinning. Giving up the spare makes room to accept one connection, refuse it and close it,
      // after which the spare is opened again.
      if ((errno == EMFILE || errno == ENFILE) && spareFd >= 0) {
        ::close(spareFd);
        spareFd = -1;
        fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) refuseAtOnce(fd);
        spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        continue;
      }
      return;  // EAGAIN, or nothing to be done now
    }
  }

  void admit(int fd) {
    // Another local user's connection is closed before it costs anything: it could otherwise
    // hold the connections this user's page needs.
    auto owner = PeerOwner(fd);
    // An owner that cannot be determined is turned away too; only this user and root get in.
    if (!owner || (*owner != ownUid && *owner != 0)) {
      ::close(fd);
      return;
    }
    // The head and an embedded file go out in separate sends. Without this option the second could
    // be held back until the peer acknowledges the first.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto now = Clock::now();
    // With a limit of 10, ten connections are served, up to 40 more are kept just long enough to
    // receive their 503, and beyond those the answer is sent without keeping the connection.
    if (served >= opts.maxConnections) {
      if (refusing >= opts.maxConnections * 4) {
        refuseAtOnce(fd);
        return;
      }
      uint64_t id = nextId++;
      Conn& c = conns[id];
      c.fd = fd;
      // Must be set, and `refusing` raised, before startWriting: that call may close the
      // connection at once, and closeConn picks the counter to lower by this flag.
      c.counted = false;
      c.accepted = now;
      ++refusing;
      startWriting(id, c, busyAnswer());
      return;
    }
    uint64_t id = nextId++;
    Conn& c = conns[id];
    c.fd = fd;
    c.accepted = now;
    c.phase = Phase::Head;
    c.deadline = now + std::min(opts.headDeadline, opts.requestDeadline);
    ++served;
    watch(id, c, EPOLLIN | EPOLLRDHUP);
  }

  // --- reading ---

  // Reads what is there, up to `most` bytes in all. False when the peer has closed or failed.
  static bool readAvailable(Conn& c, std::string& into, size_t most) {
    char buf[16 << 10];
    // Reaching the limit also returns true. What is left stays in the socket, and level-triggered
    // epoll reports it again.
    while (into.size() < most) {
      ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, most - into.size()), 0);
      if (n > 0) {
        into.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    return true;
  }

  void onReadable(uint64_t id, Conn& c) {
    if (c.phase == Phase::Head) {
      // One byte more than the limit and the blank line, 16384 + 4 + 1 = 16389, so that a buffer
      // without an end tells a head that is too large from one still arriving.
      bool open = readAvailable(c, c.in, kMaxHead + 4 + 1);
      auto end = c.in.find("\r\n\r\n");
      // The end is looked for before `open` is considered, so a peer that sent its whole head and
      // then closed its sending side still gets an answer.
      if (end == std::string::npos) {
        if (c.in.size() > kMaxHead + 4) return startWriting(id, c, textAnswer(431, "request head too large\n"));
        if (!open) return closeConn(conns.find(id));
        return;
      }
      std::string rest = c.in.substr(end + 4);
      c.in.resize(end);
      if (!ParseHead(c.in, c.req) || c.req.duplicateHost) return startWriting(id, c, textAnswer(400, "bad request\n"));
      c.in = std::move(rest);
      return route(id, c);
    }
    if (c.phase == Phase::Body) {
      bool open = readAvailable(c, c.in, c.bodyLength);
      // As with the head, a complete body counts even when the peer has closed its sending side;
      // only an incomplete one ends the connection without an answer.
      if (c.in.size() >= c.bodyLength) return bodyRead(id, c);
      if (!open) closeConn(conns.find(id));
      return;
    }
    if (c.phase == Phase::Draining) {
      std::string sink;
      bool open = readAvailable(c, sink, kDrainMost);
      c.drained += sink.size();
      if (!open || c.drained >= kDrainMost) closeConn(conns.find(id));
    }
  }

  // --- routing ---

  // What a bridge call needs, checked before its body is read; an answer when it fails.
  std::optional<Answer> tokenAccess(const Request& req) const {
    // A request without Origin passes this check, since programs other than browsers usually send
    // none; it still needs the token.
    if (req.Has("origin") && !ownOrigin(req.Header("origin"))) return jsonAnswer(403, {{"error", "forbidden origin"}});
    if (!tokenMatches(req.Header("authorization"), opts.token)) return jsonAnswer(401, {{"error", "unauthorized"}});
    return std::nullopt;
  }

  // The page's own origin as a browser names it, for each loopback spelling of this server.
  bool ownOrigin(std::string_view origin) const {
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
      if (origin == "http://" + std::string(host) + ":" + std::to_string(port)) return true;
    return false;
  }

  // The announced body length, or the answer refusing it.
  std::optional<Answer> bodyLength(const Request& req, size_t& length) const {
    // Only bodies with an announced length are read, so a chunked one is refused here.
    if (req.Has("transfer-encoding")) return jsonAnswer(411, {{"error", "length required"}});
    length = 0;
    if (req.Has("content-length")) {
      const std::string v = req.Header("content-length");
      // Twelve digits at most, so stoull can neither overflow nor throw; the empty value, which
      // would make it throw, is refused as well.
      if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos || req.duplicateLength)
        return jsonAnswer(400, {{"error", "bad content length"}});
      length = std::stoull(v);
    }
    if (length > opts.maxBody) return jsonAnswer(413, {{"error", "request body too large"}});
    return std::nullopt;
  }

  // Decides on a request whose head is read. Adding a route: Server::Handle, or a branch here
  // for something the server itself answers.
  void route(uint64_t id, Conn& c) {
    const Request& req = c.req;
    if (!IsLoopbackName(HostOnly(req.Header("host"))))
      return startWriting(id, c, textAnswer(421, "misdirected request\n"));

    // Registered routes come before the bridge and the embedded files. A registered path asked for
    // with another method falls through to the branches below.
    if (auto r = routes.find({req.method, req.path}); r != routes.end()) {
      if (r->second.access == Access::Token)
        if (auto refused = tokenAccess(req)) return startWriting(id, c, std::move(*refused));
      const Handler* handler = &r->second.handler;
      return readBodyThen(id, c, [handler](Request req) { return fromResponse((*handler)(req)); });
    }
    if (req.method == "POST" && text::hasPrefix(req.path, "/bridge/")) {
      // Everything a foreign page or program could abuse is checked before the body is read.
      if (auto refused = tokenAccess(req)) return startWriting(id, c, std::move(*refused));
      std::string method = req.path.substr(std::string_view("/bridge/").size());
      if (!validMethodName(method)) return startWriting(id, c, jsonAnswer(404, {{"error", "unknown method"}}));
      // The name is captured by value because the call runs later on a worker, when this function
      // has long returned.
      return readBodyThen(id, c, [this, method](Request req) { return bridgeCall(method, req.body); });
    }
    if (req.method == "POST") return startWriting(id, c, jsonAnswer(404, {{"error", "unknown method"}}));
    // Embedded files need no token: the browser must load the page before its script can read the
    // token from the fragment. They are answered on the loop itself, without a worker.
    if (req.method == "GET") return startWriting(id, c, assetAnswer(req));
    startWriting(id, c, textAnswer(405, "method not allowed\n"));
  }

  Answer assetAnswer(const Request& req) const {
    auto a = assets::Find(req.path);
    if (!a) return textAnswer(404, "not found\n");
    Answer out = answerOf(200, std::string(a->mimeType), "");
    out.page = true;
    out.asset = a->data;
    if (!a->gzip.empty()) {
      // Set for the plain copy too, so that a cache does not hand one form to a client that asked
      // for the other.
      out.vary = true;
      if (AcceptsGzip(req.Header("accept-encoding"))) {
        out.asset = a->gzip;
        out.gzip = true;
      }
    }
    // Hashed names change with their content; the page itself must always be asked for again.
    if (a->immutable) out.cacheControl = kImmutable;
    return out;
  }

  Answer bridgeCall(const std::string& method, const std::string& body) {
    auto reply = table.Call(ctx, method, body);
    // A call that ran and failed is still a 200, with `error` in place of `result`; 404 and 400
    // are kept for an unknown name and for bad arguments.
    switch (reply.kind) {
      case bridge::Reply::Kind::Ok: return jsonAnswer(200, {{"result", reply.result}});
      case bridge::Reply::Kind::Failed: return jsonAnswer(200, {{"error", reply.error}});
      case bridge::Reply::Kind::UnknownMethod: return jsonAnswer(404, {{"error", reply.error}});
      case bridge::Reply::Kind::BadArguments: return jsonAnswer(400, {{"error", reply.error}});
    }
    return jsonAnswer(500, {{"error", "internal"}});
  }

  void readBodyThen(uint64_t id, Conn& c, Call call) {
    if (auto refused = bodyLength(c.req, c.bodyLength)) return startWriting(id, c, std::move(*refused));
    c.call = std::move(call);
    c.phase = Phase::Body;
    // Counted from acceptance, not from now, so a slow head leaves less time for the body.
    c.deadline = c.accepted + opts.requestDeadline;
    // The body may have arrived together with the head, or be empty. Waiting for the socket would
    // then stall, as nothing more need come.
    if (c.in.size() >= c.bodyLength) return bodyRead(id, c);
    watch(id, c, EPOLLIN | EPOLLRDHUP);
  }

  void bodyRead(uint64_t id, Conn& c) {
    // Both callers make sure that enough bytes are there, so this only cuts off what came after
    // the body.
    c.in.resize(c.bodyLength);
    c.req.body = std::move(c.in);
    c.in.clear();
    Call call = std::move(c.call);
    c.call = nullptr;
    c.phase = Phase::Working;
    watch(id, c, 0);  // a peer that hangs up meanwhile is noticed when the answer is written
    {
      std::lock_guard lk(mu);
      // Without a worker a queued job would never run and its connection, which has no deadline
      // while Working, would stay open; it gets the 503 below instead.
      if (!workers.empty()) {
        jobs.push_back(
            {id, [call = std::move(call), req = std::move(c.req)]() mutable { return call(std::move(req)); }});
        work.notify_one();
        return;
      }
    }
    startWriting(id, c, busyAnswer());
  }

  // --- writing ---

  void startWriting(uint64_t id, Conn& c, Answer a) {
    c.call = nullptr;
    c.out = renderHead(a);
    if (a.asset.data()) {
      c.outBody = a.asset;
    } else {
      // A generated body is joined to the head so both can leave in one send, while an embedded
      // file is only pointed at.
      c.out += a.body;
      c.outBody = {};
    }
    c.sent = 0;
    c.phase = Phase::Writing;
    c.deadline = Clock::now() + kWriteDeadline;
    // Writing is tried at once, since a short answer usually fits the socket buffer; epoll is
    // needed only for what remains.
    if (!writeSome(c)) return closeConn(conns.find(id));
    if (c.sent == c.out.size() + c.outBody.size()) return finishWriting(id, c);
    watch(id, c, EPOLLOUT);
  }

  // False when the peer is gone.
  static bool writeSome(Conn& c) {
    const size_t total = c.out.size() + c.outBody.size();
    while (c.sent < total) {
      const char* p;
      size_t n;
      // `sent` runs over head and file as one stream: with a 200-byte head and a 1000-byte file,
      // 500 bytes sent means going on at byte 300 of the file with 700 left.
      if (c.sent < c.out.size()) {
        p = c.out.data() + c.sent;
        n = c.out.size() - c.sent;
      } else {
        p = c.outBody.data() + (c.sent - c.out.size());
        n = total - c.sent;
      }
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
      ssize_t w = ::send(c.fd, p, n, MSG_NOSIGNAL);
      if (w > 0) {
        c.sent += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
    return true;
  }

  void onWritable(uint64_t id, Conn& c) {
    if (!writeSome(c)) return closeConn(conns.find(id));
    if (c.sent == c.out.size() + c.outBody.size()) finishWriting(id, c);
  }

  void finishWriting(uint64_t id, Conn& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.out.clear();
    c.phase = Phase::Draining;
    c.deadline = Clock::now() + kDrainDeadline;
    watch(id, c, EPOLLIN | EPOLLRDHUP);
    // Input may already be waiting, so it is read right away. This can close the connection, so it
    // has to be the last step.
    onReadable(id, c);
  }

  // --- the loop ---

  void expire(Clock::time_point now) {
    for (auto it = conns.begin(); it != conns.end();) {
      // Taken beforehand, because closeConn erases the current entry, and startWriting may do so
      // too.
      auto next = std::next(it);
      Conn& c = it->second;
      // A call being worked on has no deadline. A late head or body is answered with 408 and gets
      // a new deadline for writing; a late write or drain is simply closed.
      if (c.phase != Phase::Working && c.deadline <= now) {
        if (c.phase == Phase::Head) {
          startWriting(it->first, c, textAnswer(408, "request timeout\n"));
        } else if (c.phase == Phase::Body) {
          startWriting(it->first, c, jsonAnswer(408, {{"error", "request timeout"}}));
        } else {
          closeConn(it);
        }
      }
      it = next;
    }
  }

  int waitMillis(Clock::time_point now) const {
    auto until = now + 1h;
    for (const auto& [id, c] : conns)
      if (c.phase != Phase::Working) until = std::min(until, c.deadline);
    // Rounded up: with 0.4 ms left, rounding down would give 0 and make the loop spin until the
    // deadline passed. An overdue deadline is clamped to 0, and no wait is longer than a minute.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
  }

  void takeFinished() {
    std::vector<std::pair<uint64_t, Answer>> done;
    {
      std::lock_guard lk(mu);
      // Swapping keeps the lock short and lets the answers be written without it, so workers are
      // not held up by sockets.
      done.swap(finished);
    }
    for (auto& [id, a] : done) {
      auto it = conns.find(id);
      if (it != conns.end() && it->second.phase == Phase::Working) startWriting(id, it->second, std::move(a));
    }
  }

  void serve() {
    {
      std::lock_guard lk(mu);
      // Covers a Stop that came first and a Bind that failed or was never called.
      if (stopped || listenFd < 0 || epfd < 0) return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, listenFd, &ev);
    if (wake[0] >= 0) {
      ev.data.u64 = 1;
      ::epoll_ctl(epfd, EPOLL_CTL_ADD, wake[0], &ev);
    }
    startWorkers();
    epoll_event events[64];
    for (;;) {
      // A negative n, as after a signal, skips the events but still lets finished answers and
      // deadlines be handled.
      int n = ::epoll_wait(epfd, events, 64, waitMillis(Clock::now()));
      {
        std::lock_guard lk(mu);
        if (stopped) break;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) {
          acceptAll();
        } else if (id == 1) {
          char buf[256];
          // Emptied completely: many wakes may have piled up, and one takeFinished collects all
          // their answers.
          while (::read(wake[0], buf, sizeof buf) > 0) {
          }
        } else if (auto it = conns.find(id); it != conns.end()) {
          Conn& c = it->second;
          if (c.phase == Phase::Writing) {
            onWritable(id, c);
          } else {
            onReadable(id, c);
          }
        }
      }
      takeFinished();
      expire(Clock::now());
    }
    // Stopped: every connection ends now, answered or not.
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, listenFd, nullptr);
    // A Conn does not close its descriptor when destroyed, so this is done by hand before the map
    // is cleared.
    for (auto& [id, c] : conns) {
      ::shutdown(c.fd, SHUT_RDWR);
      ::close(c.fd);
    }
    conns.clear();
    served = refusing = 0;
    // Running calls are waited for, so no worker is left when Serve returns; their answers are no
    // longer sent.
    stopWorkers();
  }

  // Can be called from another thread and more than once. It only asks; the loop does the closing.
  void stop() {
    std::lock_guard lk(mu);
    stopped = true;
    // Shutting down the listener makes epoll report it, which wakes the loop even if the pipe
    // could not be created.
    if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
    wakeLoop();
  }
};

Server::Server(const bridge::Table& table, Context ctx, Options opts)
    : impl_(std::make_unique<Impl>(table, std::move(ctx), std::move(opts))) {}

// Stop does not wait, and Impl is freed right after, so a Serve on another thread must have
// returned before the object is destroyed.
Server::~Server() { Stop(); }

void Server::Handle(std::string method, std::string path, Access access, Handler handler) {
  // Adding the same method and path again replaces the earlier handler.
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{access, std::move(handler)};
}

Status Server::Bind() {
  const std::string& host = impl_->opts.host;
  const bool v6 = host == "::1";
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail("cannot listen on " + host);
  // Lets a restarted program bind while connections of the previous run are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(impl_->opts.port));
    ::inet_pton(AF_INET6, "::1", &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(impl_->opts.port));
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      ::close(fd);
      return Fail("cannot listen on " + host);
    }
    len = sizeof *a;
  }
  std::string where = impl_->opts.port == 0 ? host : host + ":" + std::to_string(impl_->opts.port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 256) != 0) {
    ::close(fd);
    return Fail("cannot listen on " + where);
  }
  // The port is read back because port 0 lets the kernel choose; URL and the origin check need the
  // real number.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Stop may read the descriptor from another thread, so it is published under the lock.
  std::lock_guard lk(impl_->mu);
  impl_->listenFd = fd;
  return {};
}

int Server::Port() const { return impl_->port; }

// Useful only after Bind, as the port is 0 until then. The result contains the access token.
std::string Server::URL() const { return PageURL(impl_->opts.host, impl_->port, impl_->opts.token); }

void Server::Serve() { impl_->serve(); }

void Server::Stop() { impl_->stop(); }

}  // namespace veldrin::headless
