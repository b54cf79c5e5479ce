#pragma once
// What the relay asks of the control plane: is this agent id + token genuine, which published
// model is served by which agent, and where the agent's relay connection stands. The control
// plane answers it in-process; a relay started on its own asks over loopback HTTP.
#include <string>
#include <vector>

#include "core/error.h"

namespace veldrin::devstack {

struct PublishedModel {
  std::string publicName;  // the name public clients ask for
  std::string modelId;     // the identifier on the agent's local server
  std::string agentId;
  int64_t createdUnix = 0;
};

enum class RelayEvent { Connected, Heartbeat, Disconnected };

class RelayDirectory {
 public:
  virtual ~RelayDirectory() = default;
  // true: accepted; false: refused; an error when the control plane cannot be asked.
  virtual Result<bool> VerifyAgent(const std::string& agentId, const std::string& agentToken) = 0;
  virtual Result<std::vector<PublishedModel>> PublishedModels() = 0;
  virtual void ReportRelayEvent(const std::string& agentId, RelayEvent ev) = 0;
};

}  // namespace veldrin::devstack
