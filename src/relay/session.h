#pragma once
// One relay session: one connection and one Connect stream, from dialling to the first failure or
// cancellation. runSession never retries; the manager does.
// Thread-safety: runSession may run in several threads at once (each its own session); a
// sessionConfig is read, never written, once a session has it; outbox and TaskGroup are
// thread-safe.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "inference/types.h"
#include "relay/handler.h"
#include "relay/security.h"
#include "relay/tasks.h"
#include "relay/v1/relay.grpc.pb.h"

namespace veldrin::relay {

namespace v1 = ::relay::v1;

inline constexpr const char* kProtocolVersion = "relay.v1";
inline constexpr const char* kClientVersion = "0.1.0";
inline constexpr std::chrono::milliseconds kDefaultHeartbeatInterval{20'000};

// Inference requests served at once, across sessions. One beyond is answered at once with
// kAgentBusyCode instead of getting a thread of its own.
inline constexpr size_t kMaxConcurrentInferences = 256;
inline constexpr const char* kAgentBusyCode = "AGENT_BUSY";
// A whole answer that would not fit in one message is replaced by this error.
inline constexpr const char* kResponseTooLargeCode = "RESPONSE_TOO_LARGE";

// The largest message accepted from the relay; a long prompt must not end the stream.
inline constexpr int kMaxReceiveMessageBytes = 64 << 20;
// The largest message sent: below the 4 MiB a gRPC peer accepts by default, so one oversized
// answer fails alone instead of resetting the stream under every other answer.
inline constexpr size_t kMaxSendMessageBytes = (4 << 20) - (64 << 10);
// Longer deltas go out as several chunks.
inline constexpr size_t kMaxDeltaBytes = 1 << 20;
// Error texts are cut to this many bytes, measured after invalid UTF-8 was replaced.
inline constexpr size_t kMaxErrorTextBytes = 64 << 10;

using ClientStream = grpc::ClientReaderWriterInterface<v1::RelayClientMessage, v1::RelayServerMessage>;

// HTTP/2 keepalive pings on the relay connection, so that a connection that died silently (no
// reset ever arrives) ends the session instead of leaving it waiting for ever.
inline constexpr int kKeepaliveTimeMs = 60'000;
inline constexpr int kKeepaliveTimeoutMs = 20'000;

struct sessionConfig {
  std::string GRPCAddr;  // host:port
  std::string AgentID;
  std::string AgentToken;
  std::string DeviceName;
  std::string ProtocolVersion = kProtocolVersion;
  std::string ClientVersion = kClientVersion;
  std::shared_ptr<InferenceHandler> Handler;  // may be empty: every request is refused
  std::function<void(const Time&)> OnConnected;
  std::function<void(const Time&)> OnHeartbeat;
  std::function<void(const std::string&)> OnError;
  std::function<void()> OnInferenceStart;
  std::function<void()> OnInferenceEnd;
  TransportSecurity Security;
  // Requests running at once beyond which new ones are refused.
  size_t MaxInferences = kMaxConcurrentInferences;
  // Where inference requests run. They outlive the session, so the group belongs to the caller,
  // who joins it; it must outlive every object the callbacks above use. Required.
  TaskGroup* Tasks = nullptr;
};

// Sends after the session has closed its outbox.
const Error& ErrStreamClosed();
// The stream refused a message (the call has ended or was cancelled); later sends fail with it too.
const Error& ErrSendFailed();
// A message larger than kMaxSendMessageBytes; it is not written.
const Error& ErrMessageTooLarge();

// The session's way out. After the hello, everything the session sends is queued here and written
// by one writer thread in the order queued: inference tasks never wait on one another's writes,
// and the messages that pile up while one is written leave together in the next flush.
// Thread-safe. Inference tasks keep it (shared) after their session has ended; their sends then
// fail cleanly.
class outbox {
 public:
  explicit outbox(ClientStream* stream) : stream_(stream) {}
  outbox(const outbox&) = delete;
  outbox& operator=(const outbox&) = delete;
  ~outbox();

  // Queues `msg`. Waits while kMaxQueuedBytes are already waiting, so that a relay reading slower
  // than the local servers answer slows them down instead of filling memory. Fails once closed,
  // after a failed write, or for a message larger than kMaxSendMessageBytes (not queued).
  Status send(v1::RelayClientMessage msg);
  // Writes `msg` at once; only before start (the hello).
  Status writeNow(const v1::RelayClientMessage& msg);
  // Starts the writer thread, which writes queued messages in order until the outbox is closed
  // and empty, or until a write fails. At most once.
  void start();
  // Refuses every later send, lets the writer finish what is queued (a dead call fails those
  // writes at once) and joins it, then collects the call's final status (once). Only the reader
  // may call it, after its Read failed or after the call was cancelled; the owner calls it before
  // the stream goes.
  grpc::Status close();

  // Bytes queued beyond which senders wait.
  static constexpr size_t kMaxQueuedBytes = 1 << 20;

 private:
  void drain();

  std::mutex mu_;
  std::condition_variable queued_;  // the writer waits for messages
  std::condition_variable room_;    // senders wait for room; close waits for the writer
  std::deque<v1::RelayClientMessage> queue_;
  size_t queuedBytes_ = 0;
  bool closed_ = false;    // no more sends
  bool failed_ = false;    // a write failed
  bool draining_ = false;  // the writer has been started and has not ended
  bool finished_ = false;
  ClientStream* stream_;
  grpc::Status final_;
  std::thread writer_;
};

// Whole milliseconds since the Unix epoch, rounded down.
int64_t unixMillis(const Time& t);

// An outgoing message stamped with the current time; the payload is the caller's to set.
v1::RelayClientMessage envelope();

// The heartbeat interval a hello_ack selects: its value when positive (bounded so that the
// session's timer cannot overflow), else the default.
std::chrono::milliseconds heartbeatInterval(int64_t heartbeatIntervalMs);

// A request's time limit: `timeout_ms` when positive (bounded like the heartbeat interval), else 0.
std::chrono::milliseconds requestTimeout(int64_t timeoutMs);

// The text of a gRPC status as the session reports it.
Error statusError(const grpc::Status& st);

// Runs one session to its end and returns why it ended; never a success.
Error runSession(const Context& ctx, const sessionConfig& cfg);

// Reads server messages until the stream fails (then it closes `out`) or the relay sends an error;
// returns why. `cfg.Handler` must be set. Inference requests run on `cfg.Tasks`.
Error receiveLoop(const Context& ctx, ClientStream& stream, const std::shared_ptr<outbox>& out,
                  const std::shared_ptr<const sessionConfig>& cfg);

// Answers one inference request through `out`; `slot` is given back just before the last
// message. Never fails: send failures lose the answer.
void handleInference(const Context& ctx, outbox& out, const v1::InferenceRequest& req, const sessionConfig& cfg,
                     TaskGroup::Slot& slot);
// Answers a request that will not be served with `code` and `message`.
void refuseInference(outbox& out, const v1::InferenceRequest& req, const std::string& code, const std::string& message);

}  // namespace veldrin::relay
