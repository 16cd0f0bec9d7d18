#include "common/records.h"

namespace fm::panel {
// The version line the panel prints for -version.
std::string_view VersionLine() { return "FerryMesh 0.1.0-dev"; }
}  // namespace fm::panel
