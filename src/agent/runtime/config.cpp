#include "agent/runtime/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/runtime/metrics.h"

namespace fm::agent {
namespace {

// The file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxConfigBytes = 1 << 20;

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// mkdir -p with mode 0700 for every directory it creates.
Status makeDirs(const std::string& dir) {
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    std::string prefix = dir.substr(0, pos);
    if (!prefix.ends_with('/') && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(sysError("mkdir", prefix, errno));
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(sysError("mkdir", dir, errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(sysError("mkdir", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(sysError("mkdir", dir, ENOTDIR));
  return {};
}

// An empty directory name means the working directory.
std::string dirOrDot(const std::string& dir) { return dir.empty() ? "." : dir; }

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string ConfigPath(const std::string& dir) {
  return dirOrDot(dir) + "/" + std::string(kConfigFileName);
}

Result<Config> LoadConfig(const std::string& dir) {
  std::string path = ConfigPath(dir);
  auto text = readWholeFile(path, kMaxConfigBytes + 1);
  if (!text) return Fail(sysError("open", path, errno));
  if (text->size() > kMaxConfigBytes) return Fail("read " + path + ": file too large");
  Config cfg;
  if (auto st = json::Decode(*text, cfg); !st) return Fail(st.error().Context("decode " + path));
  cfg.data_dir = dir;
  return cfg;
}

Status SaveConfig(const Config& cfg) {
  const std::string dir = dirOrDot(cfg.data_dir);
  if (auto st = makeDirs(dir); !st) return st;
  auto body = json::Encode(cfg, /*indent=*/true);
  if (!body) return Fail(body.error());

  std::string path = ConfigPath(dir);
  std::string tmp = dir + "/.agent.json.tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(sysError("create temporary file in", dir, errno));
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The file holds the node secret: owner-only whatever the umask says.
  if (::fchmod(fd, 0600) != 0) return fail(sysError("chmod", tmp, errno));
  if (auto st = writeAll(fd, *body, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(sysError("sync", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(sysError("rename", path, err));
  }
  // Make the rename itself durable; a failure here leaves a complete file
  // either way, so it is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace fm::agent
