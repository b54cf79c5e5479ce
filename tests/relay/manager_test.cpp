// The reconnecting manager against a scripted relay, with the back-off waits injected.
#include "relay/manager.h"

#include <gtest/gtest.h>

#include <set>

#include "relay/harness.h"
#include "testutil/tempdir.h"

namespace veldrin::relaytest {
namespace {

using relay::Credentials;
using relay::Manager;
using relay::ManagerOptions;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::WaitUntil;

const Credentials kCreds{"agent-1", "token-secret"};

// Records every back-off the loop asks for and what the manager showed at that moment. By
// default a wait returns at once; `block` makes the listed waits (by index) last until cancelled.
struct Waits {
  std::mutex mu;
  std::vector<milliseconds> delays;
  std::vector<relay::Snapshot> seen;
  std::set<size_t> block;
  std::function<void(size_t)> onWait;
  Manager* m = nullptr;

  ManagerOptions Options() {
    ManagerOptions o;
    o.Wait = [this](const Context& ctx, milliseconds d) {
      size_t i;
      bool blocks;
      {
        std::lock_guard lk(mu);
        i = delays.size();
        delays.push_back(d);
        seen.push_back(m->Snapshot());
        blocks = block.count(i) > 0;
      }
      if (onWait) onWait(i);
      if (blocks) ctx.Wait();
      return ctx.Done();
    };
    return o;
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return delays.size();
  }
};

struct Fixture {
  Waits waits;
  std::unique_ptr<Manager> m;
  explicit Fixture(const std::string& addr, std::function<void(ManagerOptions&)> tweak = nullptr) {
    auto o = waits.Options();
    if (tweak) tweak(o);
    m = relay::NewManager(addr, "test-device", o);
    waits.m = m.get();
  }
};

TEST(Manager, FreshManagerAndMissingCredentials) {
  FakeRelay relay;
  Fixture f(relay.Addr());
  auto s = f.m->Snapshot();
  EXPECT_EQ(s.Status, "offline");
  EXPECT_FALSE(s.LastHeartbeatAt);
  EXPECT_FALSE(s.ConnectedAt);
  EXPECT_EQ(s.ReconnectCount, 0);
  EXPECT_EQ(s.ActiveInferenceCount, 0);
  EXPECT_EQ(s.LastError, "");

  f.m->EnsureRunning(Context::Background(), {"", "token"});
  f.m->EnsureRunning(Context::Background(), {"agent", ""});
  EXPECT_EQ(f.m->Snapshot().Status, "offline");
  EXPECT_FALSE(relay.Accept(200ms));
}

TEST(Manager, BackoffAgainstAnUnreachableRelayAndRestartOnNewCredentials) {
  Fixture f("127.0.0.1:" + std::to_string(FreePort()));
  f.waits.block = {6, 7};
  f.m->EnsureRunning(Context::Background(), kCreds);
  // Seven failed dials; each can take a second or more under the sanitizers on a loaded machine.
  ASSERT_TRUE(WaitUntil([&] { return f.waits.Count() == 7; }, 60s));
  {
    std::lock_guard lk(f.waits.mu);
    std::vector<milliseconds> want = {seconds(1),  seconds(2),  seconds(5), seconds(10),
                                      seconds(30), seconds(30), seconds(30)};
    EXPECT_EQ(f.waits.delays, want);
    for (size_t i = 0; i < f.waits.seen.size(); ++i) {
      EXPECT_EQ(f.waits.seen[i].Status, "degraded");
      EXPECT_EQ(f.waits.seen[i].ReconnectCount, static_cast<int>(i + 1));
      EXPECT_TRUE(f.waits.seen[i].LastError.starts_with("建立 relay 流失败: ")) << f.waits.seen[i].LastError;
    }
  }
  // New credentials: the old loop is cancelled in its wait; the new one starts again at 1 s and
  // the reconnect count goes on.
  f.m->EnsureRunning(Context::Background(), {"agent-2", "token-2"});
  ASSERT_TRUE(WaitUntil([&] { return f.waits.Count() == 8; }, 60s));
  std::lock_guard lk(f.waits.mu);
  EXPECT_EQ(f.waits.delays[7], seconds(1));
  EXPECT_EQ(f.waits.seen[7].ReconnectCount, 8);
}

TEST(Manager, StatusFollowsTheSessions) {
  FakeRelay relay;
  Fixture f(relay.Addr());
  f.waits.block = {1};
  f.m->EnsureRunning(Context::Background(), kCreds);

  // Connecting until the hello is answered.
  auto c1 = relay.Accept();
  ASSERT_TRUE(c1);
  auto hello = c1->Next();
  ASSERT_TRUE(hello && hello->has_hello());
  EXPECT_EQ(hello->hello().device_name(), "test-device");
  EXPECT_EQ(f.m->Snapshot().Status, "connecting");
  c1->Send(HelloAck());
  ASSERT_TRUE(WaitUntil([&] { return f.m->Snapshot().Status == "online"; }));
  auto s = f.m->Snapshot();
  ASSERT_TRUE(s.ConnectedAt);
  EXPECT_FALSE(s.LastHeartbeatAt);
  const Time connectedAt = *s.ConnectedAt;
  c1->Send(HeartbeatAck());
  ASSERT_TRUE(WaitUntil([&] { return f.m->Snapshot().LastHeartbeatAt.has_value(); }));

  // The server closes: degraded, reason kept, times of the last good session kept.
  c1->End();
  ASSERT_TRUE(WaitUntil([&] { return f.waits.Count() == 1; }));
  {
    std::lock_guard lk(f.waits.mu);
    EXPECT_EQ(f.waits.seen[0].Status, "degraded");
    EXPECT_EQ(f.waits.seen[0].LastError, "relay 连接已关闭");
    EXPECT_EQ(f.waits.seen[0].ReconnectCount, 1);
    ASSERT_TRUE(f.waits.seen[0].ConnectedAt);
    EXPECT_EQ(*f.waits.seen[0].ConnectedAt, connectedAt);
    EXPECT_TRUE(f.waits.seen[0].LastHeartbeatAt);
  }

  // Next session: online again with the error cleared, then ended by a server error.
  auto c2 = Handshake(relay);
  ASSERT_TRUE(c2);
  ASSERT_TRUE(WaitUntil([&] { return f.m->Snapshot().LastError.empty(); }));
  EXPECT_EQ(f.m->Snapshot().Status, "online");
  c2->Send(ServerError("maintenance"));
  ASSERT_TRUE(WaitUntil([&] { return f.waits.Count() == 2; }));
  {
    std::lock_guard lk(f.waits.mu);
    EXPECT_EQ(f.waits.seen[1].Status, "degraded");
    EXPECT_EQ(f.waits.seen[1].LastError, "relay 错误: maintenance");
    EXPECT_EQ(f.waits.seen[1].ReconnectCount, 2);
  }

  // Stop while the loop waits to reconnect: offline at once, times cleared, count and last error
  // kept.
  f.m->Stop();
  s = f.m->Snapshot();
  EXPECT_EQ(s.Status, "offline");
  EXPECT_FALSE(s.ConnectedAt);
  EXPECT_FALSE(s.LastHeartbeatAt);
  EXPECT_EQ(s.ReconnectCount, 2);
  EXPECT_EQ(s.LastError, "relay 错误: maintenance");

  // Stop cleared `running`: the same credentials start a new loop.
  f.m->EnsureRunning(Context::Background(), kCreds);
  auto c4 = Handshake(relay);
  ASSERT_TRUE(c4);
  ASSERT_TRUE(WaitUntil([&] { return f.m->Snapshot().Status == "online"; }));
  f.m->Stop();
  EXPECT_EQ(f.m->Snapshot().Status, "offline");
  EXPECT_TRUE(c4->WaitDone());  // the session ended promptly
  EXPECT_EQ(f.m->Snapshot().Status, "offline");
}

TEST(Manager, SameCredentialsTwiceRunOneLoop) {
  FakeRelay relay;
  Fixture f(relay.Addr());
  f.m->EnsureRunning(Context::Background(), kCreds);
  f.m->EnsureRunning(Context::Background(), kCreds);
  auto c = Handshake(relay, 5);
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Next([](const RelayClientMessage& m) { return m.has_heartbeat(); }));
  EXPECT_EQ(relay.Connections(), 1u);
}

// A loop replaced by new credentials ends after its successor started; it must leave the
// successor's state alone.
TEST(Manager, ReplacedLoopLeavesItsSuccessorAlone) {
  FakeRelay relay;
  std::atomic<int> loopsEnded{0};
  Fixture f(relay.Addr(), [&](ManagerOptions& o) { o.LoopEnded = [&] { ++loopsEnded; }; });
  f.m->EnsureRunning(Context::Background(), kCreds);
  auto c1 = relay.Accept();
  ASSERT_TRUE(c1 && c1->Next());
  f.m->EnsureRunning(Context::Background(), {"agent-2", "token-2"});
  ASSERT_TRUE(c1->WaitDone());
  ASSERT_TRUE(WaitUntil([&] { return loopsEnded == 1; }));
  auto c2 = relay.Accept();
  ASSERT_TRUE(c2);
  auto hello = c2->Next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->hello().agent_id(), "agent-2");
  EXPECT_EQ(f.m->Snapshot().Status, "connecting");
  EXPECT_EQ(f.m->Snapshot().ReconnectCount, 0);  // a cancelled session is no reconnect

  f.m->EnsureRunning(Context::Background(), {"agent-2", "token-2"});
  c2->Send(HelloAck(5));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c2->Next([](const RelayClientMessage& m) { return m.has_heartbeat(); }));
  EXPECT_EQ(relay.Connections(), 2u);
  EXPECT_EQ(f.m->Snapshot().Status, "online");
}

TEST(Manager, ApplicationContextEndStopsTheLoop) {
  FakeRelay relay;
  std::atomic<int> loopsEnded{0};
  Fixture f(relay.Addr(), [&](ManagerOptions& o) { o.LoopEnded = [&] { ++loopsEnded; }; });
  auto app = Context::WithCancel(Context::Background());
  f.m->EnsureRunning(app.ctx, kCreds);
  auto c = Handshake(relay);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitUntil([&] { return f.m->Snapshot().Status == "online"; }));
  app.cancel();
  ASSERT_TRUE(WaitUntil([&] { return loopsEnded == 1; }));
  EXPECT_EQ(f.m->Snapshot().Status, "offline");
  EXPECT_EQ(f.m->Snapshot().ReconnectCount, 0);
  // Not running any more: the same credentials start again.
  f.m->EnsureRunning(Context::Background(), kCreds);
  EXPECT_TRUE(Handshake(relay));
}

TEST(Manager, UnreachableRelayThatComesUp) {
  const int port = FreePort();
  std::unique_ptr<FakeRelay> relay;
  std::atomic<bool> up{false};
  Fixture f("127.0.0.1:" + std::to_string(port));
  f.waits.onWait = [&](size_t i) {
    if (i != 1) return;
    relay = std::make_unique<FakeRelay>(port);
    up = true;
  };
  f.m->EnsureRunning(Context::Background(), kCreds);
  ASSERT_TRUE(WaitUntil([&] { return up.load(); }));
  ASSERT_TRUE(relay->Ok());
  auto c = Handshake(*relay);
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitUntil([&] { return f.m->Snapshot().Status == "online"; }));
  auto s = f.m->Snapshot();
  EXPECT_EQ(s.ReconnectCount, 2);
  EXPECT_EQ(s.LastError, "");
  f.m.reset();  // joins the loop before the relay goes
}

class Blocking : public relay::InferenceHandler {
 public:
  inference::Result HandleInference(const Context& ctx, const inference::Call&) override {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open || ctx.Done(); });
    return {"done", "stop", "", ""};
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// CONCURRENCY: requests are counted while they run, across the end of their session.
TEST(Manager, ActiveInferencesCountAcrossSessions) {
  FakeRelay relay;
  Fixture f(relay.Addr());
  auto handler = std::make_shared<Blocking>();
  f.m->SetInferenceHandler(handler);
  f.m->EnsureRunning(Context::Background(), kCreds);
  auto c1 = Handshake(relay);
  ASSERT_TRUE(c1);
  c1->Send(Request("a", false));
  c1->Send(Request("b", true));
  ASSERT_TRUE(WaitUntil([&] { return f.m->Snapshot().ActiveInferenceCount == 2; }));
  c1->End();
  auto c2 = Handshake(relay);
  ASSERT_TRUE(c2);
  EXPECT_EQ(f.m->Snapshot().ActiveInferenceCount, 2);
  c2->Send(Request("c", false));
  ASSERT_TRUE(WaitUntil([&] { return f.m->Snapshot().ActiveInferenceCount == 3; }));
  handler->Open();
  ASSERT_TRUE(WaitUntil([&] { return f.m->Snapshot().ActiveInferenceCount == 0; }));
  auto a = c2->NextAnswer();  // only the request of the live session is answered
  ASSERT_TRUE(a && a->has_inference_response());
  EXPECT_EQ(a->inference_response().request_id(), "c");
}

// Destroying the manager while a request still runs cancels and joins it.
TEST(Manager, DestructionCancelsRunningRequests) {
  FakeRelay relay;
  Fixture f(relay.Addr());
  auto handler = std::make_shared<Blocking>();
  f.m->SetInferenceHandler(handler);
  f.m->EnsureRunning(Context::Background(), kCreds);
  auto c = Handshake(relay);
  ASSERT_TRUE(c);
  c->Send(Request("a", true));
  ASSERT_TRUE(WaitUntil([&] { return f.m->Snapshot().ActiveInferenceCount == 1; }));
  f.m.reset();
  EXPECT_TRUE(c->WaitDone());
}

}  // namespace
}  // namespace veldrin::relaytest
