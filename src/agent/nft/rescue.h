// Removal of everything the agent put into the packet filter, printing each
// table before it goes. Works without configuration or panel.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "agent/nft/table_ops.h"
#include "common/error.h"

namespace fm::nft {

// The whole rescue: FORWARD mark rule (a failure only prints a warning), then
// tables inet ferrymesh, ip ferrymesh (of earlier versions) and inet
// ferrymesh_guard, then (when state_dir is not empty) the pending firewall
// rollback record in state_dir, so that a later start does not act on a
// guard that is gone. The local rule cache stays. w may be null (output
// discarded). Succeeds when all three tables are gone.
Status RescueFerryMeshTable(std::ostream* w, const std::string& state_dir = "");
Status RescueFerryMeshTable(std::ostream* w, FilterPrograms& programs,
                            const std::string& state_dir = "");

// Lists, flushes and deletes one table; a missing table is no error.
Status rescueNFTTable(std::ostream* w, FilterPrograms& programs, std::string_view family,
                      std::string_view name);

}  // namespace fm::nft
