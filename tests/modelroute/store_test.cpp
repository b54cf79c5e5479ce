/*
 * Checks a file-backed list of model routes: the exact bytes a save produces, what a load accepts,
 * which slot an upsert takes, when a removal rewrites the file, and what happens to content that
 * cannot be used. The fixture gives its tests a store inside a temporary directory; they plant
 * file content directly or go through the store, then compare the raw file or the reloaded routes.
 * At teardown it scans that directory for two key constants, so a test that hands them to the
 * store also proves that neither reached the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include "core/files.h"
#include "keychain/leakscan.h"
#include "modelroute/route.h"
#include "testutil/tempdir.h"

namespace veldrin::modelroute {
namespace {

namespace fs = std::filesystem;

const std::string kKey1 = "sk-route-7e1d0b";
const std::string kKey2 = "sk-route-c44a19";

// The key defaults to empty because a save blanks it, so a route built with the defaults equals
// what a later load returns.
Route route(std::string reg, std::string model, std::string url = "http://127.0.0.1:1234", std::string key = "") {
  return Route{std::move(reg), std::move(model), "lmstudio", std::move(url), std::move(key)};
}

// An unchanged inode number shows that the path still names the same file; replacing the file by
// rename would change it.
ino_t inodeOf(const fs::path& p) {
  struct stat st = {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

class RouteStore : public ::testing::Test {
 protected:
  // Runs while tmp_ still exists. Only these two keys are looked for, so fixture values such as
  // "old-key" do not count as hits.
  void TearDown() override {
    auto hits = testing::FilesHoldingSecrets(tmp_.path(), {kKey1, kKey2});
    EXPECT_TRUE(hits.empty()) << ::testing::PrintToString(hits);
  }
  // A failed read yields a marker text, so the caller's comparison fails visibly instead of
  // stopping on an error.
  std::string file() { return files::ReadFile(store_.Path()).value_or("<unreadable>"); }
  void writeFile(std::string_view content) { ASSERT_TRUE(files::WriteFileAtomic(store_.Path(), content)); }
  // A failed load is recorded as a test failure and continues as an empty list. The error text is
  // evaluated only when the expectation fails.
  std::vector<Route> load() {
    auto r = store_.Load();
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(std::vector<Route>{});
  }

  // Must be declared before store_, whose initializer uses its path; destruction in reverse order
  // also keeps the directory until the store is gone.
  testutil::TempDir tmp_;
  Store store_{tmp_.path()};
};

TEST_F(RouteStore, WritesTheFileExactlyWithoutKeysAndLeavesTheCallersRoutesAlone) {
  std::vector<Route> routes = {route("r1", "llama3", "http://127.0.0.1:11434", kKey1),
                               route("", "qwen2", "http://h", kKey2)};
  ASSERT_TRUE(store_.SaveAll(routes));
  // Pins member order, two-space indent, the APIKey member kept but blank, and no newline at the
  // end.
  EXPECT_EQ(file(),
            "[\n"
            "  {\n"
            "    \"RegistryID\": \"r1\",\n"
            "    \"ModelID\": \"llama3\",\n"
            "    \"ProviderID\": \"lmstudio\",\n"
            "    \"URL\": \"http://127.0.0.1:11434\",\n"
            "    \"APIKey\": \"\"\n"
            "  },\n"
            "  {\n"
            "    \"RegistryID\": \"\",\n"
            "    \"ModelID\": \"qwen2\",\n"
            "    \"ProviderID\": \"lmstudio\",\n"
            "    \"URL\": \"http://h\",\n"
            "    \"APIKey\": \"\"\n"
            "  }\n"
            "]");
  // The keys are blanked only in the written text; the caller's vector keeps them.
  EXPECT_EQ(routes[0].APIKey, kKey1);
  EXPECT_EQ(routes[1].APIKey, kKey2);
  struct stat st = {};
  ::stat(store_.Path().c_str(), &st);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_TRUE(store_.SaveAll({}));
  EXPECT_EQ(file(), "[]");
}

TEST_F(RouteStore, LoadReadsWhatEarlierVersionsAndOtherWritersLeft) {
  struct Case {
    const char* name;
    // No value means that no file is created, which differs from a file with some content.
    std::optional<std::string> file;
    std::vector<Route> want;
  };
  // Member names match regardless of case: "registryid" fills RegistryID with "r2". Missing or
  // null members become empty strings, and a null element still counts, so [null,{"ModelID":null}]
  // loads as two blank routes.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, {}},
      {"JSON null", "null", {}},
      {"empty list", "[]", {}},
      {"keys of earlier versions are read",
       R"([{"RegistryID":"r1","ModelID":"m","ProviderID":"lmstudio","URL":"http://u","APIKey":"old-key"}])",
       {route("r1", "m", "http://u", "old-key")}},
      {"any member order, unknown and missing members",
       R"([{"URL":"http://u","extra":{"x":1},"ModelID":"m"},{"ModelID":"n","registryid":"r2"}])",
       {Route{"", "m", "", "http://u", ""}, Route{"r2", "n", "", "", ""}}},
      {"null element and null member", R"([null,{"ModelID":null}])", {Route{}, Route{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::RemoveFile(store_.Path());
    if (c.file) writeFile(*c.file);
    EXPECT_EQ(load(), c.want);
  }
  files::RemoveFile(store_.Path());
}

TEST_F(RouteStore, UpsertReplacesTheFirstMatchOrAppends) {
  struct Case {
    const char* name;
    std::vector<Route> before;
    Route upsert;
    std::vector<Route> after;
  };
  // An entry matches on the same model or on the same non-empty registry id, and the first match
  // is replaced whole. With r1/a and r2/b stored, upserting r2/a takes slot one and leaves r2/b
  // alone. If empty ids matched each other, upserting ""/a would wrongly overwrite ""/x.
  const std::vector<Case> cases = {
      {"missing file: created with one entry", {}, route("r1", "a"), {route("r1", "a")}},
      {"new model and record: appended", {route("r1", "a")}, route("r2", "b"), {route("r1", "a"), route("r2", "b")}},
      {"same model: replaced in place",
       {route("r1", "a"), route("r2", "b")},
       route("r9", "a", "http://new"),
       {route("r9", "a", "http://new"), route("r2", "b")}},
      {"same record, new model identifier: changed in place",
       {route("r1", "a"), route("r2", "b")},
       route("r2", "b2"),
       {route("r1", "a"), route("r2", "b2")}},
      {"model matches A, record matches later B: only A replaced",
       {route("r1", "a"), route("r2", "b")},
       route("r2", "a"),
       {route("r2", "a"), route("r2", "b")}},
      {"empty registry id matches by model only",
       {route("", "x"), route("r1", "a")},
       route("", "a", "http://z"),
       {route("", "x"), route("", "a", "http://z")}},
      {"no model identifier or address is still stored",
       {route("r1", "a")},
       route("r2", "", ""),
       {route("r1", "a"), route("r2", "", "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::RemoveFile(store_.Path());
    // An empty starting list stands for a missing file, not for a file holding "[]".
    if (!c.before.empty()) {
      ASSERT_TRUE(store_.SaveAll(c.before));
    }
    ASSERT_TRUE(store_.Upsert(c.upsert));
    EXPECT_EQ(load(), c.after);
  }
}

TEST_F(RouteStore, UpsertNeverWritesAKeyAndDropsOldOnes) {
  // The planted key belongs to an entry the upsert does not match, which shows that the whole list
  // is rewritten without keys.
  writeFile(R"([{"ModelID":"m","URL":"http://u","APIKey":"old-key"}])");
  ASSERT_TRUE(store_.Upsert(route("r1", "n", "http://v", kKey1)));
  EXPECT_EQ(file().find("old-key"), std::string::npos);
  EXPECT_EQ(load(), (std::vector<Route>{Route{"", "m", "", "http://u", ""}, route("r1", "n", "http://v")}));
}

TEST_F(RouteStore, RemoveByRegistryIDDropsEveryMatchAndWritesOnlyOnChange) {
  EXPECT_TRUE(store_.RemoveByRegistryID("r1"));
  EXPECT_FALSE(fs::exists(store_.Path())) << "a missing file stays missing";

  // The r1 entries surround r2, so a removal that stops at the first match would leave "c" behind.
  ASSERT_TRUE(store_.SaveAll({route("r1", "a"), route("r2", "b"), route("r1", "c"), route("", "d")}));
  const ino_t before = inodeOf(store_.Path());
  ASSERT_TRUE(store_.RemoveByRegistryID("nobody"));
  // An empty id removes nothing, although route "d" has one.
  ASSERT_TRUE(store_.RemoveByRegistryID(""));
  EXPECT_EQ(inodeOf(store_.Path()), before) << "nothing removed, file not rewritten";

  ASSERT_TRUE(store_.RemoveByRegistryID("r1"));
  EXPECT_EQ(load(), (std::vector<Route>{route("r2", "b"), route("", "d")}));
}

TEST_F(RouteStore, UndecodableFileIsAnErrorAndNeverOverwritten) {
  // In turn: truncated JSON, an object instead of a list, an element that is no object, a member
  // of the wrong type, and a bare string.
  for (std::string bad : {"[{", "{}", "[1]", R"([{"ModelID":7}])", R"("routes")"}) {
    SCOPED_TRACE(bad);
    writeFile(bad);
    auto l = store_.Load();
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().Text().find(kFileName), std::string::npos) << l.error().Text();
    // Both changes must read the list first and stop on its error; writing anyway would destroy
    // the old content.
    EXPECT_FALSE(store_.Upsert(route("r1", "a")));
    EXPECT_FALSE(store_.RemoveByRegistryID("r1"));
    EXPECT_EQ(file(), bad);
  }
}

TEST_F(RouteStore, UnreadableFileIsAnError) {
  // A directory in the file's place fails both reading and replacing, without relying on
  // permission bits.
  fs::create_directory(store_.Path());
  EXPECT_FALSE(store_.Load());
  EXPECT_FALSE(store_.Upsert(route("r1", "a")));
  EXPECT_FALSE(store_.SaveAll({}));
}

// What is not a regular file is refused at once, by name, and left in place: a FIFO is not
// waited on, a link (to /dev/zero) is not followed.
TEST_F(RouteStore, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(store_.Path().c_str(), 0600), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", store_.Path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    auto l = store_.Load();
    ASSERT_FALSE(l);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(l.error().Text().rfind(store_.Path().string() + " is a ", 0), 0u) << l.error().Text();
    EXPECT_FALSE(store_.Upsert(route("r1", "a")));
    EXPECT_FALSE(store_.RemoveByRegistryID("r1"));
    // symlink_status looks at the entry itself, so a link or FIFO replaced by a regular file would
    // be noticed.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(store_.Path())));
    fs::remove(store_.Path());
  }
}

// CONCURRENCY: commands upsert and remove from several threads; no change may be lost.
TEST_F(RouteStore, ConcurrentWritersLoseNoChange) {
  // Names are unique per thread and round, such as "r3-5" with "m3-5", so no upsert replaces
  // another and 8 * 12 = 96 routes must remain.
  constexpr int kThreads = 8, kPerThread = 12;
  ASSERT_TRUE(store_.SaveAll({route("gone", "doomed-0"), route("gone", "doomed-1")}));
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string n = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store_.Upsert(route("r" + n, "m" + n)));
        // The removal runs after thread 0's seventh upsert, while other threads may be writing. A
        // lost update would drop a route or bring the doomed ones back.
        if (t == 0 && i == kPerThread / 2) {
          EXPECT_TRUE(store_.RemoveByRegistryID("gone"));
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  auto routes = load();
  ASSERT_EQ(routes.size(), static_cast<size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string n = std::to_string(t) + "-" + std::to_string(i);
      // The order depends on thread scheduling, so each route is searched for rather than compared
      // by position.
      EXPECT_NE(std::find(routes.begin(), routes.end(), route("r" + n, "m" + n)), routes.end()) << n;
    }
  }
}

TEST(RouteStoreNew, UsesThePerUserDirectoryAndTouchesNoFile) {
  testutil::TempDir tmp;
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  auto store = Store::NewStore();
  ASSERT_TRUE(store) << store.error().Text();
  // The path is built from the overridden variable, so the test stays out of the user's real
  // configuration.
  EXPECT_EQ((*store)->Path(), tmp.path() / "cfg" / "veldrin" / kFileName);
  EXPECT_FALSE(fs::exists((*store)->Path()));
}

}  // namespace
}  // namespace veldrin::modelroute
