#include "credentials/store.h"

#include "core/files.h"
#include "core/json.h"

namespace veldrin::credentials {
namespace {

Result<PersistedState> decodeFile(std::string_view content) {
  auto doc = json::Parse(content);
  if (!doc) return Fail(doc.error());
  PersistedState s;
  if (doc->is_null()) return s;
  if (!doc->is_object()) return Fail("json: client state is not an object");
  std::optional<Time> expires;
  for (auto st : {json::ReadString(*doc, "username", s.Username), json::ReadBool(*doc, "rememberUsername", s.RememberUsername),
                  json::ReadString(*doc, "accessToken", s.AccessToken), json::ReadTime(*doc, "expiresAt", expires),
                  json::ReadString(*doc, "userId", s.UserID), json::ReadString(*doc, "displayName", s.DisplayName),
                  json::ReadString(*doc, "agentId", s.AgentID), json::ReadString(*doc, "agentToken", s.AgentToken)}) {
    if (!st) return Fail(st.error());
  }
  if (expires) s.ExpiresAt = *expires;
  return s;
}

Result<std::string> encodeFile(const PersistedState& s) {
  auto expires = s.ExpiresAt.FormatRFC3339();
  if (!expires) return Fail(expires.error());
  json::OrderedJson doc = json::OrderedJson::object();
  doc["username"] = s.Username;
  doc["rememberUsername"] = s.RememberUsername;
  doc["expiresAt"] = *expires;
  if (!s.UserID.empty()) doc["userId"] = s.UserID;
  if (!s.DisplayName.empty()) doc["displayName"] = s.DisplayName;
  if (!s.AgentID.empty()) doc["agentId"] = s.AgentID;
  return json::Dump(doc, 2);
}

struct Tokens {
  std::string access;
  std::string agent;
};

Result<Tokens> readTokens(keychain::Keychain& kc) {
  auto item = kc.Read(kTokensItem);
  if (!item) return Fail(item.error());
  Tokens t;
  if (!*item) return t;
  auto doc = json::Parse(**item);
  if (!doc || !(doc->is_object() || doc->is_null()))
    return Fail("credential store item \"" + std::string(kTokensItem) + "\" is not a JSON object");
  auto a = json::ReadString(*doc, "accessToken", t.access);
  auto b = json::ReadString(*doc, "agentToken", t.agent);
  if (!a) return Fail(a.error());
  if (!b) return Fail(b.error());
  return t;
}

Status writeTokens(keychain::Keychain& kc, const PersistedState& s) {
  if (s.AccessToken.empty() && s.AgentToken.empty()) return kc.Remove(kTokensItem);
  json::OrderedJson doc = json::OrderedJson::object();
  if (!s.AccessToken.empty()) doc["accessToken"] = s.AccessToken;
  if (!s.AgentToken.empty()) doc["agentToken"] = s.AgentToken;
  return kc.Store(kTokensItem, json::Dump(doc));
}

}  // namespace

Store::Store(std::filesystem::path dir, std::shared_ptr<keychain::Keychain> keychain)
    : path_(std::move(dir) / kFileName), keychain_(std::move(keychain)) {}

Result<std::unique_ptr<Store>> Store::NewStore() {
  auto dir = files::UserDir();
  if (!dir) return Fail(dir.error());
  return std::make_unique<Store>(*dir, keychain::System());
}

Result<PersistedState> Store::Load() {
  std::lock_guard lk(mu_);
  PersistedState s;
  auto content = files::ReadFile(path_);
  if (!content && !content.error().Is(files::ErrNotExist())) return Fail(content.error());
  if (content) {
    auto decoded = decodeFile(*content);
    if (!decoded) return Fail(Error::Wrap("decode " + path_.string(), decoded.error()));
    s = std::move(*decoded);
  }
  // Tokens in the credential store win; tokens that only an older file carries keep working
  // until the next Save moves them.
  auto tokens = readTokens(*keychain_);
  if (!tokens) return Fail(tokens.error());
  if (!tokens->access.empty()) s.AccessToken = std::move(tokens->access);
  if (!tokens->agent.empty()) s.AgentToken = std::move(tokens->agent);
  return s;
}

Status Store::Save(const PersistedState& state) {
  std::lock_guard lk(mu_);
  // Encode before touching anything, so an unencodable time leaves both places as they were.
  auto content = encodeFile(state);
  if (!content) return Fail(content.error());
  if (auto st = writeTokens(*keychain_, state); !st) return st;
  return files::WriteFileAtomic(path_, *content);
}

PersistedState ClearUI(PersistedState state) {
  state.AccessToken.clear();
  state.UserID.clear();
  state.DisplayName.clear();
  state.ExpiresAt = Time();
  return state;
}

}  // namespace veldrin::credentials
