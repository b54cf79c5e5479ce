/*
 * Holds the sign-in and the agent identity as plain fields under one reader-writer lock. Writers
 * replace a group of fields under a single exclusive lock, so a reader never sees a new token
 * beside the previous user's name. Expiry is judged on reading, against the time the caller passes
 * in; an expired token stays stored until it is replaced or cleared.
 */
#include "session/session.h"

#include <mutex>

namespace veldrin::session {

const Error& ErrSessionExpired() {
  static const Error e = Error::New("session expired");
  return e;
}

void Manager::Restore(const session::Snapshot& s) {
  std::unique_lock lk(mu_);
  accessToken_ = s.AccessToken;
  userID_ = s.UserID;
  username_ = s.Username;
  displayName_ = s.DisplayName;
  expiresAt_ = s.ExpiresAt;
  agentID_ = s.AgentID;
  agentToken_ = s.AgentToken;
}

void Manager::SetUI(std::string accessToken, std::string userID, std::string username, std::string displayName,
                    Time expiresAt) {
  std::unique_lock lk(mu_);
  accessToken_ = std::move(accessToken);
  userID_ = std::move(userID);
  username_ = std::move(username);
  displayName_ = std::move(displayName);
  expiresAt_ = expiresAt;
}

bool Manager::RefreshUI(const std::string& accessToken, std::string userID, std::string username,
                        std::string displayName, Time expiresAt) {
  std::unique_lock lk(mu_);
  // After a sign-out the stored token is empty too, so without the first test an empty argument
  // would match and fill in a user with no token.
  if (accessToken.empty() || accessToken != accessToken_) return false;
  userID_ = std::move(userID);
  username_ = std::move(username);
  displayName_ = std::move(displayName);
  expiresAt_ = expiresAt;
  return true;
}

bool Manager::ClearUIOf(const std::string& accessToken) {
  std::unique_lock lk(mu_);
  if (accessToken.empty() || accessToken != accessToken_) return false;
  clearUILocked();
  return true;
}

void Manager::SetAgent(std::string agentID, std::string agentToken) {
  std::unique_lock lk(mu_);
  agentID_ = std::move(agentID);
  agentToken_ = std::move(agentToken);
}

void Manager::ClearUI() {
  std::unique_lock lk(mu_);
  clearUILocked();
}

// The caller holds mu_ exclusively; std::shared_mutex is not recursive, so locking here again
// would deadlock.
void Manager::clearUILocked() {
  accessToken_.clear();
  userID_.clear();
  username_.clear();
  displayName_.clear();
  expiresAt_ = Time();
}

session::Snapshot Manager::Snapshot() const {
  std::shared_lock lk(mu_);
  // Filled by position: the order must follow Snapshot's declaration, as two swapped strings would
  // still compile.
  return session::Snapshot{accessToken_, userID_, username_, displayName_, expiresAt_, agentID_, agentToken_};
}

bool Manager::HasValidUI(const Time& now) const {
  std::shared_lock lk(mu_);
  return validLocked(now);
}

Result<std::string> Manager::RequireAccessToken(const Time& now) const {
  std::shared_lock lk(mu_);
  // Checked and copied under one lock, so the token returned is the one judged valid. A token
  // expiring at 12:00:00 is already refused at exactly 12:00:00.
  if (!validLocked(now)) return Fail(ErrSessionExpired());
  return accessToken_;
}

void Manager::Touch(const Time& t) {
  std::unique_lock lk(mu_);
  // Moves the expiry either way, but not while signed out.
  if (!accessToken_.empty()) expiresAt_ = t;
}

}  // namespace veldrin::session
