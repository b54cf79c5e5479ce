/*
 * Carries out the model commands: list, fetch, save a draft, ask a provider for its models, and
 * detect. A command first obtains an access token and gives up with its error if there is none.
 * Records come back from the control plane, are mapped to client models for the signed-in user,
 * and are then handed to rememberRoute, so the route table follows what was last returned.
 * Detection builds on the others: it saves or fetches a record, probes the model server, and
 * reports the outcome under that record's id.
 */
#include "app/app.h"
#include "core/text.h"
#include "core/texts.h"
#include "detect/detect.h"
#include "discover/discover.h"

namespace veldrin::app {

using clientmodel::ClientModel;
using clientmodel::DetectModelInput;
using clientmodel::DetectModelResult;
using clientmodel::DiscoverProviderModelsInput;
using clientmodel::DiscoverProviderModelsResult;
using clientmodel::FromModelDTO;
using clientmodel::SaveModelDraftInput;

namespace {

// Trimmed copies serve the checks only; the values travel on as entered.
Status validateDraftInput(const SaveModelDraftInput& in) {
  std::string_view n = text::trimSpace(in.Name), m = text::trimSpace(in.ModelID), u = text::trimSpace(in.URL);
  if (n.empty() || m.empty() || u.empty()) return Fail(texts::DraftFieldsRequired);
  if (!text::hasPrefix(u, "http://") && !text::hasPrefix(u, "https://")) return Fail(texts::ServiceURLScheme);
  return {};
}

}  // namespace

std::vector<ClientModel> App::mapModels(const std::vector<controlplane::ModelDTO>& dtos,
                                        const std::string& ownerUserID) {
  std::vector<ClientModel> out;
  out.reserve(dtos.size());
  for (const auto& d : dtos) out.push_back(FromModelDTO(d, ownerUserID));
  return out;
}

Result<std::vector<ClientModel>> App::ListModels() {
  auto tok = requireAccessToken();
  if (!tok) return Fail(tok.error());
  auto dtos = controlPlane_->ListModels(appContext(), *tok);
  if (!dtos) return Fail(userFacingError(dtos.error()));
  // A failed sync ends the command before any route is remembered, although the list itself
  // arrived. The owner id for the mapping is read after the sync, from the session as it then
  // stands.
  if (auto s = syncSession(*tok); !s) return Fail(s.error());
  auto models = mapModels(*dtos, sessionUserID());
  // Every listed model, whichever agent serves it; no key given keeps a known one. Published
  // records first, so a draft of the same identifier never takes their route, whatever the order.
  for (const auto& m : models)
    if (m.ListingStatus == clientmodel::ListingPublished) rememberRoute("", m);
  for (const auto& m : models)
    if (m.ListingStatus != clientmodel::ListingPublished) rememberRoute("", m);
  return models;
}

Result<ClientModel> App::GetModel(const std::string& id) {
  auto tok = requireAccessToken();
  if (!tok) return Fail(tok.error());
  auto dto = controlPlane_->GetModel(appContext(), *tok, id);
  if (!dto) return Fail(userFacingError(dto.error()));
  if (auto s = syncSession(*tok); !s) return Fail(s.error());
  auto model = FromModelDTO(*dto, sessionUserID());
  rememberRoute("", model);
  return model;
}

// Shared by SaveModelDraft and DetectModel, which bring their own token and sync the session
// afterwards. The route and key are remembered here, before that sync, so they stay even if it
// fails.
Result<ClientModel> App::saveModelDraft(const std::string& accessToken, const SaveModelDraftInput& in) {
  if (auto v = validateDraftInput(in); !v) return Fail(v.error());
  // One snapshot supplies both the agent id sent and the owner id used in the mapping, so the two
  // agree even if the session changes during the call.
  auto snap = sessions_.Snapshot();
  if (snap.AgentID.empty()) return Fail(texts::AgentNotRegistered);

  controlplane::SaveModelInput save{in.ID, snap.AgentID, in.Name, in.ModelID, in.ProviderID, in.URL, in.APIKey};
  auto dto = controlPlane_->SaveModelDraft(appContext(), accessToken, save);
  if (!dto) return Fail(userFacingError(dto.error()));
  auto model = FromModelDTO(*dto, snap.UserID);
  rememberRoute(in.APIKey, model);
  return model;
}

Result<ClientModel> App::SaveModelDraft(const SaveModelDraftInput& in) {
  auto tok = requireAccessToken();
  if (!tok) return Fail(tok.error());
  auto saved = saveModelDraft(*tok, in);
  if (!saved) return Fail(saved.error());
  if (auto s = syncSession(*tok); !s) return Fail(s.error());
  rememberRoute(in.APIKey, *saved);
  return saved;
}

Result<DiscoverProviderModelsResult> App::DiscoverProviderModels(const DiscoverProviderModelsInput& in) {
  // Only the local server is asked, but only a signed-in user may ask it.
  if (auto tok = requireAccessToken(); !tok) return Fail(tok.error());
  // There is no error to check here: the message travels beside the list inside a successful
  // result. Unlike a saved draft, the inputs go out trimmed.
  auto list = discover::ListProviderModels(appContext(), text::trimSpace(in.ProviderID), text::trimSpace(in.URL),
                                           text::trimSpace(in.APIKey));
  return DiscoverProviderModelsResult{std::move(list.Models), std::move(list.Message)};
}

Result<DetectModelResult> App::DetectModel(const DetectModelInput& in) {
  auto tok = requireAccessToken();
  if (!tok) return Fail(tok.error());
  Context ctx = appContext();
  std::string recordID = trimSpace(in.ID);

  std::string providerID, url, apiKey, modelID;
  if (in.Payload) {
    SaveModelDraftInput p = *in.Payload;
    // The outer id only fills a blank one: " 7 " with an empty payload id saves record "7", while
    // a payload id of "9" stays "9". After the save, the id the control plane returned replaces
    // either, because the report below needs it.
    if (!recordID.empty() && text::trimSpace(p.ID).empty()) p.ID = recordID;
    auto saved = saveModelDraft(*tok, p);
    if (!saved) return Fail(saved.error());
    recordID = saved->ID;
    providerID = p.ProviderID;
    url = p.URL;
    apiKey = p.APIKey;
    modelID = p.ModelID;
  } else if (!recordID.empty()) {
    auto dto = controlPlane_->GetModel(ctx, *tok, recordID);
    if (!dto) return Fail(userFacingError(dto.error()));
    providerID = dto->ProviderID;
    url = dto->URL;
    modelID = dto->ModelID;
    // The record may name another agent's address: only a key saved for that very address goes.
    apiKey = routeCache_.KeyFor(modelID, url);
  } else {
    return Fail(texts::DetectNeedsModel);
  }

  auto probe = detect::ProbeModel(ctx, providerID, url, apiKey, modelID);
  // A failed probe does not end the command: it is reported too, with OK false and its message.
  // Only a report that cannot be delivered is an error.
  auto reported = controlPlane_->ReportDetection(ctx, *tok, recordID, probe.OK, probe.Message);
  if (!reported) return Fail(userFacingError(reported.error()));
  if (auto s = syncSession(*tok); !s) return Fail(s.error());

  // The verdict shown is the control plane's record, not the probe itself.
  auto model = FromModelDTO(*reported, sessionUserID());
  // With a payload, the key just entered is remembered; otherwise the empty key leaves the cache
  // to use one saved for this address.
  rememberRoute(in.Payload ? in.Payload->APIKey : std::string(), model);
  return DetectModelResult{model.DebugPassed, model.Connectivity, probe.Message, model};
}

}  // namespace veldrin::app
