/*
 * Keeps small state files in one directory. A write creates the directory with MakeDirs and
 * replaces the file atomically with owner-only modes. A read opens the file without following
 * symlinks. It then refuses the file if it is not regular, belongs to another user, is open to
 * group or others, or is over the size cap, and only then reads it.
 */
#include "agent/nft/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/fs.h"

namespace fm::nft {

namespace {

std::string dirOrDot(const std::string& dir) { return dir.empty() ? "." : dir; }

}  // namespace

std::string StateFilePath(const std::string& dir, std::string_view name) {
  return dirOrDot(dir) + "/" + std::string(name);
}

Status WriteStateFile(const std::string& dir_in, std::string_view name, std::string_view data) {
  const std::string dir = dirOrDot(dir_in);
  if (Status s = MakeDirs(dir, 0700); !s) return s;
  return WriteFileAtomic(StateFilePath(dir, name), data, 0600);
}

Result<std::string> ReadStateFile(const std::string& dir, std::string_view name, size_t max_bytes) {
  const std::string path = StateFilePath(dir, name);
  // O_NOFOLLOW makes a symlink at the path fail the open, and every check below uses fstat on the
  // open descriptor, so the checks describe the file that is actually read.
  ScopedFd fd(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Fail(SysError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file");
  if (st.st_uid != ::geteuid()) return Fail(path + ": owned by another user");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(path + ": permissions " + mode + " are not owner-only");
  }
  // An oversized file fails on its stat size before any byte is read; ReadFd is still given
  // max_bytes.
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return Fail("read " + path + ": file too large");
  return ReadFd(fd.get(), path, max_bytes);
}

Status RemoveStateFile(const std::string& dir, std::string_view name) {
  const std::string path = StateFilePath(dir, name);
  // ENOENT counts as success, so removing a file twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SysError("remove", path, errno));
  return {};
}

}  // namespace fm::nft
