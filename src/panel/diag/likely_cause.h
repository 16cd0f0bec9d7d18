// The one sentence that names the most likely cause of trouble of a rule.
#pragma once

#include <string>
#include <vector>

#include "common/records.h"
#include "common/time.h"
#include "panel/diag/trends.h"
#include "panel/store/data.h"

namespace fm::panel {

// The first matching cause. node is nullptr when the rule's node does not
// exist; report is an empty record when there is none; findings are the
// rule's own findings together with those of its node, whose codes select
// their own sentences: what the node's kernel checks found (forwarding off,
// another firewall's forward chain, no route) comes first after the rule's
// own apply failure, an unanswered target before the address and load
// guesses, conntrack drops before conntrack pressure.
std::string likelyRuleCause(const std::vector<RuleCounter>& counters,
                            const std::vector<RuleCounterRate>& rates,
                            const std::vector<TargetIPSample>& history, const ForwardRule& rule,
                            const Node* node, const RuleApplyReport& report,
                            const std::vector<Finding>& findings, Time now);

}  // namespace fm::panel
