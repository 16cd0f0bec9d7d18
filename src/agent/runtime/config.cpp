#include "agent/runtime/config.h"

#include "common/fs.h"

namespace fm::agent {
namespace {

// The file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxConfigBytes = 1 << 20;

// An empty directory name means the working directory.
std::string dirOrDot(const std::string& dir) { return dir.empty() ? "." : dir; }

}  // namespace

std::string ConfigPath(const std::string& dir) {
  return dirOrDot(dir) + "/" + std::string(kConfigFileName);
}

Result<Config> LoadConfig(const std::string& dir) {
  std::string path = ConfigPath(dir);
  auto text = ReadFile(path, kMaxConfigBytes);
  if (!text) return Fail(text.error());
  Config cfg;
  if (auto st = json::Decode(*text, cfg); !st) return Fail(st.error().Context("decode " + path));
  cfg.data_dir = dir;
  return cfg;
}

Status SaveConfig(const Config& cfg) {
  const std::string dir = dirOrDot(cfg.data_dir);
  if (auto st = MakeDirs(dir, 0700); !st) return st;
  auto body = json::Encode(cfg, /*indent=*/true);
  if (!body) return Fail(body.error());

  // The file holds the node secret: owner-only whatever the umask says.
  return WriteFileAtomic(ConfigPath(dir), *body, 0600);
}

}  // namespace fm::agent
