/*
 * Exercises Manager, which keeps a user's sign-in (token, names, expiry) and an agent's identity
 * as two halves, set separately and read back together through Snapshot. The caller passes in the
 * current time, so the tests work from one fixed instant and need no waiting. Single-threaded
 * cases check expiry, clearing and restoring; the last one lets several threads write, clear and
 * read one Manager together.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace veldrin::session {
namespace {

const Time kNow = *Time::ParseRFC3339("2026-01-01T12:00:00Z");

TEST(Session, NewManagerIsEmptyAndExpired) {
  Manager m;
  EXPECT_FALSE(m.HasValidUI(kNow));
  auto tok = m.RequireAccessToken(kNow);
  ASSERT_FALSE(tok.has_value());
  EXPECT_TRUE(Is(tok.error(), ErrSessionExpired()));
  EXPECT_EQ(tok.error().Text(), "session expired");
  auto s = m.Snapshot();
  EXPECT_TRUE(s.AccessToken.empty() && s.AgentID.empty() && s.ExpiresAt.IsZero());
}

// Instants are compared, not clock readings: 12:00:01Z written as 07:00:01-05:00 is still valid at
// 12:00Z, while 20:00+08:00 is the expiry moment itself and is not. An empty token is invalid even
// with an hour left.
TEST(Session, ValidityIsStrictlyBeforeTheExpiryWhateverTheZone) {
  struct Case {
    std::string token;
    Time expires;
    bool valid;
  } cases[] = {
      {"tok", kNow.Add(std::chrono::seconds(1)), true},
      {"tok", kNow, false},
      {"tok", kNow.In(8 * 3600), false},  // same instant written in another zone
      {"tok", kNow.Add(std::chrono::seconds(1)).In(-5 * 3600), true},
      {"tok", Time(), false},
      {"", kNow.Add(std::chrono::hours(1)), false},
  };
  for (const auto& c : cases) {
    Manager m;
    m.SetUI(c.token, "u1", "alice", "Alice", c.expires);
    EXPECT_EQ(m.HasValidUI(kNow), c.valid) << *c.expires.FormatRFC3339();
    auto tok = m.RequireAccessToken(kNow);
    EXPECT_EQ(tok.has_value(), c.valid);
    if (tok) {
      EXPECT_EQ(*tok, c.token);
    }
  }
}

TEST(Session, ClearUIKeepsTheAgentAndTouchNeedsAToken) {
  Manager m;
  m.Touch(kNow);
  EXPECT_TRUE(m.Snapshot().ExpiresAt.IsZero());
  m.SetUI("tok", "u1", "alice", "Alice", kNow.Add(std::chrono::hours(1)));
  m.SetAgent("agent-1", "agent-secret");
  m.Touch(kNow.Add(std::chrono::hours(-1)));  // may lie in the past
  EXPECT_FALSE(m.HasValidUI(kNow));
  m.ClearUI();
  auto s = m.Snapshot();
  EXPECT_EQ(s.AgentID, "agent-1");
  EXPECT_EQ(s.AgentToken, "agent-secret");
  EXPECT_TRUE(s.AccessToken.empty() && s.UserID.empty() && s.Username.empty() && s.DisplayName.empty());
  EXPECT_TRUE(s.ExpiresAt.IsZero());
  // The token went with ClearUI, so this Touch must not bring back an expiry.
  m.Touch(kNow.Add(std::chrono::hours(5)));
  EXPECT_TRUE(m.Snapshot().ExpiresAt.IsZero());
}

TEST(Session, RestoreReplacesEverythingIncludingAnEmptyAgentHalf) {
  Manager m;
  m.SetAgent("agent-1", "agent-secret");
  Snapshot in{"tok", "u1", "alice", "Alice", kNow.Add(std::chrono::hours(1)), "", ""};
  m.Restore(in);
  auto s = m.Snapshot();
  EXPECT_EQ(s.AccessToken, "tok");
  EXPECT_EQ(s.DisplayName, "Alice");
  EXPECT_TRUE(s.AgentID.empty() && s.AgentToken.empty());
  EXPECT_TRUE(m.HasValidUI(kNow));
}

TEST(Session, ConcurrentWritersAndReadersSeeWholeHalves) {
  Manager m;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        std::string id = std::to_string(i);
        m.SetUI("tok" + id, "u" + id, "n" + id, "d" + id, kNow.Add(std::chrono::hours(1)));
        m.SetAgent("a" + id, "t" + id);
        auto s = m.Snapshot();
        // Each half is written whole under the lock.
        if (s.AccessToken.empty()) {
          ASSERT_TRUE(s.UserID.empty());
        } else {
          // Another thread may have written last, so the token is compared with the user id and
          // not with i: tok2 with u2 leaves 2 on both sides, tok2 with u3 would be a torn write.
          ASSERT_EQ(s.AccessToken.substr(3), s.UserID.substr(1));
        }
        // No empty check is needed: this thread has called SetAgent, and ClearUI leaves the agent
        // half alone. On an empty string substr(1) would throw.
        ASSERT_EQ(s.AgentID.substr(1), s.AgentToken.substr(1));
        (void)m.HasValidUI(kNow);
        if (k % 50 == 0) m.ClearUI();
      }
    });
  }
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace veldrin::session
