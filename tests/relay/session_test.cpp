// One relay session against a scripted in-process relay server.
#include "relay/session.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "relay/harness.h"
#include "testutil/tempdir.h"

namespace veldrin::relaytest {
namespace {

using relay::v1::RelayServerMessage;
using testutil::WaitUntil;

TEST(Session, HelloCarriesIdentityAndSessionRunsUntilServerCloses) {
  FakeRelay relay;
  ASSERT_TRUE(relay.Ok());
  SessionRun s(relay.Addr());
  int64_t before = Time::Now().UnixMilli();
  s.Start();
  auto conn = relay.Accept();
  ASSERT_TRUE(conn);
  auto hello = conn->Next();
  ASSERT_TRUE(hello && hello->has_hello());
  EXPECT_EQ(hello->message_id(), "");
  EXPECT_GE(hello->sent_at_unix_ms(), before);
  EXPECT_LE(hello->sent_at_unix_ms(), Time::Now().UnixMilli());
  EXPECT_EQ(hello->hello().agent_id(), "agent-1");
  EXPECT_EQ(hello->hello().agent_token(), "token-secret");
  EXPECT_EQ(hello->hello().device_name(), "test-device");
  EXPECT_EQ(hello->hello().protocol_version(), "relay.v1");
  EXPECT_EQ(hello->hello().client_version(), "0.1.0");
  // An envelope without message id does not write field 1 at all.
  std::string wire = hello->SerializeAsString();
  ASSERT_FALSE(wire.empty());
  EXPECT_NE(static_cast<unsigned char>(wire[0]), 0x0a);

  conn->Send(HelloAck());
  ASSERT_TRUE(WaitUntil([&] { return s.connected == 1; }));
  conn->Send(HelloAck());            // a second ack is ignored
  conn->Send(RelayServerMessage());  // so is an envelope without payload
  conn->Send(HeartbeatAck());        // counts although no heartbeat was sent yet
  ASSERT_TRUE(WaitUntil([&] { return s.heartbeats == 1; }));
  EXPECT_FALSE(s.Result(0ms));
  conn->End();
  auto err = s.Result();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "relay 连接已关闭");
  EXPECT_EQ(s.connected, 1);
}

TEST(Session, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeConn&)> answer;
    std::string want;
  };
  const Case cases[] = {
      {"refused", [](FakeConn& c) { c.Send(ServerError("agent token invalid")); },
       "relay 握手失败: agent token invalid"},
      {"refused without text", [](FakeConn& c) { c.Send(ServerError("")); }, "relay 握手失败: "},
      {"heartbeat ack first", [](FakeConn& c) { c.Send(HeartbeatAck()); }, "relay 握手失败: 未收到 hello_ack"},
      {"no payload", [](FakeConn& c) { c.Send(RelayServerMessage()); }, "relay 握手失败: 未收到 hello_ack"},
      {"closed before ack", [](FakeConn& c) { c.End(); }, "读取 hello_ack 失败: relay 连接已关闭"},
      {"status before ack", [](FakeConn& c) { c.End(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "who are you")); },
       "读取 hello_ack 失败: UNAUTHENTICATED: who are you"},
  };
  FakeRelay relay;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun s(relay.Addr());
    s.Start();
    auto conn = relay.Accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Next());
    c.answer(*conn);
    auto err = s.Result();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.want);
    EXPECT_EQ(s.connected, 0);
    EXPECT_TRUE(conn->WaitDone());  // the agent let go of the call
  }
}

TEST(Session, UnreachableAndMalformedAddresses) {
  {
    SessionRun s("127.0.0.1:" + std::to_string(FreePort()));
    s.Start();
    auto err = s.Result();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Text().starts_with("建立 relay 流失败: UNAVAILABLE")) << err->Text();
  }
  for (std::string addr : {"", "relay example:443"}) {
    SessionRun s(addr);
    s.Start();
    auto err = s.Result();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->Text().starts_with("连接 relay 失败: ")) << err->Text();
  }
}

TEST(Session, CancellationEndsTheSessionPromptlyAtEveryStage) {
  FakeRelay relay;
  {
    // Waiting for the hello_ack, which never comes.
    SessionRun s(relay.Addr());
    s.Start();
    auto conn = relay.Accept();
    ASSERT_TRUE(conn && conn->Next());
    s.Cancel();
    auto err = s.Result();
    ASSERT_TRUE(err);
    // The server can hold the hello before the agent's write of it has returned; cancelling in
    // that moment ends the session at the send instead.
    if (!err->Text().starts_with("发送 hello 失败")) {
      EXPECT_EQ(err->Text(), "读取 hello_ack 失败: context canceled");
    }
    EXPECT_TRUE(Is(*err, ErrCanceled()));
    EXPECT_TRUE(conn->WaitDone());
  }
  {
    // Live.
    SessionRun s(relay.Addr());
    s.Start();
    auto conn = Handshake(relay);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(WaitUntil([&] { return s.connected == 1; }));
    s.Cancel();
    auto err = s.Result();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->SameAs(ErrCanceled()));
    EXPECT_TRUE(conn->WaitDone());
    EXPECT_TRUE(conn->Cancelled());
  }
}

// Beats come at the interval the hello_ack gave (the default of 20 s would outlast each wait
// here), never earlier: the k-th is sent no sooner than k intervals after the ack. A loaded
// machine only makes them later, so only lower bounds are checked.
TEST(Session, HeartbeatsFollowTheIntervalTheServerGave) {
  constexpr int64_t kIntervalMs = 200;
  FakeRelay relay;
  SessionRun s(relay.Addr());
  s.Start();
  auto conn = relay.Accept();
  ASSERT_TRUE(conn && conn->Next());
  int64_t ackAt = Time::Now().UnixMilli();
  conn->Send(HelloAck(kIntervalMs));
  auto isBeat = [](const RelayClientMessage& m) { return m.has_heartbeat(); };
  for (int k = 1; k <= 3; ++k) {
    auto beat = conn->Next(isBeat);
    ASSERT_TRUE(beat) << "beat " << k;
    EXPECT_EQ(beat->heartbeat().agent_id(), "agent-1");
    // Both stamps are rounded down to the millisecond.
    EXPECT_GE(beat->sent_at_unix_ms(), ackAt + k * kIntervalMs - 1) << "beat " << k;
  }
}

TEST(Session, HeartbeatIntervalSelection) {
  using std::chrono::milliseconds;
  EXPECT_EQ(relay::heartbeatInterval(0), milliseconds(20'000));
  EXPECT_EQ(relay::heartbeatInterval(-5), milliseconds(20'000));
  EXPECT_EQ(relay::heartbeatInterval(15'000), milliseconds(15'000));
  EXPECT_EQ(relay::heartbeatInterval(1), milliseconds(1));
  auto huge = relay::heartbeatInterval(INT64_MAX);
  EXPECT_GT(huge, milliseconds(0));
  EXPECT_NO_FATAL_FAILURE((void)(Clock::now() + huge));
}

TEST(Session, ServerEndsALiveSession) {
  FakeRelay relay;
  {
    SessionRun s(relay.Addr());
    s.Start();
    auto conn = Handshake(relay);
    ASSERT_TRUE(conn);
    conn->Send(ServerError("relay draining"));
    auto err = s.Result();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "relay 错误: relay draining");
    EXPECT_EQ(s.Errors(), std::vector<std::string>{"relay draining"});
  }
  {
    SessionRun s(relay.Addr());
    s.Start();
    auto conn = Handshake(relay);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(WaitUntil([&] { return s.connected == 1; }));
    conn->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
    auto err = s.Result();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), "UNAVAILABLE: going away");
    EXPECT_TRUE(s.Errors().empty());
  }
}

}  // namespace
}  // namespace veldrin::relaytest
