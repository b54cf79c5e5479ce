#pragma once
// One relay session: one connection and one Connect stream, from dialling to the first failure or
// cancellation. runSession never retries; the manager does.
// The stream runs on gRPC's callback interface: no thread of ours reads or writes it. Requests of
// a handler that can run them on its own loop start where they arrive; others get a thread.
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
#include <optional>
#include <string>
#include <string_view>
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
// Bytes of prompt held by the requests in flight, across sessions; one beyond is answered at once
// with kAgentBusyCode too.
inline constexpr size_t kMaxInferenceBytes = size_t{512} << 20;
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
  size_t MaxInferenceBytes = kMaxInferenceBytes;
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

// Where the outbox's messages go, one write at a time: each startWrite is answered by one call
// of outbox::written, from any thread, before the next startWrite.
class wire {
 public:
  virtual ~wire() = default;
  // `msg` stays valid until written; `more`: another message follows at once, so the transport
  // may keep this one in its buffer (one flush for a burst).
  virtual void startWrite(const v1::RelayClientMessage* msg, bool more) = 0;
};

// The session's way out. After the hello, everything the session sends is queued here and written
// in the order queued, with one write in flight: the messages that pile up meanwhile leave
// together, several with the buffer hint and then one flush. No sender ever waits on a write.
// Chunks are kept as bytes and written through one message the outbox reuses, so a chunk costs
// no message of its own. Thread-safe. Inference requests keep it (shared) after their session has
// ended; their sends then fail cleanly.
class outbox : public std::enable_shared_from_this<outbox> {
 public:
  explicit outbox(wire* w) : wire_(w) {}
  outbox(const outbox&) = delete;
  outbox& operator=(const outbox&) = delete;

  // Queues `msg`. Fails once closed, after a failed write, or for a message larger than
  // kMaxSendMessageBytes (not queued).
  Status send(v1::RelayClientMessage msg);
  // Queues one chunk of `delta` (at most kMaxDeltaBytes, valid UTF-8) for the request `wireID`.
  Status sendChunk(std::string_view wireID, std::string_view delta);
  // True while kMaxQueuedBytes wait; `resume` is then called (on the writing thread, once) when
  // they have gone out, or when the outbox closes. Lets a source slow down without waiting.
  bool holdBack(const std::function<void()>& resume);
  // Waits while kMaxQueuedBytes wait, for a source that has a thread of its own to block; false
  // once the outbox is closed.
  bool waitRoom();
  // The wire's answer to the last startWrite.
  void written(bool ok);
  // Refuses every later send and drops what is queued; wakes every waiting source.
  void close();
  bool closed();

  // Bytes queued beyond which sources wait.
  static constexpr size_t kMaxQueuedBytes = 1 << 20;

 private:
  struct entry {
    bool chunk = false;
    size_t id = 0, idLen = 0, delta = 0, deltaLen = 0;  // into the pile's bytes (chunk)
  };
  struct pile {
    std::vector<entry> entries;
    std::string bytes;                            // chunk texts
    std::deque<v1::RelayClientMessage> messages;  // the others, in order
    size_t size = 0;                              // bytes they will take on the wire, about
    void clear() {
      entries.clear();
      bytes.clear();
      messages.clear();
      size = 0;
    }
  };
  // Under mu_: the next message of the batch into place, or false when the batch is done.
  const v1::RelayClientMessage* nextLocked(bool& more);
  // Under mu_: the pile becomes the batch when no write is in flight; returns the first message.
  const v1::RelayClientMessage* kickLocked(bool& more, std::vector<std::function<void()>>& wake);
  // Outside mu_.
  void startWrite(const v1::RelayClientMessage* msg, bool more);
  // At the end of a loop's round: starts writing what piled up meanwhile.
  void flushDeferred();
  void wakeLocked(std::vector<std::function<void()>>& out);

  std::mutex mu_;
  std::condition_variable room_;
  std::mutex wireMu_;  // held while a write starts; close waits for it
  wire* wire_;
  pile pile_;            // waiting for the write in flight
  pile batch_;           // being written
  size_t next_ = 0;      // entry of batch_ to write next
  int64_t batchAt_ = 0;  // when batch_ began to be written (Unix ms), its chunks' sent_at
  bool writing_ = false;
  bool flushDeferred_ = false;  // a flush waits for the end of a loop's round
  bool closed_ = false;
  bool failed_ = false;
  v1::RelayClientMessage chunk_;                // reused for every chunk written
  v1::RelayClientMessage current_;              // the other message being written
  std::vector<std::function<void()>> waiting_;  // sources held back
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

// Acts on one server message once the stream is live; `cfg.Handler` must be set. Returns the
// error that ends the session (the relay sent one), or nothing. Inference requests start here.
std::optional<Error> receive(const Context& ctx, v1::RelayServerMessage& msg, const std::shared_ptr<outbox>& out,
                             const std::shared_ptr<const sessionConfig>& cfg);

// Answers a request that will not be served with `code` and `message`.
void refuseInference(outbox& out, const v1::InferenceRequest& req, const std::string& code, const std::string& message);

}  // namespace veldrin::relay
