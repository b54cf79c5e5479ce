/*
 * Joins an OpenAI-style HTTP endpoint to agents that hold long-lived gRPC streams. An agent's
 * hello is checked with the directory and its connection listed under its id. A chat request finds
 * the published model and that agent's connection, opens a queue under a fresh request id and
 * sends the request down the stream. The stream's handler thread sorts answers by id into the
 * queues, from which the HTTP side replies with one JSON body or server-sent events. The queue
 * must be open before the request is sent, or an early answer would be dropped. mu_ guards the
 * agent list; grpcMu_ covers starting, stopping and changing the mode of the gRPC server.
 */
#include "devstack/relay.h"

#include <condition_variable>
#include <deque>
#include <optional>

#include "core/files.h"
#include "core/json.h"
#include "relay/v1/relay.grpc.pb.h"

namespace veldrin::devstack {

namespace pb = relay::v1;
using Clock = std::chrono::steady_clock;
using Stream = grpc::ServerReaderWriter<pb::RelayServerMessage, pb::RelayClientMessage>;

namespace {

int64_t nowMs() { return Time::Now().UnixMilli(); }
int64_t nowSec() { return Time::Now().UnixSec(); }

// One piece of an agent's answer, as the HTTP side consumes it.
struct Event {
  // Chunk and Complete belong to a streamed answer and Response is a whole one in a single
  // message. Gone never comes from the agent: it is queued here once its stream has ended. A
  // non-empty code marks a Complete or Response as failed.
  enum Kind { Chunk, Complete, Response, Gone } kind;
  std::string text{}, finishReason{}, code{}, message{};
};

pb::RelayServerMessage errorMessage(const std::string& code, const std::string& message) {
  pb::RelayServerMessage m;
  m.set_sent_at_unix_ms(nowMs());
  m.mutable_error()->set_code(code);
  m.mutable_error()->set_message(message);
  return m;
}

// OpenAI message content is a string or a list of typed parts; only text parts carry over.
std::string contentText(const json::Json& content) {
  // Parts are joined with nothing between them, so "a" and "b" give "ab". Null and other types
  // give "".
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string())
        out += part["text"].get<std::string>();
  return out;
}

}  // namespace

// The answers of one request, queued by the agent's stream and taken by the HTTP side.
class Pending {
 public:
  void Push(Event e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Hands out events in order of arrival, and nullopt when the queue is still empty at `until`. An
  // event already queued is returned even if that time has passed, because the predicate is tested
  // before waiting.
  std::optional<Event> Next(Clock::time_point until) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, until, [&] { return !events_.empty(); })) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;
};

// One agent's live Connect stream. Writes come from many HTTP threads; reads only from the
// stream's own handler thread.
class AgentConn {
 public:
  AgentConn(grpc::ServerContext* ctx, Stream* stream) : ctx_(ctx), stream_(stream) {}

  bool Send(const pb::RelayServerMessage& m) {
    std::lock_guard lk(writeMu_);
    // gRPC allows one Write at a time on a stream, so the HTTP threads take turns. closed_ is
    // tested first because stream_ belongs to the Connect call, while a request may hold this
    // object for longer than that call lasts.
    return !closed_ && stream_->Write(m);
  }
  std::shared_ptr<Pending> Open(const std::string& requestId) {
    auto p = std::make_shared<Pending>();
    std::lock_guard lk(pendMu_);
    // Open and Close both work under pendMu_, so a request gets its Gone either here or from the
    // loop in Close. Without this, one opened just after Close would wait out its whole deadline.
    if (gone_) p->Push(Event{Event::Gone});
    pending_[requestId] = p;
    return p;
  }
  // Drops only the map's reference; whoever still reads the queue has its own. Answers that arrive
  // for this id later are ignored.
  void Forget(const std::string& requestId) {
    std::lock_guard lk(pendMu_);
    pending_.erase(requestId);
  }
  // Turns an answer into an Event and queues it for the request it names. Other kinds of message
  // are ignored, and so are answers with an unknown id, such as one that comes after its request
  // timed out.
  void Deliver(const pb::RelayClientMessage& m) {
    Event e{Event::Chunk};
    std::string id;
    if (m.has_inference_response_chunk()) {
      id = m.inference_response_chunk().request_id();
      e.text = m.inference_response_chunk().delta();
    } else if (m.has_inference_response_complete()) {
      const auto& c = m.inference_response_complete();
      id = c.request_id();
      // protobuf returns an empty default for an unset error, so the code stays "" on success.
      e = Event{Event::Complete, "", c.finish_reason(), c.error().code(), c.error().message()};
      // The HTTP side recognises a failure by its non-empty code, so an error without one is given
      // a name here.
      if (c.has_error() && e.code.empty()) e.code = "AGENT_ERROR";
    } else if (m.has_inference_response()) {
      const auto& r = m.inference_response();
      id = r.request_id();
      e = Event{Event::Response, r.content(), r.finish_reason(), r.error().code(), r.error().message()};
      if (r.has_error() && e.code.empty()) e.code = "AGENT_ERROR";
    } else {
      return;
    }
    // Pending's own lock is taken inside pendMu_ here, in Open and in Close. Keep that order; Next
    // takes only the inner one.
    std::lock_guard lk(pendMu_);
    if (auto it = pending_.find(id); it != pending_.end()) it->second->Push(std::move(e));
  }
  // The stream has ended: no more writes, and every waiting request learns it.
  void Close() {
    {
      // Waits for a Write or Cancel in progress. From then on neither touches stream_ or ctx_, so
      // the Connect call may return and let gRPC free them.
      std::lock_guard lk(writeMu_);
      closed_ = true;
    }
    std::lock_guard lk(pendMu_);
    gone_ = true;
    for (auto& [id, p] : pending_) p->Push(Event{Event::Gone});
  }
  // Ends the stream from outside (a newer connection of the same agent replaced it).
  void Cancel() {
    std::lock_guard lk(writeMu_);
    // This only makes the handler's Read fail; the handler itself then closes the connection and
    // takes it off the list.
    if (!closed_) ctx_->TryCancel();
  }

 private:
  grpc::ServerContext* ctx_;
  Stream* stream_;
  // writeMu_ guards closed_ and the use of ctx_ and stream_, pendMu_ guards gone_ and pending_.
  // With two locks, a slow write to the agent does not hold up the answers coming in. No method
  // holds both at once.
  std::mutex writeMu_, pendMu_;
  bool closed_ = false, gone_ = false;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
};

class Relay::Service final : public pb::RelayService::Service {
 public:
  explicit Service(Relay& r) : r_(r) {}

  // Runs on one thread for as long as the agent's stream lives: hello, token check, listing, then
  // the read loop. Refusals travel as an error message on the stream, and the call itself still
  // ends with status OK.
  grpc::Status Connect(grpc::ServerContext* ctx, Stream* stream) override {
    pb::RelayClientMessage first;
    if (!stream->Read(&first)) return grpc::Status::OK;
    if (!first.has_hello()) {
      stream->Write(errorMessage("HELLO_REQUIRED", "首条消息必须是 hello"));
      return grpc::Status::OK;
    }
    const std::string agentId = first.hello().agent_id();
    auto verdict = r_.dir_.VerifyAgent(agentId, first.hello().agent_token());
    // An empty verdict means the directory could not tell, a false one that the token is wrong.
    // They get different codes so that an outage does not look like a bad credential to the agent.
    if (!verdict) {
      stream->Write(errorMessage("SERVICE_UNAVAILABLE", "控制面暂不可用，请稍后重试"));
      return grpc::Status::OK;
    }
    if (!*verdict) {
      stream->Write(errorMessage("UNAUTHORIZED", "agent 凭证无效"));
      return grpc::Status::OK;
    }

    auto conn = std::make_shared<AgentConn>(ctx, stream);
    std::shared_ptr<AgentConn> replaced;
    {
      std::lock_guard lk(r_.mu_);
      // From here new requests go to this connection. The old one's handler will find a different
      // entry under its id, and so neither erases it nor reports a disconnect.
      replaced = std::exchange(r_.agents_[agentId], conn);
    }
    if (replaced) replaced->Cancel();
    // Checked once the agent is listed: a change of mode either sees it there and cuts it off, or
    // comes before this check.
    if (r_.mode_.load() != RelayMode::Serve) {
      bool listed = false;
      {
        std::lock_guard lk(r_.mu_);
        // A still newer connection of the same agent may have taken the entry by now; then it is
        // not this one's to remove.
        if (auto it = r_.agents_.find(agentId); it != r_.agents_.end() && it->second == conn) {
          r_.agents_.erase(it);
          listed = true;
        }
      }
      // The connection this one replaced was reported; its own end no longer reports it.
      if (listed && replaced) r_.dir_.ReportRelayEvent(agentId, RelayEvent::Disconnected);
      conn->Send(errorMessage("SERVICE_UNAVAILABLE", "relay 暂停服务"));
      conn->Close();
      return grpc::Status::OK;
    }

    pb::RelayServerMessage ack;
    ack.set_sent_at_unix_ms(nowMs());
    ack.mutable_hello_ack()->set_agent_id(agentId);
    ack.mutable_hello_ack()->set_protocol_version("relay.v1");
    ack.mutable_hello_ack()->set_server_time_unix_ms(nowMs());
    ack.mutable_hello_ack()->set_heartbeat_interval_ms(r_.opts_.heartbeatMs);
    // Reported before the agent hears of it, so whoever asks after the ack sees it online.
    r_.dir_.ReportRelayEvent(agentId, RelayEvent::Connected);
    conn->Send(ack);

    pb::RelayClientMessage m;
    // Read fails when the agent finishes or drops, and also after Cancel or a server shutdown, so
    // each of these endings passes through the clean-up below.
    while (stream->Read(&m)) {
      if (m.has_heartbeat()) {
        pb::RelayServerMessage hb;
        hb.set_sent_at_unix_ms(nowMs());
        hb.mutable_heartbeat_ack()->set_agent_id(agentId);
        hb.mutable_heartbeat_ack()->set_server_time_unix_ms(nowMs());
        r_.dir_.ReportRelayEvent(agentId, RelayEvent::Heartbeat);
        conn->Send(hb);
      } else {
        conn->Deliver(m);
      }
    }
    // Closed before it is unlisted: a request that still finds it in between gets a Gone event
    // from Open and false from Send, and fails at once instead of waiting.
    conn->Close();
    bool last = false;
    {
      std::lock_guard lk(r_.mu_);
      // Being listed still means that nothing replaced this connection, so the agent has really
      // left. Otherwise a reconnect would be followed by a late Disconnected for an agent that is
      // online.
      if (auto it = r_.agents_.find(agentId); it != r_.agents_.end() && it->second == conn) {
        r_.agents_.erase(it);
        last = true;
      }
    }
    if (last) r_.dir_.ReportRelayEvent(agentId, RelayEvent::Disconnected);
    return grpc::Status::OK;
  }

 private:
  Relay& r_;
};

// An empty `code` goes out as JSON null, which is how chatCompletions answers a malformed request.
OJson OpenAIError(std::string_view message, std::string_view type, std::string_view code) {
  return OJson{{"error",
                {{"message", message},
                 {"type", type},
                 {"param", nullptr},
                 {"code", code.empty() ? OJson(nullptr) : OJson(code)}}}};
}

Relay::Relay(RelayOptions opts, RelayDirectory& dir)
    : opts_(std::move(opts)), dir_(dir), service_(std::make_unique<Service>(*this)) {
  routes();
}

Relay::~Relay() { Stop(); }

Status Relay::Start() {
  {
    // Released before the HTTP start below, because Stop locks grpcMu_ again and a std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard lk(grpcMu_);
    if (auto st = startGrpc(opts_.grpcListen.str()); !st) return st;
  }
  if (auto st = http_.Start(opts_.publicListen); !st) {
    // Takes the gRPC server down again. It also leaves stopping_ set, so SetMode refuses from then
    // on.
    Stop();
    return st;
  }
  return {};
}

// Under grpcMu_.
Status Relay::startGrpc(const std::string& addr) {
  grpc::ServerBuilder b;
  // Without this a second relay could bind the same port silently.
  b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Agents ping while their stream is quiet; allow it at their pace.
  b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  // Either file name is enough to ask for TLS. Both are then read, and an unreadable one fails the
  // start instead of falling back to plain text.
  if (!opts_.tlsCertFile.empty() || !opts_.tlsKeyFile.empty()) {
    auto cert = files::ReadFile(opts_.tlsCertFile), key = files::ReadFile(opts_.tlsKeyFile);
    if (!cert || !key) return Fail("cannot read the relay's TLS certificate or key");
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    creds = grpc::SslServerCredentials(ssl);
  }
  int port = 0;
  // `port` is filled in by BuildAndStart, not by this call. It receives the port really bound,
  // which matters when the address asks for port 0, and 0 when binding failed.
  b.AddListeningPort(addr, creds, &port);
  b.RegisterService(service_.get());
  grpc_ = b.BuildAndStart();
  if (!grpc_ || port == 0) {
    grpc_.reset();
    return Fail("cannot listen on " + addr);
  }
  if (grpcPort_ != port) grpcPort_ = port;  // a restart gets the same port: no write
  return {};
}

// Under grpcMu_.
void Relay::stopGrpc() {
  if (!grpc_) return;
  // Ends every stream at once; their handlers wake the requests still waiting for an answer.
  grpc_->Shutdown(std::chrono::system_clock::now());
  // Returns once the running Connect calls have ended. The caller holds grpcMu_ meanwhile, so
  // Connect must never take that lock, or both would wait for ever.
  grpc_->Wait();
  grpc_.reset();
}

void Relay::Stop() {
  // Raised first, so that a SetMode that gets grpcMu_ after the shutdown finds it set and cannot
  // bring the listener back. Streamed answers poll the same flag.
  stopping_ = true;
  {
    std::lock_guard lk(grpcMu_);
    stopGrpc();
  }
  // Comes last: ending the agents' streams has by now queued a Gone event for the requests that
  // were waiting, so their handlers can finish.
  http_.Stop();
}

// Copies the list first, because Cancel may wait for a write in progress, and the handlers need
// mu_ to unlist themselves.
void Relay::cutOffAgents() {
  std::vector<std::shared_ptr<AgentConn>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, conn] : agents_) all.push_back(conn);
  }
  for (auto& conn : all) conn->Cancel();
}

Status Relay::SetMode(RelayMode m) {
  std::lock_guard lk(grpcMu_);
  if (stopping_) return Fail("the relay has stopped");
  // The new mode is visible before any agent is cut off. A Connect that lists itself too late for
  // the copy in cutOffAgents then reads the new mode and withdraws by itself.
  RelayMode was = mode_.exchange(m);
  if (m == was) return {};
  if (m == RelayMode::Down) {
    stopGrpc();
    return {};
  }
  // From Down to Refuse the listener comes back too, and mode_ already says Refuse, so agents can
  // connect but are turned away with an error message.
  if (was == RelayMode::Down) {
    // Uses the port bound earlier, not the configured one: with port 0 configured, a fresh bind
    // could land elsewhere and agents would not find the relay again.
    if (auto st = startGrpc(opts_.grpcListen.host + ":" + std::to_string(grpcPort_)); !st) {
      mode_ = RelayMode::Down;  // still nothing listening
      return st;
    }
  }
  if (m == RelayMode::Refuse) cutOffAgents();
  return {};
}

RelayMode Relay::Mode() { return mode_.load(); }

std::optional<RelayMode> ParseRelayMode(std::string_view name) {
  if (name == "serve") return RelayMode::Serve;
  if (name == "refuse") return RelayMode::Refuse;
  if (name == "down") return RelayMode::Down;
  return std::nullopt;
}

std::string_view RelayModeName(RelayMode m) {
  switch (m) {
    case RelayMode::Serve: return "serve";
    case RelayMode::Refuse: return "refuse";
    case RelayMode::Down: return "down";
  }
  // Reached only by a value outside the enum.
  return "serve";
}

bool Relay::AgentConnected(const std::string& agentId) { return connFor(agentId) != nullptr; }

// Returns a shared pointer, so the caller can go on using the connection without mu_, even after
// the handler has unlisted it.
std::shared_ptr<AgentConn> Relay::connFor(const std::string& agentId) {
  std::lock_guard lk(mu_);
  auto it = agents_.find(agentId);
  return it == agents_.end() ? nullptr : it->second;
}

void Relay::routes() {
  auto& s = http_.server();
  s.Get("/v1/models", [this](const Req& q, Res& r) { listModels(q, r); });
  // (.+) also matches slashes, so a model name such as "org/name" arrives in one piece.
  s.Get(R"(/v1/models/(.+))", [this](const Req& q, Res& r) { getModel(q, r); });
  s.Post("/v1/chat/completions", [this](const Req& q, Res& r) { chatCompletions(q, r); });
  auto modeState = [this] {
    std::lock_guard lk(mu_);
    return OJson{{"mode", RelayModeName(mode_.load())}, {"agents", agents_.size()}};
  };
  s.Get("/admin/relay", [modeState](const Req&, Res& res) { ReplyJson(res, 200, modeState()); });
  s.Post("/admin/relay", [this, modeState](const Req& req, Res& res) {
    auto body = json::Parse(req.body);
    std::optional<RelayMode> m;
    if (body && body->is_object() && body->contains("mode") && (*body)["mode"].is_string())
      m = ParseRelayMode((*body)["mode"].get<std::string>());
    if (!m)
      return ReplyJson(
          res, 400, OpenAIError("mode must be \"serve\", \"refuse\" or \"down\"", "invalid_request_error", "bad_mode"));
    if (auto st = SetMode(*m); !st)
      return ReplyJson(res, 503, OpenAIError(st.error().Text(), "server_error", "relay_mode"));
    ReplyJson(res, 200, modeState());
  });
  // httplib also calls this for error replies that a route has written itself; the test for an
  // empty body leaves those as they are.
  s.set_error_handler([](const Req& req, Res& res) {
    if (res.body.empty())
      ReplyJson(
          res, res.status,
          OpenAIError("Unknown request URL: " + req.method + " " + req.path, "invalid_request_error", "unknown_url"));
  });
}

namespace {
OJson modelObject(const PublishedModel& m) {
  return {{"id", m.publicName}, {"object", "model"}, {"created", m.createdUnix}, {"owned_by", "veldrin"}};
}
}  // namespace

void Relay::listModels(const Req&, Res& res) {
  auto models = dir_.PublishedModels();
  // No list at all differs from an empty one: the first is answered with 503, the second with 200
  // and an empty "data".
  if (!models)
    return ReplyJson(res, 503, OpenAIError("control plane unavailable", "server_error", "SERVICE_UNAVAILABLE"));
  OJson data = OJson::array();
  for (const auto& m : *models) data.push_back(modelObject(m));
  ReplyJson(res, 200, OJson{{"object", "list"}, {"data", data}});
}

void Relay::getModel(const Req& req, Res& res) {
  auto models = dir_.PublishedModels();
  if (!models)
    return ReplyJson(res, 503, OpenAIError("control plane unavailable", "server_error", "SERVICE_UNAVAILABLE"));
  for (const auto& m : *models)
    if (m.publicName == req.matches[1]) return ReplyJson(res, 200, modelObject(m));
  ReplyJson(res, 404,
            OpenAIError("The model `" + std::string(req.matches[1]) + "` does not exist or is not published",
                        "invalid_request_error", "model_not_found"));
}

namespace {

// A chat request as the public endpoint takes it, already in the form the agent receives.
struct ChatRequest {
  std::string model;
  bool stream = false;
  pb::RelayServerMessage out;
};

// The request read from its JSON body, or the text refusing it (an OpenAI "invalid_request_error").
std::string parseChatRequest(const std::string& text, ChatRequest& cr) {
  auto body = json::Parse(text);
  if (!body || !body->is_object()) return "We could not parse the JSON body of your request.";
  if (!body->contains("model") || !(*body)["model"].is_string()) return "you must provide a model parameter";
  if (!body->contains("messages") || !(*body)["messages"].is_array())
    return "'messages' must be an array of message objects";
  cr.model = (*body)["model"].get<std::string>();
  // The type is checked first, so "stream": "yes" or null counts as false instead of throwing.
  cr.stream = body->contains("stream") && (*body)["stream"].is_boolean() && (*body)["stream"].get<bool>();
  cr.out.set_sent_at_unix_ms(nowMs());
  // Only the messages are filled in here. chatCompletions adds the request id, model, timeout and
  // stream flag once it knows the agent.
  auto* ir = cr.out.mutable_inference_request();
  for (const auto& m : (*body)["messages"]) {
    // Returning from here leaves `cr` half filled, so a caller must not use it when the text is
    // not empty.
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) return "every message needs a string 'role'";
    auto* im = ir->add_messages();
    im->set_role(m["role"].get<std::string>());
    // Missing content is allowed and leaves the field at its default, "".
    if (m.contains("content")) im->set_content(contentText(m["content"]));
  }
  return "";
}

// Names the completion in every answer: its id, creation time and the public model name.
struct Completion {
  std::string id;
  int64_t created = 0;
  std::string model;
};

std::string finishOf(const Event& ev) { return ev.finishReason.empty() ? "stop" : ev.finishReason; }

// The token counts are zero because an Event carries none.
OJson wholeAnswer(const Completion& c, const Event& ev) {
  return OJson{{"id", c.id},
               {"object", "chat.completion"},
               {"created", c.created},
               {"model", c.model},
               {"choices", OJson::array({{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", ev.text}}},
                                          {"logprobs", nullptr},
                                          {"finish_reason", finishOf(ev)}}})},
               {"usage", {{"prompt_tokens", 0}, {"completion_tokens", 0}, {"total_tokens", 0}}}};
}

// One streamed answer as server-sent events: the events the agent sends, taken one per call of
// the content provider.
class SSEAnswer {
 public:
  // `first` has already been taken off the queue by chatCompletions, so it is put in queued_ to be
  // sent before anything else.
  SSEAnswer(Completion c, std::shared_ptr<Pending> pending, Clock::time_point deadline, Event first,
            const std::atomic<bool>& stopping)
      : c_(std::move(c)), pending_(std::move(pending)), deadline_(deadline), stopping_(stopping) {
    if (first.kind == Event::Response) {  // an agent that answered whole: one piece, then the end
      queued_.push_back(Event{Event::Chunk, first.text});
      queued_.push_back(Event{Event::Complete, "", first.finishReason});
    } else {
      queued_.push_back(std::move(first));
    }
  }

  // False ends the response.
  bool Next(httplib::DataSink& sink) {
    // Handles one event per call; httplib calls again for as long as this returns true and done()
    // has not been called.
    std::optional<Event> ev = nextEvent(sink);
    if (!ev) return timedOutOrGone(sink);
    switch (ev->kind) {
      // An empty chunk writes nothing and returns true to be called again, so the role waits for
      // the next chunk that is sent.
      case Event::Chunk: return ev->text.empty() || write(sink, chunk(OJson{{"content", ev->text}}, nullptr));
      case Event::Gone: return fail(sink, "AGENT_DISCONNECTED", "agent 连接已断开");
      case Event::Response:
      case Event::Complete:
        if (!ev->code.empty()) return fail(sink, ev->code, ev->message);
        if (!write(sink, chunk(OJson::object(), finishOf(*ev))) || !sink.write("data: [DONE]\n\n", 14)) return false;
        sink.done();
        return true;
    }
    return false;
  }

 private:
  // The next event, waking now and then to notice a stopping relay or a client that went away;
  // none when either happened or the deadline passed.
  std::optional<Event> nextEvent(httplib::DataSink& sink) {
    if (!queued_.empty()) {
      Event ev = std::move(queued_.front());
      queued_.pop_front();
      return ev;
    }
    for (;;) {
      if (stopping_ || !sink.is_writable()) return std::nullopt;
      auto now = Clock::now();
      if (now >= deadline_) return std::nullopt;
      // Neither a stop nor a lost client wakes the queue, so each wait is capped at 250 ms, which
      // bounds how late they are noticed. The last wait is shorter and ends at the deadline.
      if (auto ev = pending_->Next(std::min(deadline_, now + std::chrono::milliseconds(250)))) return ev;
    }
  }

  bool timedOutOrGone(httplib::DataSink& sink) {
    // nextEvent gives none in three cases, told apart here. After a stop or a lost client the
    // response is just cut off; what remains is a passed deadline, which the client is told about.
    if (stopping_ || !sink.is_writable()) return false;
    return fail(sink, "RELAY_TIMEOUT", "agent 未在时限内应答");
  }

  static bool write(httplib::DataSink& sink, const OJson& j) {
    std::string s = "data: " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
    return sink.write(s.data(), s.size());
  }

  OJson chunk(OJson delta, OJson finish) {
    // The first chunk sent names the role, even if it is the finish chunk of an answer without
    // text.
    if (!roleSent_) delta["role"] = "assistant";
    roleSent_ = true;
    return OJson{{"id", c_.id},
                 {"object", "chat.completion.chunk"},
                 {"created", c_.created},
                 {"model", c_.model},
                 {"choices",
                  OJson::array({{{"index", 0}, {"delta", delta}, {"logprobs", nullptr}, {"finish_reason", finish}}})}};
  }

  // The 200 status has gone out by now, so the error travels as an event of its own. The body then
  // ends properly, but without [DONE].
  static bool fail(httplib::DataSink& sink, const std::string& code, const std::string& message) {
    bool ok = write(sink, OpenAIError(message, "relay_error", code));
    sink.done();
    return ok;
  }

  Completion c_;
  std::shared_ptr<Pending> pending_;
  Clock::time_point deadline_;
  // Refers to the Relay's own flag, so an answer must not outlive the Relay.
  const std::atomic<bool>& stopping_;
  std::deque<Event> queued_;
  bool roleSent_ = false;
};

}  // namespace

void Relay::chatCompletions(const Req& req, Res& res) {
  ChatRequest cr;
  if (auto refusal = parseChatRequest(req.body, cr); !refusal.empty())
    return ReplyJson(res, 400, OpenAIError(refusal, "invalid_request_error", ""));

  auto published = dir_.PublishedModels();
  if (!published)
    return ReplyJson(res, 503, OpenAIError("control plane unavailable", "server_error", "SERVICE_UNAVAILABLE"));
  auto pm = std::find_if(published->begin(), published->end(),
                         [&](const PublishedModel& p) { return p.publicName == cr.model; });
  if (pm == published->end())
    return ReplyJson(res, 404,
                     OpenAIError("The model `" + cr.model + "` does not exist or is not published",
                                 "invalid_request_error", "model_not_found"));
  auto conn = connFor(pm->agentId);
  if (!conn)
    return ReplyJson(res, 503,
                     OpenAIError("the agent serving this model is not connected", "relay_error", "AGENT_OFFLINE"));

  // Must be unique among the requests on this connection: Open would replace the queue of an
  // earlier one with the same id.
  const std::string requestId = "req_" + RandomHex(8);
  auto* ir = cr.out.mutable_inference_request();
  ir->set_request_id(requestId);
  // The agent knows the model by its own id, while the client sees the public name in every
  // answer.
  ir->set_model(pm->modelId);
  ir->set_timeout_ms(opts_.requestTimeout.count());
  ir->set_stream(cr.stream);

  auto pending = conn->Open(requestId);
  // Forgets the request on every way out but a committed stream, whose releaser does it.
  std::shared_ptr<void> forget(nullptr, [conn, requestId](void*) { conn->Forget(requestId); });
  auto relayError = [&](int status, const std::string& code, const std::string& message) {
    ReplyJson(res, status, OpenAIError(message, "relay_error", code));
  };
  if (!conn->Send(cr.out)) return relayError(502, "AGENT_DISCONNECTED", "agent 连接已断开");

  // Five seconds more than the agent is told, which leaves room for its own timeout error to
  // arrive: with a 60 s timeout the relay waits 65 s. The deadline covers the whole answer, not
  // each chunk.
  const auto deadline = Clock::now() + opts_.requestTimeout + std::chrono::seconds(5);
  Completion completion{"chatcmpl-" + requestId, nowSec(), cr.model};

  // Taken before any header goes out, so that a failure at the start still gets a real HTTP
  // status. Once streaming has begun, it can only be reported inside the body.
  auto first = pending->Next(deadline);
  if (!cr.stream)  // a whole answer never has chunks; skip any a confused agent sends
    while (first && first->kind == Event::Chunk) first = pending->Next(deadline);
  if (!first) return relayError(504, "RELAY_TIMEOUT", "agent 未在时限内应答");
  if (first->kind == Event::Gone) return relayError(502, "AGENT_DISCONNECTED", "agent 连接已断开");
  if (!first->code.empty()) return relayError(502, first->code, first->message);

  // What is left here is a Response or a Complete without an error.
  if (!cr.stream) return ReplyJson(res, 200, wholeAnswer(completion, *first));

  // From here the status is 200 and answers go out as server-sent events.
  auto sse = std::make_shared<SSEAnswer>(std::move(completion), pending, deadline, std::move(*first), stopping_);
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  // The releaser does nothing, but its capture holds the last copy of `forget` until httplib drops
  // the response. Without it the request would be forgotten when this handler returns, and Deliver
  // would discard the remaining chunks.
  res.set_chunked_content_provider(
      "text/event-stream", [sse](size_t, httplib::DataSink& sink) { return sse->Next(sink); }, [forget](bool) {});
}

}  // namespace veldrin::devstack
