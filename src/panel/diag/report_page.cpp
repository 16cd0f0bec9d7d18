#include "panel/diag/report_page.h"

#include <algorithm>
#include <vector>

#include "panel/diag/findings.h"

namespace fm::panel {
namespace {

int worstRank(const List<Finding>& findings) {
  int worst = 0;
  for (const Finding& f : findings) worst = std::max(worst, severityRank(f.severity));
  return worst;
}

std::string_view ruleState(const RuleDiagnosis& r) {
  if (!r.enabled) return "disabled";
  return r.apply_state.empty() ? std::string_view("pending") : std::string_view(r.apply_state);
}

bool ruleMatches(const RuleDiagnosis& r, const ReportPageQuery& q, int min_rank) {
  if (q.rule_ids && !q.rule_ids->contains(r.rule_id)) return false;
  if (q.ids && !q.ids->contains(r.rule_id)) return false;
  if (!q.state.empty() && ruleState(r) != q.state) return false;
  if (min_rank > 0 && worstRank(r.findings) < min_rank) return false;
  if (q.q.empty()) return true;
  return ContainsFolded(r.rule_name, q.q) || ContainsFolded(r.target, q.q) ||
         ContainsFolded(r.node_name, q.q) || std::to_string(r.listen) == q.q;
}

bool nodeMatches(const NodeDiagnosis& n, const ReportPageQuery& q, int min_rank,
                 const std::set<std::string>* node_ids) {
  if (node_ids != nullptr && !node_ids->contains(n.node_id)) return false;
  if (q.ids && !q.ids->contains(n.node_id)) return false;
  if (!q.status.empty() && n.status != q.status) return false;
  if (min_rank > 0 && worstRank(n.findings) < min_rank) return false;
  return q.q.empty() || ContainsFolded(n.node_name, q.q);
}

// Stable-sorts entries by key, descending when asked.
template <class T, class Key>
void sortBy(std::vector<T>& v, bool descending, const Key& key) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) {
    return descending ? key(b) < key(a) : key(a) < key(b);
  });
}

template <class T>
void keepWindow(List<T>& list, ListWindow w) {
  if (w.offset >= list.size()) {
    list.clear();
    return;
  }
  list.erase(list.begin(), list.begin() + static_cast<long>(w.offset));
  if (list.size() > w.limit) list.resize(w.limit);
}

}  // namespace

size_t PageReport(DiagnosisReport& report, const ReportPageQuery& q) {
  const int min_rank = q.severity.empty() ? 0 : severityRank(q.severity);
  const bool desc = q.sort.descending;
  std::vector<Finding> findings;
  size_t total = 0;
  if (q.list == "nodes") {
    std::optional<std::set<std::string>> node_ids;
    if (q.rule_ids) {
      node_ids.emplace();
      for (const RuleDiagnosis& r : report.rules) {
        if (q.rule_ids->contains(r.rule_id)) node_ids->insert(r.node_id);
      }
    }
    std::erase_if(report.nodes, [&](const NodeDiagnosis& n) {
      return !nodeMatches(n, q, min_rank, node_ids ? &*node_ids : nullptr);
    });
    if (q.sort.field == "name") {
      if (desc) std::reverse(report.nodes.begin(), report.nodes.end());
    } else if (q.sort.field == "health") {
      sortBy(report.nodes, desc, [](const NodeDiagnosis& n) { return n.health; });
    } else if (q.sort.field == "status") {
      sortBy(report.nodes, desc, [](const NodeDiagnosis& n) { return n.status; });
    } else if (q.sort.field == "severity") {
      sortBy(report.nodes, desc, [](const NodeDiagnosis& n) { return worstRank(n.findings); });
    }
    total = report.nodes.size();
    keepWindow(report.nodes, q.window);
    for (const NodeDiagnosis& n : report.nodes) {
      findings.insert(findings.end(), n.findings.begin(), n.findings.end());
    }
    report.rules.clear();
  } else {
    std::erase_if(report.rules,
                  [&](const RuleDiagnosis& r) { return !ruleMatches(r, q, min_rank); });
    if (q.sort.field == "created_at") {
      if (!desc) std::reverse(report.rules.begin(), report.rules.end());
    } else if (q.sort.field == "name") {
      sortBy(report.rules, desc, [](const RuleDiagnosis& r) { return r.rule_name; });
    } else if (q.sort.field == "node") {
      sortBy(report.rules, desc, [](const RuleDiagnosis& r) { return r.node_name; });
    } else if (q.sort.field == "state") {
      sortBy(report.rules, desc, [](const RuleDiagnosis& r) { return ruleState(r); });
    } else if (q.sort.field == "severity") {
      sortBy(report.rules, desc, [](const RuleDiagnosis& r) { return worstRank(r.findings); });
    }
    total = report.rules.size();
    keepWindow(report.rules, q.window);
    for (const RuleDiagnosis& r : report.rules) {
      findings.insert(findings.end(), r.findings.begin(), r.findings.end());
    }
    report.nodes.clear();
  }
  sortFindingsBySeverity(findings);
  report.findings = List<Finding>(std::move(findings));
  return total;
}

}  // namespace fm::panel
