/*
 * Returns the id kept in the data directory. If the file exists, its trimmed contents are
 * validated and returned. Only a NotFound read error leads to generating a fresh id and writing
 * it. Any other error is passed up.
 */
#include "agent/runtime/installation_id.h"

#include "common/agent_wire.h"
#include "common/crypto.h"
#include "common/fs.h"
#include "common/strings.h"

namespace fm::agent {

std::string InstallationIDPath(const std::string& dir) {
  return (dir.empty() ? std::string(".") : dir) + "/" + std::string(kInstallationIDFileName);
}

Result<std::string> LoadOrCreateInstallationID(const std::string& dir) {
  const std::string path = InstallationIDPath(dir);
  auto text = ReadFile(path, 4096);
  if (text) {
    std::string id(TrimSpace(*text));
    // After trimming, the id must be within the length bounds and use only kTokenAlphabet
    // characters.
    if (id.size() < kMinInstallationID || id.size() > kMaxInstallationID ||
        id.find_first_not_of(kTokenAlphabet) != std::string::npos) {
      return Fail("invalid installation id in " + path);
    }
    return id;
  }
  // Other failures, such as a permission error, are returned, so an id is never regenerated over a
  // file that exists but cannot be read.
  if (!text.error().Is(ErrorKind::NotFound)) return Fail(text.error());

  auto id = RandomToken(static_cast<int>(kInstallationIDLength));
  if (!id) return Fail(id.error());
  if (auto st = MakeDirs(dir.empty() ? "." : dir, 0700); !st) return Fail(st.error());
  if (auto st = WriteFileAtomic(path, *id, 0600); !st) return Fail(st.error());
  return *id;
}

}  // namespace fm::agent
