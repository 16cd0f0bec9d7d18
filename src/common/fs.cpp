/*
 * Wraps the POSIX file calls: ScopedFd owns a descriptor, the Retry functions repeat interrupted
 * calls, and the higher helpers build on both. WriteFileAtomic chains mkostemp, WriteAll, fsync,
 * Close and rename; ReadFile opens with OpenRetry and hands the descriptor to ReadFd. SysError
 * takes the errno the failing call left, so it is read straight after that call.
 */
#include "common/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fm {

void ScopedFd::Reset(int fd) {
  // Errors from this close are dropped; Close reports them.
  if (fd_ >= 0) CloseFd(fd_);
  fd_ = fd;
}

// Release empties the object before closing, so it is empty whether or not close fails.
int ScopedFd::Close() { return CloseFd(Release()); }

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  return Error(std::move(text), err == ENOENT ? ErrorKind::NotFound : ErrorKind::None);
}

namespace {

// Calls f again while it fails with EINTR.
template <class F>
auto retryOnEintr(F f) {
  // r takes the call's own return type, and only a negative result with EINTR repeats the call.
  decltype(f()) r;
  do {
    r = f();
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

int OpenRetry(const char* path, int flags, mode_t mode) {
  return retryOnEintr([&] { return ::open(path, flags, mode); });
}

ssize_t ReadRetry(int fd, void* buf, size_t n) {
  return retryOnEintr([&] { return ::read(fd, buf, n); });
}

ssize_t WriteRetry(int fd, const void* buf, size_t n) {
  return retryOnEintr([&] { return ::write(fd, buf, n); });
}

pid_t WaitPidRetry(pid_t pid, int* status, int options) {
  return retryOnEintr([&] { return ::waitpid(pid, status, options); });
}

int CloseFd(int fd) {
  if (fd < 0) return 0;
  int rc = ::close(fd);
  return rc != 0 && errno == EINTR ? 0 : rc;
}

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = WriteRetry(fd, data.data(), data.size());
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status WriteAll(int fd, std::string_view data, std::string_view what) {
  if (!WriteAllFd(fd, data)) return Fail(SysError("write", what, errno));
  return {};
}

Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Fail(SysError("mkdir", path, ENOENT));
  auto makeOne = [&](const std::string& dir) -> Status {
    if (::mkdir(dir.c_str(), mode) == 0 || errno == EEXIST) return {};
    return Fail(SysError("mkdir", dir, errno));
  };
  // Each parent in turn; "a//b" and a trailing slash name no extra part.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    // For "/a/b/c" the loop makes "/a" and "/a/b" and the call below makes "/a/b/c"; starting at 1
    // keeps "/" from being a part.
    if (path[pos - 1] == '/') continue;
    if (auto st = makeOne(path.substr(0, pos)); !st) return st;
  }
  if (auto st = makeOne(path); !st) return st;
  // EEXIST is accepted for any existing entry, so this stat catches a file standing at path.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SysError("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", path, ENOTDIR));
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const size_t slash = path.rfind('/');
  // "f" uses ".", "/f" keeps "/" and "d/f" uses "d".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Beside the target so rename stays within one file system: "d/f" gives "d/.f.tmp-XXXXXX", whose
  // Xs mkostemp replaces in place.
  std::string tmp = dir + (dir.ends_with('/') ? "." : "/.") + base + ".tmp-XXXXXX";
  ScopedFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("create temporary file in", dir, errno));
  auto fail = [&](Error e) -> Status {
    fd.Reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // mkostemp makes the file 0600; fchmod sets the mode exactly, whatever
  // the umask says.
  if (::fchmod(fd.get(), mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (auto st = WriteAll(fd.get(), data, tmp); !st) return fail(st.error());
  // Data reaches disk before the rename, so the new name never points at unsynced content.
  if (::fsync(fd.get()) != 0) return fail(SysError("sync", tmp, errno));
  if (fd.Close() != 0) return fail(SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("rename", path, errno));
  // Make the rename itself durable. A failure here leaves a complete file
  // either way, so it is not reported.
  ScopedFd dfd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.valid()) ::fsync(dfd.get());
  return {};
}

Result<std::string> ReadFd(int fd, std::string_view path, size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ReadRetry(fd, buf, sizeof buf);
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) break;
    // A remainder comparison avoids overflow; exactly max_bytes passes, and with max_bytes 100 and
    // 90 read a 20-byte chunk fails.
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      return Fail("read " + std::string(path) + ": file too large");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  ScopedFd fd(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  return ReadFd(fd.get(), path, max_bytes);
}

}  // namespace fm
