#pragma once
// Reading of a local server's Server-Sent Events answer, fed with the body's bytes as they
// arrive so that each piece is passed on as soon as its line is complete.
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "inference/types.h"

namespace veldrin::inference {

// Lines longer than this (terminator excluded) end the reading with a "token too long" failure.
inline constexpr size_t kMaxEventLine = 1 << 20;

// A failure the server reported inside the stream (an event holding an "error" object or an
// "error:" line). The reading ends there instead of passing the cut answer off as complete.
const Error& ErrProviderReportedError();

class ProviderSSEReader {
 public:
  // `onDelta` must outlive the reader.
  ProviderSSEReader(Context ctx, const DeltaFunc& onDelta);
  ProviderSSEReader(Context ctx, DeltaFunc&& onDelta) = delete;

  // Takes the next bytes of the body. False once the reading has ended ("[DONE]", a refused
  // piece, the context's end or a failure): the caller stops reading and closes the connection.
  bool Feed(std::string_view bytes);
  // The body ended in order; a last line without a line feed still counts.
  void End();
  // Reading the body failed; the pending partial line is dropped.
  void Abort(const Error& readErr);

  bool Ended() const { return ended_; }
  // After the reading has ended: the last non-empty finish reason seen (maybe empty), or the failure.
  const veldrin::Result<std::string>& Outcome() const { return outcome_; }

 private:
  bool line(std::string_view raw);  // false ends the reading
  void stop(Error err);
  void serverError(std::string_view detail);

  Context ctx_;
  const DeltaFunc& onDelta_;
  std::string pending_;           // an unfinished line
  std::string content_, reason_;  // the current event's, kept to reuse their buffers
  bool ended_ = false;
  veldrin::Result<std::string> outcome_;
};

// The first of `choices` (a JSON array), as a whole answer ("message") or a stream chunk ("delta")
// gives it: that object's "content" and the choice's "finish_reason"; `found` is false when the
// array is empty. False when any choice is not of that shape.
bool firstChoice(const json::Json& choices, std::string_view part, bool& found, std::string& content,
                 std::string& reason);

// What one "data:" payload holds. A payload that is not JSON, or JSON that is not a chunk, is skipped.
enum class EventKind { kSkip, kChunk, kServerError };
// Content and finish reason of the first choice (kChunk), or the server's error text (kServerError).
// The usual chunk shape is read by a single scan; anything else goes through decodeEventFully.
EventKind decodeEvent(std::string_view payload, std::string& content, std::string& reason, std::string& errorText);
// The same through a full parse; the reference the scan must agree with.
EventKind decodeEventFully(std::string_view payload, std::string& content, std::string& reason, std::string& errorText);

// Reads a whole body; the same rules as feeding it piece by piece.
veldrin::Result<std::string> readProviderSSE(const Context& ctx, std::string_view body, const DeltaFunc& onDelta);

}  // namespace veldrin::inference
