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

}  // namespace veldrin::modelroute
