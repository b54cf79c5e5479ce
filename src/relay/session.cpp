#include "relay/session.h"

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>

#include <grpc/support/log.h>

#include "core/files.h"
#include "core/text.h"

namespace veldrin::relay {

const Error& ErrStreamClosed() {
  static const Error e = Error::New("relay 流已关闭");
  return e;
}
const Error& ErrSendFailed() {
  static const Error e = Error::New("relay 流写入失败");
  return e;
}

const Error& ErrMessageTooLarge() {
  static const Error e = Error::New("relay 消息过大");
  return e;
}

namespace {

// A century keeps now + interval well inside the steady clock's range.
constexpr int64_t kMaxIntervalMs = int64_t{100} * 365 * 24 * 3600 * 1000;

const Error& errConnectionClosed() {
  static const Error e = Error::New("relay 连接已关闭");
  return e;
}

// The agent keeps no log; the gRPC library would otherwise write its own lines to stderr.
void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function([](gpr_log_func_args*) {}); });
}

const char* codeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "CANCELLED";
    case grpc::UNKNOWN: return "UNKNOWN";
    case grpc::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::NOT_FOUND: return "NOT_FOUND";
    case grpc::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::ABORTED: return "ABORTED";
    case grpc::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::INTERNAL: return "INTERNAL";
    case grpc::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::DATA_LOSS: return "DATA_LOSS";
    case grpc::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

// A target the gRPC library cannot even name: empty, or holding blanks or control bytes.
bool malformedAddress(const std::string& addr) {
  if (addr.empty()) return true;
  for (unsigned char c : addr)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// Waits, as a fail-fast call would, for the connection to be ready (true) or for the first
// connection attempt to fail (false). The C++ stream itself reports an unreachable relay only at
// its first write, where it could not be told from a failed hello. The short slices keep the wait
// responsive to cancellation.
bool awaitConnection(grpc::Channel& ch, const Context& ctx) {
  auto state = ch.GetState(true);
  while (!ctx.Done()) {
    if (state == GRPC_CHANNEL_READY) return true;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    ch.WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(10));
    state = ch.GetState(true);
  }
  return false;
}

// Room for exactly one error; the receive task never blocks on it.
struct resultChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> value;
  bool woken = false;

  void put(Error e) {
    std::lock_guard lk(mu);
    if (!value) value = std::move(e);
    cv.notify_all();
  }
  void wake() {
    std::lock_guard lk(mu);
    woken = true;
    cv.notify_all();
  }
  std::optional<Error> peek() {
    std::lock_guard lk(mu);
    return value;
  }
};

v1::RelayClientMessage envelope() {
  v1::RelayClientMessage m;
  m.set_sent_at_unix_ms(unixMillis(Time::Now()));
  return m;
}

}  // namespace

Status guardedStream::send(const v1::RelayClientMessage& msg) {
  std::lock_guard lk(mu_);
  if (!stream_) return Fail(ErrStreamClosed());
  // The peer would reset the whole stream over it.
  if (msg.ByteSizeLong() > kMaxSendMessageBytes) return Fail(ErrMessageTooLarge());
  if (!stream_->Write(msg)) return Fail(ErrSendFailed());
  return {};
}

grpc::Status guardedStream::close() {
  std::lock_guard lk(mu_);
  if (stream_) {
    final_ = stream_->Finish();
    stream_ = nullptr;
  }
  return final_;
}

TransportSecurity SecurityFromEnv() {
  TransportSecurity sec;
  if (const char* v = std::getenv("VELDRIN_RELAY_TLS")) {
    std::string s = text::toLowerASCII(text::trimSpace(v));
    sec.TLS = s == "1" || s == "true" || s == "yes" || s == "on";
  }
  if (const char* f = std::getenv("VELDRIN_RELAY_CA_FILE"); f && *f) {
    sec.TLS = true;
    sec.RootCertsFile = f;
  }
  return sec;
}

int64_t unixMillis(const Time& t) { return t.UnixMilli(); }

std::chrono::milliseconds heartbeatInterval(int64_t ms) {
  if (ms <= 0) return kDefaultHeartbeatInterval;
  return std::chrono::milliseconds(ms > kMaxIntervalMs ? kMaxIntervalMs : ms);
}

std::chrono::milliseconds requestTimeout(int64_t ms) {
  if (ms <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(ms > kMaxIntervalMs ? kMaxIntervalMs : ms);
}

std::string cappedText(std::string_view s, size_t maxBytes) {
  std::string out = text::validUTF8(s);
  if (out.size() <= maxBytes) return out;
  size_t n = maxBytes;
  // Back up to the first byte of a character.
  while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
  out.resize(n);
  return out;
}

Error statusError(const grpc::Status& st) {
  std::string text = codeName(st.error_code());
  if (!st.error_message().empty()) text += ": " + st.error_message();
  return Error::WithPayload(std::move(text), st.error_code());
}

Error runSession(const Context& ctx, const sessionConfig& cfgIn) {
  silenceLibraryLog();
  // Requests outlive the session; without a caller's group they are joined when this returns.
  std::optional<TaskGroup> ownTasks;
  sessionConfig cfg = cfgIn;
  if (!cfg.Tasks) cfg.Tasks = &ownTasks.emplace();

  // 1. The connection. Creating it does not contact the relay.
  if (malformedAddress(cfg.GRPCAddr))
    return Error::Wrap("连接 relay 失败", Error::New("relay 地址无效: \"" + cfg.GRPCAddr + "\""));
  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (cfg.Security.TLS) {
    grpc::SslCredentialsOptions ssl;
    if (!cfg.Security.RootCertsFile.empty()) {
      auto pem = files::ReadFile(cfg.Security.RootCertsFile);
      if (!pem || pem->empty())
        return Error::Wrap("连接 relay 失败", Error::New("无法读取 relay CA 证书: " + cfg.Security.RootCertsFile));
      ssl.pem_root_certs = std::move(*pem);
    }
    creds = grpc::SslCredentials(ssl);
  }
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  // Pings go on while the stream is quiet; the stream is the connection's whole purpose.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(cfg.GRPCAddr, creds, args);
  if (!channel || channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN)
    return Error::Wrap("连接 relay 失败", Error::New("relay 地址无效: \"" + cfg.GRPCAddr + "\""));

  // 2. The stream. Declaration order is teardown order in reverse: the cancel hook goes before
  // the stream, the stream before its ClientContext.
  bool reachable = awaitConnection(*channel, ctx);
  if (ctx.Done()) return Error::Wrap("建立 relay 流失败", *ctx.Err());
  auto stub = v1::RelayService::NewStub(channel);
  grpc::ClientContext callCtx;
  std::unique_ptr<ClientStream> stream;
  CancelRegistration cancelCall = ctx.OnCancel([&callCtx] { callCtx.TryCancel(); });
  stream = stub->Connect(&callCtx);
  if (!stream) return Error::Wrap("建立 relay 流失败", Error::New("无法打开 Connect 流"));

  // 3. Every sender goes through gs. On every way out: cancel the call (unblocks any reader or
  // writer), join the receive task, then collect the status so nothing touches the stream again.
  auto gs = std::make_shared<guardedStream>(stream.get());
  std::shared_ptr<InferenceHandler> handler = cfg.Handler;
  if (!handler) handler = std::make_shared<noopInferenceHandler>();
  resultChannel results;
  std::thread receiver;
  struct Teardown {
    grpc::ClientContext& call;
    std::thread& receiver;
    guardedStream& gs;
    ~Teardown() {
      call.TryCancel();
      if (receiver.joinable()) receiver.join();
      gs.close();
    }
  } teardown{callCtx, receiver, *gs};

  // 4. Hello.
  {
    auto msg = envelope();
    auto* hello = msg.mutable_hello();
    hello->set_agent_id(text::validUTF8(cfg.AgentID));
    hello->set_agent_token(text::validUTF8(cfg.AgentToken));
    hello->set_device_name(text::validUTF8(cfg.DeviceName));
    hello->set_protocol_version(cfg.ProtocolVersion);
    hello->set_client_version(cfg.ClientVersion);
    if (auto s = gs->send(msg); !s) {
      grpc::Status st = gs->close();
      Error cause = ctx.Done() ? *ctx.Err() : statusError(st);
      // A relay that was never reached fails here, at the first write of the stream.
      return Error::Wrap(reachable ? "发送 hello 失败" : "建立 relay 流失败", cause);
    }
  }

  // 5, 6. The first server message; only cancellation cuts this wait short.
  v1::RelayServerMessage first;
  if (!stream->Read(&first)) {
    grpc::Status st = gs->close();
    Error cause = ctx.Done() ? *ctx.Err() : (st.ok() ? errConnectionClosed() : statusError(st));
    return Error::Wrap("读取 hello_ack 失败", cause);
  }
  if (first.payload_case() == v1::RelayServerMessage::kError)
    return Error::New("relay 握手失败: " + first.error().message());
  if (first.payload_case() != v1::RelayServerMessage::kHelloAck)
    return Error::New("relay 握手失败: 未收到 hello_ack");

  // 7, 8.
  if (cfg.OnConnected) cfg.OnConnected(Time::Now());
  const auto interval = heartbeatInterval(first.hello_ack().heartbeat_interval_ms());

  // 9. The receive task. Once it ends the call is cancelled, so a sender stuck on flow control
  // (a server that stopped reading) cannot keep the session alive.
  receiver = std::thread([&] {
    Error e = receiveLoop(ctx, *stream, gs, handler, cfg);
    callCtx.TryCancel();
    results.put(std::move(e));
  });

  // 10, 11. Heartbeats until the receive task ends or the run context is cancelled.
  CancelRegistration wake = ctx.OnCancel([&results] { results.wake(); });
  auto next = Clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lk(results.mu);
      results.cv.wait_until(lk, next, [&] { return results.value.has_value() || results.woken; });
      if (results.woken) return *ctx.Err();
      if (results.value) return *results.value;
    }
    auto now = Clock::now();
    if (now < next) continue;
    auto msg = envelope();
    msg.mutable_heartbeat()->set_agent_id(text::validUTF8(cfg.AgentID));
    if (auto s = gs->send(msg); !s) {
      if (ctx.Done()) return *ctx.Err();
      // The stream broke under us; the receive task's reason, when already known, says more.
      if (auto r = results.peek()) return *r;
      return Error::Wrap("发送 heartbeat 失败", s.error());
    }
    // Like a ticker: missed beats are dropped, not sent in a burst.
    next += interval;
    if (next <= Clock::now()) next = Clock::now() + interval;
  }
}

Error receiveLoop(const Context& ctx, ClientStream& stream, const std::shared_ptr<guardedStream>& gs,
                  const std::shared_ptr<InferenceHandler>& handler, const sessionConfig& cfg) {
  for (;;) {
    v1::RelayServerMessage msg;
    if (!stream.Read(&msg)) {
      grpc::Status st = gs->close();
      if (ctx.Done()) return *ctx.Err();
      if (st.ok()) return errConnectionClosed();
      return statusError(st);
    }
    switch (msg.payload_case()) {
      case v1::RelayServerMessage::kError: {
        const std::string& text = msg.error().message();
        if (cfg.OnError) cfg.OnError(text);
        return Error::New("relay 错误: " + text);
      }
      case v1::RelayServerMessage::kHeartbeatAck:
        if (cfg.OnHeartbeat) cfg.OnHeartbeat(Time::Now());
        break;
      case v1::RelayServerMessage::kInferenceRequest: {
        auto req = std::make_shared<v1::InferenceRequest>(std::move(*msg.mutable_inference_request()));
        bool started = cfg.Tasks->TryGo([ctx, gs, handler, req, cfg] { handleInference(ctx, gs, *handler, *req, cfg); },
                                        cfg.MaxInferences);
        if (!started) refuseInference(gs, *req, kAgentBusyCode, kAgentBusyMessage);
        break;
      }
      default:
        break;  // a second hello_ack, or no payload at all
    }
  }
}

}  // namespace veldrin::relay
