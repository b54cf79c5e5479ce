#include "providersecrets/store.h"

#include "core/files.h"
#include "core/json.h"
#include "core/texts.h"

namespace veldrin::providersecrets {
namespace {

// An object of strings; null reads as no keys. Errors never quote the content.
Result<KeyMap> decodeKeyMap(std::string_view content) {
  auto doc = json::Parse(content);
  if (!doc) return Fail(doc.error());
  KeyMap out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Fail("json: key map is not an object");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it->is_string()) return Fail("json: key of \"" + it.key() + "\" is not a string");
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

}  // namespace

const Error& ErrEmptyModelID() {
  static const Error e = Error::New(texts::ProviderModelIDRequired);
  return e;
}

Store::Store(std::filesystem::path dir, std::shared_ptr<keychain::Keychain> keychain)
    : path_(std::move(dir) / kFileName), keychain_(std::move(keychain)) {}

Result<std::unique_ptr<Store>> Store::NewStore() {
  auto dir = files::UserDir();
  if (!dir) return Fail(dir.error());
  return std::make_unique<Store>(*dir, keychain::System());
}

Result<KeyMap> Store::loadAllLocked() {
  auto item = keychain_->Read(kKeysItem);
  if (!item) return Fail(item.error());
  KeyMap keys;
  if (*item) {
    auto decoded = decodeKeyMap(**item);
    if (!decoded)
      return Fail(Error::Wrap("decode credential store item \"" + std::string(kKeysItem) + "\"", decoded.error()));
    keys = std::move(*decoded);
  }
  auto content = files::ReadFile(path_);
  if (!content) {
    if (content.error().Is(files::ErrNotExist())) return keys;
    return Fail(content.error());
  }
  auto legacy = decodeKeyMap(*content);
  if (!legacy) return Fail(Error::Wrap("decode " + path_.string(), legacy.error()));
  keys.merge(*legacy);  // existing entries win
  return keys;
}

Status Store::saveAllLocked(const KeyMap& keys) {
  // One item for the whole map: no crash can leave it half written.
  Status st = keys.empty() ? keychain_->Remove(kKeysItem) : keychain_->Store(kKeysItem, json::Dump(json::Json(keys)));
  if (!st) return st;
  return files::RemoveFile(path_);
}

Result<KeyMap> Store::LoadAll() {
  std::lock_guard lk(mu_);
  return loadAllLocked();
}

Status Store::Set(std::string_view modelID, std::string_view key) {
  if (modelID.empty()) return Fail(ErrEmptyModelID());
  std::lock_guard lk(mu_);
  auto keys = loadAllLocked();
  if (!keys) return Fail(keys.error());
  if (key.empty()) keys->erase(std::string(modelID));
  else keys->insert_or_assign(std::string(modelID), std::string(key));
  return saveAllLocked(*keys);
}

std::optional<std::string> Store::Get(std::string_view modelID) {
  auto keys = LoadAll();
  if (!keys) return std::nullopt;
  auto it = keys->find(std::string(modelID));
  if (it == keys->end()) return std::nullopt;
  return it->second;
}

Status Store::Delete(std::string_view modelID) { return Set(modelID, {}); }

}  // namespace veldrin::providersecrets
