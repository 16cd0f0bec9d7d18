#include <algorithm>
#include <string>

#include "panel/store/quotas.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

// Drops the oldest entries so that at most cap remain.
template <class T>
void trimToNewest(std::vector<T>& list, size_t cap) {
  if (list.size() > cap) list.erase(list.begin(), list.end() - static_cast<long>(cap));
}

}  // namespace

Result<int64_t> Store::UpdateHeartbeat(const std::string& public_ip,
                                       const AgentHeartbeatRequest& req) {
  NoticeBatch notices(notice_sink_);  // handed on after the lock is released
  std::lock_guard lock(mu_);
  auto node_it = data_.nodes.find(req.node_id);
  if (node_it == data_.nodes.end()) return Fail(Error::Of(ErrorKind::NotFound));
  const Time now = clock_.Now();

  Node& n = node_it->second;
  n.status = "online";
  n.hostname = req.hostname;
  n.os = req.os;
  n.arch = req.arch;
  n.agent_version = req.agent_version;
  n.private_ips = req.private_ips;
  n.public_ip = public_ip;
  n.last_metrics = req.metrics;
  noteFindingsLocked(n, req.diagnostics, now, notices);
  n.last_diagnostics = req.diagnostics;
  n.last_ruleset = req.ruleset_preview;
  n.last_error = req.last_error;
  n.last_seen_at = now;
  n.forwarding_mode = req.forwarding_mode;
  n.firewall_mode = req.firewall_mode;
  n.rule_version = req.rule_version;
  n.updated_at = now;

  auto& metrics = data_.metric_history[req.node_id];
  metrics.push_back(NodeMetricSample{now, req.metrics});
  trimToNewest(metrics, kMetricHistoryCap);

  // A node reports only about its own rules: anything naming a rule that
  // does not exist or belongs to another node is dropped, so one node can
  // neither rewrite another's rule state nor grow the document with made-up
  // rule ids.
  auto own_rule = [&](const std::string& rule_id) -> ForwardRule* {
    auto it = data_.rules.find(rule_id);
    if (it == data_.rules.end() || it->second.node_id != req.node_id) return nullptr;
    return &it->second;
  };

  for (const RuleCounter& c : req.counters) {
    ForwardRule* rule = own_rule(c.rule_id);
    if (!rule) continue;
    accountTrafficLocked(*rule, c, now, notices);  // before the stored total is replaced
    const std::string key = c.rule_id + "|" + c.protocol;
    data_.counters[key] =
        RuleCounter{c.rule_id, c.protocol, c.packets, c.bytes, now, c.connections};
    auto& hist = data_.counter_history[key];
    hist.push_back(RuleCounterSample{now, c.rule_id, c.protocol, c.packets, c.bytes});
    trimToNewest(hist, kCounterHistoryCap);
  }

  for (const RuleApplyReport& reported : req.rule_reports) {
    ForwardRule* rule = own_rule(reported.rule_id);
    if (!rule) continue;
    RuleApplyReport report = reported;
    report.checked_at = now;
    recordTargetHistoryLocked(now, report);
    noteRuleReportLocked(*rule, report, now, notices);
    if (!quotaExceeded(*rule)) {  // a stopped rule keeps saying why
      rule->last_apply_state = report.state;
      rule->last_error = report.state == "error" ? report.message : "";
    }
    rule->updated_at = now;
    data_.rule_reports[report.rule_id] = std::move(report);
  }

  const int64_t version = data_.rule_version;
  if (auto st = saveLocked(); !st) return Fail(st.error());
  return version;
}

void Store::recordTargetHistoryLocked(const Time& now, const RuleApplyReport& report) {
  if (report.rule_id.empty() || report.target_ip.empty()) return;
  auto rule = data_.rules.find(report.rule_id);
  if (rule == data_.rules.end()) return;
  const std::string& host = rule->second.target_host;
  auto& hist = data_.target_history[report.rule_id];
  if (!hist.empty() && hist.back().target_host == host &&
      hist.back().target_ip == report.target_ip) {
    return;
  }
  hist.push_back(TargetIPSample{now, report.rule_id, host, report.target_ip});
  trimToNewest(hist, kTargetHistoryCap);
}

std::vector<RuleCounter> Store::Counters() {
  std::vector<RuleCounter> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(data_.counters.size());
    for (const auto& [key, c] : data_.counters) out.push_back(c);
  }
  std::sort(out.begin(), out.end(), [](const RuleCounter& a, const RuleCounter& b) {
    if (a.rule_id != b.rule_id) return a.rule_id < b.rule_id;
    return a.protocol < b.protocol;
  });
  return out;
}

std::vector<RuleApplyReport> Store::RuleReports() {
  std::vector<RuleApplyReport> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(data_.rule_reports.size());
    for (const auto& [id, r] : data_.rule_reports) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const RuleApplyReport& a, const RuleApplyReport& b) {
    return b.checked_at < a.checked_at;
  });
  return out;
}

}  // namespace fm::panel
