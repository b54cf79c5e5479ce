#pragma once
// An in-process stand-in for the control plane: records every request as it came over the wire
// and answers with a settable reply or a custom handler.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/tempdir.h"

namespace veldrin::controlplane::testing {

struct Recorded {
  std::string method;
  std::string target;  // as sent, before any decoding
  std::string body;
  httplib::Headers headers;
  int remotePort = -1;
};

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit FakeServer(Handler handler = nullptr) : handler_(std::move(handler)) {
    svr_.set_keep_alive_max_count(1000);
    svr_.set_tcp_nodelay(true);  // else each reply waits out a delayed ACK
    auto serve = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lk(mu_);
        requests_.push_back({req.method, req.target, req.body, req.headers, req.remote_port});
        h = handler_;
        if (!h) {
          res.status = status_;
          res.set_content(body_, contentType_.c_str());
        }
      }
      if (h) h(req, res);
    };
    svr_.Get(".*", serve);
    svr_.Post(".*", serve);
    svr_.Delete(".*", serve);
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    testutil::WaitUntil([this] { return svr_.is_running(); });
  }
  ~FakeServer() { Stop(); }

  void Stop() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  void Reply(int status, std::string body, std::string contentType = "application/json") {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
    contentType_ = std::move(contentType);
  }

  std::vector<Recorded> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return requests_.size();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }

 private:
  httplib::Server svr_;
  std::thread thread_;
  int port_ = -1;
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Recorded> requests_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string contentType_ = "application/json";
};

}  // namespace veldrin::controlplane::testing
