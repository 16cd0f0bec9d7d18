// Reachability probes of rule targets, run one after another.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/nft/dialer.h"
#include "agent/nft/types.h"
#include "common/records.h"
#include "common/time.h"

namespace fm::nft {

// Rule id -> that rule's probe results in probe order.
using ProbeMap = std::map<std::string, std::vector<RuleProbeResult>>;

inline constexpr size_t kMaxProbedRules = 16;
inline constexpr Duration kProbeTimeout = std::chrono::milliseconds(800);

// Probes the first 16 resolved rules, each protocol of each in turn.
ProbeMap probeResolvedRules(Dialer& dialer, const Clock& clock,
                            const std::vector<resolvedRule>& resolved);

// One probe of rule.target_host:target_port. tcp: connect within 800 ms; udp:
// open a socket and send one zero byte; another protocol: "unsupported
// protocol". Never fails: the outcome is in ok/error.
RuleProbeResult probeTarget(Dialer& dialer, const Clock& clock, std::string_view protocol,
                            const ForwardRule& rule);

}  // namespace fm::nft
