// Requests from the relay, and their answers: one inference_response, or chunks and one complete
// message.
#include <system_error>

#include "core/text.h"
#include "core/texts.h"
#include "relay/session.h"

namespace veldrin::relay {

namespace {

// proto3 strings must be UTF-8: a relay server drops the whole stream on a message that is not,
// so one bad byte from a local model must not cost every other request on it.
std::string wireText(std::string_view s) { return text::validUTF8(s); }

// Well-formed UTF-8 (RFC 3629), which the repair above leaves as it is; checked without a copy.
bool wellFormed(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    unsigned char c = *p, lo = 0x80, hi = 0xBF;
    size_t len;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return false;
    if (static_cast<size_t>(end - p) < len || p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < len; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += len;
  }
  return true;
}

void attachError(v1::RelayError* e, std::string_view code, std::string_view message) {
  e->set_code(text::cappedUTF8(code, kMaxErrorTextBytes));
  e->set_message(text::cappedUTF8(message, kMaxErrorTextBytes));
}
void attachError(v1::RelayError* e, const inference::Result& r) { attachError(e, r.ErrorCode, r.ErrorMessage); }

// Sends a piece as chunks of at most kMaxDeltaBytes, cut at character boundaries. `wait`: the
// caller has a thread of its own, which waits while the outbox is full.
Status sendPiece(outbox& out, const std::string& wireID, std::string_view piece, bool wait) {
  std::string repaired;
  if (!wellFormed(piece)) {
    repaired = wireText(piece);
    piece = repaired;
  }
  while (!piece.empty()) {
    size_t n = text::charBoundary(piece, kMaxDeltaBytes);
    if (n == 0) n = kMaxDeltaBytes;
    if (wait && !out.waitRoom()) return out.sendChunk(wireID, piece.substr(0, n));  // fails: closed
    if (auto s = out.sendChunk(wireID, piece.substr(0, n)); !s) return s;
    piece.remove_prefix(n);
  }
  return {};
}

v1::RelayClientMessage wholeAnswer(const std::string& wireID, const inference::Result& r) {
  auto msg = envelope();
  auto* resp = msg.mutable_inference_response();
  resp->set_request_id(wireID);
  resp->set_content(wireText(r.Content));
  resp->set_finish_reason(wireText(r.FinishReason));
  if (!r.ErrorCode.empty()) attachError(resp->mutable_error(), r);
  if (msg.ByteSizeLong() > kMaxSendMessageBytes) {
    resp->clear_content();
    resp->clear_finish_reason();
    attachError(resp->mutable_error(), kResponseTooLargeCode, texts::ResponseTooLarge);
  }
  return msg;
}

v1::RelayClientMessage streamEnd(const std::string& wireID, const inference::Result& r) {
  auto msg = envelope();
  auto* done = msg.mutable_inference_response_complete();
  done->set_request_id(wireID);
  done->set_finish_reason(wireText(r.FinishReason));
  if (!r.ErrorCode.empty()) attachError(done->mutable_error(), r);
  return msg;
}

// The bytes a request holds while it is served: its texts, which become the local server's body.
size_t requestBytes(const v1::InferenceRequest& req) {
  size_t n = req.model().size() + req.request_id().size();
  for (const auto& m : req.messages()) n += m.role().size() + m.content().size();
  return n;
}

// One request being served, from its arrival to its last message.
struct inflight {
  Context ctx;
  std::shared_ptr<outbox> out;
  std::shared_ptr<const sessionConfig> cfg;
  std::unique_ptr<TaskGroup::Claim> claim;
  std::string wireID;
  bool stream = false;

  inflight(const Context& c, std::shared_ptr<outbox> o, std::shared_ptr<const sessionConfig> f)
      : ctx(c), out(std::move(o)), cfg(std::move(f)) {}

  // The last message. The relay may send the next request as soon as it has it, so the place this
  // request holds is given back just before it goes out.
  void finish(const inference::Result& r) {
    v1::RelayClientMessage msg = stream ? streamEnd(wireID, r) : wholeAnswer(wireID, r);
    claim->Release();
    (void)out->send(std::move(msg));  // a lost answer is not reported anywhere
    if (cfg->OnInferenceEnd) cfg->OnInferenceEnd();
  }
};

inference::Call callOf(v1::InferenceRequest& req) {
  inference::Call call;
  call.RequestID = req.request_id();
  call.Model = std::move(*req.mutable_model());
  call.Timeout = requestTimeout(req.timeout_ms());
  call.Stream = req.stream();
  call.Messages.reserve(req.messages_size());
  // Moved, not copied: a long prompt is held once until the local server's body takes it.
  for (auto& m : *req.mutable_messages())
    call.Messages.push_back({std::move(*m.mutable_role()), std::move(*m.mutable_content())});
  return call;
}

void startInference(const Context& ctx, v1::InferenceRequest& req, const std::shared_ptr<outbox>& out,
                    const std::shared_ptr<const sessionConfig>& cfg) {
  const size_t bytes = requestBytes(req);
  auto claim = cfg->Tasks->TryClaim(cfg->MaxInferences, bytes, cfg->MaxInferenceBytes);
  if (!claim) return refuseInference(*out, req, kAgentBusyCode, texts::AgentBusy);

  auto job = std::make_shared<inflight>(ctx, out, cfg);
  job->claim = std::move(claim);
  job->wireID = wireText(req.request_id());
  job->stream = req.stream();
  inference::Call call = callOf(req);
  if (cfg->OnInferenceStart) cfg->OnInferenceStart();

  // On the handler's loop: pieces go out without waiting, and a full outbox pauses the local
  // server instead.
  if (job->stream) {
    call.OnDelta = [job = job.get()](std::string_view piece) -> Status {
      if (piece.empty()) return {};  // a chunk always carries text
      return sendPiece(*job->out, job->wireID, piece, false);
    };
    call.HoldBack = [job = job.get()](const std::function<void()>& resume) { return job->out->holdBack(resume); };
  }
  InferenceHandler::DoneFunc done = [job](inference::Result r) { job->finish(r); };
  if (cfg->Handler->StartInference(job->ctx, call, done)) return;

  // A handler without a loop of its own gets a thread, whose pieces wait for room instead.
  if (job->stream) {
    call.HoldBack = nullptr;
    call.OnDelta = [job = job.get()](std::string_view piece) -> Status {
      if (piece.empty()) return {};
      return sendPiece(*job->out, job->wireID, piece, true);
    };
  }
  auto shared = std::make_shared<inference::Call>(std::move(call));
  try {
    cfg->Tasks->Go([job, shared] { job->finish(job->cfg->Handler->HandleInference(job->ctx, *shared)); });
  } catch (const std::system_error&) {
    // Out of threads: refused like a request beyond the bound.
    inference::Result r;
    r.ErrorCode = kAgentBusyCode;
    r.ErrorMessage = texts::AgentBusy;
    job->finish(r);
  }
}

}  // namespace

std::optional<Error> receive(const Context& ctx, v1::RelayServerMessage& msg, const std::shared_ptr<outbox>& out,
                             const std::shared_ptr<const sessionConfig>& cfg) {
  switch (msg.payload_case()) {
    case v1::RelayServerMessage::kError: {
      const std::string& text = msg.error().message();
      if (cfg->OnError) cfg->OnError(text);
      return Error::New(texts::RelayReportedError(text));
    }
    case v1::RelayServerMessage::kHeartbeatAck:
      if (cfg->OnHeartbeat) cfg->OnHeartbeat(Time::Now());
      break;
    case v1::RelayServerMessage::kInferenceRequest:
      startInference(ctx, *msg.mutable_inference_request(), out, cfg);
      break;
    default: break;  // a second hello_ack, or no payload at all
  }
  return std::nullopt;
}

void refuseInference(outbox& out, const v1::InferenceRequest& req, const std::string& code,
                     const std::string& message) {
  auto msg = envelope();
  if (req.stream()) {
    auto* done = msg.mutable_inference_response_complete();
    done->set_request_id(wireText(req.request_id()));
    attachError(done->mutable_error(), code, message);
  } else {
    auto* resp = msg.mutable_inference_response();
    resp->set_request_id(wireText(req.request_id()));
    attachError(resp->mutable_error(), code, message);
  }
  (void)out.send(std::move(msg));  // the relay learns nothing more if the stream is gone
}

}  // namespace veldrin::relay
