// The relay hot path side by side with a plain streaming reverse proxy, in one run. Three paths to
// the same fast local model server:
//   direct  a plain HTTP reader (one blocking socket per stream) reads the model server itself;
//   nginx   the same reader reads through Debian's nginx (own config on loopback, proxy_buffering off);
//   agent   an in-process relay server sends requests to the agent (relay_agent_host, its own
//           process), which forwards them to the model server and streams the answers back.
// Three phases at each stream count: flood (chunks as fast as they are read), paced (50 chunks/s
// per stream; latency from emission to arrival, added against direct) and whole requests. The
// proxies' CPU comes from the kernel's per-process accounting and their resident memory from /proc.
// The paths alternate within every cell and the order rotates each round; the table shows medians
// with the spread over rounds, and ratios are taken within a round first. Every chunk is checked
// complete and in order.
//
//   bench_relay [--quick] [--rounds N] [--flood S] [--paced S] [--whole S] [--streams 1,64,256]
//               [--paths direct,nginx,agent] [--phases flood,paced,whole] [--flood-chunks N]
//               [--prompts N] [--prompt-mb MB]
// BENCH_QUICK=1 in the environment means --quick. BENCH_AGENT_WRAP="valgrind --tool=callgrind ..."
// starts the agent under a wrapper (for profiling; its numbers are then the wrapper's);
// BENCH_AGENT_METER=0 runs the agent without its per-model traffic counting (to measure what it costs);
// BENCH_HOOK=cmd runs "cmd before|after AGENT_PID PHASE STREAMS" around every agent cell, and
// "cmd idle|rest AGENT_PID - 0" at rest before and after the load (see profile.sh).
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "relay/v1/relay.grpc.pb.h"

using Clock = std::chrono::steady_clock;
using ::relay::v1::RelayClientMessage;
using ::relay::v1::RelayServerMessage;
namespace fs = std::filesystem;

namespace {

// The model server, the HTTP readers and the relay server share this process and this steady
// clock, so an emission time can be subtracted directly from an arrival time.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  int rounds = 5;
  // Length of a cell in seconds. For flood and whole it bounds when new requests may start; for
  // paced it is turned into a chunk count, 1.5 s giving 75 chunks at 50 per second.
  double floodSec = 1.5, pacedSec = 1.5, wholeSec = 1.0;
  int floodChunks = 200;
  std::vector<int> streams = {1, 64, 256};
  std::vector<std::string> paths = {"direct", "nginx", "agent"};
  std::vector<std::string> phases = {"flood", "paced", "whole"};
  int prompts = 16, promptMB = 50;  // the long-prompt memory line; 0 prompts: none
};

// Empty items are dropped, so "1,,64," gives "1" and "64".
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string item; std::getline(ss, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

template <class T, class U>
bool has(const std::vector<T>& v, const U& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Overwrites four fields at the point where it is applied, so order matters: "--quick --rounds 3"
// runs three rounds, "--rounds 3 --quick" runs one.
void quick(Options& o) {
  o.rounds = 1;
  o.floodSec = 0.5;
  o.pacedSec = 1.0;
  o.wholeSec = 0.5;
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  // The environment is applied before the arguments, so an explicit option can still override the
  // quick settings.
  if (const char* q = std::getenv("BENCH_QUICK"); q && *q && std::string(q) != "0") quick(o);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing i. At the end of the line it yields an empty
    // string, which the numeric options read as 0 and then clamp where they have a minimum.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--quick") quick(o);
    else if (a == "--rounds") o.rounds = std::max(1, std::atoi(next().c_str()));
    else if (a == "--flood") o.floodSec = std::atof(next().c_str());
    else if (a == "--paced") o.pacedSec = std::atof(next().c_str());
    else if (a == "--whole") o.wholeSec = std::atof(next().c_str());
    else if (a == "--flood-chunks") o.floodChunks = std::max(1, std::atoi(next().c_str()));
    else if (a == "--prompts") o.prompts = std::max(0, std::atoi(next().c_str()));
    else if (a == "--prompt-mb") o.promptMB = std::max(1, std::atoi(next().c_str()));
    else if (a == "--paths") o.paths = splitList(next());
    else if (a == "--phases") o.phases = splitList(next());
    else if (a == "--streams") {
      // The given list replaces the defaults instead of extending them. Each count is raised to at
      // least 1, so "0,64" runs 1 and 64 streams.
      o.streams.clear();
      for (auto& s : splitList(next())) o.streams.push_back(std::max(1, std::atoi(s.c_str())));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return std::nullopt;
    }
  }
  return o;
}

// ---------------------------------------------------------------------------------------------
// What one path did in one cell (phase x streams) of one round.

struct Sample {
  // Measured wall time, not the planned length: requests in flight at the deadline are still
  // finished, and rates divide by the time that really took.
  double sec = 0;
  size_t units = 0;  // chunks (flood, paced) or answers (whole)
  size_t requests = 0;
  size_t faults = 0;         // lost, duplicated, reordered, incomplete or failed
  size_t busy = 0;           // of which refused by the agent's bound on concurrent requests
  std::vector<int64_t> lat;  // ns from emission to arrival (paced)
  double cpuMs = -1;         // the proxy's CPU time during the cell; -1 for direct
  long peakRssKiB = 0;
};

// The first failures' texts, for the report.
std::mutex faultMu;
// Guarded by faultMu, since reader threads and gRPC callbacks both add to it. Only the texts stop
// at eight; the fault counts in Sample go on.
std::vector<std::string> faultNotes;
void noteFault(const std::string& path, const std::string& what) {
  std::lock_guard lk(faultMu);
  if (faultNotes.size() < 8) faultNotes.push_back(path + ": " + what);
}

// Adds up counts and latencies only. The time, CPU and memory describe the cell as a whole, so
// summing them over threads would be wrong; the callers set them.
void merge(Sample& into, Sample&& s) {
  into.units += s.units;
  into.requests += s.requests;
  into.faults += s.faults;
  into.busy += s.busy;
  into.lat.insert(into.lat.end(), s.lat.begin(), s.lat.end());
}

// Partly reorders v, so arrival order is lost. With 75 values, p = 0.50 takes index 37 and p =
// 0.99 takes index 74, the largest. The min keeps the index in range for p = 1, and an empty
// vector gives 0.
double percentileMs(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k] / 1e6;
}

// For streamed phases, chunks must equal the count the ModelServer was built with for that route,
// because both readers judge an answer complete by comparing against it.
struct Phase {
  std::string name;  // also the model name, which picks the model server's route
  bool stream;
  bool paced;
  int chunks;  // per streamed request
  double sec;
};

// Exactly 256 characters, built once on first use. It holds nothing that JSON would escape, so it
// can be pasted into the answer and compared with the received text as it stands.
const std::string& wholeAnswer() {
  static const std::string s = [] {
    std::string t;
    while (t.size() < 256) t += "the quick brown fox jumps over the lazy dog. ";
    return t.substr(0, 256);
  }();
  return s;
}

// Each piece carries its sequence number and the moment the model server emitted it.
bool parsePiece(std::string_view d, int64_t& seq, int64_t& ns) {
  // The text is "sequence:nanoseconds", so "12:3456" yields 12 and 3456. Only a missing colon is
  // refused here; whether the number is the right one is for the caller to check.
  auto colon = d.find(':');
  if (colon == std::string_view::npos) return false;
  char* end = nullptr;
  // strtoll needs terminated text, which a string_view into a larger buffer does not provide,
  // hence the copy.
  std::string s(d);
  seq = std::strtoll(s.c_str(), &end, 10);
  ns = std::strtoll(s.c_str() + colon + 1, &end, 10);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The local model server: flood writes its chunks as fast as they are read, paced writes 50 per
// second, whole answers with one JSON document. One thread per connection and one answer per
// connection; each event is one send, as a local model server writes them.

bool sendAll(int fd, std::string_view d) {
  while (!d.empty()) {
    // send may take just part of the data, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a closed reader into an error return instead of a SIGPIPE.
    ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    d.remove_prefix(n);
  }
  return true;
}

std::string hexLen(size_t n) {
  // The size line of an HTTP chunk: 80 bytes of data give "50" and a CRLF.
  char b[32];
  std::snprintf(b, sizeof b, "%zx\r\n", n);
  return b;
}

// Connection threads are detached and use this object's members, so live_ counts them and the
// destructor waits for zero before the members go away.
class ModelServer {
 public:
  ModelServer(int floodChunks, int pacedChunks) : flood_(floodChunks), paced_(pacedChunks) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at 0, so the kernel picks a free one; getsockname below reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 4096);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ModelServer() {
    // The order matters: the flag is set first so that the accept woken by shutdown is read as the
    // end, and the descriptor is closed only after the acceptor has been joined.
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    acceptor_.join();
    ::close(lfd_);
    std::unique_lock lk(mu_);
    // Blocks until the last connection thread has finished, so whoever reads from this server has
    // to be done, or gone, before the destructor runs.
    cv_.wait(lk, [&] { return live_ == 0; });
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) {
        // A failed accept ends the loop only when stopping; other failures are retried.
        if (stop_) return;
        continue;
      }
      {
        std::lock_guard lk(mu_);
        // Counted before the thread is started. If the thread counted itself, the destructor could
        // see zero while a thread was still about to run.
        ++live_;
      }
      std::thread([this, fd] {
        serve(fd);
        // The lock is held over the decrement and the notify, so the destructor cannot return and
        // destroy mu_ and cv_ while this thread still uses them.
        std::lock_guard lk(mu_);
        if (--live_ == 0) cv_.notify_all();
      }).detach();
    }
  }

  void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The request: headers, then Content-Length bytes of body.
    std::string req;
    char b[8192];
    // need stays 0 until the headers are complete, so the loop first reads to the blank line and
    // then until the 4 bytes of that blank line and the whole body are in.
    size_t hdrEnd = std::string::npos, need = 0;
    while (hdrEnd == std::string::npos || req.size() < hdrEnd + 4 + need) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return;
      }
      req.append(b, n);
      if (hdrEnd == std::string::npos && (hdrEnd = req.find("\r\n\r\n")) != std::string::npos) {
        // The first letter is left out so either case of it matches; the second search covers the
        // all-lowercase name. Both strings are 14 characters, the offset used to reach the number,
        // and the hdrEnd test ignores a match inside the body.
        auto cl = req.find("ontent-Length:");
        if (cl == std::string::npos) cl = req.find("ontent-length:");
        need = cl != std::string::npos && cl < hdrEnd ? std::strtoul(req.c_str() + cl + 14, nullptr, 10) : 0;
      }
    }
    // The search starts at the headers' end and expects the compact spelling without a space,
    // which is how the HTTP reader below writes it.
    const bool stream = req.find("\"stream\":true", hdrEnd) != std::string::npos;
    // Takes the text between the first and second space: "POST /flood/v1/chat/completions
    // HTTP/1.1" gives "/flood/v1/chat/completions". Its first segment is the phase name.
    auto path = req.substr(req.find(' ') + 1, req.find(' ', req.find(' ') + 1) - req.find(' ') - 1);
    // Long prompts: the answer waits, so that they are all in flight at once.
    if (path.starts_with("/hold/")) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (!stream || path.starts_with("/whole/")) {
      std::string body =
          "{\"id\":\"x\",\"object\":\"chat.completion\",\"choices\":[{\"index\":0,\"message\":{\"role\":"
          "\"assistant\",\"content\":\"" +
          wholeAnswer() + "\"},\"finish_reason\":\"stop\"}]}";
      sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    } else {
      const bool paced = path.starts_with("/paced/");
      const int chunks = paced ? paced_ : flood_;
      bool ok = sendAll(fd,
                        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
                        "Connection: close\r\n\r\n");
      auto t0 = Clock::now();
      std::string ev;
      for (int i = 0; ok && i < chunks; ++i) {
        // Each deadline is counted from t0, not from the previous chunk, so late wakeups do not
        // add up. Chunk 0 leaves at once and chunk 50 one second later.
        if (paced) std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20) * i);
        // The timestamp is taken after the sleep and just before the send, so the pacing delay is
        // not counted as latency.
        std::string data = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + std::to_string(i) + ":" +
                           std::to_string(nowNs()) + "\"},\"finish_reason\":null}]}\n\n";
        ev = hexLen(data.size()) + data + "\r\n";
        ok = sendAll(fd, ev);
      }
      // The final delta has no content field, so the readers do not take it for a numbered piece.
      std::string last =
          "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
      // The last events, the closing zero-length chunk and its blank line go out in one send. They
      // are skipped when an earlier send failed.
      if (ok) sendAll(fd, hexLen(last.size()) + last + "\r\n0\r\n\r\n");
    }
    // Close without a reset: stop sending, then wait for the reader to close its end.
    ::shutdown(fd, SHUT_WR);
    // Limits each wait to five seconds, so a reader that leaves its end open cannot hold this
    // thread, and with it the destructor, forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
    ::close(fd);
  }

  const int flood_, paced_;
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  int live_ = 0;
};

// ---------------------------------------------------------------------------------------------
// /proc readers

long statusField(pid_t pid, const char* name) {
  // The name must be followed directly by a colon. "VmRSS:   20480 kB" gives 20480, so memory
  // fields are in KiB while "Threads" is a plain count. A missing process or field gives 0.
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = std::strlen(name);
  while (std::getline(f, line))
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return 0;
}

// The same parsing on the kernel's summed memory map. The colon test matters here, since it keeps
// "Pss" from matching longer names such as "Pss_Anon".
long rollupField(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  size_t n = std::strlen(name);
  while (std::getline(f, line))
    if (line.compare(0, n, name) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  return 0;
}

// Time on CPU of every live thread of `pid`, in ns.
int64_t schedNs(pid_t pid) {
  int64_t sum = 0;
  std::error_code ec;
  // With the error code the iterator does not throw when the process is gone; the sum is then 0.
  // Threads that have exited are not listed, so this suits processes whose threads stay.
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(e.path() / "schedstat");
    long long ns = 0;
    // The first number in schedstat is the time spent on a CPU, in nanoseconds.
    if (f >> ns) sum += ns;
  }
  return sum;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    // Only the numeric entries of /proc are processes.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    // The process name stands in parentheses and may itself contain spaces or a closing one, so
    // parsing starts after the last. From "123 (nginx) S 100" it reads state S and parent 100.
    auto rp = stat.rfind(')');
    if (rp == std::string::npos) continue;
    char state;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + rp + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      out.push_back(std::stoi(name));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The proxies under measurement

class Proxy {
 public:
  virtual ~Proxy() = default;
  // A running total since the process started; runOne reads it before and after a cell and takes
  // the difference.
  virtual double cpuMs() = 0;
  virtual long rssKiB() = 0;
  virtual int threads() = 0;
  // Atomic because the sampler thread raises it while the main thread resets and reads it.
  std::atomic<long> peak{0};
};

// The agent answers its own getrusage (threads that have exited included) through a pipe.
class AgentProxy : public Proxy {
 public:
  pid_t pid = -1;
  // The writing end of the agent's stdin and the reading end of its stdout.
  int to = -1, from = -1;
  double sysMs = 0;  // of the last cpuMs() reading
  double cpuMs() override {
    // One command and one reply share the pipe pair, so two threads must not call this at once.
    // The sampler thread therefore reads memory from /proc and leaves the pipe to the main thread.
    if (::write(to, "u", 1) != 1) return 0;
    char buf[128];
    ssize_t n = ::read(from, buf, sizeof buf - 1);
    if (n <= 0) return 0;
    buf[n] = 0;
    long long us = 0, sys = 0, rss = 0, threads = 0;
    // The reply order is total CPU, resident memory, threads, then system CPU, with the times in
    // microseconds: a total of 2500 is returned as 2.5 ms.
    std::sscanf(buf, "%lld %lld %lld %lld", &us, &rss, &threads, &sys);
    sysMs = sys / 1000.0;
    return us / 1000.0;
  }
  long rssKiB() override { return statusField(pid, "VmRSS"); }
  int threads() override { return static_cast<int>(statusField(pid, "Threads")); }
};

// nginx: the master and its workers, whose processes live as long as the server.
class NginxProxy : public Proxy {
 public:
  pid_t master = -1;
  std::vector<pid_t> all;
  double cpuMs() override {
    int64_t ns = 0;
    for (pid_t p : all) ns += schedNs(p);
    return ns / 1e6;
  }
  // Proportional set size: the workers share most of their pages with the master.
  long rssKiB() override {
    long sum = 0;
    for (pid_t p : all) sum += rollupField(p, "Pss");
    return sum;
  }
  int threads() override {
    int sum = 0;
    for (pid_t p : all) sum += static_cast<int>(statusField(p, "Threads"));
    return sum;
  }
};

// Samples the proxies' resident memory while a cell runs, keeping the peak.
class RssSampler {
 public:
  // Keeps raw pointers, so the proxies must outlive the sampler. In main it is declared after them
  // and is therefore destroyed first.
  explicit RssSampler(std::vector<Proxy*> ps) : ps_(std::move(ps)), t_([this] { loop(); }) {}
  ~RssSampler() {
    stop_ = true;
    t_.join();
  }
  void reset() {
    // Starts from the present size, not from 0, so a cell shorter than one sampling interval still
    // has a peak.
    for (auto* p : ps_) p->peak = p->rssKiB();
  }

 private:
  void loop() {
    while (!stop_) {
      for (auto* p : ps_) {
        long r = p->rssKiB();
        if (r > p->peak) p->peak = r;
      }
      // A peak that comes and goes between two samples 25 ms apart is not seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  std::vector<Proxy*> ps_;
  std::atomic<bool> stop_{false};
  // Declared last so that ps_ and stop_ are already initialised when the thread starts running
  // loop().
  std::thread t_;
};

bool waitPort(int port, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    // A fresh socket for each attempt, as one whose connect failed is not reused. The successful
    // connection is closed again at once.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// nginx needs its port number written into the configuration before it starts, so the kernel's
// choice is read back and the socket closed for nginx to bind.
int freePort() {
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

std::string nginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

// A plain streaming reverse proxy, as people put in front of a local model server.
std::unique_ptr<NginxProxy> startNginx(const fs::path& dir, int modelPort, int& port) {
  std::string bin = nginxBinary();
  // With no executable at either place the caller gets null, and main then leaves this path out
  // instead of failing.
  if (bin.empty()) return nullptr;
  port = freePort();
  fs::create_directories(dir / "tmp");
  std::ofstream conf(dir / "nginx.conf");
  // "daemon off" keeps the forked process as the nginx master. Otherwise the pid kept below would
  // be that of a launcher that has already exited, and signals and CPU readings would miss the
  // server.
  conf << "worker_processes auto;\n"
       << "daemon off;\n"
       << "pid " << (dir / "nginx.pid").string() << ";\n"
       << "error_log " << (dir / "error.log").string() << " warn;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n"
       << "  access_log off;\n";
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << t << "_temp_path " << (dir / "tmp" / t).string() << ";\n";
  conf << "  server {\n"
       << "    listen 127.0.0.1:" << port << ";\n"
       << "    location / {\n"
       << "      proxy_pass http://127.0.0.1:" << modelPort << ";\n"
       << "      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n"
       << "      proxy_buffering off;\n"
       << "      proxy_read_timeout 300s;\n"
       << "    }\n"
       << "  }\n"
       << "}\n";
  // Closing flushes the text to disk before the child reads it.
  conf.close();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string prefix = dir.string() + "/", cfile = (dir / "nginx.conf").string(), elog = (dir / "error.log").string();
    ::execl(bin.c_str(), "nginx", "-p", prefix.c_str(), "-c", cfile.c_str(), "-e", elog.c_str(), nullptr);
    ::_exit(127);
  }
  auto n = std::make_unique<NginxProxy>();
  n->master = pid;
  // A child whose exec failed also ends up here, as a port that does not open within ten seconds.
  // It is killed and reaped so no process is left behind.
  if (!waitPort(port, std::chrono::seconds(10))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return nullptr;
  }
  auto until = Clock::now() + std::chrono::seconds(5);
  std::vector<pid_t> workers;
  // The master opens the port before its workers exist, so an answering port is not enough: the
  // worker pids are needed for the CPU and memory sums.
  while ((workers = childrenOf(pid)).empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  n->all = {pid};
  n->all.insert(n->all.end(), workers.begin(), workers.end());
  return n;
}

void stopNginx(NginxProxy& n) {
  ::kill(n.master, SIGQUIT);
  ::waitpid(n.master, nullptr, 0);
}

std::unique_ptr<AgentProxy> startAgent(const std::string& relayAddr, const std::string& base) {
  // The agent binary is expected next to this one, whatever the current directory is.
  fs::path self = fs::read_symlink("/proc/self/exe");
  std::string host = (self.parent_path() / "relay_agent_host").string();
  std::vector<std::string> argvS;
  if (const char* w = std::getenv("BENCH_AGENT_WRAP"); w && *w) {
    // The wrapper is split at whitespace with no quoting, so "valgrind --tool=callgrind" becomes
    // two arguments placed before the agent's own command line.
    std::stringstream ss(w);
    for (std::string t; ss >> t;) argvS.push_back(t);
  }
  argvS.insert(argvS.end(), {host, relayAddr, base});
  int toAgent[2], fromAgent[2];
  if (::pipe(toAgent) != 0 || ::pipe(fromAgent) != 0) return nullptr;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(toAgent[0], 0);
    ::dup2(fromAgent[1], 1);
    // After the dup2 calls the child needs only descriptors 0 and 1. If it kept the writing end of
    // its own stdin pipe, it would not see end of input when this process closes its end.
    for (int fd : {toAgent[0], toAgent[1], fromAgent[0], fromAgent[1]}) ::close(fd);
    // These pointers refer into argvS, which stays in place until the exec; the null entry ends
    // the list.
    std::vector<char*> av;
    for (auto& s : argvS) av.push_back(s.data());
    av.push_back(nullptr);
    ::execvp(av[0], av.data());
    ::_exit(127);
  }
  ::close(toAgent[0]);
  ::close(fromAgent[1]);
  auto a = std::make_unique<AgentProxy>();
  // With a wrapper set, this is the pid of the wrapper's process, so the /proc readings describe
  // that.
  a->pid = pid;
  a->to = toAgent[1];
  a->from = fromAgent[0];
  return a;
}

// ---------------------------------------------------------------------------------------------
// The relay server: one agent connection; keeps `streams` requests in flight and checks every
// answer. Its work per chunk is a map lookup and a compare, so it is not the bottleneck.

class BenchConn : public grpc::ServerBidiReactor<RelayClientMessage, RelayServerMessage> {
 public:
  // gRPC holds operations started before the reactor is returned from Connect, so the first read
  // can be queued here. The agent's hello arrives through it.
  BenchConn() { StartRead(&in_); }

  std::string prompt;  // the requests' text; empty: a short one

  // Keeps `streams` requests in flight until `until` (or sends exactly `streams` when `once`),
  // then waits for every answer.
  Sample Run(const Phase& ph, int streams, Clock::time_point until, bool once) {
    std::unique_lock lk(mu_);
    // Kept as a pointer and used by the callbacks, so the phase must stay alive while answers
    // arrive.
    ph_ = &ph;
    until_ = until;
    once_ = once;
    // Counters and expectations start afresh for a run, but nextID_ does not, so request ids are
    // not reused on the connection.
    s_ = Sample{};
    inflight_ = 0;
    expected_.clear();
    t0_ = Clock::now();
    for (int i = 0; i < streams; ++i) issueLocked();
    // Waiting releases the lock, which lets the callbacks take in answers and issue replacements.
    // A lost connection also ends the wait.
    cv_.wait(lk, [&] { return inflight_ == 0 || dead_; });
    // Requests still open when the connection was lost will get no answer, so they count as
    // faults.
    if (dead_) s_.faults += inflight_;
    s_.sec = std::chrono::duration<double>(tEnd_ - t0_).count();
    // tEnd_ is set when the last answer arrives, which does not happen on a lost connection, so
    // the time is taken now instead.
    if (dead_) s_.sec = std::chrono::duration<double>(Clock::now() - t0_).count();
    return std::move(s_);
  }
  bool WaitConnected(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return connected_; });
  }
  void End() {
    std::lock_guard lk(mu_);
    // Finish must be called once, which finished_ ensures. While a write is in flight it is put
    // off through endPending_ and OnWriteDone does it when the queue is empty.
    if (!finished_ && !writing_) {
      finished_ = true;
      Finish(grpc::Status::OK);
    } else {
      endPending_ = true;
    }
  }

  void OnReadDone(bool ok) override {
    // Taken before the lock, so waiting for another callback does not count as latency.
    int64_t at = nowNs();
    std::lock_guard lk(mu_);
    if (!ok) {
      dead_ = true;
      // Wakes a Run in progress, which would otherwise wait for answers that cannot come. No
      // further read is started after this.
      cv_.notify_all();
      if (!finished_ && !writing_) {
        finished_ = true;
        Finish(grpc::Status::CANCELLED);
      } else {
        endPending_ = true;
      }
      return;
    }
    switch (in_.payload_case()) {
      case RelayClientMessage::kHello: {
        RelayServerMessage ack;
        // One hour, so that the interval given to the agent is far longer than a measured cell.
        ack.mutable_hello_ack()->set_heartbeat_interval_ms(3'600'000);
        sendLocked(std::move(ack));
        connected_ = true;
        cv_.notify_all();
        break;
      }
      case RelayClientMessage::kInferenceResponseChunk: {
        const auto& c = in_.inference_response_chunk();
        int64_t seq = -1, ns = 0;
        auto it = expected_.find(c.request_id());
        // A chunk is a fault when its request is unknown, its text has no colon or its number is
        // not the next one expected.
        if (it == expected_.end() || !parsePiece(c.delta(), seq, ns) || seq != it->second) ++s_.faults;
        // Continues from the number that arrived, so one gap counts once: expecting 3 and getting
        // 4 is one fault, and 5 is expected next.
        if (it != expected_.end()) it->second = seq + 1;
        ++s_.units;
        if (ph_ && ph_->paced) s_.lat.push_back(at - ns);
        break;
      }
      case RelayClientMessage::kInferenceResponseComplete: {
        const auto& c = in_.inference_response_complete();
        auto it = expected_.find(c.request_id());
        // The expected number ends up equal to the chunk count when nothing was lost: chunks 0 to
        // 199 leave it at 200.
        if (c.has_error() || it == expected_.end() || it->second != ph_->chunks || c.finish_reason() != "stop") {
          ++s_.faults;
          // Reading error() when none is set gives an empty default message, so the code is then
          // just an empty string.
          if (c.error().code() == "AGENT_BUSY") ++s_.busy;
          noteFault("agent", c.error().code() + " " + c.error().message());
        }
        if (it != expected_.end()) expected_.erase(it);
        completeLocked();
        break;
      }
      case RelayClientMessage::kInferenceResponse: {
        const auto& r = in_.inference_response();
        auto it = expected_.find(r.request_id());
        // The text must match the expected answer byte for byte, so a cut or altered answer is a
        // fault.
        if (r.has_error() || it == expected_.end() || r.content() != wholeAnswer()) {
          ++s_.faults;
          if (r.error().code() == "AGENT_BUSY") ++s_.busy;
          noteFault("agent", r.error().code() + " " + r.error().message());
        } else {
          ++s_.units;
        }
        if (it != expected_.end()) expected_.erase(it);
        completeLocked();
        break;
      }
      default: break;
    }
    // in_ is reused for the next message, so the read starts only after the switch has finished
    // with the current one.
    StartRead(&in_);
  }
  void OnWriteDone(bool) override {
    std::lock_guard lk(mu_);
    // The written message had to stay at the front until now, because gRPC reads from it while the
    // write is in progress.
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

 private:
  void completeLocked() {
    ++s_.requests;
    --inflight_;
    // Each finished request is replaced at once, which keeps the number in flight constant until
    // the deadline. After it, or with once set, the count drains to zero.
    if (!once_ && Clock::now() < until_) {
      issueLocked();
    } else if (inflight_ == 0) {
      // Taken when the last answer arrives, so the run's time leaves out how long the waiting
      // thread takes to wake up.
      tEnd_ = Clock::now();
      cv_.notify_all();
    }
  }
  void issueLocked() {
    RelayServerMessage m;
    auto* r = m.mutable_inference_request();
    std::string id = "req-" + std::to_string(nextID_++);
    r->set_request_id(id);
    r->set_model(ph_->name);
    r->set_stream(ph_->stream);
    // Five minutes, well beyond the length of the default cells.
    r->set_timeout_ms(300'000);
    auto* msg = r->add_messages();
    msg->set_role("user");
    msg->set_content(prompt.empty() ? std::string("go") : prompt);
    // Chunk 0 is expected first. The entry is made before the request is handed to the write
    // queue.
    expected_[id] = 0;
    ++inflight_;
    sendLocked(std::move(m));
  }
  void sendLocked(RelayServerMessage m) {
    out_.push_back(std::move(m));
    // gRPC allows one outstanding write per stream, so further messages wait in out_ and
    // OnWriteDone starts the next.
    if (!writing_) {
      writing_ = true;
      StartWrite(&out_.front());
    }
  }

  // Recursive: a reaction may run inline from a Start* call made under the lock.
  std::recursive_mutex mu_;
  // std::condition_variable accepts only a lock on std::mutex; this variant also works with the
  // recursive one.
  std::condition_variable_any cv_;
  RelayClientMessage in_;
  // A deque, because adding at the back leaves the element being written at its address.
  std::deque<RelayServerMessage> out_;
  std::unordered_map<std::string, int64_t> expected_;
  const Phase* ph_ = nullptr;
  Sample s_;
  Clock::time_point until_, t0_, tEnd_;
  bool once_ = false;
  int inflight_ = 0;
  uint64_t nextID_ = 0;
  bool writing_ = false, finished_ = false, endPending_ = false, connected_ = false, dead_ = false, done_ = false;
};

struct BenchService : ::relay::v1::RelayService::CallbackService {
  std::mutex mu;
  std::condition_variable cv;
  BenchConn* conn = nullptr;
  grpc::ServerBidiReactor<RelayClientMessage, RelayServerMessage>* Connect(grpc::CallbackServerContext*) override {
    auto* c = new BenchConn();  // freed at exit
    std::lock_guard lk(mu);
    // The latest connection replaces an earlier one; the benchmark drives a single agent.
    conn = c;
    cv.notify_all();
    return c;
  }
  BenchConn* Wait(std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    // On a timeout conn is still null, and main treats that as a failed start.
    cv.wait_for(lk, limit, [&] { return conn != nullptr; });
    return conn;
  }
};

// ---------------------------------------------------------------------------------------------
// Direct and through nginx: a plain blocking HTTP/1.1 reader, one thread per stream, so the
// reading side costs next to nothing and the model server's own pace is the baseline.

// One exchange on a fresh connection ("Connection: close"). Streamed: every piece is checked in
// order and the answer must end with the "stop" reason and [DONE]. Whole: the answer must hold
// the expected content. Returns "" or what went wrong.
std::string exchange(int port, const Phase& ph, Sample& s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closes the socket on every way out of the function, including the early error returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return std::string("connect: ") + std::strerror(errno);
  std::string body = std::string("{\"messages\":[{\"role\":\"user\",\"content\":\"go\"}],\"model\":\"") + ph.name +
                     "\",\"stream\":" + (ph.stream ? "true" : "false") + "}";
  std::string req = "POST /" + ph.name + "/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nAccept: " +
                    (ph.stream ? "text/event-stream" : "application/json") +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return std::string("send: ") + std::strerror(errno);
    off += n;
  }
  static const std::string kContent = "\"content\":\"";
  std::string raw, buf;  // raw bytes; the decoded body
  size_t scan = 0;       // where the next piece is looked for in buf
  size_t rawPos = 0;     // decoded up to here in raw
  long chunkLeft = -1;   // chunked body: bytes left in the current chunk, -1 before a size line
  bool headersDone = false, chunked = false, lastChunk = false;
  int64_t want = 0;
  bool done = false, stopped = false, statusOK = false;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("recv: ") + std::strerror(errno);
    // The request asked for "Connection: close", so the end of the answer is the server closing
    // its side.
    if (n == 0) break;
    // One time per read: pieces that arrive together share the same arrival time.
    int64_t at = nowNs();
    raw.append(chunk, n);
    if (!headersDone) {
      size_t e = raw.find("\r\n\r\n");
      if (e == std::string::npos) continue;
      headersDone = true;
      statusOK = raw.compare(0, 12, "HTTP/1.1 200") == 0;
      if (!statusOK) return "status " + raw.substr(0, std::min<size_t>(raw.size(), 40));
      std::string head = raw.substr(0, e);
      // Header names are case-insensitive and a proxy may write them differently, so the search
      // runs on a lowercased copy.
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      chunked = head.find("transfer-encoding: chunked") != std::string::npos;
      rawPos = e + 4;
    }
    // Take the body out of its chunked framing, whoever split it where.
    if (!chunked) {
      buf.append(raw, rawPos);
      rawPos = raw.size();
    } else {
      // chunkLeft is the state: -1 expects a size line, a positive value is data still to copy,
      // and 0 expects the CRLF after the data. For "50" it goes from -1 to 80, down to 0 and back
      // to -1.
      while (!lastChunk && rawPos < raw.size()) {
        if (chunkLeft < 0) {
          size_t eol = raw.find("\r\n", rawPos);
          // The size line is split across reads; rawPos stays where it is and the next read tries
          // again.
          if (eol == std::string::npos) break;
          chunkLeft = std::strtol(raw.c_str() + rawPos, nullptr, 16);
          rawPos = eol + 2;
          if (chunkLeft == 0) lastChunk = true;
        } else if (chunkLeft > 0) {
          size_t take = std::min<size_t>(chunkLeft, raw.size() - rawPos);
          buf.append(raw, rawPos, take);
          rawPos += take;
          chunkLeft -= take;
        } else {  // the CRLF after a chunk's data
          if (raw.size() - rawPos < 2) break;
          rawPos += 2;
          chunkLeft = -1;
        }
      }
    }
    // Dropping the decoded part only after 64 KiB keeps memory bounded without moving the buffer's
    // contents on every read.
    if (rawPos > 65536) {
      raw.erase(0, rawPos);
      rawPos = 0;
    }
    // A whole answer is checked once, after the connection has ended.
    if (!ph.stream) continue;
    for (;;) {
      size_t k = buf.find(kContent, scan);
      if (k == std::string::npos) break;
      // The text consists of digits and a colon, so the next quote is its end.
      size_t q = buf.find('"', k + kContent.size());
      if (q == std::string::npos) break;  // the piece is not complete yet
      int64_t seq = -1, ns = 0;
      if (!parsePiece(std::string_view(buf).substr(k + kContent.size(), q - k - kContent.size()), seq, ns) ||
          seq != want)
        ++s.faults;
      // Resumes from the number received, as the relay side does, so that a single gap is not
      // counted again for each later piece.
      want = seq + 1;
      ++s.units;
      if (ph.paced) s.lat.push_back(at - ns);
      scan = q + 1;
    }
    // scan stops moving after the last numbered piece and the marker follows it, so a marker
    // spread over several reads is still found once complete. Starting near scan avoids searching
    // the whole buffer again.
    if (buf.find("\"finish_reason\":\"stop\"", scan > 64 ? scan - 64 : 0) != std::string::npos) stopped = true;
    if (buf.find("[DONE]", scan > 64 ? scan - 64 : 0) != std::string::npos) done = true;
    // Keep only what the next piece may still need.
    if (scan > 65536) {
      buf.erase(0, scan);
      scan = 0;
    }
  }
  if (!statusOK) return "no answer";
  if (!ph.stream) {
    // Including both quotes makes a truncated or longer answer fail the match.
    if (buf.find(kContent + wholeAnswer() + "\"") == std::string::npos) return "whole answer incomplete";
    ++s.units;
    return "";
  }
  // Pieces are counted in exchange, but a short stream is reported by text and the caller adds
  // that fault.
  if (want != ph.chunks || !stopped || !done) return "stream ended after " + std::to_string(want) + " chunks";
  return "";
}

Sample runHttp(const std::string& path, int port, const Phase& ph, int streams, Clock::time_point until, bool once) {
  // Each thread writes to its own entry, so no lock is needed; the entries are merged after the
  // joins.
  std::vector<Sample> per(streams);
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  ts.reserve(streams);
  for (int w = 0; w < streams; ++w) {
    ts.emplace_back([&, w] {
      Sample& s = per[w];
      // A stream makes at least one request even if the deadline has passed. The deadline decides
      // whether another starts and does not cut off one in progress.
      do {
        ++s.requests;
        if (auto why = exchange(port, ph, s); !why.empty()) {
          ++s.faults;
          noteFault(path, why);
        }
      } while (!once && Clock::now() < until);
    });
  }
  for (auto& t : ts) t.join();
  Sample out;
  out.sec = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& s : per) merge(out, std::move(s));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Summaries

struct Spread {
  double med = 0, lo = 0, hi = 0;
  bool valid = false;
};

// Takes its own copy, because sorting must not disturb the round order the caller relies on.
Spread spread(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.valid = true;
  s.lo = v.front();
  s.hi = v.back();
  size_t n = v.size();
  // The middle value for an odd count, the mean of the two middle ones for an even count: v[2] of
  // five, (v[1] + v[2]) / 2 of four.
  s.med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return s;
}

std::string fmtNum(double v, int prec) {
  char buf[64];
  if (prec < 0) {  // pick by size
    double a = std::abs(v);
    // Larger values get fewer decimals: 1234.6 prints as 1235, 56.78 as 56.8, 3.14159 as 3.14 and
    // 0.5 as 0.500.
    prec = a >= 1000 ? 0 : a >= 100 ? 1 : a >= 10 ? 1 : a >= 1 ? 2 : 3;
  }
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  return buf;
}

std::string fmt(const Spread& s, int prec = -1) {
  if (!s.valid) return "-";
  // With a single round, or equal values, the range would say nothing and is left out.
  if (s.lo == s.hi) return fmtNum(s.med, prec);
  return fmtNum(s.med, prec) + " [" + fmtNum(s.lo, prec) + ".." + fmtNum(s.hi, prec) + "]";
}

// Per (phase, streams, path): one Sample per round, with the paced percentiles taken per round.
struct Cell {
  // Entries are added in round order, so the same index in two paths' cells means the same round.
  // The per-round ratios and differences depend on that.
  std::vector<Sample> rounds;
  std::vector<double> p50, p99;  // ms, paced
};
using Key = std::tuple<std::string, int, std::string>;

}  // namespace

int main(int argc, char** argv) {
  auto optsOr = parseOptions(argc, argv);
  if (!optsOr) return 2;
  const Options o = *optsOr;
  ::signal(SIGPIPE, SIG_IGN);
  // Rounds to the nearest chunk: 1.5 s gives 75. At least two are kept, so a very short phase
  // still has spacing between chunks.
  const int pacedChunks = std::max(2, static_cast<int>(o.pacedSec * 50 + 0.5));
  std::vector<Phase> phases;
  for (auto& p : o.phases) {
    // The name doubles as the route, so it has to be one ModelServer handles. A phase name not
    // listed here is ignored.
    if (p == "flood") phases.push_back({"flood", true, false, o.floodChunks, o.floodSec});
    else if (p == "paced") phases.push_back({"paced", true, true, pacedChunks, o.pacedSec});
    else if (p == "whole") phases.push_back({"whole", false, false, 0, o.wholeSec});
  }

  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/bench-relay-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;

  auto model = std::make_unique<ModelServer>(o.floodChunks, pacedChunks);
  const int modelPort = model->port();
  const std::string modelBase = "http://127.0.0.1:" + std::to_string(modelPort);

  BenchService service;
  grpc::ServerBuilder b;
  int relayPort = 0;
  // Port 0 lets the system choose. relayPort receives the number when the server is started, and
  // the agent is launched with it below.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &relayPort);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();

  std::vector<std::string> paths;
  std::unique_ptr<NginxProxy> nginx;
  int nginxPort = 0;
  std::unique_ptr<AgentProxy> agent;
  BenchConn* conn = nullptr;
  for (auto& p : o.paths) {
    if (p == "direct") {
      paths.push_back(p);
    } else if (p == "nginx") {
      nginx = startNginx(dir / "nginx", modelPort, nginxPort);
      if (!nginx) {
        std::printf("nginx could not be started (is Debian's nginx installed?): its path is left out\n");
        continue;
      }
      paths.push_back(p);
    } else if (p == "agent") {
      agent = startAgent("127.0.0.1:" + std::to_string(relayPort), modelBase);
      // Two waits: first for the agent's stream to open, then for its hello to be answered.
      // Requests may be sent only after the second.
      conn = agent ? service.Wait(std::chrono::seconds(60)) : nullptr;
      if (!conn || !conn->WaitConnected(std::chrono::seconds(60))) {
        std::fprintf(stderr, "the agent did not connect\n");
        return 1;
      }
      paths.push_back(p);
    }
  }

  std::vector<Proxy*> proxies;
  if (agent) proxies.push_back(agent.get());
  if (nginx) proxies.push_back(nginx.get());
  RssSampler sampler(proxies);

  // At rest after start: connected, nothing served yet.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto restHook = [&](const char* when) {
    const char* hook = std::getenv("BENCH_HOOK");
    if (!agent || !hook || !*hook) return;
    std::string cmd = std::string(hook) + " " + when + " " + std::to_string(agent->pid) + " - 0";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "hook failed: %s\n", cmd.c_str());
  };
  restHook("idle");
  long agentIdle = agent ? agent->rssKiB() : 0, nginxIdle = nginx ? nginx->rssKiB() : 0;
  long agentIdlePss = agent ? rollupField(agent->pid, "Pss") : 0;
  int agentIdleThreads = agent ? agent->threads() : 0;

  // While set, warm-up cells run neither the hook nor the verbose line.
  bool warming = true;
  auto runOne = [&](const std::string& path, const Phase& ph, int streams) {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ph.sec));
    // Null for the direct path, which has no process to measure; its cpuMs stays at -1.
    Proxy* px = path == "agent" ? static_cast<Proxy*>(agent.get()) : path == "nginx" ? nginx.get() : nullptr;
    const char* hook = path == "agent" && !warming ? std::getenv("BENCH_HOOK") : nullptr;
    auto runHook = [&](const char* when) {
      if (!hook || !*hook) return;
      std::string cmd = std::string(hook) + " " + when + " " + std::to_string(agent->pid) + " " + ph.name + " " +
                        std::to_string(streams);
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "hook failed: %s\n", cmd.c_str());
    };
    runHook("before");
    // The CPU readings sit inside the two hook calls, so what the agent spends while a hook runs
    // is not charged to the cell.
    double cpu0 = px ? px->cpuMs() : 0;
    // Read after cpuMs(), which refreshes sysMs for the agent.
    double sys0 = agent ? agent->sysMs : 0;
    sampler.reset();
    // The last argument makes a paced stream a single request, since its chunk count already fills
    // the phase. Flood and whole repeat requests until the deadline.
    Sample s = path == "agent" ? conn->Run(ph, streams, until, ph.paced)
                               : runHttp(path, path == "nginx" ? nginxPort : modelPort, ph, streams, until, ph.paced);
    if (px) {
      s.cpuMs = px->cpuMs() - cpu0;
      s.peakRssKiB = px->peak;
    }
    runHook("after");
    if (const char* v = std::getenv("BENCH_VERBOSE"); v && *v && !warming)
      std::fprintf(stderr, "cell %s @%d %s: %zu units, %zu requests, %.3f s, CPU %.1f ms%s\n", ph.name.c_str(), streams,
                   path.c_str(), s.units, s.requests, s.sec, s.cpuMs,
                   path == "agent" ? (" (sys " + fmtNum(agent->sysMs - sys0, 1) + " ms)").c_str() : "");
    return s;
  };

  // Warm-up through every path.
  {
    // Uses the flood name and chunk count, so the model server sends exactly what the readers
    // expect. The results are dropped.
    Phase warm{"flood", true, false, o.floodChunks, 0.3};
    for (auto& p : paths) runOne(p, warm, 16);
    warming = false;
  }

  std::map<Key, Cell> cells;
  std::map<std::string, long> peakAt;  // "<path>/<streams>" -> peak RSS KiB
  auto started = Clock::now();
  for (int r = 0; r < o.rounds; ++r) {
    std::vector<std::string> order = paths;
    // Shifts the starting path by one each round: with three paths, round 0 begins with direct,
    // round 1 with nginx and round 2 with agent. No path keeps the benefit or cost of going first.
    std::rotate(order.begin(), order.begin() + (r % order.size()), order.end());
    // Stream counts outermost, so each count's memory peak comes before any larger count's.
    for (int n : o.streams) {
      for (auto& ph : phases) {
        for (auto& p : order) {
          Sample s = runOne(p, ph, n);
          Cell& c = cells[{ph.name, n, p}];
          if (ph.paced) {
            c.p50.push_back(percentileMs(s.lat, 0.50));
            c.p99.push_back(percentileMs(s.lat, 0.99));
            // Only the two percentiles are needed later. Samples stay in the map until the end,
            // and 256 streams of 75 chunks would keep 19200 values for each one.
            s.lat.clear();
            s.lat.shrink_to_fit();
          }
          // The highest value over the phases and rounds at this stream count.
          long& pk = peakAt[p + "/" + std::to_string(n)];
          pk = std::max(pk, s.peakRssKiB);
          c.rounds.push_back(std::move(s));
        }
      }
    }
    std::fprintf(stderr, "round %d of %d done (%.0f s)\n", r + 1, o.rounds,
                 std::chrono::duration<double>(Clock::now() - started).count());
  }

  // At rest after the load.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long agentAfter = agent ? agent->rssKiB() : 0, nginxAfter = nginx ? nginx->rssKiB() : 0;
  int agentAfterThreads = agent ? agent->threads() : 0;
  long agentAfterPss = agent ? rollupField(agent->pid, "Pss") : 0;
  restHook("rest");

  // Long prompts: 16 of 50 MB sent at once, answered after a while; the agent's peak memory.
  Sample prompts;
  if (agent && o.prompts > 0) {
    // The name selects the route that waits 1.5 s before answering, so the prompts overlap in
    // memory. By default that is 16 times 50 MB, 800 MB of text.
    Phase hold{"hold", false, false, 0, 0};
    conn->prompt.assign(o.promptMB * 1'000'000, 'p');
    sampler.reset();
    // With once set, exactly o.prompts requests are sent and the deadline plays no part.
    prompts = conn->Run(hold, o.prompts, Clock::now(), true);
    prompts.peakRssKiB = agent->peak;
    conn->prompt.clear();
    conn->prompt.shrink_to_fit();
  }

  // ---- the table ----
  auto get = [&](const std::string& ph, int n, const std::string& p) -> Cell* {
    // Null when the path or phase was not run. The helpers below turn that into an empty spread,
    // printed as "-" in the table.
    auto it = cells.find({ph, n, p});
    return it == cells.end() ? nullptr : &it->second;
  };
  auto metric = [&](Cell* c, auto f) {
    std::vector<double> v;
    if (c)
      for (auto& s : c->rounds) v.push_back(f(s));
    return spread(v);
  };
  // Per-round ratio of two paths' metrics.
  auto ratio = [&](Cell* a, Cell* b, auto f) {
    std::vector<double> v;
    if (a && b)
      for (size_t i = 0; i < std::min(a->rounds.size(), b->rounds.size()); ++i) {
        double db = f(b->rounds[i]);
        // Dividing within a round cancels drift of the machine between rounds: 30 ms for the agent
        // against 20 ms for nginx gives 1.5. Rounds with a zero divisor are skipped.
        if (db > 0) v.push_back(f(a->rounds[i]) / db);
      }
    return spread(v);
  };
  auto rate = [](const Sample& s) { return s.sec > 0 ? s.units / s.sec : 0; };
  // For example, 90 ms of CPU over 45000 units is 2 ms per thousand.
  auto cpuPerK = [](const Sample& s) { return s.units ? s.cpuMs / (s.units / 1000.0) : 0; };
  // For example, 30 ms of CPU in a cell of 1.5 s is 2 % of one core.
  auto cpuPct = [](const Sample& s) { return s.sec > 0 ? s.cpuMs / (s.sec * 1000) * 100 : 0; };

  std::printf("\nrelay hot path: direct vs nginx (proxy_buffering off) vs agent behind a relay server\n");
  std::printf(
      "%d round(s); flood %.1f s (%d chunks/request), paced %d chunks at 50/s, whole %.1f s; "
      "median [min..max] over rounds\n",
      o.rounds, o.floodSec, o.floodChunks, pacedChunks, o.wholeSec);
  auto row = [&](const std::string& label, const std::vector<std::string>& cols) {
    std::printf("%-44s", label.c_str());
    for (auto& c : cols) std::printf(" | %-24s", c.c_str());
    std::printf("\n");
  };
  auto hasPath = [&](const std::string& p) { return has(paths, p); };
  std::vector<std::string> head;
  for (auto& p : {"direct", "nginx", "agent"}) head.push_back(hasPath(p) ? p : std::string(p) + " (not run)");
  row("measure", head);
  // The width of a row: a label of 44 and three columns of 24, each preceded by a separator of 3.
  std::printf("%s\n", std::string(44 + 3 * 27, '-').c_str());
  auto cols = [&](const std::string& ph, int n, auto f, bool proxiesOnly, int prec = -1) {
    std::vector<std::string> out;
    for (auto& p : {"direct", "nginx", "agent"}) {
      // The direct column is left blank for CPU rows, because its cpuMs of -1 is a marker and not
      // a measurement.
      if (proxiesOnly && std::string(p) == "direct") out.push_back("");
      else out.push_back(fmt(metric(get(ph, n, p), f), prec));
    }
    return out;
  };
  for (auto& ph : phases) {
    for (int n : o.streams) {
      std::string sfx = " @" + std::to_string(n);
      if (ph.name == "flood") {
        row("flood chunks/s" + sfx, cols("flood", n, rate, false, 0));
        row("  CPU ms per 1000 chunks" + sfx, cols("flood", n, cpuPerK, true));
      } else if (ph.name == "paced") {
        std::vector<std::string> lat;
        Cell* d = get("paced", n, "direct");
        lat.push_back(d ? fmt(spread(d->p50), 2) + " / " + fmt(spread(d->p99), 2) : "-");
        for (auto& p : {"nginx", "agent"}) {
          Cell* c = get("paced", n, p);
          if (!c || !d) {
            lat.push_back("-");
            continue;
          }
          std::vector<double> a50, a99;
          for (size_t i = 0; i < std::min(c->p50.size(), d->p50.size()); ++i) {
            // The direct path's latency is subtracted round by round, leaving what the proxy adds:
            // 0.35 ms against 0.10 ms shows as +0.25. Without a direct cell there is nothing to
            // subtract, and the column shows "-".
            a50.push_back(c->p50[i] - d->p50[i]);
            a99.push_back(c->p99[i] - d->p99[i]);
          }
          lat.push_back("+" + fmt(spread(a50), 2) + " / +" + fmt(spread(a99), 2));
        }
        row("paced latency ms p50 / p99 (added)" + sfx, lat);
        row("  CPU ms per 1000 chunks" + sfx, cols("paced", n, cpuPerK, true));
        if (n == 1) row("  CPU % of a core" + sfx, cols("paced", n, cpuPct, true, 2));
      } else {
        row("whole requests/s" + sfx, cols("whole", n, rate, false, 0));
        row("  CPU ms per 1000 requests" + sfx, cols("whole", n, cpuPerK, true));
      }
    }
  }
  auto mib = [](long kib) { return fmtNum(kib / 1024.0, 1); };
  auto peakStr = [&](const std::string& p, int n) {
    auto it = peakAt.find(p + "/" + std::to_string(n));
    return it == peakAt.end() ? std::string("-") : mib(it->second);
  };
  std::string memAgent = mib(agentIdle), memNginx = mib(nginxIdle);
  for (int n : o.streams) {
    // The order is idle, one peak per stream count, then after the load; the label built below has
    // to list the same order.
    memAgent += " / " + peakStr("agent", n);
    memNginx += " / " + peakStr("nginx", n);
  }
  memAgent += " / " + mib(agentAfter);
  memNginx += " / " + mib(nginxAfter);
  std::string memLabel = "RSS MiB idle";
  for (int n : o.streams) memLabel += " / @" + std::to_string(n);
  memLabel += " / after";
  row(memLabel, {"", nginx ? memNginx : "-", agent ? memAgent : "-"});
  std::printf("(agent: VmRSS of its process; nginx: PSS summed over master and workers)\n");
  if (agent)
    std::printf("agent at rest before / after the load: PSS %s / %s MiB, threads %d / %d\n", mib(agentIdlePss).c_str(),
                mib(agentAfterPss).c_str(), agentIdleThreads, agentAfterThreads);
  if (prompts.requests)
    std::printf(
        "agent with %d prompts of %d MB sent at once: peak RSS %s MiB; %zu answered, %zu refused (AGENT_BUSY)\n",
        o.prompts, o.promptMB, mib(prompts.peakRssKiB).c_str(), prompts.units, prompts.busy);

  size_t totalUnits = 0, totalFaults = 0, totalBusy = 0;
  std::string faultText;
  for (auto& p : paths) {
    size_t u = 0, f = 0;
    for (auto& [k, c] : cells)
      if (std::get<2>(k) == p)
        for (auto& s : c.rounds) {
          u += s.units;
          f += s.faults;
          // Refusals are already included in the faults, so this is a subset and not an addition.
          totalBusy += s.busy;
        }
    totalUnits += u;
    totalFaults += f;
    faultText += " " + p + " " + std::to_string(f) + " of " + std::to_string(u) + ";";
  }
  std::printf("chunks and answers checked complete and in order: %zu; faults:%s %s\n", totalUnits, faultText.c_str(),
              totalFaults ? "FAULTS" : "none");

  for (auto& n : faultNotes) std::printf("  fault: %s\n", n.c_str());

  // ---- the goals, as ratios within this run ----
  std::printf("\ngoals (per-round ratios, median [min..max])\n");
  auto goal = [&](const std::string& what, const Spread& s, double limit, bool atMost, const std::string& unit = "x") {
    if (!s.valid) {
      std::printf("  %-62s %-28s not measured\n", what.c_str(), "-");
      return;
    }
    // The median alone decides; the range is printed for the reader. A goal without data is
    // reported as not measured and does not count as missed.
    bool met = atMost ? s.med <= limit : s.med >= limit;
    std::printf("  %-62s %-28s %s\n", what.c_str(), (fmt(s, 2) + " " + unit).c_str(), met ? "met" : "NOT MET");
  };
  for (int n : o.streams)
    goal("agent/nginx CPU per 1000 chunks (flood) @" + std::to_string(n) + " <= 2x",
         ratio(get("flood", n, "agent"), get("flood", n, "nginx"), cpuPerK), 2.0, true);
  for (int n : o.streams)
    goal("agent/nginx CPU per 1000 whole requests @" + std::to_string(n) + " <= 2x",
         ratio(get("whole", n, "agent"), get("whole", n, "nginx"), cpuPerK), 2.0, true);
  {
    // Uses 256 streams when they were run, otherwise the last count given.
    int n = has(o.streams, 256) ? 256 : o.streams.back();
    Cell *a = get("paced", n, "agent"), *g = get("paced", n, "nginx");
    std::vector<double> d;
    // Pairs the two proxies by round here too, but as a difference in milliseconds instead of a
    // ratio.
    if (a && g)
      for (size_t i = 0; i < std::min(a->p99.size(), g->p99.size()); ++i) d.push_back(a->p99[i] - g->p99[i]);
    goal("paced p99 agent - nginx @" + std::to_string(n) + " <= +1 ms", spread(d), 1.0, true, "ms");
  }
  {
    int n = has(o.streams, 64) ? 64 : o.streams.front();
    goal("flood chunks/s agent/direct @" + std::to_string(n) + " >= 0.8x",
         ratio(get("flood", n, "agent"), get("flood", n, "direct"), rate), 0.8, false);
  }
  {
    int n = has(o.streams, 64) ? 64 : o.streams.front();
    goal("whole requests/s agent/nginx @" + std::to_string(n) + " >= 0.8x",
         ratio(get("whole", n, "agent"), get("whole", n, "nginx"), rate), 0.8, false);
  }
  if (agent) {
    // A single reading makes a spread of one value, which prints without a range.
    goal("agent RSS idle <= 20 MiB", spread({agentIdle / 1024.0}), 20, true, "MiB");
    int n = o.streams.back();
    auto it = peakAt.find("agent/" + std::to_string(n));
    if (it != peakAt.end())
      goal("agent RSS @" + std::to_string(n) + " <= 40 MiB", spread({it->second / 1024.0}), 40, true, "MiB");
    if (prompts.requests)
      goal("agent RSS with " + std::to_string(o.prompts) + " prompts of " + std::to_string(o.promptMB) +
               " MB <= 600 MiB",
           spread({prompts.peakRssKiB / 1024.0}), 600, true, "MiB");
    goal("agent threads idle / after the load <= 8", spread({double(std::max(agentIdleThreads, agentAfterThreads))}), 8,
         true, "");
  }
  // Refusals are subtracted because the next line reports them on their own.
  std::printf("  %-62s %-28s %s\n", "no lost, duplicated or reordered chunk (busy refusals aside)",
              std::to_string(totalFaults - totalBusy).c_str(), totalFaults > totalBusy ? "NOT MET" : "met");
  {
    // The bound refuses with AGENT_BUSY; at the bound's own count it must refuse nothing.
    size_t busy = 0, reqs = 0;
    for (auto& [k, c] : cells)
      if (std::get<2>(k) == "agent")
        for (auto& s : c.rounds) {
          busy += s.busy;
          reqs += s.requests;
        }
    std::printf("  %-62s %-28s %s\n", "bound on concurrent inference tasks: AGENT_BUSY refusals",
                (std::to_string(busy) + " of " + std::to_string(reqs)).c_str(), busy ? "NOT MET" : "met");
  }

  // Ends the relay stream from this side before the agent is told to quit.
  if (conn) conn->End();
  if (agent) {
    // The agent leaves its command loop on 'q'; closing the pipe would end it too. The wait that
    // follows reaps it.
    if (::write(agent->to, "q", 1) < 0) {
    }
    ::close(agent->to);
    ::waitpid(agent->pid, nullptr, 0);
  }
  if (nginx) stopNginx(*nginx);
  // A deadline of now cancels calls that are still open instead of waiting for them.
  server->Shutdown(std::chrono::system_clock::now());
  // Comes after both proxies have exited, since the destructor waits for the connections still
  // being served.
  model.reset();
  std::error_code ec;
  // Keeps the scratch directory, with nginx's configuration and error log, for a look afterwards.
  if (const char* keep = std::getenv("BENCH_KEEP"); keep && *keep) std::fprintf(stderr, "kept %s\n", dir.c_str());
  else fs::remove_all(dir, ec);
  // Missed performance goals do not change the exit status; only faults beyond the busy refusals
  // do.
  return totalFaults > totalBusy ? 1 : 0;
}
