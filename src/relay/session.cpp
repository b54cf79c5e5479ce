#include "relay/session.h"

#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/text.h"
#include "core/texts.h"

namespace veldrin::relay {

const Error& ErrStreamClosed() {
  static const Error e = Error::New(texts::RelayStreamClosed);
  return e;
}
const Error& ErrSendFailed() {
  static const Error e = Error::New(texts::RelaySendFailed);
  return e;
}

const Error& ErrMessageTooLarge() {
  static const Error e = Error::New(texts::RelayMessageTooLarge);
  return e;
}

namespace {

// A century keeps now + interval well inside the steady clock's range.
constexpr int64_t kMaxIntervalMs = int64_t{100} * 365 * 24 * 3600 * 1000;

const Error& errConnectionClosed() {
  static const Error e = Error::New(texts::RelayConnectionClosed);
  return e;
}

void setUpLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The agent keeps no log; the gRPC library would otherwise write its own lines to stderr.
    gpr_set_log_function([](gpr_log_func_args*) {});
    // Abseil as packaged checks every mutex acquisition of the gRPC library for lock-order cycles,
    // a debugging aid that cost a third of the per-message time.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  });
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

}  // namespace

namespace {

// The encoded size of `msg`, or a bound on it. A chunk, by far the most frequent message, is
// bounded from its two texts without a pass over the message.
size_t sizeBound(const v1::RelayClientMessage& msg) {
  constexpr size_t kFraming = 64;  // tags, lengths and the timestamp
  if (msg.has_inference_response_chunk()) {
    const auto& c = msg.inference_response_chunk();
    size_t bound = c.request_id().size() + c.delta().size() + kFraming;
    if (bound <= kMaxSendMessageBytes) return bound;
  }
  return msg.ByteSizeLong();
}

}  // namespace

Status outbox::send(v1::RelayClientMessage msg) {
  // The peer would reset the whole stream over it.
  const size_t size = sizeBound(msg);
  if (size > kMaxSendMessageBytes) return Fail(ErrMessageTooLarge());
  std::unique_lock lk(mu_);
  room_.wait(lk, [&] { return closed_ || queuedBytes_ < kMaxQueuedBytes; });
  if (failed_) return Fail(ErrSendFailed());
  if (closed_) return Fail(ErrStreamClosed());
  queue_.push_back(std::move(msg));
  queuedBytes_ += size;
  if (queue_.size() == 1) queued_.notify_one();
  return {};
}

Status outbox::writeNow(const v1::RelayClientMessage& msg) {
  if (msg.ByteSizeLong() > kMaxSendMessageBytes) return Fail(ErrMessageTooLarge());
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrStreamClosed());
  if (!stream_->Write(msg)) return Fail(ErrSendFailed());
  return {};
}

outbox::~outbox() {
  if (writer_.joinable()) (void)close();  // joins the writer; no one is left to read the call's status
}

void outbox::start() {
  std::lock_guard lk(mu_);
  // Marked before the thread runs, so that a close coming first still waits for what is queued.
  draining_ = true;
  writer_ = std::thread([this] { drain(); });
}

void outbox::drain() {
  std::deque<v1::RelayClientMessage> batch;
  std::unique_lock lk(mu_);
  for (;;) {
    queued_.wait(lk, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) break;  // closed
    batch.swap(queue_);
    queuedBytes_ = 0;
    room_.notify_all();
    lk.unlock();
    // All but the last of a batch may wait in the transport's buffer for the next one, so a burst
    // of chunks costs one flush instead of one each.
    bool ok = true;
    for (size_t i = 0; ok && i < batch.size(); ++i) {
      grpc::WriteOptions opts;
      if (i + 1 < batch.size()) opts.set_buffer_hint();
      ok = stream_->Write(batch[i], opts);
    }
    batch.clear();
    lk.lock();
    if (!ok) {
      failed_ = closed_ = true;
      queue_.clear();
      queuedBytes_ = 0;
      break;
    }
  }
  draining_ = false;
  room_.notify_all();
}

grpc::Status outbox::close() {
  std::thread writer;
  grpc::Status st;
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    queued_.notify_all();
    room_.notify_all();
    room_.wait(lk, [&] { return !draining_; });
    queue_.clear();  // queued without a writer ever started: nothing will write it now
    queuedBytes_ = 0;
    if (!finished_) {
      final_ = stream_->Finish();
      finished_ = true;
    }
    st = final_;
    writer = std::move(writer_);
  }
  if (writer.joinable()) writer.join();  // it has left its loop; this only reaps the thread
  return st;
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

v1::RelayClientMessage envelope() {
  v1::RelayClientMessage m;
  m.set_sent_at_unix_ms(unixMillis(Time::Now()));
  return m;
}

std::chrono::milliseconds heartbeatInterval(int64_t ms) {
  if (ms <= 0) return kDefaultHeartbeatInterval;
  return std::chrono::milliseconds(ms > kMaxIntervalMs ? kMaxIntervalMs : ms);
}

std::chrono::milliseconds requestTimeout(int64_t ms) {
  if (ms <= 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(ms > kMaxIntervalMs ? kMaxIntervalMs : ms);
}

Error statusError(const grpc::Status& st) {
  std::string text = codeName(st.error_code());
  if (!st.error_message().empty()) text += ": " + st.error_message();
  return Error::WithPayload(std::move(text), st.error_code());
}

namespace {

Result<std::shared_ptr<grpc::ChannelCredentials>> channelCredentials(const TransportSecurity& sec) {
  if (!sec.TLS) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions ssl;
  if (!sec.RootCertsFile.empty()) {
    auto pem = files::ReadFile(sec.RootCertsFile);
    if (!pem || pem->empty())
      return Fail(Error::Wrap(texts::RelayConnectFailed, Error::New(texts::RelayCACertUnreadable(sec.RootCertsFile))));
    ssl.pem_root_certs = std::move(*pem);
  }
  return grpc::SslCredentials(ssl);
}

// One session's connection, stream and threads. The destructor is the one way out: it cancels the
// call (which unblocks the reader and the writer), joins the receive task, and closes the outbox
// (joining its writer and collecting the call's status), so that nothing touches the stream after.
class session {
 public:
  session(const Context& ctx, std::shared_ptr<const sessionConfig> cfg) : ctx_(ctx), cfg_(std::move(cfg)) {}
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session();

  Error run();

 private:
  Status open();
  // The heartbeat interval the relay asked for.
  Result<std::chrono::milliseconds> handshake();
  Error beat(std::chrono::milliseconds interval);

  const Context& ctx_;
  std::shared_ptr<const sessionConfig> cfg_;
  bool reachable_ = false;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::RelayService::Stub> stub_;
  grpc::ClientContext call_;
  std::unique_ptr<ClientStream> stream_;
  std::shared_ptr<outbox> out_;
  std::optional<CancelRegistration> cancelCall_;
  resultChannel results_;
  std::thread receiver_;
};

session::~session() {
  cancelCall_.reset();
  call_.TryCancel();
  if (receiver_.joinable()) receiver_.join();  // it closes the outbox itself
  if (out_) (void)out_->close();               // the final status is no longer of interest
}

// 1, 2: the connection and the stream. Creating the channel does not contact the relay.
Status session::open() {
  const sessionConfig& cfg = *cfg_;
  if (malformedAddress(cfg.GRPCAddr))
    return Fail(Error::Wrap(texts::RelayConnectFailed, Error::New(texts::RelayAddressInvalid(cfg.GRPCAddr))));
  auto creds = channelCredentials(cfg.Security);
  if (!creds) return Fail(creds.error());
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepaliveTimeoutMs);
  // Pings go on while the stream is quiet; the stream is the connection's whole purpose.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  channel_ = grpc::CreateCustomChannel(cfg.GRPCAddr, *creds, args);
  if (!channel_ || channel_->GetState(false) == GRPC_CHANNEL_SHUTDOWN)
    return Fail(Error::Wrap(texts::RelayConnectFailed, Error::New(texts::RelayAddressInvalid(cfg.GRPCAddr))));

  reachable_ = awaitConnection(*channel_, ctx_);
  if (ctx_.Done()) return Fail(Error::Wrap(texts::RelayStreamOpenFailed, *ctx_.Err()));
  stub_ = v1::RelayService::NewStub(channel_);
  cancelCall_.emplace(ctx_.OnCancel([this] { call_.TryCancel(); }));
  stream_ = stub_->Connect(&call_);
  if (!stream_)
    return Fail(Error::Wrap(texts::RelayStreamOpenFailed, Error::New(texts::RelayConnectStreamUnavailable)));
  out_ = std::make_shared<outbox>(stream_.get());
  return {};
}

// 4 to 6: hello, then the first server message; only cancellation cuts the wait short.
Result<std::chrono::milliseconds> session::handshake() {
  const sessionConfig& cfg = *cfg_;
  auto msg = envelope();
  auto* hello = msg.mutable_hello();
  hello->set_agent_id(text::validUTF8(cfg.AgentID));
  hello->set_agent_token(text::validUTF8(cfg.AgentToken));
  hello->set_device_name(text::validUTF8(cfg.DeviceName));
  hello->set_protocol_version(cfg.ProtocolVersion);
  hello->set_client_version(cfg.ClientVersion);
  if (auto s = out_->writeNow(msg); !s) {
    grpc::Status st = out_->close();
    Error cause = ctx_.Done() ? *ctx_.Err() : statusError(st);
    // A relay that was never reached fails here, at the first write of the stream.
    return Fail(Error::Wrap(reachable_ ? texts::RelayHelloFailed : texts::RelayStreamOpenFailed, cause));
  }
  v1::RelayServerMessage first;
  if (!stream_->Read(&first)) {
    grpc::Status st = out_->close();
    Error cause = ctx_.Done() ? *ctx_.Err() : (st.ok() ? errConnectionClosed() : statusError(st));
    return Fail(Error::Wrap(texts::RelayHelloAckFailed, cause));
  }
  if (first.payload_case() == v1::RelayServerMessage::kError)
    return Fail(Error::New(texts::RelayHandshakeRefused(first.error().message())));
  if (first.payload_case() != v1::RelayServerMessage::kHelloAck) return Fail(Error::New(texts::RelayHandshakeNoAck));
  return heartbeatInterval(first.hello_ack().heartbeat_interval_ms());
}

// 10, 11: heartbeats until the receive task ends or the run context is cancelled.
Error session::beat(std::chrono::milliseconds interval) {
  CancelRegistration wake = ctx_.OnCancel([this] { results_.wake(); });
  auto next = Clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lk(results_.mu);
      results_.cv.wait_until(lk, next, [&] { return results_.value.has_value() || results_.woken; });
      if (results_.woken) return *ctx_.Err();
      if (results_.value) return *results_.value;
    }
    auto now = Clock::now();
    if (now < next) continue;
    auto msg = envelope();
    msg.mutable_heartbeat()->set_agent_id(text::validUTF8(cfg_->AgentID));
    if (auto s = out_->send(std::move(msg)); !s) {
      if (ctx_.Done()) return *ctx_.Err();
      // The stream broke under us; the receive task's reason, when already known, says more.
      if (auto r = results_.peek()) return *r;
      return Error::Wrap(texts::RelayHeartbeatFailed, s.error());
    }
    // Like a ticker: missed beats are dropped, not sent in a burst.
    next += interval;
    if (next <= Clock::now()) next = Clock::now() + interval;
  }
}

Error session::run() {
  if (auto s = open(); !s) return s.error();
  auto interval = handshake();
  if (!interval) return interval.error();

  // 7, 8.
  if (cfg_->OnConnected) cfg_->OnConnected(Time::Now());

  // 9. The writer and the receive task. Once the receive task ends the call is cancelled, so a
  // writer stuck on flow control (a server that stopped reading) cannot keep the session alive.
  out_->start();
  receiver_ = std::thread([this] {
    Error e = receiveLoop(ctx_, *stream_, out_, cfg_);
    call_.TryCancel();
    results_.put(std::move(e));
  });
  return beat(*interval);
}

}  // namespace

Error runSession(const Context& ctx, const sessionConfig& cfgIn) {
  setUpLibrary();
  auto cfg = std::make_shared<sessionConfig>(cfgIn);
  // Requests outlive the session; without a caller's group they are joined when this returns.
  std::optional<TaskGroup> ownTasks;
  if (!cfg->Tasks) cfg->Tasks = &ownTasks.emplace();
  if (!cfg->Handler) cfg->Handler = std::make_shared<noopInferenceHandler>();
  session s(ctx, cfg);
  return s.run();
}

Error receiveLoop(const Context& ctx, ClientStream& stream, const std::shared_ptr<outbox>& out,
                  const std::shared_ptr<const sessionConfig>& cfg) {
  for (;;) {
    v1::RelayServerMessage msg;
    if (!stream.Read(&msg)) {
      grpc::Status st = out->close();
      if (ctx.Done()) return *ctx.Err();
      if (st.ok()) return errConnectionClosed();
      return statusError(st);
    }
    switch (msg.payload_case()) {
      case v1::RelayServerMessage::kError: {
        const std::string& text = msg.error().message();
        if (cfg->OnError) cfg->OnError(text);
        return Error::New(texts::RelayReportedError(text));
      }
      case v1::RelayServerMessage::kHeartbeatAck:
        if (cfg->OnHeartbeat) cfg->OnHeartbeat(Time::Now());
        break;
      case v1::RelayServerMessage::kInferenceRequest: {
        auto req = std::make_shared<v1::InferenceRequest>(std::move(*msg.mutable_inference_request()));
        bool started = cfg->Tasks->TryGo(
            [ctx, out, req, cfg](TaskGroup::Slot& slot) { handleInference(ctx, *out, *req, *cfg, slot); },
            cfg->MaxInferences);
        if (!started) refuseInference(*out, *req, kAgentBusyCode, texts::AgentBusy);
        break;
      }
      default: break;  // a second hello_ack, or no payload at all
    }
  }
}

}  // namespace veldrin::relay
