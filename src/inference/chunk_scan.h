#pragma once
// A single-pass reader for the one event shape that makes up nearly every streamed answer:
// {"choices":[{"delta":{"content":"..."},"finish_reason":null}], ...}. It checks the whole
// payload's syntax but builds no document, so the per-chunk cost is one scan and two copies.
// Anything beyond that shape (escaped or case-varied member names, duplicates, an "error" member,
// invalid UTF-8, exponents, deep nesting) it leaves to the full parser by answering kUnsure, so
// its answers always agree with the full parser's.
#include <string>
#include <string_view>

namespace veldrin::inference {

enum class ChunkScan {
  kUnsure,    // the full parser must decide
  kNotChunk,  // valid JSON that is not a chunk: the event is skipped
  kChunk,     // a chunk; content and reason of its first choice are set
};

// `content` and `reason` are cleared first.
ChunkScan scanChunkEvent(std::string_view payload, std::string& content, std::string& reason);

}  // namespace veldrin::inference
