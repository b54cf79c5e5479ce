// Runs against a real gnome-keyring on a private session bus, started by run-with-keyring.sh.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "credentials/store.h"
#include "keychain/contract.h"
#include "keychain/leakscan.h"
#include "keychain/secretservice.h"
#include "providersecrets/store.h"
#include "testutil/tempdir.h"

namespace veldrin::keychain {
namespace {

using namespace std::chrono_literals;

// Every secret handed to the keyring in this binary; none may reach a plain file.
std::vector<std::string>& usedSecrets() {
  // Built on first use and kept for the life of the process, so the list grows from test to test:
  // each later scan also looks for the secrets of the tests before it.
  static std::vector<std::string> v;
  return v;
}
// Hands its argument back so a literal can be registered right where it is used. The append takes
// no lock, so call it before any threads start.
std::string secret(std::string s) {
  usedSecrets().push_back(s);
  return s;
}
// Does not register the token: the caller wraps it in secret() if the scans are to look for it.
// The other fields keep their defaults.
credentials::PersistedState signedIn(std::string user, std::string accessToken) {
  credentials::PersistedState s;
  s.Username = std::move(user);
  s.AccessToken = std::move(accessToken);
  return s;
}

// Each test gets its own directory and backend object, but they all talk to the session's one
// keyring, so an item outlives its test unless the test removes it.
class Keyring : public ::testing::Test {
 protected:
  // Only the exact value "1" lets the test body run. Otherwise CI=true turns the missing keyring
  // into a failure, and any other setting, such as CI=1, skips the test.
  void SetUp() override {
    const char* live = std::getenv("VELDRIN_KEYRING");
    if (live && std::string(live) == "1") return;
    const char* why = std::getenv("VELDRIN_KEYRING_UNAVAILABLE");
    std::string reason = why ? why : "not started through tests/keychain/run-with-keyring.sh";
    const char* ci = std::getenv("CI");
    // FAIL() returns from SetUp, so the skip below cannot hide it.
    if (ci && std::string(ci) == "true") FAIL() << "keyring tests must run in CI, but: " << reason;
    GTEST_SKIP() << "no private keyring: " << reason;
  }
  void TearDown() override {
    // The directory is a member and still exists here. This also runs for failed and skipped
    // tests.
    auto hits = veldrin::testing::FilesHoldingSecrets(tmp_.path(), usedSecrets());
    EXPECT_TRUE(hits.empty()) << "secrets in written files: " << ::testing::PrintToString(hits);
  }

  testutil::TempDir tmp_;
  std::shared_ptr<SecretServiceKeychain> kc_ = std::make_shared<SecretServiceKeychain>();
};

TEST_F(Keyring, KeepsTheBackendContract) { veldrin::testing::ExpectBackendContract(*kc_, "kc-"); }

TEST_F(Keyring, ItemsAreFiledUnderTheApplicationsNameInAPrivateSchema) {
  const std::string value = secret("layout-secret-6b1f");
  ASSERT_TRUE(kc_->Store("layout-item", value).has_value());

  // Found by its raw attributes (schema name, service, account), as any keyring browser sees it.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  // The table has no destroy functions: it borrows these literals, and the unref below frees only
  // the table. The search passes no schema, so the schema name has to be given as an attribute of
  // its own.
  g_hash_table_insert(attrs, (gpointer) "xdg:schema", (gpointer)kSchemaName);
  g_hash_table_insert(attrs, (gpointer) "service", (gpointer) "veldrin");
  g_hash_table_insert(attrs, (gpointer) "account", (gpointer) "layout-item");
  GError* err = nullptr;
  // Without SECRET_SEARCH_LOAD_SECRETS the items would come back without their values, and
  // secret_item_get_secret would give null.
  GList* items = secret_service_search_sync(nullptr, nullptr, attrs, SECRET_SEARCH_LOAD_SECRETS, nullptr, &err);
  g_hash_table_unref(attrs);
  ASSERT_EQ(err, nullptr) << err->message;
  ASSERT_EQ(g_list_length(items), 1u);
  SecretValue* found = secret_item_get_secret(SECRET_ITEM(items->data));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(secret_value_get_text(found)), value);
  gchar* label = secret_item_get_label(SECRET_ITEM(items->data));
  EXPECT_STREQ(label, "veldrin: layout-item");
  g_free(label);
  secret_value_unref(found);
  g_list_free_full(items, g_object_unref);

  // Another application's item with the same account name is neither read nor removed.
  SecretSchema foreign{};
  // Zero-initialised, so the flags are SECRET_SCHEMA_NONE, which makes lookups match the schema
  // name too, and the entry after the two attributes ends the list.
  foreign.name = "org.example.Other";
  foreign.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  foreign.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
  ASSERT_TRUE(secret_password_store_sync(&foreign, SECRET_COLLECTION_DEFAULT, "other", "foreign-value", nullptr, &err,
                                         "service", "veldrin", "account", "foreign-item", nullptr));
  EXPECT_FALSE(kc_->Read("foreign-item").value().has_value());
  ASSERT_TRUE(kc_->Remove("foreign-item").has_value());
  // Remove also succeeds when there is nothing to remove, so only this lookup shows that the
  // foreign item survived.
  gchar* still = secret_password_lookup_sync(&foreign, nullptr, &err, "service", "veldrin", "account", "foreign-item",
                                             nullptr);
  ASSERT_NE(still, nullptr);
  secret_password_free(still);
  ASSERT_TRUE(kc_->Remove("layout-item").has_value());
}

TEST_F(Keyring, ClientStateRoundTripsWithTokensOnlyInTheKeyring) {
  credentials::Store store(tmp_.path(), kc_);
  credentials::PersistedState s{.Username = "alice",
                                .RememberUsername = true,
                                .AccessToken = secret("access-token-3c9e71"),
                                .ExpiresAt = *Time::ParseRFC3339("2030-01-02T03:04:05.5+08:00"),
                                .UserID = "u-1",
                                .DisplayName = "Alice",
                                .AgentID = "agent-7",
                                .AgentToken = secret("agent-token-a80d42")};
  ASSERT_TRUE(store.Save(s).has_value());

  // A new store over a new backend, so the state can come only from the directory and the keyring,
  // not from memory.
  credentials::Store reopened(tmp_.path(), std::make_shared<SecretServiceKeychain>());
  auto loaded = reopened.Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(*loaded, s);
  // The expiry has half a second and an offset: 03:04:05.5+08:00 is 19:04:05.5 UTC on the day
  // before.
  EXPECT_TRUE(loaded->ExpiresAt.Identical(s.ExpiresAt));

  // Signing out removes the access token from the keyring and keeps the agent's.
  ASSERT_TRUE(store.Save(credentials::ClearUI(s)).has_value());
  auto after = store.Load();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->AccessToken, "");
  EXPECT_EQ(after->AgentToken, s.AgentToken);

  // The agent token kept the item alive until now; with both tokens empty it has to go.
  ASSERT_TRUE(store.Save(credentials::PersistedState{}).has_value());
  EXPECT_FALSE(kc_->Read(credentials::kTokensItem).value().has_value()) << "no tokens, no item";
}

TEST_F(Keyring, ProviderKeysMigrateFromThePlainFileAndConcurrentSetsAllLand) {
  const std::string legacyA = secret("legacy-key-a-55e0");
  // This puts a registered secret in clear into the scanned directory, so TearDown passes only if
  // the migration removes the file.
  ASSERT_TRUE(files::WriteFileAtomic(tmp_.path() / providersecrets::kFileName, R"({"llama3": ")" + legacyA + R"("})")
                  .has_value());
  providersecrets::Store store(tmp_.path(), kc_);

  constexpr int kThreads = 6, kPerThread = 4;
  std::vector<std::string> keys;
  // All 24 keys are registered before the threads start; the writers then only read the vector.
  for (int i = 0; i < kThreads * kPerThread; ++i) keys.push_back(secret("provider-key-" + std::to_string(i) + "-9d2"));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each thread its own range, for instance 8 to 11 for t = 2. No two writers share a
        // model, so a lost update shows up as a missing key.
        int n = t * kPerThread + i;
        EXPECT_TRUE(store.Set("model-" + std::to_string(n), keys[n]).has_value());
      }
    });
  }
  for (auto& w : writers) w.join();

  EXPECT_FALSE(std::filesystem::exists(store.LegacyPath())) << "migrated file is removed";
  auto all = providersecrets::Store(tmp_.path(), std::make_shared<SecretServiceKeychain>()).LoadAll();
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  // The 24 keys set here plus the migrated one make 25.
  EXPECT_EQ(all->size(), keys.size() + 1);
  EXPECT_EQ(all->at("llama3"), legacyA);
  for (int n = 0; n < kThreads * kPerThread; ++n) EXPECT_EQ(all->at("model-" + std::to_string(n)), keys[n]);

  // Walks the loaded copy, so deleting from the store does not disturb the loop. The keyring item
  // must disappear with the last key.
  for (const auto& [model, key] : *all) ASSERT_TRUE(store.Delete(model).has_value());
  EXPECT_FALSE(kc_->Read(providersecrets::kKeysItem).value().has_value());
}

// Run in a keyring session of its own (see CMakeLists.txt): the keyring cannot be unlocked again
// without a prompt.
TEST_F(Keyring, LockedKeyringRefusesAccessWithAClearErrorAndNothingFallsBackToAFile) {
  const std::string value = secret("locked-away-token-77aa");
  credentials::Store store(tmp_.path(), kc_);
  ASSERT_TRUE(store.Save(signedIn("bob", value)).has_value());
  const std::string before = *files::ReadFile(store.Path());

  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_NE(svc, nullptr) << err->message;
  SecretCollection* col = secret_collection_for_alias_sync(svc, "default", SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(col, nullptr);
  // The list only borrows the collection: g_list_free releases the nodes, and the collection needs
  // its own unref.
  GList* cols = g_list_append(nullptr, col);
  // Returns how many objects were locked, here the one collection.
  ASSERT_EQ(secret_service_lock_sync(svc, cols, nullptr, nullptr, &err), 1);
  g_list_free(cols);
  g_object_unref(col);
  g_object_unref(svc);

  // The item exists, so an empty result would pass for a signed-out user; the lock has to surface
  // as an error.
  auto r = kc_->Read(credentials::kTokensItem);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAccessDenied())) << r.error().Text();
  EXPECT_NE(r.error().Text().find("locked"), std::string::npos) << r.error().Text();
  auto w = kc_->Store(credentials::kTokensItem, secret("never-written-token-1b"));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Is(ErrAccessDenied())) << w.error().Text();
  auto d = kc_->Remove(credentials::kTokensItem);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(ErrAccessDenied())) << d.error().Text();

  EXPECT_FALSE(store.Load().has_value());
  // This literal was registered by the Store call above, so TearDown looks for it as well.
  EXPECT_FALSE(store.Save(signedIn("carol", "never-written-token-1b")).has_value());
  EXPECT_EQ(*files::ReadFile(store.Path()), before) << "a refused save leaves the file as it was";
  providersecrets::Store keys(tmp_.path(), kc_);
  EXPECT_FALSE(keys.Set("m", secret("never-written-key-2c")).has_value());
  // Get gives no error here: to its caller a locked keyring looks the same as a key that was never
  // set.
  EXPECT_EQ(keys.Get("m"), std::nullopt);
}

// The keyring's own files live under the throw-away home; they must hold no secret in clear.
class HomeScan : public ::testing::Environment {
 public:
  // Runs once after the last test, when the list holds every secret this process registered. With
  // no home set there is nothing to scan.
  void TearDown() override {
    const char* home = std::getenv("VELDRIN_KEYRING_HOME");
    if (!home) return;
    auto hits = veldrin::testing::FilesHoldingSecrets(home, usedSecrets());
    EXPECT_TRUE(hits.empty()) << "secrets in clear under the keyring's home: " << ::testing::PrintToString(hits);
  }
};
// Initialising this constant registers the scan before main runs. GoogleTest owns the object and
// deletes it.
const auto* const kHomeScan = ::testing::AddGlobalTestEnvironment(new HomeScan);

}  // namespace
}  // namespace veldrin::keychain
