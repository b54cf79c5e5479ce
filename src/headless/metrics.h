#pragma once
// The relay's figures for a Prometheus server, in its text exposition format (version 0.0.4):
// whether the relay is online, its reconnects, the requests in flight, and per model identifier
// the finished requests, failures and streamed chunks since start.
#include <string>
#include <string_view>
#include <vector>

#include "clientmodel/clientmodel.h"

namespace veldrin::headless {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string RenderMetrics(const clientmodel::RelayStatusDTO& relay,
                          const std::vector<clientmodel::RelayActivityEntry>& models);

// A label value as the format writes it between double quotes: backslash, double quote and line
// feed escaped; invalid UTF-8 repaired.
std::string EscapeLabelValue(std::string_view v);

}  // namespace veldrin::headless
