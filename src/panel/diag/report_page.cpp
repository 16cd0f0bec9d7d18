/*
 * Filters, sorts and windows either the node list or the rule list of a report. It works alike on
 * full entries (PageReport) and on lightweight rows (PageReportRows) through overloaded accessors
 * such as worstOf, targetHas and idOf. The match count is taken before the page is cut, so it
 * covers every match. PageReport then rebuilds the report's findings from the page's entries alone
 * and empties the other list.
 */
#include "panel/diag/report_page.h"

#include <algorithm>
#include <vector>

#include "panel/diag/findings.h"

namespace fm::panel {
namespace {

int worstRank(const List<Finding>& findings) {
  int worst = 0;
  // An entry with no findings ranks 0, so any severity filter excludes it.
  for (const Finding& f : findings) worst = std::max(worst, severityRank(f.severity));
  return worst;
}

// The fields a page reads, of a whole entry or of a row.
int worstOf(const RuleDiagnosis& r) { return worstRank(r.findings); }
int worstOf(const NodeDiagnosis& n) { return worstRank(n.findings); }
int worstOf(const ReportRuleRow& r) { return r.worst; }
int worstOf(const ReportNodeRow& n) { return n.worst; }
bool targetHas(const RuleDiagnosis& r, std::string_view q) { return ContainsFolded(r.target, q); }
bool targetHas(const ReportRuleRow& r, std::string_view q) {
  // Builds the same host:port text that the report stores in RuleDiagnosis::target, so a query
  // matches rows and full entries alike.
  std::string target(r.target_host);
  target += ':';
  target += std::to_string(r.target_port);
  return ContainsFolded(target, q);
}
std::string_view idOf(const ReportRuleRow& r) { return r.rule_id; }
std::string_view idOf(const ReportNodeRow& n) { return n.node_id; }

template <class R>
std::string_view ruleState(const R& r) {
  // A disabled rule reads "disabled" whatever its apply state; an enabled rule with no state yet
  // reads "pending".
  if (!r.enabled) return "disabled";
  return r.apply_state.empty() ? std::string_view("pending") : std::string_view(r.apply_state);
}

bool hasId(const std::set<std::string>& ids, std::string_view id) {
  // A temporary std::string is needed because the set uses the default comparator for std::string
  // keys.
  return ids.contains(std::string(id));
}

template <class R>
bool ruleMatches(const R& r, const ReportPageQuery& q, int min_rank) {
  // When both id sets are present, both must contain the rule.
  if (q.rule_ids && !hasId(*q.rule_ids, r.rule_id)) return false;
  if (q.ids && !hasId(*q.ids, r.rule_id)) return false;
  if (!q.state.empty() && ruleState(r) != q.state) return false;
  if (min_rank > 0 && worstOf(r) < min_rank) return false;
  if (q.q.empty()) return true;
  // The listen port matches only as exact decimal text, so a query of "443" matches port 443 but
  // not 4430.
  return ContainsFolded(r.rule_name, q.q) || targetHas(r, q.q) ||
         ContainsFolded(r.node_name, q.q) || std::to_string(r.listen) == q.q;
}

template <class N>
bool nodeMatches(const N& n, const ReportPageQuery& q, int min_rank,
                 const std::set<std::string>* node_ids) {
  if (node_ids != nullptr && !hasId(*node_ids, n.node_id)) return false;
  if (q.ids && !hasId(*q.ids, n.node_id)) return false;
  if (!q.status.empty() && n.status != q.status) return false;
  if (min_rank > 0 && worstOf(n) < min_rank) return false;
  return q.q.empty() || ContainsFolded(n.node_name, q.q);
}

// Stable-sorts entries by key, descending when asked.
template <class V, class Key>
void sortBy(V& v, bool descending, const Key& key) {
  std::stable_sort(v.begin(), v.end(), [&](const auto& a, const auto& b) {
    // Swapping the arguments gives descending order while the sort stays stable, so ties keep
    // their input order.
    return descending ? key(b) < key(a) : key(a) < key(b);
  });
}

template <class V>
void keepWindow(V& list, ListWindow w) {
  if (w.offset >= list.size()) {
    list.clear();
    return;
  }
  // For example, 25 matches with offset 20 and limit 10 leave entries 20 to 24, and an offset of
  // 25 or more clears the list.
  list.erase(list.begin(), list.begin() + static_cast<long>(w.offset));
  if (list.size() > w.limit) list.resize(w.limit);
}

// Filters, sorts and windows the chosen list of entries (the other list is
// left as it is); returns how many matched.
template <class NV, class RV>
size_t pageEntries(NV& nodes, RV& rules, const ReportPageQuery& q) {
  // An unknown severity ranks 0 and filters nothing. "warn" gives 2 and keeps entries whose worst
  // finding is warn or critical.
  const int min_rank = q.severity.empty() ? 0 : severityRank(q.severity);
  const bool desc = q.sort.descending;
  size_t total = 0;
  if (q.list == "nodes") {
    std::optional<std::set<std::string>> node_ids;
    // With rule_ids, only nodes bound to one of those rules are kept, read from the rule list,
    // which this branch leaves unfiltered.
    if (q.rule_ids) {
      node_ids.emplace();
      for (const auto& r : rules) {
        if (hasId(*q.rule_ids, r.rule_id)) node_ids->emplace(r.node_id);
      }
    }
    std::erase_if(nodes, [&](const auto& n) {
      return !nodeMatches(n, q, min_rank, node_ids ? &*node_ids : nullptr);
    });
    // Nodes arrive ordered by name, so sorting by name only needs a reverse for descending. An
    // unknown sort field keeps the input order.
    if (q.sort.field == "name") {
      if (desc) std::reverse(nodes.begin(), nodes.end());
    } else if (q.sort.field == "health") {
      sortBy(nodes, desc, [](const auto& n) { return n.health; });
    } else if (q.sort.field == "status") {
      sortBy(nodes, desc, [](const auto& n) { return std::string_view(n.status); });
    } else if (q.sort.field == "severity") {
      sortBy(nodes, desc, [](const auto& n) { return worstOf(n); });
    }
    total = nodes.size();
    keepWindow(nodes, q.window);
  } else {
    std::erase_if(rules, [&](const auto& r) { return !ruleMatches(r, q, min_rank); });
    if (q.sort.field == "created_at") {
      // Rules arrive newest first, so ascending creation order is the reverse.
      if (!desc) std::reverse(rules.begin(), rules.end());
    } else if (q.sort.field == "name") {
      sortBy(rules, desc, [](const auto& r) { return std::string_view(r.rule_name); });
    } else if (q.sort.field == "node") {
      sortBy(rules, desc, [](const auto& r) { return std::string_view(r.node_name); });
    } else if (q.sort.field == "state") {
      sortBy(rules, desc, [](const auto& r) { return ruleState(r); });
    } else if (q.sort.field == "severity") {
      sortBy(rules, desc, [](const auto& r) { return worstOf(r); });
    }
    total = rules.size();
    keepWindow(rules, q.window);
  }
  return total;
}

}  // namespace

size_t PageReport(DiagnosisReport& report, const ReportPageQuery& q) {
  const size_t total = pageEntries(report.nodes, report.rules, q);
  std::vector<Finding> findings;
  if (q.list == "nodes") {
    for (const NodeDiagnosis& n : report.nodes) {
      findings.insert(findings.end(), n.findings.begin(), n.findings.end());
    }
    report.rules.clear();
  } else {
    for (const RuleDiagnosis& r : report.rules) {
      findings.insert(findings.end(), r.findings.begin(), r.findings.end());
    }
    report.nodes.clear();
  }
  // Findings come only from the page's entries and are sorted most severe first. A rule entry's
  // list includes any blocking node finding it was given.
  sortFindingsBySeverity(findings);
  report.findings = List<Finding>(std::move(findings));
  return total;
}

ReportPageIds PageReportRows(std::vector<ReportNodeRow> nodes, std::vector<ReportRuleRow> rules,
                             const ReportPageQuery& q) {
  ReportPageIds out;
  // The rows are taken by value, so filtering and windowing change only copies. The ids come back
  // in page order.
  out.total = pageEntries(nodes, rules, q);
  auto take = [&](const auto& list) {
    out.ids.reserve(list.size());
    for (const auto& e : list) out.ids.emplace_back(idOf(e));
  };
  if (q.list == "nodes") {
    take(nodes);
  } else {
    take(rules);
  }
  return out;
}

}  // namespace fm::panel
