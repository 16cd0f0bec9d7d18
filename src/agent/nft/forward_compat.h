// Keeps a host's `ip filter FORWARD` chain from dropping forwarded
// connections: one accept rule for the connection mark at its top while
// forwarding rules are active. Touches no manager state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/nft/table_ops.h"
#include "common/error.h"

namespace fm::nft {

// Inserts the mark-accept rule unless the chain is missing or already holds
// one; iptables first, nft as the fallback.
Status ensureForwardCompatibility(FilterPrograms& programs);
// Removes every copy, through iptables and through nft handles; collects all
// failures into one error joined by "; ".
Status removeForwardCompatibility(FilterPrograms& programs);

Status ensureForwardCompatibilityWithIPTables(FilterPrograms& programs);
bool nftChainExists(FilterPrograms& programs, std::string_view family, std::string_view table,
                    std::string_view chain);
// Handles of the mark-accept rules in listing order; a missing chain lists none.
Result<std::vector<std::string>> forwardCompatibilityHandles(FilterPrograms& programs);
// True when the line mentions the mark in any letter case.
bool hasFerryMeshForwardMark(std::string_view line);
// A mark rule: has the mark and " accept".
bool isForwardMarkAcceptRule(std::string_view line);
// The first word after the last "# handle ", or "".
std::string handleOf(std::string_view line);

}  // namespace fm::nft
