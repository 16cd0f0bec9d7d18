// The strict firewall guard (table inet ferrymesh_guard) and the firewall
// options: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/nft/types.h"
#include "common/time.h"

namespace fm::nft {

// Mode trimmed and lower-cased: "strict" or else "managed"; ports through
// normalizePorts; delay <= 0 -> 60 s, then clamped to 15..600 s.
FirewallOptions normalizeFirewallOptions(std::string_view mode, const std::vector<int>& ssh_ports,
                                         Duration rollback_delay);

// Ports 1..65535, first occurrences, ascending; {22} when none is left.
std::vector<int> normalizePorts(const std::vector<int>& ports);

// The guard script; always ends in a newline. Both families: SSH ports and
// ICMP are open to both, each forwarded listen port to the families its rule
// serves (servesFamily).
std::string RenderFirewallGuard(const std::vector<resolvedRule>& rules,
                                const std::vector<int>& ssh_ports);

}  // namespace fm::nft
