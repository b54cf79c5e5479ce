#include "clientmodel/clientmodel.h"

namespace veldrin::clientmodel {

ClientModel FromModelDTO(const controlplane::ModelDTO& dto, std::string ownerUserID) {
  ClientModel m;
  m.ID = dto.ID;
  m.Name = dto.Name;
  m.ModelID = dto.ModelID;
  m.ProviderID = dto.ProviderID;
  m.Provider = dto.Provider;
  m.URL = dto.URL;
  m.APIKeyMasked = dto.APIKeyMasked;
  m.Connectivity = dto.Connectivity;
  m.ListingStatus = dto.ListingStatus;
  m.DebugPassed = dto.Connectivity == ConnectivityOnline;
  m.RelayStatus = dto.RelayStatus;
  m.AgentID = dto.AgentID;
  m.PublicEndpoint = dto.PublicEndpoint;
  m.UpdatedAt = dto.UpdatedAt;
  m.OwnerUserID = std::move(ownerUserID);
  // LastRelayHeartbeatAt stays absent: the control plane's model record does not carry it.
  return m;
}

}  // namespace veldrin::clientmodel
