#pragma once
// The per-user directory and whole-file reads and atomic writes.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace veldrin::files {

// Returned (by identity) when a file to read does not exist.
const Error& ErrNotExist();

// $XDG_CONFIG_HOME (or ~/.config) + "/veldrin" on Linux; ~/Library/Application Support/veldrin on
// macOS. Created with mode 0700 when missing.
Result<std::filesystem::path> UserDir();
// The directory that would be used, without creating it.
Result<std::filesystem::path> UserDirPath();

Result<std::string> ReadFile(const std::filesystem::path& p);

// Writes through a temp file in the same directory, fsync, rename and a directory fsync, so a
// reader or a crash never sees a partial file. A new file gets mode 0600; an existing file keeps
// its mode.
Status WriteFileAtomic(const std::filesystem::path& p, std::string_view data);

// Removes a file; a missing file is not an error.
Status RemoveFile(const std::filesystem::path& p);

}  // namespace veldrin::files
