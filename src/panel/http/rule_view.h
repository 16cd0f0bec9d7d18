// Rules as the API hands them to clients: the stored rule, its targets
// filled in for rules stored before rules had several, and each target's
// health from the rule's latest apply report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "panel/store/store.h"

namespace fm::panel {

struct RuleView : ForwardRule {
  // Rules with several targets that have an apply report: one entry per
  // target in targets order. A target the report does not name yet (just
  // added) reads as not healthy, since unset, error kTargetNotChecked.
  // Rules with one target carry none (their probes are in the report).
  List<TargetStatus> target_status;
};

inline constexpr std::string_view kTargetNotChecked = "not checked yet";

// The view of rule with the report of that rule (null when none).
RuleView ViewRule(ForwardRule rule, const RuleApplyReport* report);
// Views of rules, each with its report among reports.
std::vector<RuleView> ViewRules(std::vector<ForwardRule> rules,
                                const std::vector<RuleApplyReport>& reports);
// The view of one rule with its stored report.
RuleView ViewStoredRule(Store& store, ForwardRule rule);

}  // namespace fm::panel

namespace fm {
template <>
struct JsonSchema<panel::RuleView> {
  static constexpr auto fields = std::tuple_cat(
      JsonSchema<ForwardRule>::fields,
      std::make_tuple(JsonField("target_status", &panel::RuleView::target_status, kOmitEmpty)));
};
}  // namespace fm
