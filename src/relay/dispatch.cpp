// Answers to inference requests: one inference_response, or chunks and one complete message.
#include "core/text.h"
#include "relay/session.h"

namespace veldrin::relay {

namespace {

v1::RelayClientMessage envelope() {
  v1::RelayClientMessage m;
  m.set_sent_at_unix_ms(unixMillis(Time::Now()));
  return m;
}

// proto3 strings must be UTF-8: a relay server drops the whole stream on a message that is not,
// so one bad byte from a local model must not cost every other request on it.
std::string wireText(std::string_view s) { return text::validUTF8(s); }

void attachError(v1::RelayError* e, std::string_view code, std::string_view message) {
  e->set_code(cappedText(code, kMaxErrorTextBytes));
  e->set_message(cappedText(message, kMaxErrorTextBytes));
}
void attachError(v1::RelayError* e, const inference::Result& r) { attachError(e, r.ErrorCode, r.ErrorMessage); }

// Pieces of at most kMaxDeltaBytes, cut at character boundaries.
std::vector<std::string_view> deltaPieces(std::string_view s) {
  std::vector<std::string_view> out;
  while (s.size() > kMaxDeltaBytes) {
    size_t n = kMaxDeltaBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    if (n == 0) n = kMaxDeltaBytes;
    out.push_back(s.substr(0, n));
    s.remove_prefix(n);
  }
  if (!s.empty()) out.push_back(s);
  return out;
}

}  // namespace

void handleInference(const Context& ctx, const std::shared_ptr<guardedStream>& gs, InferenceHandler& handler,
                     const v1::InferenceRequest& req, const sessionConfig& cfg) {
  if (cfg.OnInferenceStart) cfg.OnInferenceStart();
  struct End {
    const sessionConfig& cfg;
    ~End() {
      if (cfg.OnInferenceEnd) cfg.OnInferenceEnd();
    }
  } end{cfg};

  std::string requestID = req.request_id();
  std::string model = req.model();
  auto timeout = requestTimeout(req.timeout_ms());
  std::vector<inference::Message> messages;
  messages.reserve(req.messages_size());
  for (const auto& m : req.messages()) messages.push_back({m.role(), m.content()});

  if (req.stream()) {
    handleStreamingInference(ctx, gs, handler, req, std::move(requestID), std::move(model), std::move(messages),
                             timeout);
    return;
  }

  inference::Call call;
  call.RequestID = requestID;
  call.Model = std::move(model);
  call.Messages = std::move(messages);
  call.Timeout = timeout;
  call.Stream = false;
  inference::Result r = handler.HandleInference(ctx, call);

  auto msg = envelope();
  auto* resp = msg.mutable_inference_response();
  resp->set_request_id(wireText(requestID));
  resp->set_content(wireText(r.Content));
  resp->set_finish_reason(wireText(r.FinishReason));
  if (!r.ErrorCode.empty()) attachError(resp->mutable_error(), r);
  if (msg.ByteSizeLong() > kMaxSendMessageBytes) {
    resp->clear_content();
    resp->clear_finish_reason();
    attachError(resp->mutable_error(), kResponseTooLargeCode, kResponseTooLargeMessage);
  }
  (void)gs->send(msg);  // a lost answer is not reported anywhere
}

void refuseInference(const std::shared_ptr<guardedStream>& gs, const v1::InferenceRequest& req,
                     const std::string& code, const std::string& message) {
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
  (void)gs->send(msg);
}

void handleStreamingInference(const Context& ctx, const std::shared_ptr<guardedStream>& gs,
                              InferenceHandler& handler, const v1::InferenceRequest& req, std::string requestID,
                              std::string model, std::vector<inference::Message> messages,
                              std::chrono::milliseconds timeout) {
  (void)req;
  const std::string wireID = wireText(requestID);
  inference::Call call;
  call.RequestID = std::move(requestID);
  call.Model = std::move(model);
  call.Messages = std::move(messages);
  call.Timeout = timeout;
  call.Stream = true;
  call.OnDelta = [&gs, &wireID](std::string_view piece) -> Status {
    if (piece.empty()) return {};  // a chunk always carries text
    std::string text = wireText(piece);
    for (std::string_view part : deltaPieces(text)) {
      auto msg = envelope();
      auto* chunk = msg.mutable_inference_response_chunk();
      chunk->set_request_id(wireID);
      chunk->set_delta(std::string(part));
      if (auto s = gs->send(msg); !s) return s;
    }
    return Status{};
  };
  inference::Result r = handler.HandleInference(ctx, call);

  auto msg = envelope();
  auto* done = msg.mutable_inference_response_complete();
  done->set_request_id(wireID);
  done->set_finish_reason(wireText(r.FinishReason));
  if (!r.ErrorCode.empty()) attachError(done->mutable_error(), r);
  (void)gs->send(msg);
}

}  // namespace veldrin::relay
