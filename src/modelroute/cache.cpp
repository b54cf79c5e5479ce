#include "modelroute/route.h"

namespace veldrin::modelroute {

void Cache::Upsert(Route r) {
  if (r.ModelID.empty() || r.URL.empty()) return;
  std::unique_lock lk(mu_);
  std::string key = r.ModelID;
  byModelID_.insert_or_assign(std::move(key), std::move(r));
}

std::optional<Route> Cache::FindByModelID(std::string_view modelID) const {
  std::shared_lock lk(mu_);
  auto it = byModelID_.find(modelID);
  if (it == byModelID_.end()) return std::nullopt;
  return it->second;
}

void Cache::RemoveByRegistryID(std::string_view registryID) {
  if (registryID.empty()) return;
  std::unique_lock lk(mu_);
  std::erase_if(byModelID_, [&](const auto& kv) { return kv.second.RegistryID == registryID; });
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

void Cache::UnbindKey(std::string_view modelID) {
  std::unique_lock lk(mu_);
  if (auto it = keys_.find(modelID); it != keys_.end()) keys_.erase(it);
}

}  // namespace veldrin::modelroute
