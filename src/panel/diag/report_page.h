// One page of a diagnosis report's node or rule entries, for the lists the
// browser shows at fleet size. A pure function over a built report.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "panel/diag/report.h"
#include "panel/store/listing.h"

namespace fm::panel {

// The entries a page lists: "rules" (the default) or "nodes".
inline constexpr std::string_view kReportLists[] = {"rules", "nodes"};
// The sort fields of each list: rules newest first by default (the
// report's order), nodes by name.
inline constexpr std::string_view kReportRuleSortFields[] = {"created_at", "name", "node", "state",
                                                             "severity"};
inline constexpr std::string_view kReportNodeSortFields[] = {"name", "health", "status",
                                                             "severity"};
// The severities a page may be filtered by, least severe first.
inline constexpr std::string_view kReportSeverities[] = {"info", "warn", "critical"};

struct ReportPageQuery {
  std::string list = "rules";
  std::string q;         // lower case; rule: name, target, node name, listen port; node: name
  std::string status;    // nodes: "online" / "offline"
  std::string state;     // rules: the rule list's state (RuleListState)
  std::string severity;  // entries with a finding at least this severe
  // rules: only these rule ids (an owner's); nodes: only the nodes these
  // rules run on. nullopt: no such filter.
  std::optional<std::set<std::string>> rule_ids;
  // Only the entries of these ids (rule ids or node ids, as list says):
  // the diagnosis of a page another list gave. nullopt: no such filter.
  std::optional<std::set<std::string>> ids;
  ListSort sort;
  ListWindow window;
};

// Keeps in report only the window of the chosen list's matching entries
// (the other list emptied) and, as its findings, those of the kept entries
// (most severe first). Returns how many entries matched.
size_t PageReport(DiagnosisReport& report, const ReportPageQuery& query);

}  // namespace fm::panel
