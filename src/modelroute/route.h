#pragma once
// Where a model is served on this machine: the in-memory route cache consulted for every
// inference request, and the route file model-routes.json that lets routes survive a restart.
// The file never holds API keys; they live in the provider secret store.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace veldrin::modelroute {

inline constexpr const char* kFileName = "model-routes.json";

struct Route {
  std::string RegistryID;  // control-plane record id; may be empty
  std::string ModelID;
  std::string ProviderID;
  std::string URL;
  std::string APIKey;

  friend bool operator==(const Route&, const Route&) = default;
};

// The route file's members are the field names; the key is written blank, as it lives in the
// credential store only.
void Fields(auto& v, json::Like<Route> auto& r) {
  v("RegistryID", r.RegistryID);
  v("ModelID", r.ModelID);
  v("ProviderID", r.ProviderID);
  v("URL", r.URL);
  v("APIKey", r.APIKey, json::WrittenBlank);
}

// Routes by model identifier. Lookups share a read lock; changes take the write lock.
class Cache {
 public:
  // Stores the route under its model identifier, replacing any earlier one. A route without a
  // model identifier or service address is ignored.
  void Upsert(Route r);
  // Any record with the fields ID, ModelID, ProviderID and URL (the page's ClientModel).
  template <class Model>
  void UpsertFromClientModel(const Model& m, std::string apiKey) {
    Upsert(Route{m.ID, m.ModelID, m.ProviderID, m.URL, std::move(apiKey)});
  }
  // Exact, case-sensitive lookup.
  std::optional<Route> FindByModelID(std::string_view modelID) const;
  // Drops every route carrying this registry id; an empty id drops nothing.
  void RemoveByRegistryID(std::string_view registryID);

  // A record's route as the app learns it, in one step. While a published record holds a model
  // identifier, public requests for it go to that record's address: a route of another record
  // (a draft, or a second record with the same identifier) is then not taken and nullopt comes
  // back. Otherwise the route is stored, `published` saying whether it now holds the identifier;
  // a key given is bound to the route's address, and without one the key bound to exactly that
  // address (if any) is used. Returns the route as stored, key included. A route without a model
  // identifier or service address is never taken.
  std::optional<Route> Remember(Route r, bool published);

  // A saved key goes only to the address it was saved with: routes learned from listings may name
  // someone else's address for the same model identifier. An empty key or address drops the binding.
  void BindKey(const std::string& modelID, const std::string& url, const std::string& key);
  // The key bound to this model identifier and exactly this address, else "".
  std::string KeyFor(std::string_view modelID, std::string_view url) const;
  // The address the model identifier's key is bound to, if it has one.
  std::optional<std::string> KeyURL(std::string_view modelID) const;
  // Unbinds the key unless the identifier's route still goes to the key's address; true when it
  // was unbound (or there was none), so the caller may drop the stored copy too.
  bool UnbindKeyUnlessRouted(std::string_view modelID);

 private:
  struct Binding {
    std::string URL;
    std::string Key;
  };
  struct Entry {
    Route route;
    bool published = false;  // its record was published when last remembered: it holds the identifier
  };
  // Looked up by string_view without building a string on the inference path.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> byModelID_;
  std::unordered_map<std::string, Binding, Hash, std::equal_to<>> keys_;
};

class Store {
 public:
  // A store for `dir`/model-routes.json. Touches nothing.
  explicit Store(std::filesystem::path dir);
  // The per-user directory, created with mode 0700 when missing.
  static Result<std::unique_ptr<Store>> NewStore();

  // Routes in file order; a missing file gives none.
  Result<std::vector<Route>> Load();
  // Rewrites the whole file with these routes, their API keys left out.
  Status SaveAll(const std::vector<Route>& routes);
  // Replaces the first entry with the same model identifier (or the same non-empty registry id),
  // else appends. Nothing is written when the file cannot be read.
  Status Upsert(const Route& r);
  // Drops every entry with this registry id; writes only when something was dropped.
  Status RemoveByRegistryID(std::string_view registryID);

  const std::filesystem::path& Path() const { return path_; }

 private:
  Result<std::vector<Route>> loadLocked();
  Status saveAllLocked(const std::vector<Route>& routes);

  // Held across each whole read-change-write, so concurrent changes never lose one another.
  std::mutex mu_;
  std::filesystem::path path_;
};

}  // namespace veldrin::modelroute
