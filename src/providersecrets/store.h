#pragma once
// API keys of local model servers, filed under the model identifier. The whole map is one
// credential-store item, so making the store hold exactly a given map is one write. Keys from the
// plain-text provider-secrets.json of earlier versions are still read; the file is removed once
// its keys have been moved.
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

class Store {
 public:
  // A store reading the legacy file in `dir`, keys in `keychain`. Touches neither.
  Store(std::filesystem::path dir, std::shared_ptr<keychain::Keychain> keychain);
  // The per-user directory (created with mode 0700 when missing) and the system credential store.
  static Result<std::unique_ptr<Store>> NewStore();

  // The credential store's keys plus the legacy file's keys for identifiers it lacks.
  Result<KeyMap> LoadAll();
  // Sets the key (an empty key removes it). Nothing changes when reading fails.
  Status Set(std::string_view modelID, std::string_view key);
  // The key, or nullopt when there is none or the keys cannot be read.
  std::optional<std::string> Get(std::string_view modelID);
  Status Delete(std::string_view modelID);

  const std::filesystem::path& LegacyPath() const { return path_; }

 private:
  Result<KeyMap> loadAllLocked();
  Status saveAllLocked(const KeyMap& keys);

  // Held across each whole read-change-write, so concurrent changes never lose one another.
  std::mutex mu_;
  std::filesystem::path path_;
  std::shared_ptr<keychain::Keychain> keychain_;
};

}  // namespace veldrin::providersecrets
