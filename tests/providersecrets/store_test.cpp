/*
 * Checks a store that keeps model keys as one JSON map in a single credential-store item and also
 * reads a plain-text file left by earlier versions. The tests run it against an in-memory keychain
 * that they can inspect, count writes on and make fail. Loads merge both sources with the item
 * winning; a successful change writes the merged map to the item and only then removes the plain
 * file. The tests also pin that a failed read or write leaves both sources as they were.
 */
#include "providersecrets/store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "keychain/leakscan.h"
#include "keychain/memory.h"
#include "testutil/tempdir.h"

namespace veldrin::providersecrets {
namespace {

namespace fs = std::filesystem;

const std::string kKeyA = "sk-prov-a-40c7e2";
const std::string kKeyB = "sk-prov-b-e91f05";
const std::string kKeyC = "sk-prov-c-2b88d3";

class ProviderSecrets : public ::testing::Test {
 protected:
  // The keychain lives in memory, so a key found in the directory can only have been written out
  // as plain text.
  void TearDown() override {
    // Keys handed to Set; the legacy-file fixtures below use other values on purpose.
    auto hits = testing::FilesHoldingSecrets(tmp_.path(), {kKeyA, kKeyB, kKeyC});
    EXPECT_TRUE(hits.empty()) << ::testing::PrintToString(hits);
  }
  void writeLegacy(std::string_view content) { ASSERT_TRUE(files::WriteFileAtomic(store_.LegacyPath(), content)); }
  // Reads the item directly, bypassing the store. It suits items whose entries are plain strings,
  // that is, keys without an address; no value means no item, which differs from an empty map.
  std::optional<KeyMap> item() {
    auto items = kc_->Items();
    if (!items.contains(kKeysItem)) return std::nullopt;
    auto doc = json::Parse(items.at(kKeysItem));
    return doc->get<KeyMap>();
  }

  testutil::TempDir tmp_;
  // Shared with the store, so a test can plant items and failures behind its back. It must be
  // declared before store_, which receives it.
  std::shared_ptr<keychain::MemoryKeychain> kc_ = std::make_shared<keychain::MemoryKeychain>();
  Store store_{tmp_.path(), kc_};
};

TEST_F(ProviderSecrets, SetGetDeleteKeepTheWholeMapInOneItem) {
  EXPECT_EQ(store_.LoadAll().value(), KeyMap{});
  EXPECT_EQ(store_.Get("llama3"), std::nullopt);

  ASSERT_TRUE(store_.Set("llama3", kKeyA));
  ASSERT_TRUE(store_.Set("qwen2", kKeyB));
  ASSERT_TRUE(store_.Set("llama3", kKeyC));  // the model identifier is shared: the last key wins
  EXPECT_EQ(store_.Get("llama3"), kKeyC);
  // Model identifiers are case-sensitive.
  EXPECT_EQ(store_.Get("Llama3"), std::nullopt);
  EXPECT_EQ(item(), (KeyMap{{"llama3", kKeyC}, {"qwen2", kKeyB}}));
  EXPECT_EQ(kc_->Items().size(), 1u) << "one item for the whole map";

  // Setting an empty key removes the entry.
  ASSERT_TRUE(store_.Set("qwen2", ""));
  EXPECT_EQ(store_.Get("qwen2"), std::nullopt);
  ASSERT_TRUE(store_.Delete("llama3"));
  EXPECT_EQ(store_.LoadAll().value(), KeyMap{});
  EXPECT_EQ(item(), std::nullopt) << "no keys, no item";
  ASSERT_TRUE(store_.Delete("never-set"));
  EXPECT_FALSE(fs::exists(store_.LegacyPath())) << "this store never writes the plain-text file";
}

// Each key keeps the address it was saved for, in the same one item; keys stored without one (by
// earlier versions) still read, and remembering a key as it already is writes nothing.
TEST_F(ProviderSecrets, KeysKeepTheirAddress) {
  // A bare string is the stored form of a key without an address.
  ASSERT_TRUE(kc_->Store(kKeysItem, R"({"old":")" + kKeyA + R"("})"));
  ASSERT_TRUE(store_.Set("llama3", kKeyB, "http://127.0.0.1:8000"));
  EXPECT_EQ(store_.LoadEntries().value(),
            (EntryMap{{"llama3", {kKeyB, "http://127.0.0.1:8000"}}, {"old", {kKeyA, ""}}}));
  EXPECT_EQ(store_.LoadAll().value(), (KeyMap{{"llama3", kKeyB}, {"old", kKeyA}}));
  // Adding one entry leaves the other in its old form: only a key with an address becomes an
  // object.
  EXPECT_EQ(kc_->Items().at(kKeysItem),
            R"({"llama3":{"key":")" + kKeyB + R"(","url":"http://127.0.0.1:8000"},"old":")" + kKeyA + R"("})");

  const int writes = kc_->Writes();
  ASSERT_TRUE(store_.Set("llama3", kKeyB, "http://127.0.0.1:8000"));
  ASSERT_TRUE(store_.Delete("never-set"));
  EXPECT_EQ(kc_->Writes(), writes);
  // The key is the same but the address is new, so this counts as a change and costs one write.
  ASSERT_TRUE(store_.Set("old", kKeyA, "http://127.0.0.1:9000"));
  EXPECT_EQ(kc_->Writes(), writes + 1);
  EXPECT_EQ(store_.LoadEntries().value().at("old"), (Entry{kKeyA, "http://127.0.0.1:9000"}));

  // An entry object needs a string "key", and its "url" must be a string when present.
  for (std::string bad : {R"({"m":{"url":"http://x"}})", R"({"m":{"key":5}})", R"({"m":{"key":"k","url":1}})"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(kc_->Store(kKeysItem, bad));
    EXPECT_FALSE(store_.LoadEntries());
  }
  // The plain-text file of earlier versions holds strings only.
  ASSERT_TRUE(kc_->Remove(kKeysItem));
  writeLegacy(R"({"m":{"key":"k"}})");
  EXPECT_FALSE(store_.LoadAll());
}

TEST_F(ProviderSecrets, EmptyModelIDIsRefusedAndTouchesNothing) {
  kc_->FailReads(keychain::ErrUnavailable());  // would show up if anything were read
  // Both calls run before the first check. Had either read the keychain first, its error would be
  // the planted one.
  for (auto st : {store_.Set("", kKeyA), store_.Delete("")}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrEmptyModelID()));
    EXPECT_EQ(st.error().Text(), "modelId 不能为空");
  }
  EXPECT_EQ(kc_->Writes(), 0);
}

TEST_F(ProviderSecrets, PlainTextKeysAreReadAndMovedOnTheNextSet) {
  writeLegacy(R"({"llama3":"legacy-1","qwen2":"legacy-2"})");
  // The scan must find the key now; otherwise finding nothing after the move would prove nothing.
  ASSERT_FALSE(testing::FilesHoldingSecrets(tmp_.path(), {"legacy-1"}).empty()) << "the scan sees plain keys";

  EXPECT_EQ(store_.LoadAll().value(), (KeyMap{{"llama3", "legacy-1"}, {"qwen2", "legacy-2"}}));
  EXPECT_EQ(store_.Get("qwen2"), "legacy-2");

  ASSERT_TRUE(store_.Set("mistral", kKeyA));
  // One unrelated Set carries every plain-text key into the item, so the file can go without
  // losing any.
  EXPECT_EQ(item(), (KeyMap{{"llama3", "legacy-1"}, {"mistral", kKeyA}, {"qwen2", "legacy-2"}}));
  EXPECT_FALSE(fs::exists(store_.LegacyPath()));
  EXPECT_TRUE(testing::FilesHoldingSecrets(tmp_.path(), {"legacy-1", "legacy-2"}).empty());
}

TEST_F(ProviderSecrets, CredentialStoreKeysWinOverThePlainFile) {
  ASSERT_TRUE(kc_->Store(kKeysItem, R"({"llama3":")" + kKeyA + R"("})"));
  writeLegacy(R"({"llama3":"stale","qwen2":"legacy-2"})");
  EXPECT_EQ(store_.LoadAll().value(), (KeyMap{{"llama3", kKeyA}, {"qwen2", "legacy-2"}}));
  // The key exists only in the plain file, so that file must go too, or the next load would bring
  // the key back.
  ASSERT_TRUE(store_.Delete("qwen2"));
  EXPECT_EQ(item(), (KeyMap{{"llama3", kKeyA}}));
  EXPECT_FALSE(fs::exists(store_.LegacyPath()));
}

TEST_F(ProviderSecrets, PlainFileReadAsEmptyWhenNull) {
  writeLegacy("null");
  EXPECT_EQ(store_.LoadAll().value(), KeyMap{});
  // Even a file without keys is cleared away by a successful change.
  ASSERT_TRUE(store_.Set("m", kKeyA));
  EXPECT_FALSE(fs::exists(store_.LegacyPath()));
}

TEST_F(ProviderSecrets, UndecodablePlainFileFailsEverythingAndStays) {
  // One bad entry spoils the whole file: in {"a":"x","b":null} the valid "a" is not returned
  // either.
  for (std::string bad : {"{", "[]", R"({"llama3":5})", R"({"a":"x","b":null})", R"("key")"}) {
    SCOPED_TRACE(bad);
    writeLegacy(bad);
    auto all = store_.LoadAll();
    ASSERT_FALSE(all);
    EXPECT_NE(all.error().Text().find(kFileName), std::string::npos) << all.error().Text();
    // Get returns only an optional, so a failed load looks the same as a missing key.
    EXPECT_EQ(store_.Get("a"), std::nullopt);
    EXPECT_FALSE(store_.Set("m", kKeyA));
    EXPECT_EQ(files::ReadFile(store_.LegacyPath()).value(), bad);
    EXPECT_EQ(kc_->Writes(), 0);
  }
}

TEST_F(ProviderSecrets, UndecodableItemIsAnErrorAndIsNotOverwritten) {
  ASSERT_TRUE(kc_->Store(kKeysItem, "not json"));
  EXPECT_FALSE(store_.LoadAll());
  // Set has to decode the existing map before adding to it; writing a fresh map would discard
  // whatever the item held.
  EXPECT_FALSE(store_.Set("m", kKeyA));
  EXPECT_EQ(kc_->Items().at(kKeysItem), "not json");
}

TEST_F(ProviderSecrets, CredentialStoreFailuresChangeNothing) {
  writeLegacy(R"({"llama3":"legacy-1"})");
  kc_->FailReads(keychain::ErrAccessDenied());
  // A denied read is not treated as an empty item, even though the plain file alone could supply a
  // key.
  EXPECT_TRUE(store_.LoadAll().error().Is(keychain::ErrAccessDenied()));
  EXPECT_EQ(store_.Get("llama3"), std::nullopt);
  EXPECT_TRUE(store_.Set("m", kKeyA).error().Is(keychain::ErrAccessDenied()));
  // Lifts the read failure, so that the next Set gets as far as writing.
  kc_->FailReads(std::nullopt);

  kc_->FailWrites(keychain::ErrUnavailable());
  auto st = store_.Set("m", kKeyA);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(keychain::ErrUnavailable()));
  EXPECT_EQ(files::ReadFile(store_.LegacyPath()).value(), R"({"llama3":"legacy-1"})")
      << "the plain file stays until its keys are safely stored";
  EXPECT_EQ(item(), std::nullopt);
}

// CONCURRENCY: several commands store keys at once; no key may be lost.
TEST_F(ProviderSecrets, ConcurrentSetsLoseNoKey) {
  constexpr int kThreads = 8, kPerThread = 25;
  // Gives the racing first writers a plain-text key to move, which must survive as well.
  writeLegacy(R"({"legacy":"legacy-1"})");
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string n = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store_.Set("m" + n, "key-" + n));
        // Every fifth round deletes the key set one round earlier: at i = 4, thread 2 deletes
        // "m2-3". Each thread thus keeps 20 of its 25 keys, 160 in all plus the legacy one.
        if (i % 5 == 4) {
          EXPECT_TRUE(store_.Delete("m" + std::to_string(t) + "-" + std::to_string(i - 1)));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  auto all = store_.LoadAll();
  ASSERT_TRUE(all);
  KeyMap want{{"legacy", "legacy-1"}};
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      // Skips the deleted rounds 3, 8, 13, 18 and 23.
      if (i % 5 == 3) continue;
      std::string n = std::to_string(t) + "-" + std::to_string(i);
      want["m" + n] = "key-" + n;
    }
  }
  EXPECT_EQ(*all, want);
}

TEST(ProviderSecretsNew, UsesThePerUserDirectoryAndTouchesNothing) {
  testutil::TempDir tmp;
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  auto store = Store::NewStore();
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_EQ((*store)->LegacyPath(), tmp.path() / "cfg" / "veldrin" / kFileName);
  // is_empty throws on a missing path, so this also shows that creating the store makes the
  // directory but puts nothing in it.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "cfg" / "veldrin"));
}

}  // namespace
}  // namespace veldrin::providersecrets
