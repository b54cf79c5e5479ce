/*
 * Checks file handling for the program's own state: private folders, atomic replacement, and reads
 * that refuse unsuitable files. Each test that touches the disk works in its own temporary folder,
 * except the last, which needs a path that does not exist. Permission bits are read back with
 * modeOf, and failures are checked by identity, by text or by the PathProblem they carry.
 */
#include "core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "testutil/tempdir.h"

namespace veldrin {
namespace {

namespace fs = std::filesystem;

// Follows links, so it reports the target's mode. The mask keeps the permission, setuid, setgid
// and sticky bits and drops the file type. If stat fails the zeroed struct gives 0, which matches
// none of the expected modes.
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
  ::chmod(dir->c_str(), 0755);  // an existing folder is made private too
  ASSERT_TRUE(files::UserDir().has_value());
  EXPECT_EQ(modeOf(*dir), 0700u);
  testutil::ScopedEnv home("HOME", tmp.path().string());
  testutil::ScopedEnv noXdg("XDG_CONFIG_HOME", std::nullopt);
  // With XDG_CONFIG_HOME out of the way the folder falls back to .config under HOME.
  EXPECT_EQ(*files::UserDirPath(), tmp.path() / ".config" / "veldrin");
}

TEST(Files, AtomicWriteLeavesAPrivateRegularFileWhateverWasThere) {
  testutil::TempDir tmp;
  auto p = tmp.path() / "state.json";
  ASSERT_TRUE(files::WriteFileAtomic(p, "one").has_value());
  EXPECT_EQ(*files::ReadFile(p), "one");
  EXPECT_EQ(modeOf(p), 0600u);
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(files::WriteFileAtomic(p, "two").has_value());
  EXPECT_EQ(*files::ReadFile(p), "two");
  EXPECT_EQ(modeOf(p), 0600u);
  // A link in its place is replaced; its target is neither written nor changed.
  auto target = tmp.path() / "target";
  ASSERT_TRUE(files::WriteFileAtomic(target, "target").has_value());
  ::chmod(target.c_str(), 0644);
  fs::remove(p);
  fs::create_symlink(target, p);
  ASSERT_TRUE(files::WriteFileAtomic(p, "three").has_value());
  // symlink_status looks at the entry itself; a plain is_regular_file(p) would also accept a link
  // to a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(*files::ReadFile(target), "target");
  EXPECT_EQ(modeOf(target), 0644u);
  // No temp files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 2);
  EXPECT_TRUE(Is(files::ReadFile(tmp.path() / "missing").error(), files::ErrNotExist()));
  // Removing a file that is not there counts as success, while reading one is an error.
  EXPECT_TRUE(files::RemoveFile(tmp.path() / "missing").has_value());
}

// What runs before the new content takes the file's place decides: its failure leaves the old
// file; a directory in the file's place is refused before it runs.
TEST(Files, AtomicWriteStepBeforeReplacing) {
  testutil::TempDir tmp;
  auto p = tmp.path() / "state.json";
  ASSERT_TRUE(files::WriteFileAtomic(p, "old").has_value());
  int ran = 0;
  // The step runs while the old content is still in place, and its error becomes the result of the
  // whole write.
  auto refused = files::WriteFileAtomic(p, "new", [&]() -> Status {
    ++ran;
    EXPECT_EQ(*files::ReadFile(p), "old") << "not replaced yet";
    return Fail("keyring locked");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "keyring locked");
  EXPECT_EQ(*files::ReadFile(p), "old");
  // Only state.json remains, so the refused write left no temp file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  // The comma expression counts the call and then returns a successful Status.
  ASSERT_TRUE(files::WriteFileAtomic(p, "new", [&]() -> Status { return ++ran, Status{}; }));
  EXPECT_EQ(*files::ReadFile(p), "new");
  EXPECT_EQ(ran, 2);

  auto dir = tmp.path() / "dir.json";
  fs::create_directories(dir);
  auto st = files::WriteFileAtomic(dir, "x", [&]() -> Status { return ++ran, Status{}; });
  ASSERT_FALSE(st);
  // Still 2: the directory was refused before the step could run.
  EXPECT_EQ(ran, 2);
  EXPECT_NE(st.error().Text().find(dir.string()), std::string::npos) << st.error().Text();
  ASSERT_NE(st.error().As<files::PathProblem>(), nullptr);
  EXPECT_EQ(st.error().As<files::PathProblem>()->path, dir);
}

// A state file is read only when it is a regular file of sane size: never through a link, never
// waiting on a FIFO, never reading a device without end. Each refusal names the file.
TEST(Files, StateFileReadRefusesWhatIsNotASmallRegularFile) {
  testutil::TempDir tmp;
  auto path = [&](const char* n) { return tmp.path() / n; };
  ASSERT_TRUE(files::WriteFileAtomic(path("ok.json"), "[]"));
  // Following this link would lead to a device that never reports end of file.
  fs::create_symlink("/dev/zero", path("zero-link.json"));
  fs::create_symlink(path("ok.json"), path("ok-link.json"));
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none, so a
  // careless read would hang the test.
  ASSERT_EQ(::mkfifo(path("fifo.json").c_str(), 0600), 0);
  fs::create_directories(path("dir.json"));
  ASSERT_TRUE(files::WriteFileAtomic(path("big.json"), std::string(64, 'x')));

  struct Case {
    const char* name;
    std::uintmax_t limit;
    const char* want;  // "" for a successful read
  } cases[] = {
      {"ok.json", files::kMaxStateFileSize, ""},
      {"zero-link.json", files::kMaxStateFileSize, "is a symbolic link, not a regular file"},
      {"ok-link.json", files::kMaxStateFileSize, "is a symbolic link, not a regular file"},
      {"fifo.json", files::kMaxStateFileSize, "is a FIFO, not a regular file"},
      {"dir.json", files::kMaxStateFileSize, "is a directory, not a regular file"},
      {"big.json", 63, "is larger than 63 bytes"},
      {"big.json", 64, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is inclusive: the 64-byte big.json is read with a limit of 64 and refused with 63.
    auto got = files::ReadStateFile(path(c.name), c.limit);
    if (!*c.want) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // rfind with position 0 is a prefix test: the message must start with the path and the reason
    // but may go on after them.
    EXPECT_EQ(got.error().Text().rfind(path(c.name).string() + " " + c.want, 0), 0u) << got.error().Text();
    ASSERT_NE(got.error().As<files::PathProblem>(), nullptr);
    EXPECT_EQ(got.error().As<files::PathProblem>()->path, path(c.name));
  }
  EXPECT_TRUE(Is(files::ReadStateFile(path("missing")).error(), files::ErrNotExist()));
  EXPECT_EQ(files::kMaxStateFileSize, 4u << 20);
}

TEST(Files, StateFolderIsMadePrivateWhenOursAndRefusedOtherwise) {
  testutil::TempDir tmp;
  auto dir = tmp.path() / "veldrin";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_TRUE(files::SecureDir(dir).has_value());
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_FALSE(files::SecureDir(tmp.path() / "missing"));

  // Only root may give a folder away, so for other users the test ends here with the first half
  // checked.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  ::chmod(dir.c_str(), 0755);
  auto st = files::SecureDir(dir);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), files::ErrNotOurs()));
  EXPECT_EQ(st.error().Text(),
            "the state folder " + dir.string() + " belongs to uid 65534, not to this user (uid 0); refusing to use it");
  // The owner has to be checked before the mode is touched; otherwise root would have turned this
  // into 0700.
  EXPECT_EQ(modeOf(dir), 0755u) << "another user's folder is left as it is";
  testutil::ScopedEnv xdg("XDG_CONFIG_HOME", tmp.path().string());
  // UserDir resolves to the same veldrin folder under this root and passes the refusal on.
  EXPECT_TRUE(Is(files::UserDir().error(), files::ErrNotOurs()));
}

TEST(Files, ReadersNeverSeeAMixOfOldAndNew) {
  testutil::TempDir tmp;
  auto p = tmp.path() / "f";
  // Both contents are uniform and equally long, so a mixed read matches neither, and nor does a
  // shortened one.
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  ASSERT_TRUE(files::WriteFileAtomic(p, a).has_value());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(files::WriteFileAtomic(p, i % 2 ? a : b).has_value());
    stop = true;
  });
  // Reads for as long as the writer keeps replacing the file, so the two overlap; the writer
  // raises `stop` after its 200th write.
  while (!stop) {
    auto got = files::ReadFile(p);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got == a || *got == b);
  }
  writer.join();
}

// The missing parent folder is not created; the system's own reason reaches the error text.
TEST(Files, WriteIntoAMissingDirectoryFailsWithTheReason) {
  auto r = files::WriteFileAtomic("/nonexistent-dir-for-test/x", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace veldrin
