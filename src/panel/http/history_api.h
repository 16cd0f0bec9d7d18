// Chart history endpoints: a node's metric summaries and a rule's traffic
// over a range, as points at the range's step. Both sit behind the session
// check and follow the rule listing's ownership rule (panel/visibility.h):
// administrators read every node and rule; another user reads their own
// rules and the nodes those rules run on. A node or rule the user may not
// read answers exactly as an unknown one does (404).
#pragma once

#include "common/records.h"
#include "panel/http/handler.h"

namespace fm::panel {

// GET "/api/nodes/{id}/history?range=1h|24h|7d|30d|90d" (range defaults to
// 24h): 200 {"columns": [...], "node_id", "points": [[time, values...]...],
// "range", "step"}; 400 for another range; 404 "node not found".
Response handleNodeHistory(const Call& c);
// GET "/api/rules/{id}/traffic?range=...": the same shape with "rule_id";
// 404 "rule not found".
Response handleRuleTraffic(const Call& c);

}  // namespace fm::panel
