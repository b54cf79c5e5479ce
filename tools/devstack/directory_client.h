#pragma once
// RelayDirectory over the control plane's /internal/relay/* endpoints, for a relay started in its
// own process.
#include <string>

#include "devstack/directory.h"

namespace veldrin::devstack {

class HttpRelayDirectory : public RelayDirectory {
 public:
  // `baseURL` like "http://127.0.0.1:8080".
  explicit HttpRelayDirectory(std::string baseURL) : base_(std::move(baseURL)) {}

  Result<bool> VerifyAgent(const std::string& agentId, const std::string& agentToken) override;
  Result<std::vector<PublishedModel>> PublishedModels() override;
  void ReportRelayEvent(const std::string& agentId, RelayEvent ev) override;

 private:
  std::string base_;
};

}  // namespace veldrin::devstack
