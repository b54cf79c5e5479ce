#include "app/app.h"

namespace veldrin::app {

using clientmodel::ClientModel;

Result<ClientModel> App::changeListing(const std::string& id, bool publish) {
  auto tok = requireAccessToken();
  if (!tok) return Fail(tok.error());
  // The control plane decides whether the change is allowed, and chooses the public name and address.
  auto dto = publish ? controlPlane_->PublishModel(appContext(), *tok, id, controlplane::PublishModelInput{})
                     : controlPlane_->DelistModel(appContext(), *tok, id);
  if (!dto) return Fail(userFacingError(dto.error()));
  if (auto s = syncSession(*tok); !s) return Fail(s.error());
  auto model = clientmodel::FromModelDTO(*dto, sessionUserID());
  // A delisted model keeps its route: it may be published again.
  rememberRoute("", model);
  return model;
}

Result<ClientModel> App::PublishModel(const std::string& id) { return changeListing(id, true); }

Result<ClientModel> App::DelistModel(const std::string& id) { return changeListing(id, false); }

Status App::DeleteModel(const std::string& id) {
  auto tok = requireAccessToken();
  if (!tok) return Fail(tok.error());
  Context ctx = appContext();
  // The record as it stands decides what is forgotten locally.
  auto record = controlPlane_->GetModel(ctx, *tok, id);
  if (!record) return Fail(userFacingError(record.error()));
  if (auto d = controlPlane_->DeleteModel(ctx, *tok, id); !d) return Fail(userFacingError(d.error()));
  cleanupAfterDelete(*record);
  if (auto s = syncSession(*tok); !s) return Fail(s.error());
  return {};
}

void App::cleanupAfterDelete(const controlplane::ModelDTO& record) {
  using namespace clientmodel;
  const std::string& listing = record.ListingStatus;
  bool forget = listing == ListingPublished || listing == ListingDelisted ||
                (listing == ListingDraft && record.Connectivity == ConnectivityOnline);
  // A draft that never passed detection keeps its route and key.
  if (forget) forgetRoute(record.ModelID, record.ID);
}

}  // namespace veldrin::app
