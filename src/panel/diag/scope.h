// Which part of the fleet one diagnosis covers: what the viewer may see
// (panel/visibility.h) narrowed by the optional node and rule filters
// of the diagnosis endpoint. Pure functions over the copies a diagnosis
// reads.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/records.h"
#include "panel/diag/report.h"

namespace fm::panel {

struct DiagnosisScope {
  std::string node_id;  // "" for every node
  std::string rule_id;  // "" for every rule
  bool whole() const { return node_id.empty() && rule_id.empty(); }
};

enum class ScopeResult { Ok, NodeNotFound, RuleNotFound };

// Keeps the rules the viewer may see that match the filters (on the node
// node_id; the rule rule_id) and the nodes the viewer may see that match
// them (the node node_id; the node of the rule rule_id). An ordinary user
// sees their own rules and the nodes those rules run on, without what the
// nodes report about their whole ruleset (preview, agent findings, apply
// error: they name every rule of the node; hideRulesetReports). A filter naming
// a node or rule that is unknown or hidden from the viewer gives
// NodeNotFound / RuleNotFound. Order is kept.
ScopeResult NarrowSubjects(std::vector<Node>& nodes, std::vector<ForwardRule>& rules,
                           const User& viewer, const DiagnosisScope& scope);

// Keeps only the counters, reports and histories of the given rules and
// nodes.
void KeepRecordsOf(DiagnosisInputs& in);

}  // namespace fm::panel
