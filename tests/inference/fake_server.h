#pragma once
// In-process stand-ins for local model servers: an HTTP server whose routes the test sets, a
// listener that accepts connections and never answers, and a raw server that sends fixed bytes
// (for answers no well-behaved HTTP server would produce).
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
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

// Writing to a peer that has gone must not end the test process.
inline void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

inline std::string ReadFixture(const std::string& rel) {
  const char* root = std::getenv("VELDRIN_SOURCE_DIR");
  std::string base = root ? root : VELDRIN_SOURCE_DIR_DEFAULT;
  std::ifstream in(base + "/tests/fixtures/providers/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A latch the fake's handlers wait on, released by the test (or at tear-down).
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened within the limit.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct SeenRequest {
  std::string method, path, body;
  httplib::Headers headers;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class FakeServer {
 public:
  FakeServer() {
    ignoreSigpipe();
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    WaitUntil([this] { return svr_.is_running(); });
  }
  ~FakeServer() {
    gate.Open();
    svr_.stop();
    thread_.join();
  }

  httplib::Server& svr() { return svr_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Handlers call this to be seen by Seen() (before answering, so the test cannot miss it).
  void Record(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    seen_.push_back({req.method, req.path, req.body, req.headers});
  }
  std::vector<SeenRequest> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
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
    svr_.Get(path, h);
    svr_.Post(path, h);
  }

  Gate gate;  // opened at tear-down, so handlers waiting on it end

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// A loopback port that accepts connections (through the kernel's backlog) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port where nothing listens.
inline std::string ClosedPortURL() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Accepts one connection, reads the request, writes `bytes` and closes, or with `holdOpen` keeps
// the connection until the client closes it (or the test ends).
class RawServer {
 public:
  explicit RawServer(std::string bytes, bool holdOpen = false) : hold_(holdOpen) {
    ignoreSigpipe();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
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
