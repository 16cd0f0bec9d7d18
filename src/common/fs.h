// File helpers shared by both programs: an owning file descriptor, system
// calls retried on EINTR, an atomic whole-file write, mkdir -p and a bounded
// whole-file read. Errors name the operation and the path
// ("write /var/lib/x/.agent.json.tmp-Ab12Cd: No space left on device"); a
// missing file or directory fails with ErrorKind::NotFound (the text stays
// the system's: "open /x: No such file or directory"). All functions are
// thread-safe in the sense of the system calls they wrap.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fm {

// Owns one file descriptor and closes it when it goes; -1 means none.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds fd instead.
  void Reset(int fd = -1);
  // Closes now and reports the close error (a late write error on some file
  // systems); the descriptor is gone either way.
  int Close();

 private:
  int fd_ = -1;
};

// "op path: strerror(err)", with ErrorKind::NotFound for ENOENT.
Error SysError(std::string_view op, std::string_view path, int err);

// The system calls below, retried while they fail with EINTR; otherwise
// they return what the call returns, with errno set.
int OpenRetry(const char* path, int flags, mode_t mode = 0);
ssize_t ReadRetry(int fd, void* buf, size_t n);
ssize_t WriteRetry(int fd, const void* buf, size_t n);
pid_t WaitPidRetry(pid_t pid, int* status, int options);
// close(2) is never retried: on Linux the descriptor is released even when
// it reports EINTR, and a second close could hit a reused number.
int CloseFd(int fd);

// Writes all of data, completing short writes. On failure returns false
// with errno set; some bytes may have been written.
bool WriteAllFd(int fd, std::string_view data);
// The same with an error "write <what>: reason".
Status WriteAll(int fd, std::string_view data, std::string_view what);

// mkdir -p: creates path and its missing parents with mode (less the
// umask). Succeeds when path already is a directory; fails "mkdir P: reason"
// naming the first part that could not be made, or "mkdir P: Not a
// directory" when path exists as something else.
Status MakeDirs(const std::string& path, mode_t mode);

// Replaces path with data so that a crash leaves either the old or the new
// content: a temporary file in the same directory (close-on-exec, the given
// mode whatever the umask), all of data written and synced, renamed over
// path, then the directory synced. The directory must exist. On failure
// path is untouched and the temporary file is removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Reads the whole file at path. Fails when it cannot be opened or read, or
// holds more than max_bytes ("read P: file too large"); NotFound when
// missing.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);

// Reads fd to its end the same way; path only names it in errors.
Result<std::string> ReadFd(int fd, std::string_view path, size_t max_bytes);

}  // namespace fm
