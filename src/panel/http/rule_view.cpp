/*
 * Builds the client view of forwarding rules: a rule stored without a target list gets one target
 * from its single host and port, and a rule with several targets gets one status per target from
 * its apply report. ViewRules looks reports up by rule id; ViewStoredRule copies the stored report
 * under the store's lock.
 */
#include "panel/http/rule_view.h"

#include <unordered_map>

namespace fm::panel {

RuleView ViewRule(ForwardRule rule, const RuleApplyReport* report) {
  RuleView view;
  static_cast<ForwardRule&>(view) = std::move(rule);
  // Rules stored before rules had several targets have none listed.
  if (view.targets.empty()) {
    view.targets.push_back(RuleTarget{view.target_host, view.target_port, 1});
  }
  // With one target or no report, target_status stays empty, and kOmitEmpty leaves it out of the
  // JSON.
  if (view.targets.size() < 2 || report == nullptr) return view;
  List<TargetStatus> status = List<TargetStatus>::Empty();
  status.reserve(view.targets.size());
  for (const RuleTarget& t : view.targets) {
    const TargetStatus* found = nullptr;
    // The first report entry with the same host and port wins.
    for (const TargetStatus& s : report->target_status) {
      if (s.host == t.host && s.port == t.port) {
        found = &s;
        break;
      }
    }
    if (found != nullptr) {
      status.push_back(*found);
    } else {
      TargetStatus unknown;
      unknown.host = t.host;
      unknown.port = t.port;
      unknown.error = std::string(kTargetNotChecked);
      status.push_back(std::move(unknown));
    }
  }
  view.target_status = std::move(status);
  return view;
}

std::vector<RuleView> ViewRules(std::vector<ForwardRule> rules,
                                const std::vector<RuleApplyReport>& reports) {
  // Keys view the reports' rule_id strings; with duplicate ids, emplace keeps the first report.
  std::unordered_map<std::string_view, const RuleApplyReport*> by_rule;
  for (const RuleApplyReport& r : reports) by_rule.emplace(r.rule_id, &r);
  std::vector<RuleView> out;
  out.reserve(rules.size());
  for (ForwardRule& rule : rules) {
    auto it = by_rule.find(rule.id);
    const RuleApplyReport* report = it == by_rule.end() ? nullptr : it->second;
    out.push_back(ViewRule(std::move(rule), report));
  }
  return out;
}

RuleView ViewStoredRule(Store& store, ForwardRule rule) {
  std::optional<RuleApplyReport> report;
  {
    MutexLock lock(store.mu());
    auto it = store.dataLocked().rule_reports.find(rule.id);
    // Copied so the lock is released before the view is built.
    if (it != store.dataLocked().rule_reports.end()) report = it->second;
  }
  return ViewRule(std::move(rule), report ? &*report : nullptr);
}

}  // namespace fm::panel
