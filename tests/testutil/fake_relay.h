/*
 * Lets a test thread block on what gRPC's callback threads deliver: reactions store messages and
 * flags under the connection's mutex, then signal a condition variable on which Next and WaitDone
 * wait. Outgoing messages go through a queue with one write in flight, and ending a call waits for
 * that queue to drain. The service keeps a reference to every connection until the relay is
 * destroyed, because gRPC is given just a raw reactor pointer.
 */
#pragma once
// An in-process relay server that a test scripts message by message: each accepted Connect call
// becomes a FakeConn whose received messages the test reads and to which it sends, at will.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/v1/relay.grpc.pb.h"

namespace veldrin::relaytest {

using ::relay::v1::RelayClientMessage;
using ::relay::v1::RelayServerMessage;
using namespace std::chrono_literals;

// A loopback port that nothing listens on (at the moment of asking).
inline int FreePort() {
  // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
  // back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The test thread calls the public methods while gRPC runs the On... reactions, and mu_ guards
// what they share. gRPC allows one outstanding read and one outstanding write; readPending_ and
// writing_ keep to that.
class FakeConn : public grpc::ServerBidiReactor<RelayClientMessage, RelayServerMessage> {
 public:
  explicit FakeConn(grpc::CallbackServerContext* ctx) : ctx_(ctx) {}

  void Start() {
    std::lock_guard lk(mu_);
    readPending_ = true;
    StartRead(&in_);
  }

  // The next message from the agent that `keep` accepts (others are skipped), within `limit`.
  std::optional<RelayClientMessage> Next(std::function<bool(const RelayClientMessage&)> keep = nullptr,
                                         std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // cursor_ also moves past rejected messages, so a later Next does not see them again, though
      // Received still returns them. keep runs with mu_ held.
      while (cursor_ < received_.size()) {
        const auto& m = received_[cursor_++];
        if (!keep || keep(m)) return m;
      }
      if (done_ || cv_.wait_until(lk, end) == std::cv_status::timeout) {
        // A message may have come in just as the wait ended, so look once more before giving up.
        if (cursor_ < received_.size()) continue;
        return std::nullopt;
      }
    }
  }
  // Skips heartbeats.
  std::optional<RelayClientMessage> NextAnswer(std::chrono::milliseconds limit = 10s) {
    return Next([](const RelayClientMessage& m) { return !m.has_heartbeat(); }, limit);
  }

  bool Send(const RelayServerMessage& m) {
    std::lock_guard lk(mu_);
    if (endRequested_) return false;
    // push_back leaves references into a deque valid, and the front message must stay in place
    // until OnWriteDone. True means queued, not delivered.
    out_.push_back(m);
    if (!writing_) {
      writing_ = true;
      StartWrite(&out_.front());
    }
    return true;
  }

  // Ends the call with `st` once the messages sent so far have gone out.
  void End(grpc::Status st = grpc::Status::OK) {
    std::lock_guard lk(mu_);
    requestEndLocked(std::move(st));
  }

  void PauseReading() {
    std::lock_guard lk(mu_);
    // A read already outstanding is not withdrawn, so one more message can still arrive after
    // this.
    paused_ = true;
  }
  void ResumeReading() {
    std::lock_guard lk(mu_);
    paused_ = false;
    // If the read from before the pause is still open, OnReadDone starts the next one; a StartRead
    // here would overlap it.
    if (!readPending_ && !finished_) {
      readPending_ = true;
      StartRead(&in_);
    }
  }

  // The call is over on the server side (ended by us or by the agent).
  bool WaitDone(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return done_; });
  }
  bool Cancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
  }
  std::vector<RelayClientMessage> Received() {
    std::lock_guard lk(mu_);
    return {received_.begin(), received_.end()};
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lk(mu_);
    readPending_ = false;
    if (!ok) {
      readsDone_ = true;
      requestEndLocked(grpc::Status(grpc::StatusCode::CANCELLED, "agent went away"));
      cv_.notify_all();
      return;
    }
    received_.push_back(in_);
    cv_.notify_all();
    if (!paused_ && !finished_) {
      readPending_ = true;
      StartRead(&in_);
    }
  }
  void OnWriteDone(bool ok) override {
    std::lock_guard lk(mu_);
    // gRPC is done with the front message only now. After a failed write the rest of the queue is
    // discarded, and a requested end can go ahead.
    out_.pop_front();
    if (!ok) out_.clear();
    if (!out_.empty()) {
      StartWrite(&out_.front());
      return;
    }
    writing_ = false;
    if (endRequested_ && !finished_) finishLocked();
  }
  void OnCancel() override {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    requestEndLocked(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
    cv_.notify_all();
  }
  // The reactor does not delete itself here, because the service's shared pointers own it.
  void OnDone() override {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

 private:
  // The first request wins, so a read that fails later cannot replace the status given to End.
  // With a write in flight, Finish is left to OnWriteDone.
  void requestEndLocked(grpc::Status st) {
    if (endRequested_) return;
    endRequested_ = true;
    endStatus_ = std::move(st);
    if (!writing_) finishLocked();
  }
  void finishLocked() {
    finished_ = true;
    Finish(endStatus_);
  }

  grpc::CallbackServerContext* ctx_;
  // Recursive, so that a reaction run on a thread already inside StartRead, StartWrite or Finish
  // could take it again. That lock type needs condition_variable_any.
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  RelayClientMessage in_;
  std::deque<RelayClientMessage> received_;
  size_t cursor_ = 0;
  std::deque<RelayServerMessage> out_;
  bool writing_ = false, readPending_ = false, paused_ = false, readsDone_ = false;
  bool endRequested_ = false, finished_ = false, cancelled_ = false, done_ = false;
  grpc::Status endStatus_;
};

class FakeRelay {
 public:
  explicit FakeRelay(int port = 0) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&service_);
    server_ = b.BuildAndStart();
  }
  ~FakeRelay() {
    // A deadline of now has gRPC cancel open calls instead of waiting for them. service_ is
    // declared before server_ and so outlives it, along with the reactors it holds.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
  }
  bool Ok() const { return server_ && port_ > 0; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next Connect call that arrives, within `limit`.
  std::shared_ptr<FakeConn> Accept(std::chrono::milliseconds limit = 10s) { return service_.accept(limit); }
  size_t Connections() { return service_.count(); }

 private:
  struct Service : ::relay::v1::RelayService::CallbackService {
    grpc::ServerBidiReactor<RelayClientMessage, RelayServerMessage>* Connect(
        grpc::CallbackServerContext* ctx) override {
      auto c = std::make_shared<FakeConn>(ctx);
      c->Start();
      std::lock_guard lk(mu);
      all.push_back(c);  // alive until the server has shut down
      pending.push_back(c);
      ++total;
      cv.notify_all();
      return c.get();
    }
    std::shared_ptr<FakeConn> accept(std::chrono::milliseconds limit) {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, limit, [&] { return !pending.empty(); })) return nullptr;
      auto c = pending.front();
      pending.pop_front();
      return c;
    }
    size_t count() {
      std::lock_guard lk(mu);
      return total;
    }
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::shared_ptr<FakeConn>> pending;
    std::vector<std::shared_ptr<FakeConn>> all;
    size_t total = 0;
  };

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// Server message builders.
inline RelayServerMessage HelloAck(int64_t heartbeatMs = 3'600'000) {
  RelayServerMessage m;
  // The default is 3,600,000 ms, one hour, far beyond the 10 s waits above.
  m.mutable_hello_ack()->set_heartbeat_interval_ms(heartbeatMs);
  return m;
}
inline RelayServerMessage HeartbeatAck() {
  RelayServerMessage m;
  m.mutable_heartbeat_ack();
  return m;
}
inline RelayServerMessage ServerError(const std::string& message) {
  RelayServerMessage m;
  m.mutable_error()->set_code("X");
  m.mutable_error()->set_message(message);
  return m;
}
inline RelayServerMessage Request(const std::string& id, bool stream, const std::string& model = "m",
                                  int64_t timeoutMs = 0) {
  RelayServerMessage m;
  auto* r = m.mutable_inference_request();
  r->set_request_id(id);
  r->set_model(model);
  r->set_stream(stream);
  r->set_timeout_ms(timeoutMs);
  auto* msg = r->add_messages();
  msg->set_role("user");
  // Id "r1" gives the content "hi r1", so requests can be told apart by their text.
  msg->set_content("hi " + id);
  return m;
}

}  // namespace veldrin::relaytest
