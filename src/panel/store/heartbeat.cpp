#include <algorithm>
#include <string>

#include "panel/store/quotas.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {

Result<int64_t> Store::UpdateHeartbeat(const std::string& public_ip,
                                       const AgentHeartbeatRequest& req) {
  NoticeBatch notices(notice_sink_);  // handed on after the commit, once the lock is released
  MutexLock lock(mu_);
  auto node_it = data_.nodes.find(req.node_id);
  if (node_it == data_.nodes.end()) return Fail(Error::Of(ErrorKind::NotFound));
  const Time now = clock_.Now();
  DocTx tx(doc_);
  HeartbeatRollup rollup = StartRollup(node_it->second, req.metrics, now);

  Node n = node_it->second;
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
  tx.Put(data_.nodes, schema::kNodes, req.node_id, std::move(n));

  tx.AppendMetric(req.node_id, NodeMetricSample{now, req.metrics});

  // A node reports only about its own rules: anything naming a rule that
  // does not exist or belongs to another node is dropped, so one node can
  // neither rewrite another's rule state nor grow the document with made-up
  // rule ids. Counters other than "tcp" and "udp" are dropped too.
  auto own_rule = [&](const std::string& rule_id) -> const ForwardRule* {
    mu_.AssertHeld();  // called only below, under the lock
    auto it = data_.rules.find(rule_id);
    if (it == data_.rules.end() || it->second.node_id != req.node_id) return nullptr;
    return &it->second;
  };

  for (const RuleCounter& c : req.counters) {
    if (c.protocol != "tcp" && c.protocol != "udp") continue;
    const ForwardRule* owned = own_rule(c.rule_id);
    if (!owned) continue;
    // Before the stored total is replaced.
    if (ForwardRule rule = *owned; accountTrafficLocked(tx, rule, c, now, notices)) {
      tx.Put(data_.rules, schema::kRules, c.rule_id, std::move(rule));
    }
    const std::string key = c.rule_id + "|" + c.protocol;
    auto stored = data_.counters.find(key);
    AddCounterToRollup(rollup, stored == data_.counters.end() ? nullptr : &stored->second, c);
    tx.Put(data_.counters, schema::kCounters, key,
           RuleCounter{c.rule_id, c.protocol, c.packets, c.bytes, now, c.connections});
    tx.AppendCounter(key, RuleCounterSample{now, c.rule_id, c.protocol, c.packets, c.bytes});
  }

  for (const RuleApplyReport& reported : req.rule_reports) {
    const ForwardRule* stored = own_rule(reported.rule_id);
    if (!stored) continue;
    RuleApplyReport report = reported;
    report.checked_at = now;
    recordTargetHistoryLocked(tx, now, report);
    ForwardRule rule = *stored;
    noteRuleReportLocked(rule, report, now, notices);
    if (!quotaExceeded(rule)) {  // a stopped rule keeps saying why
      rule.last_apply_state = report.state;
      rule.last_error = report.state == "error" ? report.message : "";
    }
    rule.updated_at = now;
    const std::string id = rule.id;  // the key must not be moved from with its record
    tx.Put(data_.rules, schema::kRules, id, std::move(rule));
    tx.Put(data_.rule_reports, schema::kRuleReports, id, std::move(report));
  }

  writeBucketsLocked(tx, rollup);
  const int64_t version = data_.rule_version;
  if (auto st = commitLocked(tx); !st) return Fail(st.error());
  notices.Committed();
  return version;
}

void Store::recordTargetHistoryLocked(DocTx& tx, const Time& now, const RuleApplyReport& report) {
  if (report.rule_id.empty() || report.target_ip.empty()) return;
  auto rule = data_.rules.find(report.rule_id);
  if (rule == data_.rules.end()) return;
  const std::string host = rule->second.target_host;
  if (auto it = doc_.target_tails.find(report.rule_id); it != doc_.target_tails.end()) {
    const TargetTail& t = it->second;
    if (!t.recent.empty() && t.texts[t.recent.back().host] == host &&
        t.texts[t.recent.back().ip] == report.target_ip) {
      return;
    }
  }
  tx.AppendTarget(report.rule_id, TargetIPSample{now, report.rule_id, host, report.target_ip});
}

std::vector<RuleCounter> Store::Counters() {
  std::vector<RuleCounter> out = copyValues([&] {
    mu_.AssertHeld();  // runs under the lock
    return &data_.counters;
  });
  OrderCounterListing(out);
  return out;
}

void OrderCounterListing(std::vector<RuleCounter>& counters) {
  std::sort(counters.begin(), counters.end(), [](const RuleCounter& a, const RuleCounter& b) {
    if (a.rule_id != b.rule_id) return a.rule_id < b.rule_id;
    return a.protocol < b.protocol;
  });
}

std::vector<RuleApplyReport> Store::RuleReports() {
  std::vector<RuleApplyReport> out = copyValues([&] {
    mu_.AssertHeld();  // runs under the lock
    return &data_.rule_reports;
  });
  OrderReportListing(out);
  return out;
}

void OrderReportListing(std::vector<RuleApplyReport>& reports) {
  std::stable_sort(reports.begin(), reports.end(),
                   [](const RuleApplyReport& a, const RuleApplyReport& b) {
                     return b.checked_at < a.checked_at;
                   });
}

}  // namespace fm::panel
