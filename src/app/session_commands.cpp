#include "app/app.h"
#include "core/diag.h"
#include "core/files.h"
#include "core/texts.h"
#include "device/device.h"

namespace veldrin::app {

using clientmodel::LoginResult;
using clientmodel::SessionStatusDTO;

Result<LoginResult> App::Login(const std::string& username, const std::string& password) {
  // The password goes as typed, blanks included; only the name is trimmed.
  std::string name = trimSpace(username);
  if (name.empty() || password.empty()) return Fail(texts::CredentialsRequired);

  Context ctx = appContext();
  auto signedIn = controlPlane_->Login(ctx, name, password);
  if (!signedIn) return Fail(userFacingError(signedIn.error()));

  // The agent id of an earlier registration, so the machine stays the same agent.
  auto stored = loadPersistedState();
  std::string knownAgentID = stored ? stored->AgentID : std::string();

  controlplane::RegisterAgentInput reg{knownAgentID, device::Name(), device::Fingerprint(), std::string(kAgentVersion)};
  auto agent = controlPlane_->RegisterAgent(ctx, signedIn->AccessToken, reg);
  if (!agent) return Fail(userFacingError(agent.error()));

  const auto& user = signedIn->User;
  const session::Snapshot before = sessions_.Snapshot();
  sessions_.SetUI(signedIn->AccessToken, user.ID, user.Username, user.DisplayName, signedIn->ExpiresAt);
  sessions_.SetAgent(agent->AgentID, agent->AgentToken);

  if (auto saved = persistState(name, true); !saved) {
    // A sign-in that would not survive a restart does not happen at all: the session goes back to
    // what it was, the token just issued is given back, and the relay is left as it was. The state
    // store wrote nothing either (it writes all or nothing).
    sessions_.Restore(before);
    (void)controlPlane_->Logout(ctx, signedIn->AccessToken);
    diag::Log("login-not-saved", {{"error", saved.error().Text()}});
    if (saved.error().As<files::PathProblem>()) return Fail(texts::LoginNotSaved(credentials_->Path().string()));
    return Fail(texts::LoginTokensNotSaved);
  }
  ensureRelayRunning();

  return LoginResult{signedIn->AccessToken, {user.ID, user.Username, user.DisplayName}, signedIn->ExpiresAt};
}

Status App::Logout() {
  if (auto tok = sessions_.RequireAccessToken(now())) {
    // The control plane's answer changes nothing here: the user is signed out locally either way.
    (void)controlPlane_->Logout(appContext(), *tok);
  }
  sessions_.ClearUI();

  if (!credentials_) return {};
  auto stored = loadPersistedState();
  if (!stored) return {};  // an unreadable file is left as it is
  return credentials_->Save(credentials::ClearUI(*stored));
}

SessionStatusDTO App::GetSessionStatus() {
  SessionStatusDTO out;
  out.LoggedIn = sessions_.HasValidUI(now());
  auto s = sessions_.Snapshot();
  out.Username = s.Username;
  out.ExpiresAt = s.ExpiresAt;
  return out;
}

std::string App::Greet(const std::string& name) { return texts::Greet(name); }

}  // namespace veldrin::app
