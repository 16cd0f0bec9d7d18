/*
 * Narrows a diagnosis's copies of nodes and rules to what one viewer may see and to what the
 * request's filters name, then drops records of subjects no longer present. NarrowSubjects first
 * checks that any named node or rule exists and is visible. It then erases rules, and only after
 * that erases nodes, because the rule_id node filter reads the surviving rules. KeepRecordsOf
 * reads whatever nodes and rules remain, so when called after narrowing it filters by the narrowed
 * lists.
 */
#include "panel/diag/scope.h"

#include <algorithm>
#include <unordered_set>

#include "panel/visibility.h"

namespace fm::panel {
namespace {

template <class Map, class Keep>
void eraseUnless(Map& m, Keep keep) {
  for (auto it = m.begin(); it != m.end();) {
    // erase returns the iterator after the removed entry, so the loop advances in both branches
    // without using an invalidated iterator.
    it = keep(it->first) ? std::next(it) : m.erase(it);
  }
}

}  // namespace

ScopeResult NarrowSubjects(std::vector<Node>& nodes, std::vector<ForwardRule>& rules,
                           const User& viewer, const DiagnosisScope& scope) {
  const bool everything = isAdministrator(viewer);
  // An administrator with no filters keeps everything untouched.
  if (everything && scope.whole()) return ScopeResult::Ok;

  auto has_node = [&](const std::string& id) {
    return std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.id == id; });
  };
  // The nodes the viewer's rules run on, before the filters narrow them.
  std::unordered_set<std::string> viewer_nodes;
  // Built from every viewable rule before any filter, so a node filter can name any node the
  // viewer's rules use.
  bool rule_found = false;
  for (const ForwardRule& r : rules) {
    if (!mayViewRule(viewer, r)) continue;
    viewer_nodes.insert(r.node_id);
    if (r.id == scope.rule_id) rule_found = true;
  }
  auto node_visible = [&](const std::string& id) {
    return everything || viewer_nodes.contains(id);
  };
  // The same NodeNotFound is returned whether the node is absent or only hidden from this viewer.
  if (!scope.node_id.empty() && (!has_node(scope.node_id) || !node_visible(scope.node_id))) {
    return ScopeResult::NodeNotFound;
  }
  if (!scope.rule_id.empty() && !rule_found) return ScopeResult::RuleNotFound;

  std::erase_if(rules, [&](const ForwardRule& r) {
    return !mayViewRule(viewer, r) || (!scope.node_id.empty() && r.node_id != scope.node_id) ||
           (!scope.rule_id.empty() && r.id != scope.rule_id);
  });
  std::unordered_set<std::string> rule_nodes;
  for (const ForwardRule& r : rules) rule_nodes.insert(r.node_id);
  // Nodes are filtered after rules so that rule_nodes holds only the node of the filtered rule.
  std::erase_if(nodes, [&](const Node& n) {
    if (!node_visible(n.id)) return true;
    if (!scope.node_id.empty() && n.id != scope.node_id) return true;
    return !scope.rule_id.empty() && !rule_nodes.contains(n.id);
  });
  if (!everything) {
    // Non-administrators keep their nodes but lose the node's ruleset-wide reports.
    for (Node& n : nodes) hideRulesetReports(n);
  }
  return ScopeResult::Ok;
}

void KeepRecordsOf(DiagnosisInputs& in) {
  std::unordered_set<std::string> rule_ids;
  for (const ForwardRule& r : in.rules) rule_ids.insert(r.id);
  std::unordered_set<std::string> node_ids;
  for (const Node& n : in.nodes) node_ids.insert(n.id);

  std::erase_if(in.counters, [&](const RuleCounter& c) { return !rule_ids.contains(c.rule_id); });
  std::erase_if(in.reports,
                [&](const RuleApplyReport& r) { return !rule_ids.contains(r.rule_id); });
  eraseUnless(in.histories.metrics, [&](const std::string& id) { return node_ids.contains(id); });
  eraseUnless(in.histories.targets, [&](const std::string& id) { return rule_ids.contains(id); });
  // Counter histories are keyed "rule_id|protocol".
  eraseUnless(in.histories.counters, [&](const std::string& key) {
    // A key without '|' makes rfind return npos, so the whole key is compared as a rule id.
    return rule_ids.contains(key.substr(0, key.rfind('|')));
  });
}

}  // namespace fm::panel
