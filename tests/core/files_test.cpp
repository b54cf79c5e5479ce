#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testutil/tempdir.h"

namespace veldrin {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st = {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Files, UserDirFollowsXDGAndIsPrivate) {
  testutil::TempDir tmp;
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
  auto dir = files::UserDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  EXPECT_EQ(*dir, tmp.path() / "cfg" / "veldrin");
  EXPECT_EQ(modeOf(*dir), 0700u);
  testutil::ScopedEnv home("HOME", tmp.path().string());
  testutil::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(*files::UserDirPath(), tmp.path() / ".config" / "veldrin");
}

TEST(Files, AtomicWriteCreatesPrivateFilesAndKeepsAnExistingMode) {
  testutil::TempDir tmp;
  auto p = tmp.path() / "state.json";
  ASSERT_TRUE(files::WriteFileAtomic(p, "one").has_value());
  EXPECT_EQ(*files::ReadFile(p), "one");
  EXPECT_EQ(modeOf(p), 0600u);
  ::chmod(p.c_str(), 0640);
  ASSERT_TRUE(files::WriteFileAtomic(p, "two").has_value());
  EXPECT_EQ(*files::ReadFile(p), "two");
  EXPECT_EQ(modeOf(p), 0640u);
  // No temp files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(Is(files::ReadFile(tmp.path() / "missing").error(), files::ErrNotExist()));
  EXPECT_TRUE(files::RemoveFile(tmp.path() / "missing").has_value());
}

TEST(Files, ReadersNeverSeeAMixOfOldAndNew) {
  testutil::TempDir tmp;
  auto p = tmp.path() / "f";
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(files::WriteFileAtomic(p, a).has_value());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(files::WriteFileAtomic(p, i % 2 ? a : b).has_value());
    stop = true;
  });
  while (!stop) {
    auto got = files::ReadFile(p);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got == a || *got == b);
  }
  writer.join();
}

TEST(Files, WriteIntoAMissingDirectoryFailsWithTheReason) {
  auto r = files::WriteFileAtomic("/nonexistent-dir-for-test/x", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace veldrin
