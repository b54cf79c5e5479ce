#pragma once
// The client state that survives a restart: the last user name, the user session and the agent
// credentials. The access token and the agent token go to the credential store as one item;
// everything else goes to client-state.json in the per-user directory.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/record.h"
#include "core/time.h"
#include "keychain/keychain.h"

namespace veldrin::credentials {

inline constexpr const char* kFileName = "client-state.json";
// Credential-store item holding both tokens, so a save never leaves one token old and one new.
inline constexpr const char* kTokensItem = "client-tokens";

struct PersistedState {
  std::string Username;
  bool RememberUsername = false;
  std::string AccessToken;
  Time ExpiresAt;
  std::string UserID;
  std::string DisplayName;
  std::string AgentID;
  std::string AgentToken;

  friend bool operator==(const PersistedState&, const PersistedState&) = default;
};

// The client-state file: the tokens are read from an older file but written only to the
// credential store.
void Fields(auto& v, json::Like<PersistedState> auto& r) {
  v("username", r.Username);
  v("rememberUsername", r.RememberUsername);
  v("accessToken", r.AccessToken, json::ReadOnly);
  v("expiresAt", r.ExpiresAt);
  v("userId", r.UserID, json::OmitEmpty);
  v("displayName", r.DisplayName, json::OmitEmpty);
  v("agentId", r.AgentID, json::OmitEmpty);
  v("agentToken", r.AgentToken, json::ReadOnly);
}

// Thread-safe: Load and Save hold the store's lock for the whole call, so a Load never sees half
// of a Save. Other processes writing the same file are not guarded against.
class Store {
 public:
  // A store for `dir`/client-state.json with the tokens in `keychain`. Touches neither.
  Store(std::filesystem::path dir, std::shared_ptr<keychain::Keychain> keychain);

  // The per-user directory (created with mode 0700 when missing) and the system credential store.
  static Result<std::unique_ptr<Store>> NewStore();

  // The stored state. On any failure the error, never a partly read state.
  Result<PersistedState> Load();
  // Writes the tokens to the credential store and the rest to the file, all or nothing: a
  // credential-store failure leaves the file untouched, and a file that cannot be written (a
  // directory in its place, a full disk) leaves the credential store untouched.
  Status Save(const PersistedState& state);
  // Whether the file part can be read and decoded (a missing file can); the credential store is
  // not asked.
  Status CheckFile();

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::mutex mu_;
  std::filesystem::path path_;
  std::shared_ptr<keychain::Keychain> keychain_;
};

// The state with the user session dropped: user name, remember flag and agent identity stay.
PersistedState ClearUI(PersistedState state);

}  // namespace veldrin::credentials
