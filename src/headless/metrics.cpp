/*
 * Turns one snapshot of the relay's status and its per-model activity into Prometheus text, built
 * up in a single string. family writes the HELP and TYPE lines that introduce a metric, sample
 * writes a value without labels, and perModel combines a heading with one labelled line per model.
 * Nothing is kept between calls, so the figures are just those the caller passed in.
 */
#include "headless/metrics.h"

#include "core/text.h"

namespace veldrin::headless {
namespace {

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, int64_t value) {
  out.append(name).append(" ").append(std::to_string(value)).append("\n");
}

// `field` picks the figure out of an entry, so the per-model counters share one loop. With no
// models the heading still goes out, without samples under it. An entry "a" with 3 requests
// becomes name{model="a"} 3.
template <class Field>
void perModel(std::string& out, std::string_view name, std::string_view help,
              const std::vector<clientmodel::RelayActivityEntry>& models, Field field) {
  family(out, name, "counter", help);
  for (const auto& m : models) {
    out.append(name).append("{model=\"").append(EscapeLabelValue(m.ModelID)).append("\"} ");
    out.append(std::to_string(field(m))).append("\n");
  }
}

}  // namespace

std::string EscapeLabelValue(std::string_view v) {
  // Repair comes first: in valid UTF-8 the bytes of a multi-byte character are all 0x80 or above,
  // so the byte-wise loop below cannot mistake one for a backslash, quote or line feed.
  std::string valid = text::validUTF8(v);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

std::string RenderMetrics(const clientmodel::RelayStatusDTO& relay,
                          const std::vector<clientmodel::RelayActivityEntry>& models) {
  std::string out;
  family(out, "veldrin_relay_up", "gauge", "1 while the relay connection is online, else 0.");
  sample(out, "veldrin_relay_up", relay.RelayStatus == clientmodel::RelayOnline ? 1 : 0);
  family(out, "veldrin_relay_reconnects_total", "counter", "Relay sessions that ended and were tried again.");
  sample(out, "veldrin_relay_reconnects_total", relay.ReconnectCount);
  family(out, "veldrin_relay_inflight_requests", "gauge", "Inference requests being answered now.");
  sample(out, "veldrin_relay_inflight_requests", relay.ActiveInferenceCount);
  using Entry = clientmodel::RelayActivityEntry;
  perModel(out, "veldrin_relay_requests_total", "Finished inference requests per model identifier.", models,
           [](const Entry& m) { return m.Requests; });
  perModel(out, "veldrin_relay_request_failures_total", "Inference requests that ended with an error.", models,
           [](const Entry& m) { return m.Failures; });
  perModel(out, "veldrin_relay_chunks_total", "Streamed answer chunks sent to the relay.", models,
           [](const Entry& m) { return m.Chunks; });
  return out;
}

}  // namespace veldrin::headless
