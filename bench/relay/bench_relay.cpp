// Streamed requests through an in-process relay server to the agent and on to a fast local model
// server, against reading that model server directly. The agent runs in a child process so its CPU
// time and peak RSS are its own. Prints, from one run: chunks per second relay vs direct, added
// latency per chunk (p50, p99), the agent's CPU time per 1000 chunks and its peak RSS, and checks
// that no chunk is lost or reordered.
//
//   bench_relay [requests] [chunks per request] [concurrent streams]   (default 512 200 64)
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "inference/forward.h"
#include "relay/manager.h"

using namespace veldrin;
using Clock = std::chrono::steady_clock;
using ::relay::v1::RelayClientMessage;
using ::relay::v1::RelayServerMessage;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Each piece carries its sequence number and the moment the model server emitted it.
void parsePiece(std::string_view d, int64_t& seq, int64_t& ns) {
  auto colon = d.find(':');
  seq = std::strtoll(std::string(d.substr(0, colon)).c_str(), nullptr, 10);
  ns = std::strtoll(std::string(d.substr(colon + 1)).c_str(), nullptr, 10);
}

struct Stats {
  std::mutex mu;
  std::vector<int64_t> latencies;  // ns from emission to arrival
  size_t chunks = 0;
  size_t faults = 0;  // lost, reordered or failed
};

double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))]) / 1000.0;
}

// --- the local model server: M chunks per request, written as fast as the client reads ---
void installModel(httplib::Server& svr, int chunks) {
  svr.new_task_queue = [] { return new httplib::ThreadPool(160); };
  svr.Post("/v1/chat/completions", [chunks](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [chunks](size_t, httplib::DataSink& sink) {
      std::string ev;
      for (int i = 0; i < chunks; ++i) {
        ev = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::to_string(i) + ":" + std::to_string(nowNs()) +
             "\"},\"finish_reason\":null}]}\n\n";
        if (!sink.write(ev.data(), ev.size())) return false;
      }
      ev = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
      sink.write(ev.data(), ev.size());
      sink.done();
      return true;
    });
  });
}

// --- the relay server: keeps `concurrency` streamed requests in flight and checks every chunk ---
class BenchConn : public grpc::ServerBidiReactor<RelayClientMessage, RelayServerMessage> {
 public:
  BenchConn(Stats& st, int chunks) : st_(&st), chunks_(chunks) { StartRead(&in_); }
  void SetStats(Stats& st) {
    std::lock_guard lk(mu_);
    st_ = &st;
  }

  // Sends `total` requests, `concurrency` at a time; returns when all are complete.
  double Run(int total, int concurrency) {
    std::unique_lock lk(mu_);
    total_ = total;
    issued_ = completed_ = 0;
    expected_.clear();
    auto t0 = Clock::now();
    for (int i = 0; i < std::min(total, concurrency); ++i) issueLocked();
    cv_.wait(lk, [&] { return completed_ == total_ || dead_; });
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }
  bool WaitConnected() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return connected_; });
  }
  void End() {
    std::lock_guard lk(mu_);
    if (!finished_ && !writing_) {
      finished_ = true;
      Finish(grpc::Status::OK);
    } else {
      endPending_ = true;
    }
  }

  void OnReadDone(bool ok) override {
    int64_t at = nowNs();
    std::lock_guard lk(mu_);
    if (!ok) {
      dead_ = true;
      cv_.notify_all();
      if (!finished_ && !writing_) {
        finished_ = true;
        Finish(grpc::Status::CANCELLED);
      } else {
        endPending_ = true;
      }
      return;
    }
    if (in_.has_hello()) {
      RelayServerMessage ack;
      ack.mutable_hello_ack()->set_heartbeat_interval_ms(3'600'000);
      sendLocked(std::move(ack));
      connected_ = true;
      cv_.notify_all();
    } else if (in_.has_inference_response_chunk()) {
      int64_t seq, ns;
      parsePiece(in_.inference_response_chunk().delta(), seq, ns);
      int64_t& want = expected_[in_.inference_response_chunk().request_id()];
      std::lock_guard sl(st_->mu);
      if (seq != want) ++st_->faults;
      want = seq + 1;
      ++st_->chunks;
      st_->latencies.push_back(at - ns);
    } else if (in_.has_inference_response_complete()) {
      const auto& c = in_.inference_response_complete();
      if (c.has_error() || expected_[c.request_id()] != chunks_) {
        std::lock_guard sl(st_->mu);
        ++st_->faults;
      }
      expected_.erase(c.request_id());
      if (++completed_ == total_) cv_.notify_all();
      if (issued_ < total_) issueLocked();
    }
    StartRead(&in_);
  }
  void OnWriteDone(bool) override {
    std::lock_guard lk(mu_);
    out_.pop_front();
    if (!out_.empty()) {
      StartWrite(&out_.front());
      return;
    }
    writing_ = false;
    if (endPending_ && !finished_) {
      finished_ = true;
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool WaitDone() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return done_; });
  }

 private:
  void issueLocked() {
    RelayServerMessage m;
    auto* r = m.mutable_inference_request();
    r->set_request_id("req-" + std::to_string(issued_++));
    r->set_model("bench");
    r->set_stream(true);
    auto* msg = r->add_messages();
    msg->set_role("user");
    msg->set_content("go");
    sendLocked(std::move(m));
  }
  void sendLocked(RelayServerMessage m) {
    out_.push_back(std::move(m));
    if (!writing_) {
      writing_ = true;
      StartWrite(&out_.front());
    }
  }

  Stats* st_;
  const int chunks_;
  std::recursive_mutex mu_;
  std::condition_variable_any cv_;
  RelayClientMessage in_;
  std::deque<RelayServerMessage> out_;
  std::map<std::string, int64_t> expected_;
  int total_ = 0, issued_ = 0, completed_ = 0;
  bool writing_ = false, finished_ = false, endPending_ = false, connected_ = false, dead_ = false, done_ = false;
};

struct BenchService : ::relay::v1::RelayService::CallbackService {
  Stats* st = nullptr;
  int chunks = 0;
  std::mutex mu;
  std::condition_variable cv;
  BenchConn* conn = nullptr;
  grpc::ServerBidiReactor<RelayClientMessage, RelayServerMessage>* Connect(grpc::CallbackServerContext*) override {
    auto* c = new BenchConn(*st, chunks);  // one connection per run; freed at exit
    std::lock_guard lk(mu);
    conn = c;
    cv.notify_all();
    return c;
  }
  BenchConn* Wait() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return conn != nullptr; });
    return conn;
  }
};

// --- the agent, in a child process ---
class ForwardingHandler : public veldrin::relay::InferenceHandler {
 public:
  explicit ForwardingHandler(std::string base) : base_(std::move(base)) {}
  inference::Result HandleInference(const Context& ctx, const inference::Call& c) override {
    return c.Stream ? inference::ForwardChatCompletionStream(ctx, "reg", c.Model, "bench", base_, "", c)
                    : inference::ForwardChatCompletion(ctx, "reg", c.Model, "bench", base_, "", c);
  }

 private:
  std::string base_;
};

// Reads commands from `in`: 'u' answers with CPU microseconds and peak RSS (KiB), 'q' quits.
[[noreturn]] void agentMain(int in, int out) {
  char buf[512];
  ssize_t n = ::read(in, buf, sizeof buf - 1);
  if (n <= 0) ::_exit(1);
  buf[n] = 0;
  std::string line(buf);
  auto sp = line.find(' ');
  std::string relayAddr = line.substr(0, sp), base = line.substr(sp + 1);
  {
    veldrin::relay::Manager m(relayAddr, "bench-device");
    m.SetInferenceHandler(std::make_shared<ForwardingHandler>(base));
    m.EnsureRunning(Context::Background(), {"bench-agent", "bench-token"});
    char c;
    while (::read(in, &c, 1) == 1 && c != 'q') {
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      long long us = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
      std::string reply = std::to_string(us) + " " + std::to_string(ru.ru_maxrss) + "\n";
      if (::write(out, reply.data(), reply.size()) < 0) break;
    }
  }
  ::_exit(0);
}

struct Usage {
  long long cpuUs = 0;
  long rssKiB = 0;
};
Usage askAgent(int to, int from) {
  Usage u;
  if (::write(to, "u", 1) != 1) return u;
  char buf[128];
  ssize_t n = ::read(from, buf, sizeof buf - 1);
  if (n <= 0) return u;
  buf[n] = 0;
  std::sscanf(buf, "%lld %ld", &u.cpuUs, &u.rssKiB);
  return u;
}

// Direct: the same forwarding, reading the model server without the relay.
double runDirect(const std::string& base, int total, int concurrency, int chunks, Stats& st) {
  std::atomic<int> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int w = 0; w < concurrency; ++w) {
    ts.emplace_back([&] {
      for (int i; (i = next++) < total;) {
        int64_t want = 0;
        inference::Call c;
        c.Model = "bench";
        c.Messages = {{"user", "go"}};
        c.Stream = true;
        c.OnDelta = [&](std::string_view d) -> Status {
          int64_t at = nowNs(), seq, ns;
          parsePiece(d, seq, ns);
          std::lock_guard lk(st.mu);
          if (seq != want) ++st.faults;
          want = seq + 1;
          ++st.chunks;
          st.latencies.push_back(at - ns);
          return {};
        };
        auto r = inference::ForwardChatCompletionStream(Context::Background(), "reg", "bench", "bench", base, "", c);
        if (!r.ErrorCode.empty() || want != chunks) {
          std::lock_guard lk(st.mu);
          ++st.faults;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 512;
  const int chunks = argc > 2 ? std::atoi(argv[2]) : 200;
  const int concurrency = argc > 3 ? std::atoi(argv[3]) : 64;
  ::signal(SIGPIPE, SIG_IGN);

  // The agent process starts before this one creates any threads.
  int toAgent[2], fromAgent[2];
  if (::pipe(toAgent) != 0 || ::pipe(fromAgent) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(toAgent[1]);
    ::close(fromAgent[0]);
    agentMain(toAgent[0], fromAgent[1]);
  }
  ::close(toAgent[0]);
  ::close(fromAgent[1]);

  httplib::Server model;
  installModel(model, chunks);
  int modelPort = model.bind_to_any_port("127.0.0.1");
  std::thread modelThread([&] { model.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(modelPort);

  Stats relayStats, warmStats, directStats;
  BenchService service;
  service.st = &relayStats;
  service.chunks = chunks;
  grpc::ServerBuilder b;
  int relayPort = 0;
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &relayPort);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();

  std::string hello = "127.0.0.1:" + std::to_string(relayPort) + " " + base;
  if (::write(toAgent[1], hello.data(), hello.size()) < 0) return 1;
  BenchConn* conn = service.Wait();
  if (!conn || !conn->WaitConnected()) {
    std::fprintf(stderr, "agent did not connect\n");
    return 1;
  }

  // Warm-up through both paths, then the measured runs.
  conn->SetStats(warmStats);
  conn->Run(concurrency, concurrency);
  runDirect(base, concurrency, concurrency, chunks, warmStats);
  conn->SetStats(relayStats);
  double directSec = runDirect(base, requests, concurrency, chunks, directStats);

  Usage before = askAgent(toAgent[1], fromAgent[0]);
  double relaySec = conn->Run(requests, concurrency);
  Usage after = askAgent(toAgent[1], fromAgent[0]);

  const double relayRate = relayStats.chunks / relaySec, directRate = directStats.chunks / directSec;
  const size_t want = static_cast<size_t>(requests) * chunks;
  std::printf("requests %d x %d chunks, %d concurrent streams\n", requests, chunks, concurrency);
  std::printf("direct: %zu chunks in %.3f s = %.0f chunks/s, latency p50 %.1f us p99 %.1f us\n", directStats.chunks,
              directSec, directRate, percentile(directStats.latencies, 0.5), percentile(directStats.latencies, 0.99));
  double rp50 = percentile(relayStats.latencies, 0.5), rp99 = percentile(relayStats.latencies, 0.99);
  std::printf("relay:  %zu chunks in %.3f s = %.0f chunks/s, latency p50 %.1f us p99 %.1f us\n", relayStats.chunks,
              relaySec, relayRate, rp50, rp99);
  std::printf("relay / direct chunks per second: %.2f\n", relayRate / directRate);
  std::printf("added latency per chunk: p50 %.1f us, p99 %.1f us\n", rp50 - percentile(directStats.latencies, 0.5),
              rp99 - percentile(directStats.latencies, 0.99));
  std::printf("agent CPU per 1000 chunks: %.2f ms; agent peak RSS: %.1f MiB\n",
              (after.cpuUs - before.cpuUs) / 1000.0 / (relayStats.chunks / 1000.0), after.rssKiB / 1024.0);
  bool ok = relayStats.chunks == want && directStats.chunks == want && relayStats.faults == 0 && directStats.faults == 0;
  std::printf("chunks lost or reordered: relay %zu of %zu (faults %zu), direct %zu of %zu (faults %zu): %s\n",
              want - relayStats.chunks, want, relayStats.faults, want - directStats.chunks, want, directStats.faults,
              ok ? "none" : "FAULTS");

  if (::write(toAgent[1], "q", 1) < 0) {}
  int status = 0;
  ::waitpid(child, &status, 0);
  server->Shutdown(std::chrono::system_clock::now());
  model.stop();
  modelThread.join();
  return ok ? 0 : 1;
}
