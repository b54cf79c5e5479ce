#include "clientmodel/clientmodel.h"

namespace veldrin::clientmodel {

ClientModel FromModelDTO(const controlplane::ModelDTO& dto, std::string ownerUserID) {
  ClientModel m;
  // Every member both records describe under the same name.
  json::CopyByName(dto, m);
  m.DebugPassed = dto.Connectivity == ConnectivityOnline;
  m.OwnerUserID = std::move(ownerUserID);
  // LastRelayHeartbeatAt stays absent: the control plane's model record does not carry it.
  return m;
}

}  // namespace veldrin::clientmodel
