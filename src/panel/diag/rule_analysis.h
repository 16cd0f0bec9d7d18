// Judgements on one forwarding rule: findings from its apply report, probes
// and counters, and from its traffic rates and target-address history.
#pragma once

#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/time.h"
#include "panel/diag/trends.h"
#include "panel/store/data.h"

namespace fm::panel {

// How long an "applied" report or a counter may go without an update.
inline constexpr Duration kRuleStatusStaleAfter = std::chrono::seconds(120);
// How long after an "applied" report zero packets count as "no traffic".
inline constexpr Duration kNoTrafficAfter = std::chrono::seconds(60);
// A target address change younger than this is still news.
inline constexpr Duration kAddressChangeRecent = std::chrono::minutes(30);

inline constexpr std::string_view kTargetDownCode = "rule.target_down";
inline constexpr std::string_view kTargetsAllDownCode = "rule.targets_all_down";

// The health of a rule's targets from its apply report (rules with several
// targets only): the report's entries of targets that are down, in target
// order, and whether every target of the rule is reported and down.
struct TargetHealth {
  std::vector<const TargetStatus*> down;
  bool all_down = false;
};
TargetHealth targetHealth(const ForwardRule& rule, const RuleApplyReport& report);

// Findings from the rule's stored counters (tcp before udp), its node
// (nullptr when the node does not exist; status as listed) and its stored
// apply report (an empty record when there is none). A rule with several
// targets gets "rule.target_down" (warn) per target down and
// "rule.targets_all_down" (critical, instead of "rule.apply_failed") when
// all are.
std::vector<Finding> analyzeRule(const std::vector<RuleCounter>& counters, const ForwardRule& rule,
                                 const Node* node, const RuleApplyReport& report, Time now);
// The same with the findings that tell of the moment of the analysis dated
// stamp instead of now (the others carry the time of what they report).
std::vector<Finding> analyzeRule(const std::vector<RuleCounter>& counters, const ForwardRule& rule,
                                 const Node* node, const RuleApplyReport& report, Time now,
                                 Time stamp);

// Findings from the rule's counter rates and target-address history.
std::vector<Finding> analyzeRuleTrend(const std::vector<RuleCounterRate>& rates,
                                      const std::vector<TargetIPSample>& history,
                                      const ForwardRule& rule, Time now);
std::vector<Finding> analyzeRuleTrend(const std::vector<RuleCounterRate>& rates,
                                      const std::vector<TargetIPSample>& history,
                                      const ForwardRule& rule, Time now, Time stamp);

// Whether the newest two entries differ in address and the newest is less
// than 30 minutes old.
bool recentTargetAddressChange(const std::vector<TargetIPSample>& history, Time now);

}  // namespace fm::panel
