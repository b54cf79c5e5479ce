#pragma once
// An in-process stand-in for the control plane: records every request as it came over the wire
// and answers with a settable reply or a custom handler.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "testutil/local_server.h"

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
    server_.svr.Get(".*", serve);
    server_.svr.Post(".*", serve);
    server_.svr.Delete(".*", serve);
    server_.Start();
  }

  void Stop() { server_.Stop(); }

  std::string URL() const { return server_.URL(); }
  int Port() const { return server_.port; }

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
  mutable std::mutex mu_;
  Handler handler_;
  std::vector<Recorded> requests_;
  int status_ = 200;
  std::string body_ = "{}";
  std::string contentType_ = "application/json";
  // Last: it stops before the state its handlers use goes away.
  testutil::LocalServer server_{{.start = false, .keepAliveMax = 1000, .tcpNoDelay = true}};
};

}  // namespace veldrin::controlplane::testing
