#include "app/app.h"
#include "inference/forward.h"

namespace veldrin::app {

inference::Result App::HandleInference(const Context& ctx, const inference::Call& call) {
  auto metered = traffic_.Begin(call.Model);
  inference::Result r = forward(ctx, call, metered);
  metered.End(r.ErrorCode, r.ErrorMessage, now());
  return r;
}

inference::Result App::forward(const Context& ctx, const inference::Call& call, traffic::Meter::Request& metered) {
  auto route = routeCache_.FindByModelID(call.Model);
  if (!route) {
    inference::Result r;
    r.ErrorCode = kRouteNotFoundCode;
    r.ErrorMessage = kRouteNotFoundMessage;
    return r;
  }
  const inference::Endpoint to{route->URL, route->APIKey};
  if (!call.Stream) return inference::ForwardChatCompletion(ctx, forwardClient_, to, call);
  if (!call.OnDelta) return inference::ForwardChatCompletionStream(ctx, forwardClient_, to, call);
  // A piece counts once the relay has taken it.
  const inference::DeltaFunc counted = [&call, &metered](std::string_view piece) -> Status {
    auto st = call.OnDelta(piece);
    if (st) metered.Chunk();
    return st;
  };
  return inference::ForwardChatCompletionStream(ctx, forwardClient_, to, call, counted);
}

void App::rememberRoute(const std::string& apiKey, const clientmodel::ClientModel& model) {
  // A key given is bound to this address. No key given never erases a known key, but a known key
  // is used only for the address it was saved with: a listed record of another agent may name
  // the same model identifier at an address that must never see this machine's key.
  std::string key = apiKey;
  if (!key.empty() && !model.URL.empty()) routeCache_.BindKey(model.ModelID, model.URL, key);
  else if (key.empty()) key = routeCache_.KeyFor(model.ModelID, model.URL);
  modelroute::Route route{model.ID, model.ModelID, model.ProviderID, model.URL, key};
  routeCache_.Upsert(route);
  // File failures are not reported: the table in memory is current, the files catch up later.
  // While a key is bound to another address the file keeps that address, so that after a
  // restart the stored key is paired with it alone.
  auto keyURL = routeCache_.KeyURL(model.ModelID);
  if (routeStore_ && !model.URL.empty() && (!keyURL || *keyURL == model.URL)) (void)routeStore_->Upsert(route);
  if (secretStore_ && !key.empty()) (void)secretStore_->Set(model.ModelID, key);
}

void App::forgetRoute(const std::string& modelID, const std::string& registryID) {
  routeCache_.RemoveByRegistryID(registryID);
  // As in rememberRoute: the table in memory is current; a file left behind only lists a route
  // (and a key) that the next save or removal rewrites.
  if (routeStore_) (void)routeStore_->RemoveByRegistryID(registryID);
  if (!modelID.empty()) routeCache_.UnbindKey(modelID);
  if (secretStore_ && !modelID.empty()) (void)secretStore_->Set(modelID, "");
}

void App::loadPersistedRoutes() {
  if (!routeStore_) return;
  auto routes = routeStore_->Load();
  if (!routes) return;  // the table starts empty and the file stays as it is

  providersecrets::KeyMap keys;
  if (secretStore_) {
    if (auto all = secretStore_->LoadAll()) keys = std::move(*all);
  }

  // Route files of earlier versions carry keys: they move into the secret store.
  bool carriedKeys = false;
  bool allMoved = true;
  for (auto& r : *routes) {
    if (!r.APIKey.empty() && secretStore_) {
      carriedKeys = true;
      if (!secretStore_->Set(r.ModelID, r.APIKey)) allMoved = false;
    } else if (r.APIKey.empty()) {
      if (auto it = keys.find(r.ModelID); it != keys.end()) r.APIKey = it->second;
    }
    // The file keeps, for a model identifier with a key, the address that key was saved with.
    if (!r.APIKey.empty()) routeCache_.BindKey(r.ModelID, r.URL, r.APIKey);
    routeCache_.Upsert(r);
  }
  // The file loses its keys only once every one of them is safe in the secret store; otherwise it
  // keeps them and the move is tried again at the next start. One whole write keeps the file's
  // entries exactly as they were, duplicates included.
  if (carriedKeys && allMoved) (void)routeStore_->SaveAll(*routes);
}

}  // namespace veldrin::app
