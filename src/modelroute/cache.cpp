/*
 * Keeps two maps under one lock: routes by model identifier, and API keys by model identifier with
 * the address each belongs to. Remember can update both in a single locked step, while Upsert and
 * RemoveByRegistryID change routes only and BindKey changes keys only. Lookups return copies, so a
 * result stays usable after the lock is released.
 */
#include "modelroute/route.h"

namespace veldrin::modelroute {

void Cache::Upsert(Route r) {
  if (r.ModelID.empty() || r.URL.empty()) return;
  std::unique_lock lk(mu_);
  // The identifier is copied first because r is moved into the entry in the next call.
  std::string key = r.ModelID;
  byModelID_.insert_or_assign(std::move(key), Entry{std::move(r), false});
}

std::optional<Route> Cache::FindByModelID(std::string_view modelID) const {
  std::shared_lock lk(mu_);
  auto it = byModelID_.find(modelID);
  if (it == byModelID_.end()) return std::nullopt;
  return it->second.route;
}

void Cache::RemoveByRegistryID(std::string_view registryID) {
  if (registryID.empty()) return;
  std::unique_lock lk(mu_);
  std::erase_if(byModelID_, [&](const auto& kv) { return kv.second.route.RegistryID == registryID; });
}

std::optional<Route> Cache::Remember(Route r, bool published) {
  if (r.ModelID.empty() || r.URL.empty()) return std::nullopt;
  std::unique_lock lk(mu_);
  auto it = byModelID_.find(r.ModelID);
  // Refusal comes before any change, so a refused route's key is not bound either. With m1
  // published by record a, a draft with an empty registry id is refused, while a itself may update
  // the entry.
  if (it != byModelID_.end() && it->second.published && it->second.route.RegistryID != r.RegistryID)
    return std::nullopt;
  if (!r.APIKey.empty()) {
    keys_.insert_or_assign(r.ModelID, Binding{r.URL, r.APIKey});
  } else if (auto k = keys_.find(r.ModelID); k != keys_.end() && k->second.URL == r.URL) {
    r.APIKey = k->second.Key;
  }
  // A record that now names another identifier no longer holds the one it named before.
  if (!r.RegistryID.empty()) {
    // If record a moves from m1 to m2, the m1 entry can still be found, but another record may now
    // take it.
    for (auto& [id, e] : byModelID_)
      if (e.route.RegistryID == r.RegistryID && id != r.ModelID) e.published = false;
  }
  byModelID_.insert_or_assign(r.ModelID, Entry{r, published});
  return r;
}

void Cache::BindKey(const std::string& modelID, const std::string& url, const std::string& key) {
  std::unique_lock lk(mu_);
  if (modelID.empty()) return;
  if (url.empty() || key.empty()) {
    keys_.erase(modelID);
    return;
  }
  keys_.insert_or_assign(modelID, Binding{url, key});
}

std::string Cache::KeyFor(std::string_view modelID, std::string_view url) const {
  std::shared_lock lk(mu_);
  auto it = keys_.find(modelID);
  if (it == keys_.end() || url.empty() || it->second.URL != url) return "";
  return it->second.Key;
}

std::optional<std::string> Cache::KeyURL(std::string_view modelID) const {
  std::shared_lock lk(mu_);
  auto it = keys_.find(modelID);
  if (it == keys_.end()) return std::nullopt;
  return it->second.URL;
}

bool Cache::UnbindKeyUnlessRouted(std::string_view modelID) {
  std::unique_lock lk(mu_);
  auto k = keys_.find(modelID);
  if (k == keys_.end()) return true;
  // A missing route counts as no match, so its key is unbound too.
  if (auto r = byModelID_.find(modelID); r != byModelID_.end() && r->second.route.URL == k->second.URL) return false;
  keys_.erase(k);
  return true;
}

}  // namespace veldrin::modelroute
