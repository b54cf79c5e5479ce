#include "providersecrets/store.h"

#include "core/files.h"
#include "core/json.h"
#include "core/texts.h"

namespace veldrin::providersecrets {
namespace {

// An object of strings; null reads as no keys. Errors never quote the content. The credential
// store's item may also hold {"key": ..., "url": ...} objects.
Result<EntryMap> decodeKeyMap(std::string_view content, bool withAddresses) {
  auto doc = json::Parse(content);
  if (!doc) return Fail(doc.error());
  EntryMap out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Fail("json: key map is not an object");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (it->is_string()) {
      out.emplace(it.key(), Entry{it->get<std::string>(), ""});
      continue;
    }
    const json::Json* key = withAddresses ? json::Member(*it, "key") : nullptr;
    const json::Json* url = withAddresses ? json::Member(*it, "url") : nullptr;
    if (!key || !key->is_string() || (url && !url->is_string()))
      return Fail("json: key of \"" + it.key() + "\" is not a string");
    out.emplace(it.key(), Entry{key->get<std::string>(), url ? url->get<std::string>() : ""});
  }
  return out;
}

// Keys without an address stay plain strings, as earlier versions wrote them.
std::string encodeKeyMap(const EntryMap& keys) {
  json::Json doc = json::Json::object();
  for (const auto& [id, e] : keys) {
    if (e.URL.empty()) doc[id] = e.Key;
    else doc[id] = {{"key", e.Key}, {"url", e.URL}};
  }
  return json::Dump(doc);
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

Result<EntryMap> Store::loadAllLocked() {
  auto item = keychain_->Read(kKeysItem);
  if (!item) return Fail(item.error());
  EntryMap keys;
  if (*item) {
    auto decoded = decodeKeyMap(**item, /*withAddresses=*/true);
    if (!decoded)
      return Fail(Error::Wrap("decode credential store item \"" + std::string(kKeysItem) + "\"", decoded.error()));
    keys = std::move(*decoded);
  }
  auto content = files::ReadStateFile(path_);
  if (!content) {
    if (content.error().Is(files::ErrNotExist())) return keys;
    return Fail(content.error());
  }
  auto legacy = decodeKeyMap(*content, /*withAddresses=*/false);
  if (!legacy) return Fail(Error::Wrap("decode " + path_.string(), legacy.error()));
  keys.merge(*legacy);  // existing entries win
  return keys;
}

Status Store::saveAllLocked(const EntryMap& keys) {
  // One item for the whole map: no crash can leave it half written.
  Status st = keys.empty() ? keychain_->Remove(kKeysItem) : keychain_->Store(kKeysItem, encodeKeyMap(keys));
  if (!st) return st;
  return files::RemoveFile(path_);
}

Result<EntryMap> Store::LoadEntries() {
  std::lock_guard lk(mu_);
  return loadAllLocked();
}

Result<KeyMap> Store::LoadAll() {
  auto entries = LoadEntries();
  if (!entries) return Fail(entries.error());
  KeyMap out;
  for (auto& [id, e] : *entries) out.emplace(id, std::move(e.Key));
  return out;
}

Status Store::Set(std::string_view modelID, std::string_view key, std::string_view url) {
  if (modelID.empty()) return Fail(ErrEmptyModelID());
  std::lock_guard lk(mu_);
  auto keys = loadAllLocked();
  if (!keys) return Fail(keys.error());
  EntryMap before = *keys;
  if (key.empty()) keys->erase(std::string(modelID));
  else keys->insert_or_assign(std::string(modelID), Entry{std::string(key), std::string(url)});
  // Every listing remembers each model's key again: a credential-store write only when it changes
  // something (or a plain-text file is still there to be moved).
  std::error_code ec;
  if (*keys == before && !std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return {};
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
