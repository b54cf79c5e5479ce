#include "relay/session.h"

#include <absl/synchronization/mutex.h>
#include <grpc/support/log.h>

#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/round.h"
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

constexpr size_t kChunkFraming = 64;

}  // namespace

Status outbox::send(v1::RelayClientMessage msg) {
  // The peer would reset the whole stream over it.
  const size_t size = sizeBound(msg);
  if (size > kMaxSendMessageBytes) return Fail(ErrMessageTooLarge());
  const v1::RelayClientMessage* first = nullptr;
  bool more = false;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    if (failed_) return Fail(ErrSendFailed());
    if (closed_) return Fail(ErrStreamClosed());
    pile_.messages.push_back(std::move(msg));
    pile_.entries.push_back(entry{});
    pile_.size += size;
    first = kickLocked(more, wake);
  }
  for (auto& f : wake) f();
  if (first) startWrite(first, more);
  return {};
}

Status outbox::sendChunk(std::string_view wireID, std::string_view delta) {
  const size_t size = wireID.size() + delta.size() + kChunkFraming;
  if (size > kMaxSendMessageBytes) return Fail(ErrMessageTooLarge());
  const v1::RelayClientMessage* first = nullptr;
  bool more = false;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    if (failed_) return Fail(ErrSendFailed());
    if (closed_) return Fail(ErrStreamClosed());
    entry e;
    e.chunk = true;
    e.id = pile_.bytes.size();
    e.idLen = wireID.size();
    e.delta = e.id + e.idLen;
    e.deltaLen = delta.size();
    pile_.bytes.append(wireID);
    pile_.bytes.append(delta);
    pile_.entries.push_back(e);
    pile_.size += size;
    if (writing_ || flushDeferred_) return {};
    // On a loop thread the pile leaves once the loop's round is over, with the pieces the round's
    // other transfers add: one burst on the stream instead of a write per piece.
    if (auto w = weak_from_this(); !w.expired() && round::Defer([w] {
          if (auto self = w.lock()) self->flushDeferred();
        })) {
      flushDeferred_ = true;
      return {};
    }
    first = kickLocked(more, wake);
  }
  for (auto& f : wake) f();
  if (first) startWrite(first, more);
  return {};
}

void outbox::flushDeferred() {
  const v1::RelayClientMessage* first = nullptr;
  bool more = false;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    flushDeferred_ = false;
    first = kickLocked(more, wake);
  }
  for (auto& f : wake) f();
  if (first) startWrite(first, more);
}

void outbox::startWrite(const v1::RelayClientMessage* msg, bool more) {
  // The wire goes when the outbox closes; a write it no longer takes is never answered, which no
  // one waits for then.
  std::lock_guard lk(wireMu_);
  if (wire_) wire_->startWrite(msg, more);
}

const v1::RelayClientMessage* outbox::kickLocked(bool& more, std::vector<std::function<void()>>& wake) {
  if (writing_ || pile_.entries.empty()) return nullptr;
  // The buffers swap, so both keep their capacity for the next piles.
  std::swap(batch_, pile_);
  pile_.clear();
  next_ = 0;
  writing_ = true;
  // The batch's chunks leave now, together: one clock reading stamps them all.
  batchAt_ = unixMillis(Time::Now());
  wakeLocked(wake);
  return nextLocked(more);
}

const v1::RelayClientMessage* outbox::nextLocked(bool& more) {
  if (closed_ || next_ >= batch_.entries.size()) return nullptr;
  const entry& e = batch_.entries[next_++];
  more = next_ < batch_.entries.size();
  if (!e.chunk) {
    current_ = std::move(batch_.messages.front());
    batch_.messages.pop_front();
    return &current_;
  }
  chunk_.set_sent_at_unix_ms(batchAt_);
  auto* c = chunk_.mutable_inference_response_chunk();
  c->set_request_id(batch_.bytes.data() + e.id, e.idLen);
  c->set_delta(batch_.bytes.data() + e.delta, e.deltaLen);
  return &chunk_;
}

void outbox::wakeLocked(std::vector<std::function<void()>>& wake) {
  room_.notify_all();
  if (waiting_.empty()) return;
  if (wake.empty()) wake.swap(waiting_);
  else {
    for (auto& f : waiting_) wake.push_back(std::move(f));
    waiting_.clear();
  }
}

void outbox::written(bool ok) {
  // The write that ended was started (its message read) under wireMu_, on another thread. Taking
  // it here orders that reading before the message's reuse below; the library's own ordering is
  // out of the sanitizer's sight.
  { std::lock_guard order(wireMu_); }
  const v1::RelayClientMessage* next = nullptr;
  bool more = false;
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    if (!ok) {
      failed_ = closed_ = true;
      writing_ = false;
      pile_.clear();
      batch_.clear();
      wakeLocked(wake);
    } else {
      next = nextLocked(more);
      if (!next) {
        writing_ = false;
        batch_.clear();
        next = kickLocked(more, wake);
      }
    }
  }
  for (auto& f : wake) f();
  if (next) startWrite(next, more);
}

bool outbox::holdBack(const std::function<void()>& resume) {
  std::lock_guard lk(mu_);
  if (closed_ || pile_.size < kMaxQueuedBytes) return false;
  waiting_.push_back(resume);
  return true;
}

bool outbox::waitRoom() {
  std::unique_lock lk(mu_);
  room_.wait(lk, [&] { return closed_ || pile_.size < kMaxQueuedBytes; });
  return !closed_;
}

void outbox::close() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    pile_.clear();
    wakeLocked(wake);
  }
  {
    // Waits for a write being started elsewhere; none starts after.
    std::lock_guard lk(wireMu_);
    wire_ = nullptr;
  }
  for (auto& f : wake) f();
}

bool outbox::closed() {
  std::lock_guard lk(mu_);
  return closed_;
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

// One session's connection and stream, on gRPC's callback interface. The destructor is the one
// way out: it cancels the call and waits for its end (OnDone), which closes the outbox first, so
// that nothing touches the stream after.
class session final : public grpc::ClientBidiReactor<v1::RelayClientMessage, v1::RelayServerMessage>, public wire {
 public:
  session(const Context& ctx, std::shared_ptr<const sessionConfig> cfg) : ctx_(ctx), cfg_(std::move(cfg)) {}
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session() override;

  Error run();

  void startWrite(const v1::RelayClientMessage* msg, bool more) override {
    grpc::WriteOptions opts;
    if (more) opts.set_buffer_hint();
    StartWrite(msg, opts);
  }
  void OnWriteDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnDone(const grpc::Status& st) override;

 private:
  enum class phase { hello, ack, live };
  Status open();
  // The heartbeat interval the relay asked for.
  Result<std::chrono::milliseconds> handshake();
  Error beat(std::chrono::milliseconds interval);
  // The call's final status, once it has ended.
  grpc::Status awaitDone();
  // The library destroys the stream before it calls OnDone, so a write started from another
  // thread meanwhile would reach a stream that is gone. The hold keeps the call from ending until
  // the outbox is closed, after which no write starts.
  void closeAndRelease() {
    if (out_) out_->close();
    if (held_.exchange(false)) RemoveHold();
  }

  const Context& ctx_;
  std::shared_ptr<const sessionConfig> cfg_;
  bool reachable_ = false;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::RelayService::Stub> stub_;
  grpc::ClientContext call_;
  bool started_ = false;
  std::atomic<bool> held_{false};
  std::shared_ptr<outbox> out_;
  std::optional<CancelRegistration> cancelCall_;
  resultChannel results_;

  std::mutex mu_;
  std::condition_variable cv_;
  phase phase_ = phase::hello;
  std::optional<bool> helloWritten_, ackRead_;
  bool done_ = false;
  grpc::Status final_;
  v1::RelayClientMessage hello_;
  v1::RelayServerMessage in_;  // the read in flight
};

session::~session() {
  cancelCall_.reset();
  if (started_) {
    call_.TryCancel();
    closeAndRelease();
    (void)awaitDone();
  }
  if (out_) out_->close();
}

grpc::Status session::awaitDone() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_; });
  return final_;
}

void session::OnWriteDone(bool ok) {
  bool hello = false;
  {
    std::lock_guard lk(mu_);
    if (phase_ == phase::hello) {
      hello = true;
      helloWritten_ = ok;
      if (ok) phase_ = phase::ack;
      cv_.notify_all();
    }
  }
  if (!hello) out_->written(ok);
  else if (ok) StartRead(&in_);
}

void session::OnReadDone(bool ok) {
  {
    std::lock_guard lk(mu_);
    if (phase_ == phase::ack) {
      ackRead_ = ok;
      cv_.notify_all();
      return;
    }
  }
  if (!ok) {
    // The relay ended the stream, or the call failed: OnDone tells why. Cancelling ends a write
    // stuck on flow control too.
    call_.TryCancel();
    closeAndRelease();
    return;
  }
  if (auto err = receive(ctx_, in_, out_, cfg_)) {
    results_.put(std::move(*err));
    call_.TryCancel();
    closeAndRelease();
    return;
  }
  StartRead(&in_);
}

void session::OnDone(const grpc::Status& st) {
  // No write may start once the call is gone.
  if (out_) out_->close();
  {
    Error why = ctx_.Done() ? *ctx_.Err() : (st.ok() ? errConnectionClosed() : statusError(st));
    std::lock_guard lk(mu_);
    if (phase_ == phase::live) results_.put(std::move(why));
    final_ = st;
    done_ = true;
    cv_.notify_all();
  }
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
  // The stream is never retried by the library (a new session is the manager's job), so its retry
  // layer, which every message would otherwise pass through, is left out.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  channel_ = grpc::CreateCustomChannel(cfg.GRPCAddr, *creds, args);
  if (!channel_ || channel_->GetState(false) == GRPC_CHANNEL_SHUTDOWN)
    return Fail(Error::Wrap(texts::RelayConnectFailed, Error::New(texts::RelayAddressInvalid(cfg.GRPCAddr))));

  reachable_ = awaitConnection(*channel_, ctx_);
  if (ctx_.Done()) return Fail(Error::Wrap(texts::RelayStreamOpenFailed, *ctx_.Err()));
  stub_ = v1::RelayService::NewStub(channel_);
  out_ = std::make_shared<outbox>(this);
  cancelCall_.emplace(ctx_.OnCancel([this] { call_.TryCancel(); }));
  return {};
}

// 4 to 6: hello, then the first server message; only cancellation cuts the wait short.
Result<std::chrono::milliseconds> session::handshake() {
  const sessionConfig& cfg = *cfg_;
  hello_ = envelope();
  auto* hello = hello_.mutable_hello();
  hello->set_agent_id(text::validUTF8(cfg.AgentID));
  hello->set_agent_token(text::validUTF8(cfg.AgentToken));
  hello->set_device_name(text::validUTF8(cfg.DeviceName));
  hello->set_protocol_version(cfg.ProtocolVersion);
  hello->set_client_version(cfg.ClientVersion);
  if (hello_.ByteSizeLong() > kMaxSendMessageBytes)
    return Fail(Error::Wrap(texts::RelayHelloFailed, ErrMessageTooLarge()));
  stub_->async()->Connect(&call_, this);
  // Held until the outbox is closed (see closeAndRelease); the call cannot end before.
  AddHold();
  held_ = true;
  StartWrite(&hello_);
  StartCall();
  started_ = true;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return helloWritten_.has_value(); });
  }
  if (!*helloWritten_) {
    closeAndRelease();
    grpc::Status st = awaitDone();
    Error cause = ctx_.Done() ? *ctx_.Err() : statusError(st);
    // A relay that was never reached fails here, at the first write of the stream.
    return Fail(Error::Wrap(reachable_ ? texts::RelayHelloFailed : texts::RelayStreamOpenFailed, cause));
  }
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ackRead_.has_value(); });
  }
  if (!*ackRead_) {
    closeAndRelease();
    grpc::Status st = awaitDone();
    Error cause = ctx_.Done() ? *ctx_.Err() : (st.ok() ? errConnectionClosed() : statusError(st));
    return Fail(Error::Wrap(texts::RelayHelloAckFailed, cause));
  }
  if (in_.payload_case() == v1::RelayServerMessage::kError)
    return Fail(Error::New(texts::RelayHandshakeRefused(in_.error().message())));
  if (in_.payload_case() != v1::RelayServerMessage::kHelloAck) return Fail(Error::New(texts::RelayHandshakeNoAck));
  return heartbeatInterval(in_.hello_ack().heartbeat_interval_ms());
}

// 10, 11: heartbeats until the stream ends or the run context is cancelled.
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
      // The stream broke under us; the reason, once known, says more.
      {
        std::unique_lock lk(results_.mu);
        results_.cv.wait_for(lk, std::chrono::seconds(5), [&] { return results_.value.has_value(); });
      }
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

  // 9. Requests arrive on gRPC's threads from here on.
  {
    std::lock_guard lk(mu_);
    phase_ = phase::live;
  }
  StartRead(&in_);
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

}  // namespace veldrin::relay
