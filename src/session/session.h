#pragma once
// Who is signed in and which agent this machine is, in memory. Signing out clears the user half
// and keeps the agent half, so the relay can stay connected.
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "core/time.h"

namespace veldrin::session {

// "session expired"
const Error& ErrSessionExpired();

struct Snapshot {
  std::string AccessToken;
  std::string UserID;
  std::string Username;
  std::string DisplayName;
  Time ExpiresAt;
  std::string AgentID;
  std::string AgentToken;
};

// Thread-safe: every method takes the manager's lock (shared for the readers), and Snapshot
// copies, so a caller never holds a reference into the state.
class Manager {
 public:
  void Restore(const Snapshot& s);
  void SetUI(std::string accessToken, std::string userID, std::string username, std::string displayName,
             Time expiresAt);
  void SetAgent(std::string agentID, std::string agentToken);
  void ClearUI();
  // SetUI and ClearUI for what a command learnt while it ran with `accessToken`: they change the
  // user half only while that token is still the signed-in one, so a command that outlasts a
  // sign-out (or a new sign-in) cannot sign its user in again. False when nothing changed.
  bool RefreshUI(const std::string& accessToken, std::string userID, std::string username, std::string displayName,
                 Time expiresAt);
  bool ClearUIOf(const std::string& accessToken);
  session::Snapshot Snapshot() const;
  bool HasValidUI(const Time& now) const;
  Result<std::string> RequireAccessToken(const Time& now) const;
  void Touch(const Time& t);

 private:
  void clearUILocked();
  bool validLocked(const Time& now) const { return !accessToken_.empty() && now < expiresAt_; }

  mutable std::shared_mutex mu_;
  std::string accessToken_;
  std::string userID_;
  std::string username_;
  std::string displayName_;
  Time expiresAt_;
  std::string agentID_;
  std::string agentToken_;
};

}  // namespace veldrin::session
