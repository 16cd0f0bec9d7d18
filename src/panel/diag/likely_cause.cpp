/*
 * Picks one explanatory sentence for a rule by walking a fixed ladder of checks and returning at
 * the first one that holds. The ladder covers rule and node state, target health, apply errors,
 * the node's kernel findings, probes and unanswered targets, address changes, conntrack and
 * retransmission pressure, and finally the traffic counters. Earlier checks mask later ones, so
 * reordering them changes which cause is shown.
 */
#include "panel/diag/likely_cause.h"

#include "panel/diag/findings.h"
#include "panel/diag/node_analysis.h"
#include "panel/diag/rule_analysis.h"

namespace fm::panel {

std::string likelyRuleCause(const std::vector<RuleCounter>& counters,
                            const std::vector<RuleCounterRate>& rates,
                            const std::vector<TargetIPSample>& history, const ForwardRule& rule,
                            const Node* node, const RuleApplyReport& report,
                            const std::vector<Finding>& findings, Time now) {
  if (!rule.enabled) return "规则已停用，不会参与转发。";
  if (node == nullptr) return "规则绑定的节点不存在，无法下发。";
  if (node->status != kNodeOnline) return "节点离线或 Agent 心跳中断，先恢复节点连通性。";
  const TargetHealth targets = targetHealth(rule, report);
  if (targets.all_down) {
    return "规则的全部目标都未通过健康检查，节点仍向全部目标转发；优先检查各目标服务和目标防火墙。";
  }
  const std::string& state = report.state;
  if (state == "error") return "nftables 规则应用失败，优先查看 apply message 和 Agent 权限。";
  // What the node's kernel checks found explains the symptoms before any
  // guess from counters and probes.
  if (hasFindingCode(findings, {"node.forwarding_off"})) {
    return "节点未开启 IP 转发，规则虽已应用，内核不会转发任何连接；按诊断中的修复命令开启 "
           "net.ipv4.ip_forward。";
  }
  if (hasFindingCode(findings, {"node.forward_blocked"})) {
    // Connections are summed over all of the rule's counters. Any new connection means traffic
    // reaches the node and is dropped after DNAT, and that selects the more specific sentence.
    uint64_t connections = 0;
    for (const auto& c : counters) connections += c.connections;
    if (connections > 0) {
      return "有新连接但没有转发流量：节点上其他防火墙的 forward 链在 DNAT 之后丢弃了连接，"
             "按诊断中的修复命令放行 FerryMesh 的连接标记。";
    }
    return "节点上其他防火墙的 forward 链会丢弃转发的连接，按诊断中的修复命令放行 FerryMesh "
           "的连接标记。";
  }
  if (hasFindingCode(findings, {"rule.no_route"})) {
    return "节点没有到目标地址的路由，连接无法送达目标；检查节点的路由表。";
  }
  if (!targets.down.empty()) {
    std::string cause = "目标 ";
    cause += targets.down.front()->host;
    cause += ":";
    cause += std::to_string(targets.down.front()->port);
    cause += " 未通过健康检查，新连接只发往健康的目标；检查该目标的服务和防火墙。";
    return cause;
  }
  for (const auto& p : report.probes) {
    if (p.protocol == "tcp" && !p.ok) {
      return "目标 TCP 服务不可达，优先检查目标服务、防火墙和目标地址解析。";
    }
  }
  if (hasFindingCode(findings, {"rule.target_unreplied"})) {
    return "经节点转发的连接超过 10 秒没有收到目标回应，检查目标服务、目标防火墙和目标的回程路由。";
  }
  if (recentTargetAddressChange(history, now)) {
    return "目标域名近期解析到新 IP，若转发突然变慢，优先检查新目标 IP 的链路和服务状态。";
  }
  if (hasFindingCode(findings, {"conntrack.drops"})) {
    return "节点 conntrack 在丢弃连接，新连接可能失败；按诊断中的修复命令调大 nf_conntrack_max。";
  }
  if (hasFindingCode(findings, {"conntrack.full", "conntrack.high", "conntrack.rising"})) {
    return "节点 conntrack 压力较高，新连接建立可能变慢或失败。";
  }
  // These checks on raw metrics use the same thresholds as the node findings (0.75 conntrack use,
  // above 0.08 retransmission), so they still fire when no such finding was passed in. For
  // example, 7500 of 10000 tracked connections gives 0.75 and this sentence.
  const NodeMetrics& m = node->last_metrics;
  if (m.conntrack_max > 0 &&
      static_cast<double>(m.conntrack_count) / static_cast<double>(m.conntrack_max) >= 0.75) {
    return "节点 conntrack 使用率较高，新连接建立可能变慢或失败。";
  }
  if (hasFindingCode(findings, {"tcp.retrans", "tcp.retrans_delta"})) {
    return "近期 TCP 重传偏高，更像链路质量、目标端拥塞或跨网路由问题。";
  }
  if (m.tcp_out_segments > 0 &&
      static_cast<double>(m.tcp_retrans_segments) / static_cast<double>(m.tcp_out_segments) >
          0.08) {
    return "节点累计 TCP 重传偏高，更像链路质量、目标端拥塞或跨网路由问题。";
  }
  // Zero packets counts as no traffic only once the rule is applied. A rule with no counters at
  // all also sums to zero.
  uint64_t packets = 0;
  for (const auto& c : counters) packets += c.packets;
  if (state == "applied" && packets == 0) {
    return "规则已应用但没有命中流量，优先检查云安全组、公网端口、源 CIDR 和访问入口。";
  }
  // Any positive summed packet rate means recent hits. With no rates, or only zero rates, the last
  // sentence says there are too few samples.
  double pps = 0;
  for (const auto& r : rates) pps += r.packets_per_second;
  if (pps > 0) return "规则近期有流量命中，当前未发现明确瓶颈；继续观察速率和节点趋势。";
  return "暂无足够趋势样本，等待更多 Agent 心跳和 counter 数据。";
}

}  // namespace fm::panel
