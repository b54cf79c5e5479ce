/*
 * Tests a store that splits one PersistedState in two: a JSON file takes the ordinary fields, and
 * a single keychain item takes both tokens. The fixture's tests share a temporary directory and an
 * in-memory keychain; they plant or save content, then compare Load with the raw file text and the
 * raw item. Failures are injected into the keychain or staged on disk to show that a failed Save
 * leaves both halves as they were. After each fixture test the directory is searched for token
 * text, so a test that plants tokens in the file must overwrite or remove it before it ends.
 */
#include "credentials/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/files.h"
#include "keychain/leakscan.h"
#include "keychain/memory.h"
#include "testutil/tempdir.h"

namespace veldrin::credentials {
namespace {

namespace fs = std::filesystem;

// The values differ so that assertions can tell the two tokens apart, and TearDown looks for both
// by their exact text.
const std::string kAccess = "at-5f0c2e9b-secret";
const std::string kAgent = "agt-91d3a7c4-secret";

// Sets every field that the tests look at, so a member lost on the way to disk or back shows up as
// a difference. The expiry has nanoseconds and a +08:00 offset because rounding or conversion to
// UTC would go unnoticed with a plainer time.
PersistedState fullState() {
  PersistedState s;
  s.Username = "alice";
  s.RememberUsername = true;
  s.AccessToken = kAccess;
  s.ExpiresAt = *Time::ParseRFC3339("2030-05-01T10:00:00.123456789+08:00");
  s.UserID = "u-42";
  s.DisplayName = "爱丽丝";
  s.AgentID = "agent-7";
  s.AgentToken = kAgent;
  return s;
}

class ClientStateStore : public ::testing::Test {
 protected:
  // gtest also runs this after a body that an ASSERT left early, and tmp_ still exists at that
  // point. Only the listed strings are searched for, so a test that uses a new token value has to
  // add it here to be covered.
  void TearDown() override {
    auto hits = testing::FilesHoldingSecrets(tmp_.path(), {kAccess, kAgent, "file-at", "file-agt"});
    EXPECT_TRUE(hits.empty()) << ::testing::PrintToString(hits);
  }
  // A file that can't be read becomes a marker text, so the comparison fails with a visible value
  // instead of dereferencing an empty result.
  std::string file() { return files::ReadFile(store_.Path()).value_or("<unreadable>"); }
  // A failing ASSERT returns from this helper only; the calling test body carries on.
  void writeFile(std::string_view content) { ASSERT_TRUE(files::WriteFileAtomic(store_.Path(), content)); }
  // Keeps a missing item (nullopt) apart from an item that exists with empty content, which the
  // tests for removal depend on.
  std::optional<std::string> tokenItem() {
    return kc_->Items().contains(kTokensItem) ? std::optional(kc_->Items().at(kTokensItem)) : std::nullopt;
  }

  // Members are built in declaration order, and store_ takes the path and the keychain in its
  // initializer, so it has to stay last. The keychain is shared so that a test can inject failures
  // into it or open a second Store on the same data.
  testutil::TempDir tmp_;
  std::shared_ptr<keychain::MemoryKeychain> kc_ = std::make_shared<keychain::MemoryKeychain>();
  Store store_{tmp_.path(), kc_};
};

TEST_F(ClientStateStore, WritesTheFileExactlyAndTheTokensOnlyToTheCredentialStore) {
  ASSERT_TRUE(store_.Save(fullState()));
  // The whole text is compared, which pins member order, two-space indentation, unescaped UTF-8
  // and the lack of a final newline, and proves that neither token has a member here.
  EXPECT_EQ(file(),
            "{\n"
            "  \"username\": \"alice\",\n"
            "  \"rememberUsername\": true,\n"
            "  \"expiresAt\": \"2030-05-01T10:00:00.123456789+08:00\",\n"
            "  \"userId\": \"u-42\",\n"
            "  \"displayName\": \"爱丽丝\",\n"
            "  \"agentId\": \"agent-7\"\n"
            "}");
  EXPECT_EQ(tokenItem(), R"({"accessToken":")" + kAccess + R"(","agentToken":")" + kAgent + R"("})");
  struct stat st = {};
  ASSERT_EQ(::stat(store_.Path().c_str(), &st), 0);
  // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky along with the
  // permissions, so those three must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ClientStateStore, EmptyStateWritesThreeMembersAndLeavesNoItem) {
  // The full save comes first so that the second one has something to take away: userId,
  // displayName and agentId must vanish from the file and the token item from the keychain.
  ASSERT_TRUE(store_.Save(fullState()));
  ASSERT_TRUE(store_.Save(PersistedState{}));
  EXPECT_EQ(file(),
            "{\n"
            "  \"username\": \"\",\n"
            "  \"rememberUsername\": false,\n"
            "  \"expiresAt\": \"0001-01-01T00:00:00Z\"\n"
            "}");
  EXPECT_EQ(tokenItem(), std::nullopt);
  EXPECT_EQ(store_.Load().value(), PersistedState{});
}

TEST_F(ClientStateStore, SaveThenLoadGivesBackTheSameValuesAndZoneOffset) {
  auto s = fullState();
  ASSERT_TRUE(store_.Save(s));
  // A second Store on the same directory and keychain can't answer from anything store_ might hold
  // in memory, so the values have to come from what was persisted.
  auto loaded = Store(tmp_.path(), kc_).Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, s);
  // Equal states are not enough here: the time must also come back with its +08:00 offset, not as
  // the same instant in another zone.
  EXPECT_TRUE(loaded->ExpiresAt.Identical(s.ExpiresAt));

  // Only one token: the other one has no member in the item.
  s.AccessToken.clear();
  ASSERT_TRUE(store_.Save(s));
  EXPECT_EQ(tokenItem(), R"({"agentToken":")" + kAgent + R"("})");
  EXPECT_EQ(store_.Load().value(), s);
}

TEST_F(ClientStateStore, LoadReadsWhatTheFileAndTheCredentialStoreHold) {
  struct Case {
    const char* name;
    // In both optional fields nullopt means that the file or item does not exist at all, which is
    // a different case from existing with null or empty JSON.
    std::optional<std::string> file;
    std::optional<std::string> item;
    PersistedState want;
  };
  PersistedState fromFile;
  fromFile.Username = "bob";
  fromFile.ExpiresAt = *Time::ParseRFC3339("2024-01-01T00:00:00Z");
  fromFile.AccessToken = "file-at";
  fromFile.AgentToken = "file-agt";
  // Tokens are merged one by one. The item in this case holds only an access token, so that one
  // replaces "file-at" while the agent token is still "file-agt" from the file.
  PersistedState itemWins = fromFile;
  itemWins.AccessToken = kAccess;
  PersistedState tokensOnly;
  tokensOnly.AccessToken = kAccess;
  tokensOnly.AgentToken = kAgent;
  PersistedState mixedCase;
  mixedCase.Username = "carol";
  mixedCase.RememberUsername = true;

  const std::string tokenFile =
      R"({"expiresAt":"2024-01-01T00:00:00Z","username":"bob","accessToken":"file-at","agentToken":"file-agt"})";
  const std::string bothTokens = R"({"accessToken":")" + kAccess + R"(","agentToken":")" + kAgent + R"("})";
  const std::vector<Case> cases = {
      {"nothing anywhere", std::nullopt, std::nullopt, {}},
      {"empty object", "{}", std::nullopt, {}},
      {"JSON null", "null", std::nullopt, {}},
      {"null members", R"({"username":null,"expiresAt":null})", std::nullopt, {}},
      {"tokens only in the credential store", std::nullopt, bothTokens, tokensOnly},
      {"null file, tokens in the credential store", "null", bothTokens, tokensOnly},
      {"tokens only in an older file", tokenFile, std::nullopt, fromFile},
      {"credential store token wins over the file's", tokenFile, R"({"accessToken":")" + kAccess + R"("})", itemWins},
      {"unknown members ignored, names matched regardless of case",
       R"({"extra":[1,2],"UserName":"carol","rememberusername":true})", std::nullopt, mixedCase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left behind. The result is ignored because the first case has
    // no file to remove.
    files::RemoveFile(store_.Path());
    if (c.file) writeFile(*c.file);
    // The else belongs to the check of c.item, as gtest's assertion macros are built to be used in
    // an unbraced if. Remove must also succeed when there is no item, which is the situation in
    // the first case.
    if (c.item) ASSERT_TRUE(kc_->Store(kTokensItem, *c.item));
    else ASSERT_TRUE(kc_->Remove(kTokensItem));
    auto got = store_.Load();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  files::RemoveFile(store_.Path());
}

TEST_F(ClientStateStore, TokensInAnOlderFileMoveToTheCredentialStoreOnTheNextSave) {
  writeFile(R"({"username":"bob","accessToken":"file-at","agentToken":"file-agt","mystery":7})");
  auto loaded = store_.Load();
  ASSERT_TRUE(loaded);
  // Load took the tokens from the file, so they travel in the state and this Save puts them into
  // the item while it rewrites the file without them.
  ASSERT_TRUE(store_.Save(*loaded));
  // The capital T matches the member names accessToken and agentToken, and none of the names that
  // a save does write.
  EXPECT_EQ(file().find("Token"), std::string::npos) << file();
  EXPECT_EQ(file().find("mystery"), std::string::npos) << "unknown members do not survive a save";
  EXPECT_EQ(tokenItem(), R"({"accessToken":"file-at","agentToken":"file-agt"})");
  EXPECT_EQ(store_.Load().value(), *loaded);
}

TEST_F(ClientStateStore, UndecodableFileIsAnErrorWithTheEmptyStateAndStaysUntouched) {
  // Covers truncated JSON, a top level that is neither object nor null, members of the wrong type,
  // and a time that does not parse.
  for (std::string bad : {"{\"username\":", "[]", "\"text\"", R"({"username":5})", R"({"rememberUsername":"yes"})",
                          R"({"expiresAt":"tomorrow"})"}) {
    SCOPED_TRACE(bad);
    writeFile(bad);
    // The item is valid in every round, so a good token in the keychain must not hide the broken
    // file.
    ASSERT_TRUE(kc_->Store(kTokensItem, R"({"accessToken":")" + kAccess + R"("})"));
    auto got = store_.Load();
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Text().find(kFileName), std::string::npos) << got.error().Text();
    // Load may not repair, replace or delete a file it can't decode; the text has to stay as it
    // was for someone to look at.
    EXPECT_EQ(file(), bad);
  }
}

TEST_F(ClientStateStore, CredentialStoreFailuresAreReturnedAndLeaveTheFileAlone) {
  ASSERT_TRUE(store_.Save(fullState()));
  const std::string before = file();

  // The injected error has its own text and carries ErrAccessDenied as its cause, so the check
  // with Is below passes only if Load keeps the cause chain intact.
  kc_->FailReads(Error::WithCause("credential store refused access: locked", keychain::ErrAccessDenied()));
  auto got = store_.Load();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(keychain::ErrAccessDenied()));
  // Turns the read failure off again, so that the Save below meets the write failure only.
  kc_->FailReads(std::nullopt);

  kc_->FailWrites(keychain::ErrUnavailable());
  auto changed = fullState();
  changed.Username = "mallory";
  changed.AccessToken = "other-token";
  auto st = store_.Save(changed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(keychain::ErrUnavailable()));
  // The new username must not reach the file when the tokens could not be stored, or the file
  // would describe one save and the keychain another.
  EXPECT_EQ(file(), before);

  // No credential store, no file either: nothing falls back to writing tokens in plain text.
  fs::remove(store_.Path());
  EXPECT_FALSE(store_.Save(changed));
  EXPECT_FALSE(fs::exists(store_.Path()));
}

TEST_F(ClientStateStore, UnencodableTimeChangesNothing) {
  ASSERT_TRUE(store_.Save(fullState()));
  const std::string before = file();
  const int writes = kc_->Writes();
  auto s = fullState();
  // 253402300800 is 10000-01-01T00:00:00Z, one second past 9999-12-31T23:59:59Z. RFC 3339 has
  // four-digit years, so this is the first second it can't express.
  s.ExpiresAt = Time::FromUnix(253402300800, 0);  // year 10000
  s.AccessToken = "unsaved-token";
  ASSERT_FALSE(store_.Save(s));
  EXPECT_EQ(file(), before);
  // An unchanged write count shows that the time is rejected before the keychain is touched, not
  // written and then rolled back.
  EXPECT_EQ(kc_->Writes(), writes);
}

// A directory where the file should be: both sides fail, and the save is all or nothing, so the
// credential store keeps what it had.
TEST_F(ClientStateStore, UnreadablePlaceIsAnErrorOnBothSidesAndNothingIsHalfSaved) {
  fs::create_directory(store_.Path());
  EXPECT_FALSE(store_.Load());
  EXPECT_FALSE(store_.CheckFile());
  auto st = store_.Save(fullState());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(kFileName), std::string::npos) << st.error().Text();
  // The error must be recoverable as a PathProblem, so that a caller can get the path as a value
  // instead of searching the message for it.
  ASSERT_NE(st.error().As<files::PathProblem>(), nullptr);
  EXPECT_EQ(st.error().As<files::PathProblem>()->path, store_.Path());
  EXPECT_TRUE(fs::is_directory(store_.Path()));
  // Zero writes is stricter than a missing item: storing the tokens and removing them afterwards
  // would not pass.
  EXPECT_EQ(kc_->Writes(), 0);
  EXPECT_EQ(tokenItem(), std::nullopt);
}

TEST_F(ClientStateStore, EverySaveLeavesAPrivateFile) {
  writeFile("{}");
  // Starts from mode 0644, so a Save that kept the existing file's permissions would fail the
  // check below.
  fs::permissions(store_.Path(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(store_.Save(fullState()));
  struct stat st = {};
  ::stat(store_.Path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// CheckFile looks at the file alone: the credential store is not asked.
TEST_F(ClientStateStore, CheckFileReadsTheFileOnly) {
  kc_->FailReads(keychain::ErrUnavailable());
  EXPECT_TRUE(store_.CheckFile()) << "a missing file is fine";
  writeFile(R"({"username":"alice"})");
  EXPECT_TRUE(store_.CheckFile());
  writeFile("{not json");
  auto bad = store_.CheckFile();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find(kFileName), std::string::npos) << bad.error().Text();
  fs::remove(store_.Path());
  // Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
  // does here, so a plain open would hang the test.
  ASSERT_EQ(::mkfifo(store_.Path().c_str(), 0600), 0);
  EXPECT_FALSE(store_.CheckFile()) << "a FIFO is refused without waiting for a writer";
  EXPECT_FALSE(store_.Load());
}

// CONCURRENCY: a Load between two Saves sees one whole state, never the file of one save with
// the tokens of another.
TEST_F(ClientStateStore, ConcurrentLoadsNeverMixTwoSaves) {
  // The same number goes into two fields kept in the file and two kept in the keychain, so a state
  // made of two saves can't equal stateOf(n) for any n.
  auto stateOf = [](int n) {
    PersistedState s;
    s.Username = "user-" + std::to_string(n);
    s.AccessToken = "tok-" + std::to_string(n);
    s.AgentID = "agent-" + std::to_string(n);
    s.AgentToken = "agt-" + std::to_string(n);
    return s;
  };
  ASSERT_TRUE(store_.Save(stateOf(0)));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, loads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto got = store_.Load();
        // Only successful loads are counted and compared, since a failed one has no state to
        // examine.
        if (!got) continue;
        ++loads;
        // Skips the five characters of "user-", so "user-1007" gives 1007, and the state expected
        // for that number is then rebuilt in full.
        int n = std::stoi(got->Username.substr(5));
        if (*got != stateOf(n)) ++mixed;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // w is captured by value because the loop changes it while the threads run. Writer 0 saves the
    // numbers 1 to 60 and writer 1 saves 1001 to 1060, so no two saves share a state.
    writers.emplace_back([&, w] {
      for (int i = 1; i <= 60; ++i) EXPECT_TRUE(store_.Save(stateOf(w * 1000 + i)));
    });
  }
  for (auto& t : writers) t.join();
  // Without at least one successful load, the check for zero mixed states would pass with nothing
  // examined. The readers loop until stop is set, so this wait has to come before that.
  ASSERT_TRUE(testutil::WaitUntil([&] { return loads.load() > 0; }));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST(ClearUI, DropsTheUserSessionAndKeepsTheRest) {
  auto s = fullState();
  // The agent's id and token and the remembered username outlive a sign-out; the access token, its
  // expiry and the user's id and display name do not.
  auto c = ClearUI(s);
  EXPECT_EQ(c.Username, s.Username);
  EXPECT_EQ(c.RememberUsername, s.RememberUsername);
  EXPECT_EQ(c.AgentID, s.AgentID);
  EXPECT_EQ(c.AgentToken, s.AgentToken);
  EXPECT_EQ(c.AccessToken, "");
  EXPECT_EQ(c.UserID, "");
  EXPECT_EQ(c.DisplayName, "");
  EXPECT_TRUE(c.ExpiresAt.IsZero());
  EXPECT_EQ(s.AccessToken, kAccess) << "the argument is not changed";
}

TEST(NewStore, UsesThePrivatePerUserDirectoryAndTouchesNothing) {
  testutil::TempDir tmp;
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  auto store = Store::NewStore();
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ((*store)->Path(), tmp.path() / "cfg" / "veldrin" / kFileName);
  struct stat st = {};
  ASSERT_EQ(::stat((tmp.path() / "cfg" / "veldrin").c_str(), &st), 0);
  // The directory is already there with mode 0700 once NewStore returns, while the state file
  // itself appears only with a save.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists((*store)->Path()));

  // A relative value is refused outright instead of being resolved against whatever the working
  // directory happens to be.
  testutil::ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_FALSE(Store::NewStore());
}

}  // namespace
}  // namespace veldrin::credentials
