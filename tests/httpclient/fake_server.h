#pragma once
// An in-process HTTP peer on 127.0.0.1 for the client tests, plus small helpers to hand events
// between the server's handler threads and the test without sleeping.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testutil/tempdir.h"

namespace veldrin::http::testing {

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
  bool Wait(std::chrono::milliseconds limit) { return WaitCount(1, limit); }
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
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
  int remotePort = -1;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);  // httplib compares header names case-insensitively
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class FakeServer {
 public:
  FakeServer() {
    // The peer writes to connections the client has closed; that must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    svr.set_keep_alive_max_count(1000);
    port = svr.bind_to_any_port("127.0.0.1");
  }
  ~FakeServer() { Stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Routes must be registered before Start.
  void Start() {
    thread_ = std::thread([this] { svr.listen_after_bind(); });
    veldrin::testutil::WaitUntil([this] { return svr.is_running(); });
  }
  void Stop() {
    release.Notify();  // no handler may keep waiting once the test is over
    if (thread_.joinable()) {
      svr.stop();
      thread_.join();
    }
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  void Record(const httplib::Request& r) {
    std::lock_guard lk(mu_);
    seen_.push_back(Seen{r.method, r.target, r.body, r.headers, r.remote_port});
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  Seen Last() {
    std::lock_guard lk(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

  httplib::Server svr;
  int port = -1;
  Signal arrived;  // handlers that hold a request open note its arrival here
  Signal release;  // ...and wait for this before answering

 private:
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A port on 127.0.0.1 that is bound but not listening: connecting to it is refused, and nobody
// else can take it while this object lives.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;

  int port = 0;

 private:
  int fd_ = -1;
};

}  // namespace veldrin::http::testing
