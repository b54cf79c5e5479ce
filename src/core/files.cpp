#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace veldrin::files {
namespace fs = std::filesystem;

const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

static Error sysError(std::string_view op, const fs::path& p, int err) {
  return Error::New(std::string(op) + " " + p.string() + ": " + std::strerror(err));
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
  fs::create_directories(p->parent_path(), ec);
  if (::mkdir(p->c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysError("mkdir", *p, errno));
  struct stat st = {};
  if (::stat(p->c_str(), &st) != 0) return Fail(sysError("stat", *p, errno));
  if (!S_ISDIR(st.st_mode)) return Fail("not a directory: " + p->string());
  return p;
}

Result<std::string> ReadFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Fail(ErrNotExist());
    return Fail(sysError("open", p, errno));
  }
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
  }
  ::close(fd);
  return out;
}

Status WriteFileAtomic(const fs::path& p, std::string_view data) {
  mode_t mode = 0600;
  struct stat st = {};
  if (::stat(p.c_str(), &st) == 0) mode = st.st_mode & 07777;

  fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  std::string tmpl = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return Fail(sysError("create temp file in", dir, errno));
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
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(sysError("close", p, e));
  }
  if (::rename(tmpl.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return Fail(sysError("rename", p, e));
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status RemoveFile(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Fail(sysError("remove", p, errno));
  return {};
}

}  // namespace veldrin::files
