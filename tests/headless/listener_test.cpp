// The listener as another local user, a crowd of idle or slow clients, and a burst see it: the
// page's own user is still served, idle connections cost no thread, and whoever cannot be served
// is told so with a 503 and a text, never a bare reset.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>

#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "headless/peer.h"
#include "headless/raw_client.h"
#include "headless/server.h"
#include "testutil/tempdir.h"

namespace veldrin::headless {
namespace {

using namespace std::chrono_literals;
using json::Json;
using rawclient::Raw;
using rawclient::StatusOf;
using testutil::WaitUntil;

// Runs `script` with bash as the user nobody, reading its output line by line.
class AsNobody {
 public:
  // Why the test cannot run here, or "" when it can.
  static std::string Unavailable() {
    if (::geteuid() != 0) return "running a client as another user needs root (CI runs as root): skipped";
    if (!::getpwnam("nobody")) return "there is no user nobody to stand for another local user: skipped";
    if (::access("/usr/sbin/runuser", X_OK) != 0 && ::access("/sbin/runuser", X_OK) != 0)
      return "runuser is missing, so no client can run as another user: skipped";
    return "";
  }
  AsNobody(const std::string& script, const std::vector<std::string>& args) {
    std::string cmd = "runuser -u nobody -- bash -c '" + script + "' nobody";
    for (const auto& a : args) cmd += " " + a;
    pipe_ = ::popen(cmd.c_str(), "r");
  }
  ~AsNobody() { Wait(); }
  // The next line, without its newline; "" at the end.
  std::string Line() {
    char buf[256];
    if (!pipe_ || !std::fgets(buf, sizeof buf, pipe_)) return "";
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  int Wait() {
    if (!pipe_) return -1;
    int st = ::pclose(pipe_);
    pipe_ = nullptr;
    return st;
  }

 private:
  FILE* pipe_ = nullptr;
};

size_t threadCount() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

class Listener : public ::testing::Test {
 protected:
  void Start(Options o) {
    table.Add("Greet", 1, [](const Context&, const Json& args) -> Result<json::OrderedJson> {
      return json::OrderedJson("hi " + args[0].get<std::string>());
    });
    // Holds the worker until the test lets it go: a call still in progress.
    table.Add("Hold", 0, [this](const Context&, const Json&) -> Result<json::OrderedJson> {
      std::unique_lock lk(mu);
      ++holding;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
      return json::OrderedJson("done");
    });
    o.port = 0;
    o.token = token;
    server = std::make_unique<Server>(table, Context::Background(), o);
    ASSERT_TRUE(server->Bind().has_value());
    serving = std::thread([this] { server->Serve(); });
    port = server->Port();
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  void TearDown() override {
    Release();
    if (server) server->Stop();
    if (serving.joinable()) serving.join();
  }
  std::string Request(const std::string& method, const std::string& body) const {
    return "POST /bridge/" + method + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }
  std::string Call(const std::string& method = "Greet", const std::string& body = R"(["x"])") {
    Raw r(port);
    r.Send(Request(method, body));
    return r.ReadAll(10s);
  }

  const std::string token = std::string(40, 't');
  bridge::Table table;
  std::unique_ptr<Server> server;
  std::thread serving;
  int port = 0;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool released = false;
};

// Another user on the machine, with no token, holds many connections that each send a byte now
// and then. They are closed as they are accepted, so the page's user is served throughout.
TEST_F(Listener, AnotherLocalUsersConnectionsAreClosedAtOnceAndCostThePageNothing) {
  if (auto why = AsNobody::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Options o;
  o.maxConnections = 4;
  o.requestDeadline = 30s;
  o.headDeadline = 30s;
  Start(o);
  // Opens N connections, sends a byte on each, says "ready", then reports how many the server
  // closed (a read that ends before its 3 s) and keeps trickling until told to stop.
  const std::string script = R"(
trap "" PIPE
fds=()
for i in $(seq "$2"); do exec {fd}<>"/dev/tcp/127.0.0.1/$1" || exit 3; fds+=("$fd"); done
for fd in "${fds[@]}"; do printf G >&"$fd" 2>/dev/null; done
echo ready
closed=0
for fd in "${fds[@]}"; do
  read -r -t 3 -u "$fd" line 2>/dev/null; rc=$?
  if [ "$rc" -le 128 ]; then closed=$((closed+1)); fi
done
echo "closed $closed"
)";
  AsNobody other(script, {std::to_string(port), "16"});
  ASSERT_EQ(other.Line(), "ready");
  for (int i = 0; i < 10; ++i) {
    std::string answer = Call();
    ASSERT_EQ(StatusOf(answer), 200) << "call " << i << ": " << answer;
  }
  EXPECT_EQ(other.Line(), "closed 16");
  EXPECT_EQ(other.Wait(), 0);
}

// The owner of the far end is found by both sources, for this user and for another.
TEST(PeerOwner, NamesTheUserAtTheFarEndByEitherSource) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);

  auto check = [&](uid_t want) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(fd, 0);
    int sources = 0;
    for (auto source : {OwnerSource::SockDiag, OwnerSource::ProcNet}) {
      auto found = PeerOwnerBy(source, fd);
      if (!found.available) continue;
      ++sources;
      EXPECT_EQ(found.uid, std::optional<uid_t>(want)) << (source == OwnerSource::SockDiag ? "sock_diag" : "/proc");
    }
    EXPECT_GE(sources, 1) << "neither sock_diag nor /proc/net/tcp could be read";
    EXPECT_EQ(PeerOwner(fd), std::optional<uid_t>(want));
    ::close(fd);
  };

  {
    Raw mine(port);
    ASSERT_TRUE(mine.Connected());
    check(::geteuid());
  }
  if (auto why = AsNobody::Unavailable(); !why.empty()) {
    ::close(lfd);
    GTEST_SKIP() << why;
  }
  AsNobody other(R"(exec 3<>"/dev/tcp/127.0.0.1/$1" && echo connected && read -r -t 20 line <&3)",
                 {std::to_string(port)});
  ASSERT_EQ(other.Line(), "connected");
  check(::getpwnam("nobody")->pw_uid);
  ::close(lfd);
}

TEST(PeerOwner, ProcTablesAreReadByTheConnectionsAddressesAndLiveSocketsOnly) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "the table below is a little-endian one";
  auto v4 = [](const char* ip, int port) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return s;
  };
  auto v6 = [](const char* ip, int port) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    return s;
  };
  // As the kernel prints them: 127.0.0.1:40000 -> 127.0.0.1:34115 held by 1000, the server's own
  // end of it (held by 0), and a closed connection from port 40001 left in TIME_WAIT (06).
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:8543 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 11 1 0 100 0 0 10 0\n"
      "   1: 0100007F:8543 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 12 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:9C40 0100007F:8543 01 00000000:00000000 00:00000000 00000000  1000        0 13 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:9C41 0100007F:8543 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n";
  // An IPv6 client of an IPv4 server (v4-mapped), and one of ::1.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:9C42 0000000000000000FFFF00000100007F:8543 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 14 1 0 20 4 30 10 -1\n"
      "   1: 00000000000000000000000001000000:9C43 00000000000000000000000001000000:8543 01 00000000:00000000 "
      "00:00000000 00000000  1002        0 15 1 0 20 4 30 10 -1\n";
  struct Case {
    const std::string* table;
    sockaddr_storage self, remote;
    std::optional<uid_t> want;
  } cases[] = {
      {&tcp, v4("127.0.0.1", 40000), v4("127.0.0.1", 34115), 1000},
      {&tcp, v4("127.0.0.1", 34115), v4("127.0.0.1", 40000), 0},             // the other direction
      {&tcp, v4("127.0.0.1", 40001), v4("127.0.0.1", 34115), std::nullopt},  // TIME_WAIT names no owner
      {&tcp, v4("127.0.0.1", 40009), v4("127.0.0.1", 34115), std::nullopt},  // no such connection
      {&tcp6, v4("127.0.0.1", 40002), v4("127.0.0.1", 34115), 1001},
      {&tcp6, v6("::1", 40003), v6("::1", 34115), 1002},
      {&tcp6, v6("::1", 34115), v6("::1", 40003), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(&c - cases);
    EXPECT_EQ(OwnerInProcTable(*c.table, c.self, c.remote), c.want);
  }
}

// Hundreds of idle connections are watched by the one loop: no thread each, and calls go on.
TEST_F(Listener, IdleConnectionsCostNoThreadEach) {
  Options o;
  o.maxConnections = 400;
  o.workers = 2;
  o.headDeadline = 1min;
  o.requestDeadline = 1min;
  Start(o);
  ASSERT_EQ(StatusOf(Call()), 200);  // the workers have started
  const size_t before = threadCount();
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(idle.back()->Connected());
    idle.back()->Send("GET / HTTP/1.1\r\n");
  }
  ASSERT_EQ(StatusOf(Call()), 200);  // accepting is in order: every idle one has been taken
  EXPECT_LE(threadCount(), before + 2) << "threads grew with idle connections";
}

// The head has a deadline of its own: a client that trickles it byte by byte is cut off then,
// long before the deadline for the whole request.
TEST_F(Listener, TheRequestHeadHasADeadlineOfItsOwn) {
  Options o;
  o.headDeadline = 1s;
  o.requestDeadline = 5min;
  Start(o);
  Raw slow(port);
  ASSERT_TRUE(slow.Connected());
  const std::string head = Request("Greet", R"(["x"])");
  auto start = std::chrono::steady_clock::now();
  std::string answer;
  Raw::End end = Raw::End::Open;
  for (size_t i = 0; i < head.size() && end == Raw::End::Open; ++i) {
    slow.Send(head.substr(i, 1));
    answer += slow.Read(100ms, end);
  }
  if (end == Raw::End::Open) answer += slow.Read(30s, end);
  EXPECT_EQ(end, Raw::End::Closed);
  EXPECT_EQ(StatusOf(answer), 408) << answer;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
}

// A burst far beyond the bound: who is over it gets a 503 that says why and an orderly close
// (no reset that could overtake the answer), and the page's next call is served at once.
TEST_F(Listener, ABurstBeyondTheBoundIsAnswered503WithATextAndThePageWorksRightAfter) {
  Options o;
  o.maxConnections = 8;
  o.workers = 2;
  Start(o);
  std::vector<std::unique_ptr<Raw>> burst;
  for (int i = 0; i < 200; ++i) {
    burst.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(burst.back()->Connected()) << i;
    burst.back()->Send(Request("Hold", "[]"));
  }
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return holding == 2; }));
  }
  int refused = 0, held = 0;
  std::vector<Raw*> waiting;
  for (auto& r : burst) {
    Raw::End end;
    std::string answer = r->Read(200ms, end);
    if (end == Raw::End::Open && answer.empty()) {
      waiting.push_back(r.get());  // one of the 8 being served
      continue;
    }
    ++refused;
    EXPECT_EQ(StatusOf(answer), 503) << answer;
    EXPECT_EQ(rawclient::HeaderOf(answer, "Content-Type"), "application/json");
    EXPECT_EQ(rawclient::BodyOf(answer), R"({"error":"Veldrin 后台服务同时处理的连接已达上限，请稍后重试"})");
    EXPECT_EQ(end, Raw::End::Closed) << "a reset instead of an orderly close";
  }
  EXPECT_EQ(waiting.size(), 8u);
  EXPECT_EQ(refused, 192);

  Release();
  for (Raw* r : waiting) {
    Raw::End end;
    std::string answer = r->Read(30s, end);
    EXPECT_EQ(StatusOf(answer), 200) << answer;
    EXPECT_EQ(rawclient::BodyOf(answer), R"({"result":"done"})");
    EXPECT_EQ(end, Raw::End::Closed);
    ++held;
  }
  burst.clear();
  // Right after the burst, without waiting for anything to recover.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(StatusOf(Call()), 200);
}

}  // namespace
}  // namespace veldrin::headless
