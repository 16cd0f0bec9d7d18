// One apply report per received rule, for every apply outcome.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/nft/probes.h"
#include "agent/nft/types.h"
#include "common/records.h"

namespace fm::nft {

inline constexpr std::string_view kStateApplied = "applied";
inline constexpr std::string_view kStateDryRun = "dry_run";
inline constexpr std::string_view kStateError = "error";

// state is "applied", "dry_run" or "error"; message is used only with "error".
// An enabled, resolved rule that the renderer refuses (renderRefusal) is
// reported "error" with the refusal whatever the state: it was left out. So
// is a rule that loses a port collision (portConflicts), with a message
// naming the rule that holds the port. Reports carry the target's
// addresses (target_ip, target_ip6) and, for a rule that forwards, the
// client families it serves (servedFamilies). A rule with several targets
// carries each target's health (target_status, in the rule's order); when
// none is healthy it is reported "error" with a message naming them all,
// although it is loaded and forwards to all of them.
List<RuleApplyReport> buildApplyReports(const std::vector<ForwardRule>& rules,
                                        const std::vector<resolvedRule>& resolved,
                                        const ProbeMap& probes, std::string_view state,
                                        std::string_view message, Time checked_at);

}  // namespace fm::nft
