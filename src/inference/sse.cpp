/*
 * Turns the raw bytes of a streamed answer into calls of the delta callback and one final outcome.
 * Feed cuts the bytes into lines, line() handles one at a time, and decodeEvent reads a data
 * payload by a quick scan or, when the scan is unsure, by a full parse. Reading ends at "[DONE]",
 * in End, or through stop() with an error. A caller feeds until it gets false or the body is over,
 * then calls End or Abort, and takes Outcome last.
 */
#include "inference/sse.h"

#include "core/json.h"
#include "core/text.h"
#include "core/texts.h"
#include "inference/chunk_scan.h"

namespace veldrin::inference {

const Error& ErrProviderReportedError() {
  static const Error e = Error::New(texts::ModelReportedError);
  return e;
}

namespace {

// The first choice's delta content and finish reason; false when the event does not decode as a
// chunk with at least one choice.
bool decodeChunk(const json::Json& doc, std::string& content, std::string& reason) {
  if (!doc.is_object()) return false;
  const json::Json* choices = json::Member(doc, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return false;
  bool found = false;
  return firstChoice(*choices, "delta", found, content, reason);
}

// The message of an error value: a text, or an object with "message".
std::string errorDetail(const json::Json& e) {
  if (e.is_string()) return e.get<std::string>();
  std::string msg;
  if (e.is_object()) (void)json::ReadString(e, "message", msg);
  return msg;
}

}  // namespace

// Checks the shape of every choice, not just the first, so the outputs may already be filled when
// a later bad one makes it return false. A null choice counts as an empty one: [null, {...}] gives
// empty content and an empty reason.
bool firstChoice(const json::Json& choices, std::string_view part, bool& found, std::string& content,
                 std::string& reason) {
  found = false;
  for (const auto& c : choices) {
    std::string cContent, cReason;
    if (!c.is_null()) {
      if (!c.is_object()) return false;
      if (const json::Json* p = json::Member(c, part); p && !p->is_null()) {
        if (!p->is_object() || !json::ReadString(*p, "content", cContent)) return false;
      }
      if (!json::ReadString(c, "finish_reason", cReason)) return false;
    }
    if (!found) {
      content = std::move(cContent);
      reason = std::move(cReason);
      found = true;
    }
  }
  return true;
}

ProviderSSEReader::ProviderSSEReader(Context ctx, const DeltaFunc& onDelta)
    : ctx_(std::move(ctx)), onDelta_(onDelta), outcome_(std::string()) {}

void ProviderSSEReader::stop(Error err) {
  // An error overwrites a finish reason already held in outcome_, and ended_ turns later Feed, End
  // and Abort calls into no-ops.
  ended_ = true;
  pending_.clear();
  outcome_ = veldrin::Fail(std::move(err));
}

void ProviderSSEReader::serverError(std::string_view detail) {
  stop(Error::WithCause(texts::ModelStreamError(text::trimUnicodeSpace(detail)), ErrProviderReportedError()));
}

bool ProviderSSEReader::Feed(std::string_view bytes) {
  while (!ended_ && !bytes.empty()) {
    size_t nl = bytes.find('\n');
    size_t len = nl == std::string_view::npos ? bytes.size() : nl;
    // Tested before appending, so a line that never ends cannot grow pending_ to the limit. With
    // 1,048,000 bytes pending, 575 more are accepted and 576 are refused.
    if (pending_.size() + len >= kMaxEventLine) {
      Abort(Error::New(texts::StreamLineTooLong));
      return false;
    }
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      return true;
    }
    bool go;
    if (pending_.empty()) {
      go = line(bytes.substr(0, nl));
    } else {
      pending_.append(bytes.substr(0, nl));
      go = line(pending_);
      if (!ended_) pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
    if (!go) return false;
  }
  return !ended_;
}

void ProviderSSEReader::End() {
  if (ended_) return;
  if (!pending_.empty()) {
    // Moved to a local because stop() clears pending_ while line() may still hold a view of the
    // text.
    std::string last = std::move(pending_);
    pending_.clear();
    if (!line(last)) return;
  }
  ended_ = true;
}

void ProviderSSEReader::Abort(const Error& readErr) {
  if (ended_) return;
  stop(Error::Wrap(texts::ModelStreamReadFailed, readErr));
}

bool ProviderSSEReader::line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  // Checked once per line, blank ones included, so a cancelled context is noticed when the next
  // line arrives, not while waiting for bytes.
  if (ctx_.Done()) {
    stop(*ctx_.Err());
    return false;
  }
  std::string_view l = text::trimUnicodeSpace(raw);
  if (l.empty() || l.front() == ':') return true;

  if (text::hasPrefix(l, "error:")) {
    // A failure sent as its own event field; its value is usually an object with "message".
    std::string_view rest = text::trimUnicodeSpace(l.substr(6));
    auto doc = json::ParseLenient(rest);
    if (doc && doc->is_object()) {
      // Both {"error":{"message":"x"}} and {"message":"x"} yield "x"; a value that is no JSON
      // object is reported as plain text.
      const json::Json* inner = json::Member(*doc, "error");
      serverError(errorDetail(inner && !inner->is_null() ? *inner : *doc));
    } else {
      serverError(text::validUTF8(rest));
    }
    return false;
  }
  if (!text::hasPrefix(l, "data:")) return true;

  std::string_view payload = text::trimUnicodeSpace(l.substr(5));
  if (payload == "[DONE]") {
    ended_ = true;
    return false;
  }
  std::string detail;
  switch (decodeEvent(payload, content_, reason_, detail)) {
    case EventKind::kSkip: return true;
    case EventKind::kServerError: serverError(detail); return false;
    case EventKind::kChunk: break;
  }
  if (!content_.empty()) {
    if (auto st = onDelta_(content_); !st) {
      stop(st.error());
      return false;
    }
  }
  // Only a non-empty reason is stored, so a trailing chunk without one keeps the earlier "stop".
  if (!reason_.empty()) outcome_ = std::move(reason_);
  return true;
}

EventKind decodeEventFully(std::string_view payload, std::string& content, std::string& reason,
                           std::string& errorText) {
  content.clear();
  reason.clear();
  auto doc = json::ParseLenient(payload);
  if (!doc) return EventKind::kSkip;
  if (doc->is_object()) {
    // Looked at before the choices, so an event with both counts as a failure. A null or
    // empty-string error does not, and the event is still tried as a chunk.
    if (const json::Json* e = json::Member(*doc, "error");
        e && (e->is_object() || (e->is_string() && !e->get_ref<const std::string&>().empty()))) {
      errorText = errorDetail(*e);
      return EventKind::kServerError;
    }
  }
  if (!decodeChunk(*doc, content, reason)) {
    content.clear();
    reason.clear();
    return EventKind::kSkip;
  }
  return EventKind::kChunk;
}

EventKind decodeEvent(std::string_view payload, std::string& content, std::string& reason, std::string& errorText) {
  switch (scanChunkEvent(payload, content, reason)) {
    case ChunkScan::kChunk: return EventKind::kChunk;
    case ChunkScan::kNotChunk: return EventKind::kSkip;
    case ChunkScan::kUnsure: break;
  }
  // The full parse clears content and reason first, so nothing the scan left behind survives.
  return decodeEventFully(payload, content, reason, errorText);
}

veldrin::Result<std::string> readProviderSSE(const Context& ctx, std::string_view body, const DeltaFunc& onDelta) {
  ProviderSSEReader r(ctx, onDelta);
  // The return value can be ignored: End does nothing once reading has ended.
  r.Feed(body);
  r.End();
  return r.Outcome();
}

}  // namespace veldrin::inference
