#include "app/app.h"
#include "core/diag.h"

namespace veldrin::app {

void App::rememberRoute(const std::string& apiKey, const clientmodel::ClientModel& model) {
  // The cache decides in one step: a route another published record holds is not taken; a key
  // given is bound to this address; without one, only a key saved for this very address is used
  // (a listed record of another agent may name the same identifier at an address that must never
  // see this machine's key).
  bool published = model.ListingStatus == clientmodel::ListingPublished;
  auto route = routeCache_.Remember({model.ID, model.ModelID, model.ProviderID, model.URL, apiKey}, published);
  if (!route) return;
  // File failures are not reported: the table in memory is current, the files catch up later.
  // While a key is bound to another address the file keeps that address, so that after a
  // restart the stored key is paired with it alone.
  auto keyURL = routeCache_.KeyURL(model.ModelID);
  if (routeStore_ && (!keyURL || *keyURL == model.URL)) (void)routeStore_->Upsert(*route);
  if (secretStore_ && !route->APIKey.empty()) (void)secretStore_->Set(model.ModelID, route->APIKey, model.URL);
}

void App::forgetRoute(const std::string& modelID, const std::string& registryID) {
  routeCache_.RemoveByRegistryID(registryID);
  // As in rememberRoute: the table in memory is current; a file left behind only lists a route
  // (and a key) that the next save or removal rewrites.
  if (routeStore_) (void)routeStore_->RemoveByRegistryID(registryID);
  // The key goes with the record whose route used it, not with another record of the same
  // identifier while the route still goes to the key's address.
  if (modelID.empty() || !routeCache_.UnbindKeyUnlessRouted(modelID)) return;
  if (secretStore_) (void)secretStore_->Set(modelID, "");
}

void App::loadPersistedRoutes() {
  if (!routeStore_) return;
  // Each key with the address it was saved for; a failure to read gives none.
  providersecrets::EntryMap keys;
  if (secretStore_) {
    if (auto all = secretStore_->LoadEntries()) keys = std::move(*all);
  }
  for (const auto& [modelID, e] : keys)
    if (!e.URL.empty()) routeCache_.BindKey(modelID, e.URL, e.Key);

  auto routes = routeStore_->Load();
  if (!routes) {
    // The file is left as it is (every later change reads it first and stops there); the page
    // warns about it (StateWarnings). Routes come back as the models are listed, with the keys
    // bound above.
    diag::Log("route-file-unreadable", {{"file", routeStore_->Path().string()}, {"error", routes.error().Text()}});
    return;
  }

  // Route files of earlier versions carry keys: they move into the secret store.
  bool carriedKeys = false;
  bool allMoved = true;
  for (auto& r : *routes) {
    if (!r.APIKey.empty() && secretStore_) {
      carriedKeys = true;
      if (!secretStore_->Set(r.ModelID, r.APIKey, r.URL)) allMoved = false;
    } else if (r.APIKey.empty()) {
      auto it = keys.find(r.ModelID);
      if (it != keys.end() && (it->second.URL.empty() || it->second.URL == r.URL)) r.APIKey = it->second.Key;
    }
    // For a model identifier with a key, the file keeps the address that key was saved with.
    if (!r.APIKey.empty()) routeCache_.BindKey(r.ModelID, r.URL, r.APIKey);
    routeCache_.Upsert(r);
  }
  // Keys stored before their address was stored with them get it now, from the file, so that a
  // route file lost later does not strand them.
  if (secretStore_) {
    for (const auto& [modelID, e] : keys) {
      if (!e.URL.empty()) continue;
      if (auto url = routeCache_.KeyURL(modelID); url && routeCache_.KeyFor(modelID, *url) == e.Key)
        (void)secretStore_->Set(modelID, e.Key, *url);
    }
  }
  // The file loses its keys only once every one of them is safe in the secret store; otherwise it
  // keeps them and the move is tried again at the next start. One whole write keeps the file's
  // entries exactly as they were, duplicates included.
  if (carriedKeys && allMoved) (void)routeStore_->SaveAll(*routes);
}

}  // namespace veldrin::app
