/*
 * Persists routes as one JSON array, read and rewritten whole. The public methods take the mutex
 * and then call loadLocked or saveAllLocked, which expect it held; it is not recursive, so those
 * two must not call back into the public ones. Changes to single routes load, edit and save the
 * list, and a load error ends them before the write.
 */
#include "core/files.h"
#include "core/json.h"
#include "modelroute/route.h"

namespace veldrin::modelroute {
namespace {

std::string notObject(const json::Json&, std::string_view) { return "json: route is not an object"; }

// One unreadable element fails the whole decode, so a later save cannot make a partial list
// permanent.
Result<std::vector<Route>> decode(std::string_view content) {
  auto doc = json::Parse(content);
  if (!doc) return Fail(doc.error());
  std::vector<Route> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Fail("json: route list is not an array");
  out.reserve(doc->size());
  for (const auto& el : *doc) {
    Route r;
    if (auto st = json::Read(el, r, {notObject, /*nestedFirst=*/false}); !st) return Fail(st.error());
    out.push_back(std::move(r));
  }
  return out;
}

std::string encode(const std::vector<Route>& routes) {
  json::OrderedJson doc = json::OrderedJson::array();
  // Routes hold strings only, so writing one cannot fail.
  for (const auto& r : routes) doc.push_back(*json::Write<json::OrderedJson>(r));
  return json::Dump(doc, 2);
}

}  // namespace

Store::Store(std::filesystem::path dir) : path_(std::move(dir) / kFileName) {}

Result<std::unique_ptr<Store>> Store::NewStore() {
  auto dir = files::UserDir();
  if (!dir) return Fail(dir.error());
  return std::make_unique<Store>(*dir);
}

Result<std::vector<Route>> Store::loadLocked() {
  auto content = files::ReadStateFile(path_);
  if (!content) {
    // Only a missing file counts as empty; if other read errors did, Upsert would replace the
    // existing routes with just one.
    if (content.error().Is(files::ErrNotExist())) return std::vector<Route>();
    return Fail(content.error());
  }
  auto routes = decode(*content);
  if (!routes) return Fail(Error::Wrap("decode " + path_.string(), routes.error()));
  return routes;
}

Status Store::saveAllLocked(const std::vector<Route>& routes) { return files::WriteFileAtomic(path_, encode(routes)); }

Result<std::vector<Route>> Store::Load() {
  std::lock_guard lk(mu_);
  return loadLocked();
}

Status Store::SaveAll(const std::vector<Route>& routes) {
  std::lock_guard lk(mu_);
  return saveAllLocked(routes);
}

Status Store::Upsert(const Route& r) {
  std::lock_guard lk(mu_);
  auto routes = loadLocked();
  if (!routes) return Fail(routes.error());
  // Empty registry ids are not compared, or two unregistered routes would overwrite each other.
  // With only m1 of record a stored, saving m2 of record a replaces that entry in place.
  auto match = std::find_if(routes->begin(), routes->end(), [&](const Route& e) {
    return e.ModelID == r.ModelID || (!r.RegistryID.empty() && e.RegistryID == r.RegistryID);
  });
  if (match != routes->end()) *match = r;
  else routes->push_back(r);
  return saveAllLocked(*routes);
}

Status Store::RemoveByRegistryID(std::string_view registryID) {
  // An empty id would match every unregistered route, so it ends here.
  if (registryID.empty()) return {};
  std::lock_guard lk(mu_);
  auto routes = loadLocked();
  if (!routes) return Fail(routes.error());
  auto removed = std::erase_if(*routes, [&](const Route& e) { return e.RegistryID == registryID; });
  if (removed == 0) return {};
  return saveAllLocked(*routes);
}

}  // namespace veldrin::modelroute
