// Judgements on one node: findings from its latest metrics and from its
// short-term trend, its health score and its one-line summary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/time.h"
#include "panel/diag/trends.h"

namespace fm::panel {

inline constexpr std::string_view kNodeOnline = "online";

// Findings from the node's status, its agent's error and own findings and its
// latest metrics; node.status is the computed one. Dated stamp (the time of
// the analysis; neither reads the clock otherwise).
std::vector<Finding> analyzeNode(const Node& node, Time stamp);

// Findings from the node's trend; none when the trend has fewer than two
// samples. Dated stamp.
std::vector<Finding> analyzeNodeTrend(const NodeTrend& trend, const Node& node, Time stamp);

// The most a node may score while a finding stops all its forwarding.
inline constexpr int kBlockedNodeHealth = 30;

// 100 online or 40 offline, minus 12 per "warn" and 25 per "critical"
// finding, never below 0; at most kBlockedNodeHealth while forwarding is
// off or blocked on the node.
int nodeHealth(std::string_view status, const std::vector<Finding>& findings);

// The node's one-line summary for its status, health and findings.
std::string nodeSummary(std::string_view status, int health, const std::vector<Finding>& findings);

}  // namespace fm::panel
