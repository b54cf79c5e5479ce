/*
 * Starts and stops the relay and tells the page how it is doing. Status has two layers: the relay
 * manager's own snapshot, then what the control plane knows, laid over it. Activity per model
 * comes from the traffic meter instead.
 */
#include "app/app.h"
#include "core/diag.h"

namespace veldrin::app {

Status App::ConnectRelay() {
  ensureRelayRunning();
  // Taken at once, before the loop has run: a relay stopped after a failure reports that failure.
  auto s = relayManager_->Snapshot();
  // Success means only that no failure is on record, not that the connection is already up.
  if (s.Status == clientmodel::RelayOffline && !s.LastError.empty()) return Fail(s.LastError);
  return {};
}

void App::DisconnectRelay() {
  diag::Log("relay-stop");
  relayManager_->Stop();
}

clientmodel::RelayStatusDTO App::LocalRelayStatus() {
  auto r = relayManager_->Snapshot();
  clientmodel::RelayStatusDTO out;
  out.RelayStatus = r.Status;
  out.LastHeartbeatAt = r.LastHeartbeatAt;
  out.ReconnectCount = r.ReconnectCount;
  out.ConnectedAt = r.ConnectedAt;
  out.ActiveInferenceCount = r.ActiveInferenceCount;
  out.LastError = r.LastError;
  return out;
}

std::vector<clientmodel::RelayActivityEntry> App::RelayActivity() {
  std::vector<clientmodel::RelayActivityEntry> out;
  for (auto& t : traffic_.Snapshot()) {
    // Filled by position, so the order must follow the fields of RelayActivityEntry.
    out.push_back(
        {std::move(t.model), t.requests, t.failures, t.inFlight, t.lastRequestAt, std::move(t.lastError), t.chunks});
  }
  return out;
}

clientmodel::RelayStatusDTO App::RelayStatus() {
  auto out = LocalRelayStatus();
  auto s = sessions_.Snapshot();
  auto tok = sessions_.RequireAccessToken(now());
  // Being signed out or unregistered is no error here; the local status is the answer.
  if (!tok || s.AgentID.empty()) return out;

  // The control plane's view adds to the local one; its failures only leave things out.
  Context ctx = appContext();
  if (auto remote = controlPlane_->GetRelayStatus(ctx, *tok, s.AgentID)) {
    if (!remote->RelayStatus.empty()) out.RelayStatus = remote->RelayStatus;
    if (remote->LastHeartbeatAt) out.LastHeartbeatAt = remote->LastHeartbeatAt;
  }
  // The local status never sets this count, so it keeps its initial value when the listing fails.
  if (auto models = controlPlane_->ListModels(ctx, *tok)) {
    for (const auto& m : *models)
      if (m.ListingStatus == clientmodel::ListingPublished) ++out.PublishedModelCount;
  }
  return out;
}

}  // namespace veldrin::app
