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

using ClientStream = grpc::ClientReaderWriterInterface<v1::RelayClientMessage, v1::RelayServerMessage>;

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
  // Where inference requests run. They outlive the session, so the group belongs to the caller,
  // who joins it; it must outlive every object the callbacks above use. Required.
  TaskGroup* Tasks = nullptr;
};

// Sends after the session has closed its stream.
const Error& ErrStreamClosed();
// The stream refused a message (the call has ended or was cancelled).
const Error& ErrSendFailed();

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
void handleStreamingInference(const Context& ctx, const std::shared_ptr<guardedStream>& gs,
                              InferenceHandler& handler, const v1::InferenceRequest& req, std::string requestID,
                              std::string model, std::vector<inference::Message> messages,
                              std::chrono::milliseconds timeout);

}  // namespace veldrin::relay
