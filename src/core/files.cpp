/*
 * Finds and secures the per-user state folder, and reads, replaces and removes files. Failures
 * come back as errors rather than exceptions for system calls: most carry the path as a payload,
 * while a missing file on reading gives one fixed error that callers recognise by identity. State
 * files are checked by type and size before opening and again on the open descriptor. Writing goes
 * through a temporary file in the target's folder, which is flushed and then renamed over the
 * target, so a failure before the rename leaves the old file as it was.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace veldrin::files {
namespace fs = std::filesystem;

const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

const Error& ErrNotOurs() {
  static const Error e = Error::New("state folder belongs to another user");
  return e;
}

static Error pathError(std::string text, const fs::path& p, const Error* cause = nullptr) {
  return Error::WithPayload(std::move(text), PathProblem{p}, cause);
}

// Takes the error number as an argument because close or unlink may overwrite errno; callers that
// clean up first save it beforehand.
static Error sysError(std::string_view op, const fs::path& p, int err) {
  return pathError(std::string(op) + " " + p.string() + ": " + std::strerror(err), p);
}

static const char* kindOf(mode_t m) {
  if (S_ISDIR(m)) return "a directory";
  if (S_ISFIFO(m)) return "a FIFO";
  if (S_ISSOCK(m)) return "a socket";
  if (S_ISCHR(m)) return "a character device";
  if (S_ISBLK(m)) return "a block device";
  if (S_ISLNK(m)) return "a symbolic link";
  return "not a regular file";
}

Result<fs::path> UserDirPath() {
#ifdef __APPLE__
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("$HOME is not defined");
  return fs::path(home) / "Library" / "Application Support" / "veldrin";
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    fs::path p(xdg);
    // A relative value is an error, not a reason to fall back to $HOME; an unset or empty one does
    // fall back.
    if (!p.is_absolute()) return Fail("path in $XDG_CONFIG_HOME is relative");
    return p / "veldrin";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return fs::path(home) / ".config" / "veldrin";
#endif
}

Result<fs::path> UserDir() {
  auto p = UserDirPath();
  if (!p) return p;
  std::error_code ec;
  // A failure here is not reported on its own: if the parent is still missing, the mkdir below
  // fails and reports it.
  fs::create_directories(p->parent_path(), ec);
  // An existing entry is accepted here, whatever it is; SecureDir then rejects one that is not a
  // directory or has another owner.
  if (::mkdir(p->c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysError("mkdir", *p, errno));
  if (auto st = SecureDir(*p); !st) return Fail(st.error());
  return p;
}

Status SecureDir(const fs::path& dir) {
  // One descriptor for the check and the change, so both concern the same folder.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOTDIR) return Fail(pathError("not a directory: " + dir.string(), dir));
    return Fail(sysError("open", dir, errno));
  }
  struct stat st = {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(sysError("stat", dir, e));
  }
  // Ownership is checked before the mode, so another user's folder is refused without being
  // changed, even when this process could change it.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(pathError("the state folder " + dir.string() + " belongs to uid " + std::to_string(st.st_uid) +
                              ", not to this user (uid " + std::to_string(::geteuid()) + "); refusing to use it",
                          dir, &ErrNotOurs()));
  }
  // The mask includes the set-id and sticky bits, so 0755 and 01700 are both reset to 0700, while
  // an exact 0700 skips the call.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(sysError("chmod 0700", dir, e));
  }
  ::close(fd);
  return {};
}

// Reads `fd` to its end and closes it. Past `limit` bytes it stops and sets `overLimit`: a file that
// grows while it is read is still held to the limit.
static Result<std::string> readAndClose(int fd, const fs::path& p, std::uintmax_t limit, bool& overLimit) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(sysError("read", p, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each piece, so the text may pass the limit by up to one buffer before it is
    // dropped. Exactly `limit` bytes is accepted: with a limit of 10, the 11th byte triggers the
    // refusal.
    if (out.size() > limit) {
      ::close(fd);
      overLimit = true;
      return std::string();
    }
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(ErrNotExist());
    return Fail(sysError("open", p, errno));
  }
  bool tooLarge = false;
  // No size can exceed this limit, so the flag stays false and is not looked at.
  return readAndClose(fd, p, std::numeric_limits<std::uintmax_t>::max(), tooLarge);
}

Result<std::string> ReadStateFile(const fs::path& p, std::uintmax_t limit) {
  auto refuse = [&](mode_t m) {
    return Fail(pathError(p.string() + " is " + kindOf(m) + ", not a regular file; refusing to read it", p));
  };
  auto tooLarge = [&] {
    return Fail(pathError(p.string() + " is larger than " + std::to_string(limit) + " bytes; refusing to read it", p));
  };
  // Looked at before opening, so no FIFO or device is ever opened.
  struct stat st = {};
  // lstat describes a link itself, so a symbolic link is refused below even when it points to a
  // regular file.
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(ErrNotExist());
    return Fail(sysError("stat", p, errno));
  }
  if (!S_ISREG(st.st_mode)) return refuse(st.st_mode);
  // Refuses a file already too large without reading any of it; readAndClose covers growth after
  // this point.
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return tooLarge();

  // Whatever took its place since then is not followed and not waited on.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(ErrNotExist());
    // With O_NOFOLLOW, ELOOP is how open reports a link as the last path component, so it gets the
    // same message as one found by lstat.
    if (errno == ELOOP) return refuse(S_IFLNK);
    return Fail(sysError("open", p, errno));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = errno;
    ::close(fd);
    // A successful fstat reaches this branch only with another file type, so a regular mode, left
    // from the lstat above, means fstat itself failed.
    if (S_ISREG(st.st_mode)) return Fail(sysError("stat", p, e));
    return refuse(st.st_mode);
  }
  bool grewPast = false;
  auto out = readAndClose(fd, p, limit, grewPast);
  if (grewPast) return tooLarge();
  return out;
}

Status WriteFileAtomic(const fs::path& p, std::string_view data, const std::function<Status()>& beforeReplace) {
  // rename would refuse it too, but only after `beforeReplace` had run.
  struct stat st = {};
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Fail(pathError("cannot write " + p.string() + ": a directory is in its place", p));

  // A bare file name has an empty parent, which stands for the current folder.
  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  // For "conf/state" this gives "conf/.state.tmp-XXXXXX". mkostemp replaces the X's in place, so
  // `tmpl` afterwards names the real file. Staying in the target's folder lets rename work, as it
  // cannot cross file systems.
  std::string tmpl = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return Fail(sysError("create temp file in", dir, errno));
  // Only for use while `fd` is open; the steps after close remove the temporary file themselves.
  auto fail = [&](std::string_view op) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(sysError(op, p, e));
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take only part of the data, so the loop continues from the new offset.
    off += static_cast<size_t>(n);
  }
  // Private whatever the umask, or the mode of the file it replaces, said.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(sysError("close", p, e));
  }
  if (beforeReplace) {
    // Runs once the new content is complete but the old file is still in place. Its error is
    // returned unchanged and cancels the replacement.
    if (auto st = beforeReplace(); !st) {
      ::unlink(tmpl.c_str());
      return st;
    }
  }
  // rename replaces a link at `p` itself; its target is never written.
  if (::rename(tmpl.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(sysError("rename", p, e));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure in this step is not reported, since the new file is already in place by now.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status RemoveFile(const fs::path& p) {
  // A file that is already gone counts as removed, so repeating the call succeeds. For a symbolic
  // link, the link goes and its target stays.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(sysError("remove", p, errno));
  return {};
}

}  // namespace veldrin::files
