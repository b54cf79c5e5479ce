#pragma once
// The per-user directory and whole-file reads and atomic writes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veldrin::files {

// Returned (by identity) when a file to read does not exist.
const Error& ErrNotExist();
// The state folder belongs to another user (wrapped, with the folder as a PathProblem).
const Error& ErrNotOurs();

// Carried (see Error::As) by every error about a state file or folder: which one it was.
struct PathProblem {
  std::filesystem::path path;
};

// A state file is a few kilobytes; anything past this is refused instead of read.
inline constexpr std::uintmax_t kMaxStateFileSize = 4u << 20;

// $XDG_CONFIG_HOME (or ~/.config) + "/veldrin" on Linux; ~/Library/Application Support/veldrin on
// macOS. Created when missing and made private with SecureDir.
Result<std::filesystem::path> UserDir();
// The directory that would be used, without creating it.
Result<std::filesystem::path> UserDirPath();
// An existing state folder of this user is put to mode 0700; one that belongs to another user is
// refused (ErrNotOurs): whoever owns it could read or swap what is written there.
Status SecureDir(const std::filesystem::path& dir);

Result<std::string> ReadFile(const std::filesystem::path& p);

// A state file: a link is not followed, opening never blocks (a FIFO, a device), and anything but
// a regular file of at most `limit` bytes is refused with an error naming the file. A missing file
// gives ErrNotExist.
Result<std::string> ReadStateFile(const std::filesystem::path& p, std::uintmax_t limit = kMaxStateFileSize);

// Writes through a temp file in the same directory, fsync, rename and a directory fsync, so a
// reader or a crash never sees a partial file. The file gets mode 0600 whatever was there; a link
// in its place is replaced, never followed; a directory in its place is refused before anything
// is written. `beforeReplace`, when given, runs once the new content is safely on disk and before
// it takes the file's place; its failure leaves the old file as it was and is returned.
Status WriteFileAtomic(const std::filesystem::path& p, std::string_view data,
                       const std::function<Status()>& beforeReplace = {});

// Removes a file; a missing file is not an error.
Status RemoveFile(const std::filesystem::path& p);

}  // namespace veldrin::files
