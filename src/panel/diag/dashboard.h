// The overview counts of the panel's dashboard.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/records.h"
#include "panel/diag/report.h"

namespace fm::panel {

// Written with its keys in ascending byte order.
struct DashboardView {
  int64_t enabled_rules = 0;
  // Only when asked for: findings per severity ("critical", "warn", "info")
  // and in all ("total"), also when findings holds just the first ones.
  std::map<std::string, int64_t> finding_counts;
  List<Finding> findings = List<Finding>::Empty();  // the report's, most severe first
  int64_t nodes = 0;
  int64_t online_nodes = 0;
  int64_t rule_version = 0;
  int64_t rules = 0;
};

// Counts over the node list (computed status) and the rule list, with the
// report's findings and the global rule version.
DashboardView BuildDashboard(const std::vector<Node>& nodes, const std::vector<ForwardRule>& rules,
                             DiagnosisReport report, int64_t rule_version);

}  // namespace fm::panel

namespace fm {

template <>
struct JsonSchema<panel::DashboardView> {
  using V = panel::DashboardView;
  static constexpr auto fields =
      std::make_tuple(JsonField("enabled_rules", &V::enabled_rules),
                      JsonField("finding_counts", &V::finding_counts, kOmitEmpty),
                      JsonField("findings", &V::findings), JsonField("nodes", &V::nodes),
                      JsonField("online_nodes", &V::online_nodes),
                      JsonField("rule_version", &V::rule_version), JsonField("rules", &V::rules));
};

}  // namespace fm
