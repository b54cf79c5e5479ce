// veldrin-headless as a real process: a stop signal ends it at any point of its start-up, and state
// files that are no regular files (a FIFO, a link to /dev/zero) never stall it. The credential store
// that never answers is a real D-Bus service on a private bus that takes every call and replies to
// none.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testutil/tempdir.h"

extern char** environ;

namespace veldrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process with its standard output and error read through pipes. Killed if still running
// when it goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    if (posix_spawn(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  const std::string& Out() const { return outText_; }
  const std::string& Err() const { return errText_; }

  // Reads what the child writes until its standard output holds `text`; false at the deadline or
  // when the child closed its output without writing it.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (outText_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || !readSome(static_cast<int>(left))) return false;
    }
    return true;
  }

  // The exit status once the child has ended, or nullopt at the deadline.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit) {
    bool ended = testutil::WaitUntil(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
          return status_.has_value();
        },
        limit);
    while (readSome(0)) {
    }
    if (!ended) return std::nullopt;
    return status_;
  }

 private:
  // One poll of both pipes; false when there was nothing more to read.
  bool readSome(int timeoutMs) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return false;
    bool got = false;
    for (auto& [fd, text] : {std::pair{out_, &outText_}, std::pair{err_, &errText_}}) {
      for (auto& p : fds) {
        if (p.fd != fd || !(p.revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          text->append(buf, static_cast<size_t>(n));
          got = true;
        }
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outText_, errText_;
  std::optional<int> status_;
};

// The environment of one agent: its own state folder, no control plane or relay worth reaching,
// and the given session bus. Sanitizer settings pass through.
std::vector<std::string> agentEnv(const fs::path& config, const std::string& bus) {
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + config.string(), "HOME=" + config.string(),
                                  "VELDRIN_CONTROL_PLANE_URL=http://127.0.0.1:9", "VELDRIN_RELAY_GRPC_ADDR=127.0.0.1:9",
                                  "DBUS_SESSION_BUS_ADDRESS=" + bus};
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    for (const char* keep : {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "PATH="})
      if (v.starts_with(keep)) env.push_back(v);
  }
  return env;
}

std::vector<std::string> agentArgs() { return {VELDRIN_HEADLESS_BIN, "--listen", "127.0.0.1:0", "--log"}; }

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// A state file that is no regular file is refused by name, start-up goes on, and the program stops
// on SIGTERM as ever. The file is left as it was.
TEST(Startup, StateFilesThatAreNoRegularFilesNeverStallIt) {
  struct Case {
    const char* file;
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"model-routes.json", "a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"model-routes.json", "a symbolic link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"client-state.json", "a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"client-state.json", "a symbolic link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " as " + c.what);
    testutil::TempDir tmp;
    auto file = tmp.path() / "veldrin" / c.file;
    fs::create_directories(file.parent_path());
    c.make(file);

    Child agent(agentArgs(), agentEnv(tmp.path(), "unix:path=" + (tmp.path() / "no-bus").string()));
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(agent.WaitForOutput("Veldrin is serving on", 30s)) << agent.Out() << agent.Err();
    ::kill(agent.Pid(), SIGTERM);
    auto status = agent.WaitForExit(10s);
    ASSERT_TRUE(status) << "still running 10 s after SIGTERM";
    EXPECT_EQ(describe(*status), "exit status 0") << agent.Err();
    EXPECT_NE(agent.Err().find(file.string() + " is " + c.what + ", not a regular file; refusing to read it"),
              std::string::npos)
        << agent.Err();
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file)));
  }
}

// A session bus of our own (no service activation) on which this test owns the Secret Service's
// name, takes every call and answers none.
class SilentSecretService {
 public:
  explicit SilentSecretService(const fs::path& dir) {
    auto conf = dir / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (dir / "bus").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                           "</policy></busconfig>\n";
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + conf.string(), "--nofork",
                                             "--nopidfile", "--print-address"},
                    std::vector<std::string>{});
    if (!daemon_->Started() || !daemon_->WaitForOutput("\n", 10s)) return;
    address_ = daemon_->Out().substr(0, daemon_->Out().find('\n'));

    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      error_ = err ? err->message : "cannot connect";
      g_clear_error(&err);
      return;
    }
    filter_ = g_dbus_connection_add_filter(conn_, &SilentSecretService::swallow, this, nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
      error_ = err ? err->message : "RequestName failed";
      g_clear_error(&err);
      return;
    }
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    if (reply != 1) error_ = "the Secret Service's name is taken";
  }
  ~SilentSecretService() {
    if (conn_) {
      g_dbus_connection_remove_filter(conn_, filter_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }

  // Empty when the service is on the bus; else why it is not.
  std::string Problem() const { return conn_ && error_.empty() ? "" : error_.empty() ? "no bus" : error_; }
  const std::string& Address() const { return address_; }
  bool Called() const { return calls_.load() > 0; }

 private:
  // Calls addressed to the name are kept from GDBus, so nothing ever answers them.
  static GDBusMessage* swallow(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer self) {
    if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return msg;
    static_cast<SilentSecretService*>(self)->calls_++;
    g_object_unref(msg);
    return nullptr;
  }

  std::optional<Child> daemon_;
  std::string address_;
  GDBusConnection* conn_ = nullptr;
  guint filter_ = 0;
  std::string error_;
  std::atomic<int> calls_{0};
};

// Start-up waits on the credential store, which takes up to its time limit per call: a stop signal
// that arrives meanwhile ends the process at once, not when the waits are over.
TEST(Startup, StopSignalWhileTheCredentialStoreDoesNotAnswer) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    testutil::TempDir tmp;
    SilentSecretService service(tmp.path());
    ASSERT_EQ(service.Problem(), "");

    Child agent(agentArgs(), agentEnv(tmp.path(), service.Address()));
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(testutil::WaitUntil([&] { return service.Called(); }, 30s)) << "the agent never asked the service";
    ::kill(agent.Pid(), sig);
    auto status = agent.WaitForExit(10s);
    ASSERT_TRUE(status) << "still running 10 s after the signal";
    EXPECT_EQ(describe(*status), "exit status 0") << agent.Err();
    EXPECT_EQ(agent.Out().find("Veldrin is serving on"), std::string::npos) << "start-up was meant to be stuck";
  }
}

}  // namespace
}  // namespace veldrin
