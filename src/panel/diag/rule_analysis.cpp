/*
 * Turns one forwarding rule's stored state into diagnosis findings. analyzeRule checks, in order,
 * the rule's node, the health of each target from the apply report (through targetHealth), the
 * apply state, failed probes and finally the counters. analyzeRuleTrend looks at counter rates and
 * at the two newest resolved target addresses, through recentTargetAddressChange. Findings about
 * the moment of analysis carry stamp, while findings about a report, probe or address change carry
 * that record's own time. The overloads without stamp pass now for both.
 */
#include "panel/diag/rule_analysis.h"

#include "panel/diag/findings.h"
#include "panel/diag/node_analysis.h"

namespace fm::panel {

TargetHealth targetHealth(const ForwardRule& rule, const RuleApplyReport& report) {
  TargetHealth out;
  // Single-target rules and reports without target status get an empty result: no down entries and
  // all_down false.
  if (rule.targets.size() < 2 || report.target_status.empty()) return out;
  size_t known = 0;
  for (const RuleTarget& t : rule.targets) {
    for (const TargetStatus& s : report.target_status) {
      // A target takes the first status with the same host and port. A target with no status is
      // not counted as known, so it keeps all_down false.
      if (s.host != t.host || s.port != t.port) continue;
      ++known;
      if (!s.healthy) out.down.push_back(&s);
      break;
    }
  }
  // Example: three targets, all reported, two unhealthy gives known 3 and down 2, so all_down is
  // false. If one target has no status, known is 2 and all_down stays false even when both
  // reported targets are down.
  out.all_down = known == rule.targets.size() && out.down.size() == known;
  return out;
}

std::vector<Finding> analyzeRule(const std::vector<RuleCounter>& counters, const ForwardRule& rule,
                                 const Node* node, const RuleApplyReport& report, Time now,
                                 Time stamp) {
  std::vector<Finding> out;
  // A disabled rule yields no findings at all, whatever its reports say.
  if (!rule.enabled) return out;
  const std::string& name = rule.name;
  // Without a node nothing else can be judged, so only the critical node_missing finding is
  // returned.
  if (node == nullptr) {
    out.push_back(makeFinding(kSeverityCritical, "rule.node_missing", "规则节点不存在",
                              name + " 绑定的节点不存在", stamp));
    return out;
  }
  // An offline node adds a finding but does not stop the checks that follow.
  if (node->status != kNodeOnline) {
    out.push_back(makeFinding(kSeverityCritical, "rule.node_offline", "规则所在节点离线",
                              name + " 所在节点 " + node->name + " 离线", stamp));
  }

  // Several targets: each one the agent's checks took out, and the rule
  // whose every target is down (the agent then forwards to all of them and
  // reports the rule as failed, which this finding explains instead).
  const TargetHealth targets = targetHealth(rule, report);
  for (const TargetStatus* t : targets.down) {
    std::string detail = name;
    detail += " 目标 ";
    detail += t->host;
    detail += ":";
    detail += std::to_string(t->port);
    detail += " 健康检查失败，新连接不再发往它";
    if (!t->error.empty()) {
      detail += "：";
      detail += t->error;
    }
    Finding f = makeFinding(kSeverityWarn, kTargetDownCode, "规则目标不可达", std::move(detail),
                            t->since ? *t->since : report.checked_at);
    f.title_en = "Rule target down";
    const std::string port = std::to_string(t->port);
    f.fix = "检查目标 ";
    f.fix += t->host;
    f.fix += ":";
    f.fix += port;
    f.fix += " 的服务与防火墙（在节点上运行 nc -vz ";
    f.fix += t->host;
    f.fix += " ";
    f.fix += port;
    f.fix += "），或把它从规则的目标中移除。";
    out.push_back(std::move(f));
  }
  // This critical finding lists every down target, joined by ", ", and is dated at the report's
  // check time.
  if (targets.all_down) {
    std::string listed;
    for (const TargetStatus* t : targets.down) {
      if (!listed.empty()) listed += ", ";
      listed += t->host;
      listed += ":";
      listed += std::to_string(t->port);
    }
    std::string detail = name;
    detail += " 的全部目标都不可达（";
    detail += listed;
    detail += "），节点仍向全部目标转发";
    Finding f = makeFinding(kSeverityCritical, kTargetsAllDownCode, "规则全部目标不可达",
                            std::move(detail), report.checked_at);
    f.title_en = "All targets of the rule are down";
    f.fix =
        "恢复至少一个目标的服务（在节点上用 nc -vz <host> <port> 确认可连），或修改规则的目标。";
    out.push_back(std::move(f));
  }

  const std::string& state = report.state;
  // An empty state gives the same apply_pending code as "pending", but with a different detail
  // text.
  if (state.empty()) {
    out.push_back(makeFinding(kSeverityInfo, "rule.apply_pending", "规则等待下发",
                              name + " 已保存，等待 Agent 拉取并应用", stamp));
  } else if (state == "error") {
    // When every target is down, targets_all_down already explains the error state, so
    // apply_failed is not added as well.
    if (!targets.all_down)
      out.push_back(makeFinding(kSeverityCritical, "rule.apply_failed", "规则应用失败",
                                name + "：" + report.message, report.checked_at));
  } else if (state == "applied") {
    // Example: an applied report checked 150 s ago exceeds the 120 s limit and gives apply_stale.
    // A state value not listed in this chain adds no finding.
    if (now.Sub(report.checked_at) > kRuleStatusStaleAfter) {
      out.push_back(makeFinding(kSeverityWarn, "rule.apply_stale", "规则应用状态过期",
                                name + " 超过 2 分钟没有新的应用状态回报", stamp));
    }
  } else if (state == "dry_run") {
    out.push_back(makeFinding(kSeverityInfo, "rule.dry_run", "规则处于 dry-run",
                              name + " 已生成 nftables ruleset，但 Agent 未实际应用",
                              report.checked_at));
  } else if (state == "pending") {
    out.push_back(makeFinding(kSeverityInfo, "rule.apply_pending", "规则等待下发",
                              name + " 等待 Agent 应用", stamp));
  }

  // Only failed probes count. A failed tcp probe is a warning, an unconfirmed udp probe is only
  // info, and other protocols are ignored.
  for (const auto& p : report.probes) {
    if (p.ok) continue;
    if (p.protocol == "tcp") {
      out.push_back(makeFinding(kSeverityWarn, "rule.target_tcp_failed", "目标 TCP 检测失败",
                                name + " 目标 " + p.target_host + ":" +
                                    std::to_string(p.target_port) + " 不可达：" + p.error,
                                p.checked_at));
    } else if (p.protocol == "udp") {
      out.push_back(makeFinding(kSeverityInfo, "rule.target_udp_probe", "UDP 探测未确认",
                                name + " UDP 目标 " + p.target_host + ":" +
                                    std::to_string(p.target_port) + " 未确认：" + p.error,
                                p.checked_at));
    }
  }

  // With no counters the counter checks cannot run, so the function returns early with this info
  // finding.
  if (counters.empty()) {
    out.push_back(makeFinding(kSeverityInfo, "rule.no_counter", "规则暂无计数",
                              name + " 暂未收到 nftables counter，等待 Agent 下一次心跳", stamp));
    return out;
  }
  uint64_t packets = 0;
  for (const auto& c : counters) {
    packets += c.packets;
    // Staleness is judged per counter, so two stale protocol counters give two findings.
    if (now.Sub(c.updated_at) > kRuleStatusStaleAfter) {
      out.push_back(makeFinding(kSeverityWarn, "rule.counter_stale", "规则计数过期",
                                name + " 的 " + c.protocol + " counter 超过 2 分钟未更新", stamp));
    }
  }
  // Packets are summed over all counters first. Example: applied 90 s ago with tcp and udp both at
  // 0 packets passes every condition here and gives no_traffic.
  if (state == "applied" && packets == 0 && !report.checked_at.IsZero() &&
      now.Sub(report.checked_at) > kNoTrafficAfter) {
    out.push_back(makeFinding(kSeverityInfo, "rule.no_traffic", "规则暂未命中",
                              name + " 已应用，但 counter 仍为 0，可能暂无流量或访问未命中该端口",
                              stamp));
  }
  return out;
}

bool recentTargetAddressChange(const std::vector<TargetIPSample>& history, Time now) {
  if (history.size() < 2) return false;
  const TargetIPSample& newer = history[history.size() - 1];
  const TargetIPSample& older = history[history.size() - 2];
  return newer.target_ip != older.target_ip && now.Sub(newer.resolved_at) < kAddressChangeRecent;
}

std::vector<Finding> analyzeRuleTrend(const std::vector<RuleCounterRate>& rates,
                                      const std::vector<TargetIPSample>& history,
                                      const ForwardRule& rule, Time now, Time stamp) {
  std::vector<Finding> out;
  for (const auto& r : rates) {
    // Packets with zero bytes over a real window is flagged. A rate with no window is skipped.
    if (r.window_seconds > 0 && r.packets_delta > 0 && r.bytes_delta == 0) {
      out.push_back(makeFinding(kSeverityWarn, "rule.counter_packets_no_bytes", "规则计数异常",
                                rule.name + " " + r.protocol + " 最近有包计数但字节为 0", stamp));
    }
  }
  if (recentTargetAddressChange(history, now)) {
    // recentTargetAddressChange is true only when at least two samples exist, so these two indexes
    // are in range.
    const TargetIPSample& newer = history[history.size() - 1];
    const TargetIPSample& older = history[history.size() - 2];
    out.push_back(
        makeFinding(kSeverityInfo, "target.ip_changed", "目标解析地址发生变化",
                    rule.target_host + " 从 " + older.target_ip + " 变为 " + newer.target_ip,
                    newer.resolved_at));
  }
  return out;
}

// The stamp defaults to now.
std::vector<Finding> analyzeRule(const std::vector<RuleCounter>& counters, const ForwardRule& rule,
                                 const Node* node, const RuleApplyReport& report, Time now) {
  return analyzeRule(counters, rule, node, report, now, now);
}

// The stamp defaults to now.
std::vector<Finding> analyzeRuleTrend(const std::vector<RuleCounterRate>& rates,
                                      const std::vector<TargetIPSample>& history,
                                      const ForwardRule& rule, Time now) {
  return analyzeRuleTrend(rates, history, rule, now, now);
}

}  // namespace fm::panel
