/*
 * Counts the nodes and the online ones, the rules and the enabled ones, moves the report's
 * findings in and marks them present so they are written even when empty, and records the rule
 * version; finding_counts stays empty.
 */
#include "panel/diag/dashboard.h"

#include "panel/diag/node_analysis.h"

namespace fm::panel {

DashboardView BuildDashboard(const std::vector<Node>& nodes, const std::vector<ForwardRule>& rules,
                             DiagnosisReport report, int64_t rule_version) {
  DashboardView v;
  v.nodes = static_cast<int64_t>(nodes.size());
  for (const auto& n : nodes) {
    if (n.status == kNodeOnline) ++v.online_nodes;
  }
  v.rules = static_cast<int64_t>(rules.size());
  for (const auto& r : rules) {
    if (r.enabled) ++v.enabled_rules;
  }
  v.findings = std::move(report.findings);
  v.findings.SetPresent(true);
  v.rule_version = rule_version;
  return v;
}

}  // namespace fm::panel
