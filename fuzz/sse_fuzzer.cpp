// The event-stream reader fed a body cut into pieces: fed whole and piece by piece, it must deliver
// the same deltas and the same outcome, and never a delta that is empty.
// The body read as one event payload: the fast scan never contradicts the full parser.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "inference/chunk_scan.h"
#include "inference/sse.h"

using namespace veldrin;

namespace {

struct Run {
  std::vector<std::string> deltas;
  std::string outcome;
};

Run feed(std::string_view body, size_t piece, size_t refuseAfter) {
  Run run;
  inference::DeltaFunc onDelta = [&](std::string_view d) -> Status {
    if (d.empty()) std::abort();
    run.deltas.emplace_back(d);
    if (run.deltas.size() > refuseAfter) return Fail("refused");
    return {};
  };
  inference::ProviderSSEReader reader(Context::Background(), onDelta);
  bool going = true;
  for (size_t off = 0; going && off < body.size(); off += piece) going = reader.Feed(body.substr(off, piece));
  if (!reader.Ended()) reader.End();
  const auto& out = reader.Outcome();
  run.outcome = out ? "ok:" + *out : "err:" + out.error().Text();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = data[0] % 31 + 1;
  size_t refuseAfter = data[1] % 8 == 0 ? data[1] / 8 : SIZE_MAX;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  Run whole = feed(body, body.size() + 1, refuseAfter);
  Run cut = feed(body, piece, refuseAfter);
  if (whole.deltas != cut.deltas || whole.outcome != cut.outcome) std::abort();
  // Where the single-pass scan decides an event, the full parser decides it the same way.
  std::string sc, sr, fc, fr, detail;
  auto scanned = inference::scanChunkEvent(body, sc, sr);
  auto full = inference::decodeEventFully(body, fc, fr, detail);
  if (scanned != inference::ChunkScan::kUnsure &&
      ((scanned == inference::ChunkScan::kChunk) != (full == inference::EventKind::kChunk) || sc != fc || sr != fr))
    std::abort();
  return 0;
}
