#include "headless/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "assets/assets.h"
#include "assets/page_policy.h"
#include "core/text.h"

namespace veldrin::headless {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 16 << 10;

bool isLoopbackName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
}

// The Host header without its port: "127.0.0.1:34115" -> "127.0.0.1", "[::1]:80" -> "[::1]".
std::string_view hostOnly(std::string_view h) {
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return close == std::string_view::npos ? h : h.substr(0, close + 1);
  }
  auto colon = h.find(':');
  return colon == std::string_view::npos ? h : h.substr(0, colon);
}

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

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 421: return "Misdirected Request";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

struct Request {
  std::string method, target, path;
  std::map<std::string, std::string> headers;  // names in lower case
  bool duplicateHost = false, duplicateLength = false;
  std::string Header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  bool page = false;  // carries the page: gets the content security policy
};

Answer jsonAnswer(int status, const json::OrderedJson& body) { return {status, "application/json", json::Dump(body)}; }
Answer textAnswer(int status, std::string body) { return {status, "text/plain; charset=utf-8", std::move(body)}; }

// One connection: reads with a deadline for the whole request, writes within the same bound.
class Conn {
 public:
  Conn(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  // Reads until the blank line that ends the head. False on timeout, close or an oversized head
  // (`tooLarge`).
  bool readHead(std::string& head, std::string& rest, bool& tooLarge) {
    std::string buf;
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buf.substr(0, end);
        rest = buf.substr(end + 4);
        return true;
      }
      if (buf.size() > kMaxHead) {
        tooLarge = true;
        return false;
      }
      if (!readSome(buf, kMaxHead + 1 - buf.size())) return false;
    }
  }

  bool readBody(std::string& body, size_t length) {
    while (body.size() < length)
      if (!readSome(body, length - body.size())) return false;
    return true;
  }

  // The answer gets a few seconds of its own, also when reading used the whole deadline.
  void write(const std::string& data) {
    deadline_ = Clock::now() + std::chrono::seconds(5);
    size_t off = 0;
    while (off < data.size()) {
      if (!wait(POLLOUT)) return;
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

 private:
  bool wait(short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      if (r == 0) continue;
      if (p.revents & (POLLERR | POLLNVAL)) return false;
      return true;
    }
  }
  bool readSome(std::string& into, size_t most) {
    if (!wait(POLLIN)) return false;
    char buf[16 << 10];
    ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, most), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  Clock::time_point deadline_;
};

bool parseHead(const std::string& head, Request& req) {
  auto lineEnd = head.find("\r\n");
  std::string_view first = std::string_view(head).substr(0, lineEnd);
  auto sp1 = first.find(' ');
  auto sp2 = first.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(first.substr(0, sp1));
  req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!text::hasPrefix(first.substr(sp2 + 1), "HTTP/1.")) return false;
  if (req.target.empty() || req.target[0] != '/') return false;
  req.path = req.target.substr(0, req.target.find_first_of("?#"));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string_view line = std::string_view(head).substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string name = text::toLowerASCII(line.substr(0, colon));
    if (name.find_first_of(" \t") != std::string::npos) return false;
    std::string value(text::trimSpace(line.substr(colon + 1)));
    if (name == "host" && req.headers.count(name)) req.duplicateHost = true;
    if (name == "content-length" && req.headers.count(name)) req.duplicateLength = true;
    req.headers[name] = value;
  }
  return true;
}

std::string render(const Answer& a) {
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  out += "Content-Type: " + a.type + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "X-Content-Type-Options: nosniff\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  if (a.page) {
    out += "Content-Security-Policy: " + std::string(assets::kPageContentSecurityPolicy) + "\r\n";
    out += "X-Frame-Options: DENY\r\n";
  }
  out += "\r\n";
  return out + a.body;
}

}  // namespace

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
  if (!isLoopbackName(host)) return Fail("--listen: only loopback addresses are allowed");
  if (port.empty() || port.size() > 5) return Fail("--listen: bad port");
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Fail("--listen: bad port");
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return Fail("--listen: bad port");
  o.host = host == "localhost" ? "127.0.0.1" : std::string(host);
  o.port = p;
  return o;
}

Result<std::string> TokenFromEnvOrRandom() {
  if (const char* t = std::getenv("VELDRIN_BRIDGE_TOKEN"); t && *t) {
    std::string token = t;
    // The token is the only thing between any local program or web page and the agent's commands.
    if (token.size() < kMinTokenLength)
      return Fail("VELDRIN_BRIDGE_TOKEN must be at least " + std::to_string(kMinTokenLength) + " characters long");
    return token;
  }
  unsigned char buf[24];
  if (RAND_bytes(buf, sizeof buf) != 1) std::abort();  // no safe token without randomness
  return text::hexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

struct Server::Impl {
  const bridge::Table& table;
  Context ctx;
  Options opts;
  int port = 0;
  int listenFd = -1;
  int wake[2] = {-1, -1};  // Stop writes here to end the accept loop

  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::set<int> open;  // connections being served
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers;

  Impl(const bridge::Table& t, Context c, Options o) : table(t), ctx(std::move(c)), opts(std::move(o)) {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  }
  ~Impl() {
    for (int fd : {listenFd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  // The page's own origin as a browser names it, for each loopback spelling of this server.
  bool ownOrigin(std::string_view origin) const {
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"})
      if (origin == "http://" + std::string(host) + ":" + std::to_string(port)) return true;
    return false;
  }

  Answer bridgeCall(const Request& req, Conn& conn, std::string rest) {
    // Everything a foreign page or program could abuse is checked before the body is read.
    std::string origin = req.Header("origin");
    if (req.headers.count("origin") && !ownOrigin(origin)) return jsonAnswer(403, {{"error", "forbidden origin"}});
    if (!tokenMatches(req.Header("authorization"), opts.token)) return jsonAnswer(401, {{"error", "unauthorized"}});
    std::string method = req.path.substr(std::string_view("/bridge/").size());
    if (!validMethodName(method)) return jsonAnswer(404, {{"error", "unknown method"}});
    if (req.headers.count("transfer-encoding")) return jsonAnswer(411, {{"error", "length required"}});
    size_t length = 0;
    if (req.headers.count("content-length")) {
      const std::string v = req.Header("content-length");
      if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string::npos || req.duplicateLength)
        return jsonAnswer(400, {{"error", "bad content length"}});
      length = std::stoull(v);
    }
    if (length > opts.maxBody) return jsonAnswer(413, {{"error", "request body too large"}});
    std::string body = std::move(rest);
    if (body.size() > length) body.resize(length);
    if (!conn.readBody(body, length)) return jsonAnswer(408, {{"error", "request timeout"}});

    auto reply = table.Call(ctx, method, body);
    switch (reply.kind) {
      case bridge::Reply::Kind::Ok: return jsonAnswer(200, {{"result", reply.result}});
      case bridge::Reply::Kind::Failed: return jsonAnswer(200, {{"error", reply.error}});
      case bridge::Reply::Kind::UnknownMethod: return jsonAnswer(404, {{"error", reply.error}});
      case bridge::Reply::Kind::BadArguments: return jsonAnswer(400, {{"error", reply.error}});
    }
    return jsonAnswer(500, {{"error", "internal"}});
  }

  Answer answer(Conn& conn) {
    std::string head, rest;
    bool tooLarge = false;
    if (!conn.readHead(head, rest, tooLarge)) {
      if (tooLarge) return textAnswer(431, "request head too large\n");
      return textAnswer(408, "request timeout\n");
    }
    Request req;
    if (!parseHead(head, req) || req.duplicateHost) return textAnswer(400, "bad request\n");
    if (!isLoopbackName(hostOnly(req.Header("host")))) return textAnswer(421, "misdirected request\n");
    if (req.method == "POST") {
      if (text::hasPrefix(req.path, "/bridge/")) return bridgeCall(req, conn, std::move(rest));
      return jsonAnswer(404, {{"error", "unknown method"}});
    }
    if (req.method == "GET" && req.path == "/metrics" && opts.metrics) {
      if (!tokenMatches(req.Header("authorization"), opts.token)) return textAnswer(401, "unauthorized\n");
      return Answer{200, "text/plain; version=0.0.4; charset=utf-8", opts.metrics()};
    }
    if (req.method == "GET") {
      auto a = assets::Find(req.path);
      if (!a) return textAnswer(404, "not found\n");
      return Answer{200, std::string(a->mimeType), std::string(a->data), true};
    }
    return textAnswer(405, "method not allowed\n");
  }

  void serveConn(int fd) {
    Conn conn(fd, Clock::now() + opts.requestDeadline);
    Answer a = answer(conn);
    conn.write(render(a));
    // A body left unread would make the close a reset that can overtake the answer: drain a
    // little of it, briefly, after saying everything.
    ::shutdown(fd, SHUT_WR);
    Conn drain(fd, Clock::now() + std::chrono::milliseconds(500));
    std::string sink;
    drain.readBody(sink, 256 << 10);
  }

  // Joins finished workers; the caller holds `mu` and joins the returned threads outside it.
  void reapLocked(std::vector<std::thread>& out) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->thread));
      it = workers.erase(it);
    }
  }

  void accepted(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::thread> finished;
    std::unique_lock lk(mu);
    reapLocked(finished);
    if (stopped || open.size() >= opts.maxConnections) {
      lk.unlock();
      std::string busy = render(textAnswer(503, "busy\n"));
      (void)!::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
    } else {
      open.insert(fd);
      auto it = workers.emplace(workers.end());
      try {
        it->thread = std::thread([this, fd, it] {
          serveConn(fd);
          std::lock_guard lk2(mu);
          open.erase(fd);
          ::close(fd);
          it->done = true;
          cv.notify_all();
        });
      } catch (const std::system_error&) {
        workers.erase(it);
        open.erase(fd);
        ::close(fd);
      }
      lk.unlock();
    }
    for (auto& t : finished) t.join();
  }

  void serve() {
    {
      std::lock_guard lk(mu);
      if (stopped || listenFd < 0) return;
    }
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(p, wake[0] >= 0 ? 2 : 1, 1000);
      {
        std::lock_guard lk(mu);
        if (stopped) break;
      }
      if (r <= 0) continue;
      if (!(p[0].revents & POLLIN)) continue;
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      accepted(fd);
    }
    // Stop has shut every open connection down; wait for their workers.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open.empty(); });
    std::vector<std::thread> all;
    for (auto& w : workers) all.push_back(std::move(w.thread));
    workers.clear();
    lk.unlock();
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

  void stop() {
    std::lock_guard lk(mu);
    stopped = true;
    if (listenFd >= 0) ::shutdown(listenFd, SHUT_RDWR);
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
  }
};

Server::Server(const bridge::Table& table, Context ctx, Options opts)
    : impl_(std::make_unique<Impl>(table, std::move(ctx), std::move(opts))) {}

Server::~Server() { Stop(); }

Status Server::Bind() {
  const std::string& host = impl_->opts.host;
  const bool v6 = host == "::1";
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("cannot listen on " + host);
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return Fail("cannot listen on " + where);
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  std::lock_guard lk(impl_->mu);
  impl_->listenFd = fd;
  return {};
}

int Server::Port() const { return impl_->port; }

std::string Server::URL() const {
  std::string host = impl_->opts.host == "::1" ? "[::1]" : impl_->opts.host;
  return "http://" + host + ":" + std::to_string(impl_->port) + "/#token=" + impl_->opts.token;
}

void Server::Serve() { impl_->serve(); }

void Server::Stop() { impl_->stop(); }

}  // namespace veldrin::headless
