/*
 * Turns one node's current record and its short-term trend into findings, then folds the findings
 * into a health score and a one-line summary. analyzeNode and analyzeNodeTrend only read their
 * inputs and date every finding with the given stamp. The report builder concatenates both lists
 * and passes them to nodeHealth and nodeSummary.
 */
#include "panel/diag/node_analysis.h"

#include "panel/diag/findings.h"

namespace fm::panel {

std::vector<Finding> analyzeNode(const Node& node, Time stamp) {
  std::vector<Finding> out;
  const std::string& name = node.name;
  const NodeMetrics& m = node.last_metrics;

  if (node.status != kNodeOnline) {
    out.push_back(makeFinding(kSeverityCritical, "node.offline", "节点离线",
                              name + " 未在 90 秒内上报心跳，规则不会继续更新", stamp));
  }
  if (!node.last_error.empty()) {
    out.push_back(makeFinding(kSeverityCritical, "agent.error", "Agent 上报错误",
                              name + "：" + node.last_error, stamp));
  }
  // An agent's per-rule findings are shown with their rule.
  for (const Finding& f : node.last_diagnostics) {
    if (f.rule_id.empty()) out.push_back(f);
  }

  if (m.conntrack_max > 0) {
    double ratio = static_cast<double>(m.conntrack_count) / static_cast<double>(m.conntrack_max);
    // For example, 9000 of 10000 gives 0.9, a critical finding showing 90%, and 7600 gives 0.76, a
    // warning showing 76%. A zero max skips the check, so there is no division by zero.
    if (ratio >= 0.9) {
      out.push_back(makeFinding(
          kSeverityCritical, "conntrack.full", "conntrack 接近上限",
          name + " conntrack 使用率 " + formatFixed(100 * ratio, 0) + "%，新连接可能变慢或失败",
          stamp));
    } else if (ratio >= 0.75) {
      out.push_back(makeFinding(kSeverityWarn, "conntrack.high", "conntrack 使用率偏高",
                                name + " conntrack 使用率 " + formatFixed(100 * ratio, 0) + "%",
                                stamp));
    }
  }
  if (m.memory_total > 0 &&
      static_cast<double>(m.memory_used) / static_cast<double>(m.memory_total) > 0.9) {
    out.push_back(makeFinding(kSeverityWarn, "memory.high", "节点内存压力高",
                              name + " 内存使用率超过 90%", stamp));
  }
  if (m.tcp_out_segments > 0 &&
      static_cast<double>(m.tcp_retrans_segments) / static_cast<double>(m.tcp_out_segments) >
          0.08) {
    out.push_back(makeFinding(kSeverityWarn, "tcp.retrans", "TCP 重传偏高",
                              name + " TCP 重传比例偏高，可能存在链路或目标端问题", stamp));
  }
  return out;
}

std::vector<Finding> analyzeNodeTrend(const NodeTrend& trend, const Node& node, Time stamp) {
  std::vector<Finding> out;
  if (trend.sample_count < 2) return out;
  const std::string& name = node.name;
  uint64_t conntrack_max = node.last_metrics.conntrack_max;
  // The rise is measured against the node's latest max. A delta of 1500 on a max of 10000 is 0.15,
  // above 0.1, so it warns; a delta of zero or below never does.
  if (conntrack_max > 0 && trend.conntrack_delta > 0 &&
      static_cast<double>(trend.conntrack_delta) / static_cast<double>(conntrack_max) > 0.1) {
    out.push_back(makeFinding(kSeverityWarn, "conntrack.rising", "conntrack 增长较快",
                              name + " 最近 " + std::to_string(trend.window_seconds) +
                                  " 秒 conntrack 增加 " + std::to_string(trend.conntrack_delta),
                              stamp));
  }
  // Both conditions must hold, so a window with no outgoing segments raises no retransmission
  // warning, whatever the ratio holds.
  if (trend.tcp_out_delta > 0 && trend.tcp_retrans_ratio > 0.05) {
    out.push_back(makeFinding(kSeverityWarn, "tcp.retrans_delta", "近期 TCP 重传偏高",
                              name + " 最近 " + std::to_string(trend.window_seconds) +
                                  " 秒 TCP 重传比例 " +
                                  formatFixed(100 * trend.tcp_retrans_ratio, 2) + "%",
                              stamp));
  }
  return out;
}

int nodeHealth(std::string_view status, const std::vector<Finding>& findings) {
  // Every warn and critical finding is subtracted, duplicates included, and info findings cost
  // nothing. For example, an online node with one warn and one critical scores 100 − 12 − 25 = 63.
  int health = status == kNodeOnline ? 100 : 40;
  for (const auto& f : findings) {
    if (f.severity == kSeverityWarn) health -= 12;
    if (f.severity == kSeverityCritical) health -= 25;
  }
  // A node that forwards nothing is not three quarters healthy.
  if (blockingFinding(findings) != nullptr && health > kBlockedNodeHealth) {
    health = kBlockedNodeHealth;
  }
  return health < 0 ? 0 : health;
}

std::string nodeSummary(std::string_view status, int health, const std::vector<Finding>& findings) {
  if (status != kNodeOnline) return "节点离线，规则状态无法确认";
  if (health >= 90) return "节点健康，当前没有明显瓶颈";
  for (const auto& f : findings) {
    // With health below 90, the title comes from the first warn or critical finding in list order,
    // not from the most severe one. If the list holds only info findings, the summary is empty.
    if (f.severity == kSeverityCritical || f.severity == kSeverityWarn) return f.title;
  }
  return "";
}

}  // namespace fm::panel
