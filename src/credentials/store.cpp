#include "credentials/store.h"

#include "core/files.h"
#include "core/json.h"
#include "core/record.h"

namespace veldrin::credentials {
namespace {

std::string notObject(const json::Json&, std::string_view) { return "json: client state is not an object"; }

Result<PersistedState> decodeFile(std::string_view content) {
  auto doc = json::Parse(content);
  if (!doc) return Fail(doc.error());
  PersistedState s;
  if (auto st = json::Read(*doc, s, {notObject, /*nestedFirst=*/false}); !st) return Fail(st.error());
  return s;
}

Result<std::string> encodeFile(const PersistedState& s) {
  auto doc = json::Write<json::OrderedJson>(s);
  if (!doc) return Fail(doc.error());
  return json::Dump(*doc, 2);
}

// The credential-store item holding both tokens.
struct Tokens {
  std::string access;
  std::string agent;
};

void Fields(auto& v, json::Like<Tokens> auto& r) {
  v("accessToken", r.access, json::OmitEmpty);
  v("agentToken", r.agent, json::OmitEmpty);
}

std::string tokensNotObject(const json::Json&, std::string_view) {
  return "credential store item \"" + std::string(kTokensItem) + "\" is not a JSON object";
}

Result<Tokens> readTokens(keychain::Keychain& kc) {
  auto item = kc.Read(kTokensItem);
  if (!item) return Fail(item.error());
  Tokens t;
  if (!*item) return t;
  auto doc = json::Parse(**item);
  if (!doc) return Fail(tokensNotObject(nullptr, ""));
  if (auto st = json::Read(*doc, t, {tokensNotObject, /*nestedFirst=*/false}); !st) return Fail(st.error());
  return t;
}

Status writeTokens(keychain::Keychain& kc, const PersistedState& s) {
  if (s.AccessToken.empty() && s.AgentToken.empty()) return kc.Remove(kTokensItem);
  return kc.Store(kTokensItem, json::Dump(*json::Write<json::OrderedJson>(Tokens{s.AccessToken, s.AgentToken})));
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
  auto content = files::ReadStateFile(path_);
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

Status Store::CheckFile() {
  std::lock_guard lk(mu_);
  auto content = files::ReadStateFile(path_);
  if (!content) {
    if (content.error().Is(files::ErrNotExist())) return {};
    return Fail(content.error());
  }
  if (auto decoded = decodeFile(*content); !decoded)
    return Fail(Error::Wrap("decode " + path_.string(), decoded.error()));
  return {};
}

Status Store::Save(const PersistedState& state) {
  std::lock_guard lk(mu_);
  // Encode before touching anything, so an unencodable time leaves both places as they were.
  auto content = encodeFile(state);
  if (!content) return Fail(content.error());
  // The tokens go in once the file's new content is safely on disk, and that content takes the
  // file's place once they are in: a file that cannot be written leaves the tokens as they were too.
  return files::WriteFileAtomic(path_, *content, [&] { return writeTokens(*keychain_, state); });
}

PersistedState ClearUI(PersistedState state) {
  state.AccessToken.clear();
  state.UserID.clear();
  state.DisplayName.clear();
  state.ExpiresAt = Time();
  return state;
}

}  // namespace veldrin::credentials
