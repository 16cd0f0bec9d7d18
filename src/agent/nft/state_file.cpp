#include "agent/nft/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace fm::nft {

namespace {

std::string sysText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

Status makeDirs(const std::string& dir) {
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    std::string prefix = dir.substr(0, pos);
    if (!prefix.ends_with('/') && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(sysText("mkdir", prefix, errno));
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fail(sysText("mkdir", dir, errno));
  return {};
}

std::string dirOrDot(const std::string& dir) { return dir.empty() ? "." : dir; }

}  // namespace

std::string StateFilePath(const std::string& dir, std::string_view name) {
  return dirOrDot(dir) + "/" + std::string(name);
}

Status WriteStateFile(const std::string& dir_in, std::string_view name, std::string_view data) {
  const std::string dir = dirOrDot(dir_in);
  if (Status s = makeDirs(dir); !s) return s;
  const std::string path = StateFilePath(dir, name);
  std::string tmp = dir + "/." + std::string(name) + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(sysText("create temporary file in", dir, errno));
  auto fail = [&](std::string text) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(text));
  };
  if (::fchmod(fd, 0600) != 0) return fail(sysText("chmod", tmp, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysText("write", tmp, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(sysText("sync", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysText("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysText("rename", path, err));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> ReadStateFile(const std::string& dir, std::string_view name, size_t max_bytes) {
  const std::string path = StateFilePath(dir, name);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(sysText("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(sysText("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(path + ": not a regular file");
  if (st.st_uid != ::geteuid()) return Fail(path + ": owned by another user");
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(path + ": permissions " + mode + " are not owner-only");
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return Fail(path + ": file too large");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysText("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return Fail(path + ": file too large");
  }
  return out;
}

Status RemoveStateFile(const std::string& dir, std::string_view name) {
  const std::string path = StateFilePath(dir, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(sysText("remove", path, errno));
  return {};
}

}  // namespace fm::nft
