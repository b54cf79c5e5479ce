#pragma once
// In-process stand-ins for local model servers and other HTTP peers on 127.0.0.1: an HTTP server
// whose routes the test sets (shaped by LocalServerOptions), a listener that accepts connections
// and never answers, a port that refuses them, and a raw server that sends fixed bytes (for
// answers no well-behaved HTTP server would produce). Plus a counter to hand events between the
// server's handler threads and the test without sleeping.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "httpclient/client.h"
#include "testutil/tempdir.h"

namespace veldrin::testutil {

// One client for all the forwarded calls of the test program, as the application keeps one, so
// that every test also runs over connections an earlier test may have left idle.
inline http::Client& sharedClient() {
  static http::Client client(8);
  return client;
}

// Writing to a peer that has gone must fail, not end the test process.
inline void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

// Counts events; waiters block until a count is reached or their limit passes.
class Signal {
 public:
  void Notify() {
    std::lock_guard lk(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitCount(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_ >= n; });
  }
  // True when notified (at least once) within the limit.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return WaitCount(1, limit); }
  int Count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// What the server saw of one request.
struct SeenRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // as sent, query included
  std::string body;
  httplib::Headers headers;
  int remotePort = -1;

  // httplib compares header names case-insensitively.
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// httplib's stop waits out the keep-alive time (5 s) of every connection a client keeps idle.
// Shutting down the connections accepted on `port` ends those waits at once. Each descriptor is
// checked and shut down through a duplicate of our own, so a number that was closed and handed
// out again in between is never touched.
inline void shutDownAccepted(int port) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int d = ::fcntl(std::atoi(e.path().filename().c_str()), F_DUPFD_CLOEXEC, 0);
    if (d < 0) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local, plen = sizeof peer;
    if (::getsockname(d, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET &&
        ntohs(local.sin_port) == port && ::getpeername(d, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
      ::shutdown(d, SHUT_RDWR);
    }
    ::close(d);
  }
}

struct LocalServerOptions {
  // Listen at construction. Without it the test registers its routes, then calls Start.
  bool start = true;
  // Requests one connection may carry; 0 keeps the library's default.
  size_t keepAliveMax = 0;
  // Replies go out at once instead of waiting out a delayed ACK.
  bool tcpNoDelay = false;
};

class LocalServer {
 public:
  explicit LocalServer(LocalServerOptions opts = {}) {
    ignoreSigpipe();
    if (opts.keepAliveMax > 0) svr.set_keep_alive_max_count(opts.keepAliveMax);
    if (opts.tcpNoDelay) svr.set_tcp_nodelay(true);
    port = svr.bind_to_any_port("127.0.0.1");
    if (opts.start) Start();
  }
  ~LocalServer() { Stop(); }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  void Start() {
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    WaitUntil([this] { return svr.is_running(); });
  }
  void Stop() {
    release.Notify();  // no handler may keep waiting once the test is over
    if (thread_.joinable()) {
      svr.stop();
      shutDownAccepted(port);
      thread_.join();
    }
  }

  std::string URL(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  // Handlers call this to be seen by Seen() (before answering, so the test cannot miss it).
  void Record(const httplib::Request& r) {
    std::lock_guard lk(mu_);
    seen_.push_back(SeenRequest{r.method, r.path, r.target, r.body, r.headers, r.remote_port});
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  SeenRequest Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : Seen()) out.push_back(r.path);
    return out;
  }

  // Serves `body` with `status` for GET or POST on `path`, recording each request.
  void Serve(const std::string& path, int status, std::string body, std::string type = "application/json") {
    auto h = [this, status, body, type](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.status = status;
      res.set_content(body, type.c_str());
    };
    svr.Get(path, h);
    svr.Post(path, h);
  }

  httplib::Server svr;
  int port = -1;
  Signal arrived;  // handlers that hold a request open note its arrival here
  Signal release;  // ...and wait for this before answering; notified at tear-down

 private:
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

namespace detail {
// A loopback TCP socket bound to a free port; `backlog` > 0 also listens.
inline int boundSocket(int& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (backlog > 0) ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}
}  // namespace detail

// A loopback port that accepts connections (through the kernel's backlog) and never answers.
class SilentListener {
 public:
  SilentListener() { fd_ = detail::boundSocket(port_, 16); }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that is bound but not listening: connecting to it is refused, and nobody
// else can take it while this object lives.
class DeadPort {
 public:
  DeadPort() { fd_ = detail::boundSocket(port, 0); }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }

  int port = 0;

 private:
  int fd_ = -1;
};

// A loopback port where nothing listens (at the moment of asking).
inline std::string ClosedPortURL() {
  int port = 0;
  ::close(detail::boundSocket(port, 0));
  return "http://127.0.0.1:" + std::to_string(port);
}

// Accepts one connection, reads the request, writes `bytes` and closes, or with `holdOpen` keeps
// the connection until the client closes it (or the test ends).
class RawServer {
 public:
  explicit RawServer(std::string bytes, bool holdOpen = false) : hold_(holdOpen) {
    ignoreSigpipe();
    fd_ = detail::boundSocket(port_, 4);
    thread_ = std::thread([this, bytes = std::move(bytes)] { serve(bytes); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool PeerClosed() const { return peerClosed_; }

 private:
  bool waitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }
  void serve(const std::string& bytes) {
    if (!waitReadable(fd_)) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    while (req.size() < want && waitReadable(c)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      auto end = req.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        auto cl = req.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) length = std::stoul(req.substr(cl + 16));
        want = end + 4 + length;
      }
    }
    ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (hold_) {
      while (waitReadable(c)) {
        if (::recv(c, buf, sizeof buf, 0) <= 0) {
          peerClosed_ = true;
          break;
        }
      }
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  bool hold_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> peerClosed_{false};
  std::thread thread_;
};

}  // namespace veldrin::testutil
