// The installation id: a random value the agent keeps in its data directory
// from before its first registration. A registration repeated after a lost
// reply carries the same id, which is how the panel tells this installation
// from someone who merely saw the (spent) token.
#pragma once

#include <string>

#include "common/error.h"

namespace fm::agent {

inline constexpr std::string_view kInstallationIDFileName = "installation-id";

// <dir>/installation-id ("." when dir is empty).
std::string InstallationIDPath(const std::string& dir);

// The id stored in dir, made first when there is none: kInstallationIDLength
// random token characters, the directory created with mode 0700 and the
// file written atomically with mode 0600. A file that holds anything but 16
// to 64 token characters (surrounding blanks aside) is an error naming it,
// and is left as it is.
Result<std::string> LoadOrCreateInstallationID(const std::string& dir);

}  // namespace fm::agent
