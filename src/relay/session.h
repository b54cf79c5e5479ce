#pragma once
// One relay session: one connection and one Connect stream, from dialling to the first failure or
// cancellation. runSession never retries; the manager does.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "core/context.h"
#include "core/error.h"
#include "core/time.h"
#include "inference/types.h"
#include "relay/handler.h"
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
inline constexpr const char* kAgentBusyMessage = "Agent 同时处理的推理请求已达上限，请稍后重试";
// A whole answer that would not fit in one message is replaced by this error.
inline constexpr const char* kResponseTooLargeCode = "RESPONSE_TOO_LARGE";
inline constexpr const char* kResponseTooLargeMessage = "本地模型响应过大";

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

// How the relay connection is secured. The relay link is plaintext HTTP/2 unless a relay that
// offers TLS is asked for: VELDRIN_RELAY_TLS=1 (the gRPC library's default roots) or
// VELDRIN_RELAY_CA_FILE=<PEM file> (trust exactly those certificates, for a private CA).
struct TransportSecurity {
  bool TLS = false;
  std::string RootCertsFile;  // PEM; empty: the default roots
};
TransportSecurity SecurityFromEnv();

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

// Sends after the session has closed its stream.
const Error& ErrStreamClosed();
// The stream refused a message (the call has ended or was cancelled).
const Error& ErrSendFailed();
// A message larger than kMaxSendMessageBytes; it is not written.
const Error& ErrMessageTooLarge();

// The session's stream with the mutex that every sender takes for exactly one Write. Inference
// tasks keep it (shared) after their session has ended; their sends then fail cleanly.
class guardedStream {
 public:
  explicit guardedStream(ClientStream* stream) : stream_(stream) {}
  guardedStream(const guardedStream&) = delete;
  guardedStream& operator=(const guardedStream&) = delete;

  Status send(const v1::RelayClientMessage& msg);
  // Collects the call's final status (once) and refuses every later send. Only the reader may
  // call it, after its Read failed or after the call was cancelled.
  grpc::Status close();

 private:
  std::mutex mu_;
  ClientStream* stream_;  // null once closed
  grpc::Status final_;
};

// Whole milliseconds since the Unix epoch, rounded down.
int64_t unixMillis(const Time& t);

// The heartbeat interval a hello_ack selects: its value when positive (bounded so that the
// session's timer cannot overflow), else the default.
std::chrono::milliseconds heartbeatInterval(int64_t heartbeatIntervalMs);

// A request's time limit: `timeout_ms` when positive (bounded like the heartbeat interval), else 0.
std::chrono::milliseconds requestTimeout(int64_t timeoutMs);

// `s` as valid UTF-8, cut at a character boundary to at most `maxBytes`.
std::string cappedText(std::string_view s, size_t maxBytes);

// The text of a gRPC status as the session reports it.
Error statusError(const grpc::Status& st);

// Runs one session to its end and returns why it ended; never a success.
Error runSession(const Context& ctx, const sessionConfig& cfg);

// Reads server messages until the stream fails; returns why.
Error receiveLoop(const Context& ctx, ClientStream& stream, const std::shared_ptr<guardedStream>& gs,
                  const std::shared_ptr<InferenceHandler>& handler, const sessionConfig& cfg);

// Answers one inference request through `gs`. Never fails: send failures lose the answer.
void handleInference(const Context& ctx, const std::shared_ptr<guardedStream>& gs, InferenceHandler& handler,
                     const v1::InferenceRequest& req, const sessionConfig& cfg);
// Answers a request that will not be served with `code` and `message`.
void refuseInference(const std::shared_ptr<guardedStream>& gs, const v1::InferenceRequest& req,
                     const std::string& code, const std::string& message);
void handleStreamingInference(const Context& ctx, const std::shared_ptr<guardedStream>& gs,
                              InferenceHandler& handler, const v1::InferenceRequest& req, std::string requestID,
                              std::string model, std::vector<inference::Message> messages,
                              std::chrono::milliseconds timeout);

}  // namespace veldrin::relay
