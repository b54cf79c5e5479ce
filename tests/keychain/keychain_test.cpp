#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>

#include "keychain/contract.h"
#include "keychain/memory.h"
#include "keychain/secretservice.h"
#include "testutil/tempdir.h"

namespace veldrin::keychain {
namespace {

using namespace std::chrono_literals;

TEST(MemoryKeychain, KeepsTheBackendContract) {
  MemoryKeychain kc;
  veldrin::testing::ExpectBackendContract(kc, "");
}

TEST(MemoryKeychain, InjectedFailuresHitOnlyTheirSideAndHeal) {
  MemoryKeychain kc;
  ASSERT_TRUE(kc.Store("item", "s").has_value());
  kc.FailWrites(ErrAccessDenied());
  EXPECT_TRUE(kc.Store("item", "t").error().Is(ErrAccessDenied()));
  EXPECT_TRUE(kc.Remove("item").error().Is(ErrAccessDenied()));
  EXPECT_EQ(kc.Read("item").value(), std::optional<std::string>("s"));
  kc.FailReads(ErrUnavailable());
  EXPECT_TRUE(kc.Read("item").error().Is(ErrUnavailable()));
  kc.FailReads(std::nullopt);
  kc.FailWrites(std::nullopt);
  EXPECT_TRUE(kc.Remove("item").has_value());
  EXPECT_EQ(kc.Writes(), 2);
}

// These two run the Secret Service backend against buses that cannot serve it. They only work
// before anything in this process has connected to a real session bus, which nothing here does.

TEST(SecretServiceKeychain, NoSessionBusIsAClearErrorNotAHang) {
  testutil::TempDir tmp;
  testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "no-bus").string());
  SecretServiceKeychain kc(SecretServiceOptions{.timeout = 10s});

  auto r = kc.Read("client-tokens");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrUnavailable()));
  EXPECT_FALSE(r.error().Is(ErrTimeout())) << "a missing bus must fail at once: " << r.error().Text();
  EXPECT_NE(r.error().Text().find("credential store unavailable"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("Could not connect"), std::string::npos) << r.error().Text();

  auto w = kc.Store("client-tokens", "never-stored-secret");
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrUnavailable()));
  EXPECT_EQ(w.error().Text().find("never-stored-secret"), std::string::npos);
  EXPECT_TRUE(kc.Remove("client-tokens").error().Is(ErrUnavailable()));
}

// A socket that accepts connections into its backlog and never says a word: the D-Bus handshake
// waits on it without honouring cancellation.
class SilentBus {
 public:
  explicit SilentBus(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentBus() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
  bool ok() const { return bound_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(SecretServiceKeychain, SilentBusTimesOutAndLaterCallsDoNotHangEither) {
  testutil::TempDir tmp;
  SilentBus silent(tmp.path() / "bus");
  ASSERT_TRUE(silent.ok());
  testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "bus").string());
  SecretServiceKeychain kc(SecretServiceOptions{.timeout = 200ms});

  // Guard the test itself against a hang, so a regression fails instead of stalling the run.
  auto first = std::async(std::launch::async, [&] { return kc.Read("client-tokens"); });
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready) << "Read hung on a silent bus";
  auto r = first.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_TRUE(r.error().Is(ErrUnavailable()));
  EXPECT_NE(r.error().Text().find("did not answer within 200ms"), std::string::npos) << r.error().Text();

  // The first call is still stuck on the bus; the next one queues behind it and times out too.
  auto second = std::async(std::launch::async, [&] { return kc.Store("client-tokens", "late-secret"); });
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << "Store hung behind a stuck call";
  auto w = second.get();
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrTimeout()));

  // Once the bus goes away the stuck call ends, and calls fail promptly with the real cause.
  silent.Close();
  SecretServiceKeychain patient(SecretServiceOptions{.timeout = 10s});
  auto later = patient.Read("client-tokens");
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().Is(ErrUnavailable()));
  EXPECT_FALSE(later.error().Is(ErrTimeout())) << later.error().Text();
}

}  // namespace
}  // namespace veldrin::keychain
