#include "common/records.h"

namespace fm::agent {
// The version line the agent prints for -version.
std::string_view VersionLine() { return "FerryMesh agent 0.1.0-dev"; }
}  // namespace fm::agent
