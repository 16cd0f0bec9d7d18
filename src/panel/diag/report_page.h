// One page of a diagnosis report's node or rule entries, for the lists the
// browser shows at fleet size. A pure function over a built report.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// What a page filters and sorts a report's entries on, without the rest of
// the entries: rows in the report's order (nodes by name, rules newest
// first), each field as the entry would read. worst is the worst severity
// rank of the entry's findings (0 when none).
struct ReportNodeRow {
  std::string_view node_id;
  std::string_view node_name;
  std::string_view status;
  int64_t health = 0;
  int worst = 0;
};
struct ReportRuleRow {
  std::string_view rule_id;
  std::string_view rule_name;
  std::string_view node_id;
  std::string_view node_name;
  std::string_view target_host;
  int64_t target_port = 0;
  int64_t listen = 0;
  bool enabled = false;
  std::string_view apply_state;
  int worst = 0;
};

// The ids of the entries PageReport would keep of a report with these rows
// (in the page's order), and how many entries matched.
struct ReportPageIds {
  std::vector<std::string> ids;
  size_t total = 0;
};
ReportPageIds PageReportRows(std::vector<ReportNodeRow> nodes, std::vector<ReportRuleRow> rules,
                             const ReportPageQuery& query);

}  // namespace fm::panel
