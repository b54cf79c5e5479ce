// Answers to inference requests: one inference_response, or chunks and one complete message.
#include <absl/cleanup/cleanup.h>

#include "core/text.h"
#include "core/texts.h"
#include "relay/session.h"

namespace veldrin::relay {

namespace {

// proto3 strings must be UTF-8: a relay server drops the whole stream on a message that is not,
// so one bad byte from a local model must not cost every other request on it.
std::string wireText(std::string_view s) { return text::validUTF8(s); }

void attachError(v1::RelayError* e, std::string_view code, std::string_view message) {
  e->set_code(text::cappedUTF8(code, kMaxErrorTextBytes));
  e->set_message(text::cappedUTF8(message, kMaxErrorTextBytes));
}
void attachError(v1::RelayError* e, const inference::Result& r) { attachError(e, r.ErrorCode, r.ErrorMessage); }

// Sends `text` as chunks of at most kMaxDeltaBytes, cut at character boundaries.
Status sendChunks(outbox& out, const std::string& wireID, std::string text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t n = text::charBoundary(rest, kMaxDeltaBytes);
    if (n == 0) n = kMaxDeltaBytes;
    auto msg = envelope();
    auto* chunk = msg.mutable_inference_response_chunk();
    chunk->set_request_id(wireID);
    // The usual piece is sent whole and moved, not copied.
    if (n == text.size()) chunk->set_delta(std::move(text));
    else chunk->set_delta(std::string(rest.substr(0, n)));
    if (auto s = out.send(std::move(msg)); !s) return s;
    rest.remove_prefix(n);
  }
  return {};
}

void answerWhole(const Context& ctx, outbox& out, const v1::InferenceRequest& req, const sessionConfig& cfg,
                 inference::Call& call, TaskGroup::Slot& slot) {
  inference::Result r = cfg.Handler->HandleInference(ctx, call);
  auto msg = envelope();
  auto* resp = msg.mutable_inference_response();
  resp->set_request_id(wireText(req.request_id()));
  resp->set_content(wireText(r.Content));
  resp->set_finish_reason(wireText(r.FinishReason));
  if (!r.ErrorCode.empty()) attachError(resp->mutable_error(), r);
  if (msg.ByteSizeLong() > kMaxSendMessageBytes) {
    resp->clear_content();
    resp->clear_finish_reason();
    attachError(resp->mutable_error(), kResponseTooLargeCode, texts::ResponseTooLarge);
  }
  slot.Release();
  (void)out.send(std::move(msg));  // a lost answer is not reported anywhere
}

void answerStreamed(const Context& ctx, outbox& out, const v1::InferenceRequest& req, const sessionConfig& cfg,
                    inference::Call& call, TaskGroup::Slot& slot) {
  const std::string wireID = wireText(req.request_id());
  call.OnDelta = [&out, &wireID](std::string_view piece) -> Status {
    if (piece.empty()) return {};  // a chunk always carries text
    return sendChunks(out, wireID, wireText(piece));
  };
  inference::Result r = cfg.Handler->HandleInference(ctx, call);
  auto msg = envelope();
  auto* done = msg.mutable_inference_response_complete();
  done->set_request_id(wireID);
  done->set_finish_reason(wireText(r.FinishReason));
  if (!r.ErrorCode.empty()) attachError(done->mutable_error(), r);
  slot.Release();
  (void)out.send(std::move(msg));  // as above
}

}  // namespace

void handleInference(const Context& ctx, outbox& out, const v1::InferenceRequest& req, const sessionConfig& cfg,
                     TaskGroup::Slot& slot) {
  if (cfg.OnInferenceStart) cfg.OnInferenceStart();
  absl::Cleanup end = [&cfg] {
    if (cfg.OnInferenceEnd) cfg.OnInferenceEnd();
  };

  inference::Call call;
  call.RequestID = req.request_id();
  call.Model = req.model();
  call.Timeout = requestTimeout(req.timeout_ms());
  call.Stream = req.stream();
  call.Messages.reserve(req.messages_size());
  for (const auto& m : req.messages()) call.Messages.push_back({m.role(), m.content()});
  // The relay may send the next request as soon as it has this one's last message, so the place
  // this request holds is given back just before that message goes out.
  if (call.Stream) answerStreamed(ctx, out, req, cfg, call, slot);
  else answerWhole(ctx, out, req, cfg, call, slot);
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
