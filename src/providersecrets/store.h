#pragma once
// API keys of local model servers, filed under the model identifier, each with the service address
// it was saved for. The whole map is one credential-store item, so making the store hold exactly a
// given map is one write. Keys from the plain-text provider-secrets.json of earlier versions are
// still read; the file is removed once its keys have been moved.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "keychain/keychain.h"

namespace veldrin::providersecrets {

inline constexpr const char* kFileName = "provider-secrets.json";
inline constexpr const char* kKeysItem = "provider-keys";

// "modelId 不能为空"
const Error& ErrEmptyModelID();

using KeyMap = std::map<std::string, std::string>;

// A key and the address it may be sent to. Keys stored by earlier versions (and the plain-text
// file's) have no address; the route file then says where they belong.
struct Entry {
  std::string Key;
  std::string URL;

  friend bool operator==(const Entry&, const Entry&) = default;
};
using EntryMap = std::map<std::string, Entry>;

class Store {
 public:
  // A store reading the legacy file in `dir`, keys in `keychain`. Touches neither.
  Store(std::filesystem::path dir, std::shared_ptr<keychain::Keychain> keychain);
  // The per-user directory (created with mode 0700 when missing) and the system credential store.
  static Result<std::unique_ptr<Store>> NewStore();

  // The credential store's keys plus the legacy file's keys for identifiers it lacks.
  Result<KeyMap> LoadAll();
  // The same with the address each key was saved for.
  Result<EntryMap> LoadEntries();
  // Sets the key and its address (an empty key removes the entry). Nothing changes when reading
  // fails; nothing is written when the entry is already so.
  Status Set(std::string_view modelID, std::string_view key, std::string_view url = {});
  // The key, or nullopt when there is none or the keys cannot be read.
  std::optional<std::string> Get(std::string_view modelID);
  Status Delete(std::string_view modelID);

  const std::filesystem::path& LegacyPath() const { return path_; }

 private:
  Result<EntryMap> loadAllLocked();
  Status saveAllLocked(const EntryMap& keys);

  // Held across each whole read-change-write, so concurrent changes never lose one another.
  std::mutex mu_;
  std::filesystem::path path_;
  std::shared_ptr<keychain::Keychain> keychain_;
};

}  // namespace veldrin::providersecrets
