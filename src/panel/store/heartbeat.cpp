// Heartbeat ingestion: the nonce check and the one commit of each heartbeat,
// and the latest counters and apply reports it leaves.
#include "panel/store/heartbeat.h"

#include <algorithm>
#include <string>

#include "panel/store/history.h"
#include "panel/store/quotas.h"
#include "panel/store/schema.h"
#include "panel/store/settings.h"
#include "panel/store/store.h"
#include "panel/store/user_limits.h"

namespace fm::panel {
namespace {

// Bounds a report's target list by what the rule holds: entries naming one
// of the rule's targets, at most one per target, errors cut at 256 bytes.
void keepOwnTargetStatus(const ForwardRule& rule, List<TargetStatus>& status) {
  constexpr size_t kMaxErrorBytes = 256;
  if (status.empty()) return;
  std::erase_if(status, [&](const TargetStatus& s) {
    return std::none_of(rule.targets.begin(), rule.targets.end(),
                        [&](const RuleTarget& t) { return t.host == s.host && t.port == s.port; });
  });
  for (size_t i = 0; i < status.size(); ++i) {
    for (size_t j = i + 1; j < status.size();) {
      if (status[j].host == status[i].host && status[j].port == status[i].port) {
        status.erase(status.begin() + static_cast<std::ptrdiff_t>(j));
      } else {
        ++j;
      }
    }
  }
  for (TargetStatus& s : status) {
    if (s.error.size() > kMaxErrorBytes) s.error.resize(kMaxErrorBytes);
    if (s.ip.size() > kMaxErrorBytes) s.ip.resize(kMaxErrorBytes);
  }
}

}  // namespace

Result<int64_t> UpdateHeartbeat(Store& store, const std::string& public_ip,
                                const AgentHeartbeatRequest& req) {
  NoticeBatch notices(store.noticeSink());  // handed on after the commit, once the lock is released
  MutexLock lock(store.mu());
  auto node_it = store.dataLocked().nodes.find(req.node_id);
  if (node_it == store.dataLocked().nodes.end()) return Fail(Error::Of(ErrorKind::NotFound));
  const Time now = store.clock().Now();
  DocTx tx(store.docLocked());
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
  noteFindings(n, req.diagnostics, now, notices);
  n.last_diagnostics = req.diagnostics;
  n.last_ruleset = req.ruleset_preview;
  n.last_error = req.last_error;
  n.last_seen_at = now;
  n.forwarding_mode = req.forwarding_mode;
  n.firewall_mode = req.firewall_mode;
  n.rule_version = req.rule_version;
  n.updated_at = now;
  tx.Put(store.dataLocked().nodes, schema::kNodes, req.node_id, std::move(n));

  tx.AppendMetric(req.node_id, NodeMetricSample{now, req.metrics});

  // A node reports only about its own rules: anything naming a rule that
  // does not exist or belongs to another node is dropped, so one node can
  // neither rewrite another's rule state nor grow the document with made-up
  // rule ids. Counters other than "tcp" and "udp" are dropped too.
  auto own_rule = [&](const std::string& rule_id) -> const ForwardRule* {
    store.mu().AssertHeld();  // called only below, under the lock
    auto it = store.dataLocked().rules.find(rule_id);
    if (it == store.dataLocked().rules.end() || it->second.node_id != req.node_id) return nullptr;
    return &it->second;
  };

  for (const RuleCounter& c : req.counters) {
    if (c.protocol != "tcp" && c.protocol != "udp") continue;
    const ForwardRule* owned = own_rule(c.rule_id);
    if (!owned) continue;
    // Before the stored total is replaced.
    const uint64_t delta = counterDeltaLocked(store, c);
    const std::string owner = owned->user_id;
    if (ForwardRule rule = *owned; accountTrafficLocked(store, tx, rule, c, now, notices)) {
      tx.Put(store.dataLocked().rules, schema::kRules, c.rule_id, std::move(rule));
    }
    accountUserTrafficLocked(store, tx, owner, delta, now, notices);
    const std::string key = c.rule_id + "|" + c.protocol;
    auto stored = store.dataLocked().counters.find(key);
    AddCounterToRollup(rollup,
                       stored == store.dataLocked().counters.end() ? nullptr : &stored->second, c);
    tx.Put(store.dataLocked().counters, schema::kCounters, key,
           RuleCounter{c.rule_id, c.protocol, c.packets, c.bytes, now, c.connections, c.refused});
    tx.AppendCounter(key, RuleCounterSample{now, c.rule_id, c.protocol, c.packets, c.bytes});
  }

  for (const RuleApplyReport& reported : req.rule_reports) {
    const ForwardRule* stored = own_rule(reported.rule_id);
    if (!stored) continue;
    RuleApplyReport report = reported;
    report.checked_at = now;
    keepOwnTargetStatus(*stored, report.target_status);
    recordTargetHistoryLocked(store, tx, now, report);
    ForwardRule rule = *stored;
    noteRuleReportLocked(store, rule, report, now, notices);
    if (auto old = store.dataLocked().rule_reports.find(rule.id);
        old != store.dataLocked().rule_reports.end()) {
      noteTargetChangesLocked(store, rule, old->second.target_status, report.target_status, now,
                              notices);
    }
    // A stopped rule keeps saying why.
    if (!quotaExceeded(rule) && ownerStopStateLocked(store, rule, now).empty()) {
      rule.last_apply_state = report.state;
      rule.last_error = report.state == "error" ? report.message : "";
    }
    rule.updated_at = now;
    const std::string id = rule.id;  // the key must not be moved from with its record
    tx.Put(store.dataLocked().rules, schema::kRules, id, std::move(rule));
    tx.Put(store.dataLocked().rule_reports, schema::kRuleReports, id, std::move(report));
  }

  writeBucketsLocked(store, tx, rollup);
  const int64_t version = store.dataLocked().rule_version;
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  notices.Committed();
  return version;
}

void recordTargetHistoryLocked(Store& store, DocTx& tx, const Time& now,
                               const RuleApplyReport& report) {
  if (report.rule_id.empty() || report.target_ip.empty()) return;
  auto rule = store.dataLocked().rules.find(report.rule_id);
  if (rule == store.dataLocked().rules.end()) return;
  const std::string host = rule->second.target_host;
  if (auto it = store.docLocked().target_tails.find(report.rule_id);
      it != store.docLocked().target_tails.end()) {
    const TargetTail& t = it->second;
    if (!t.recent.empty() && t.texts[t.recent.back().host] == host &&
        t.texts[t.recent.back().ip] == report.target_ip) {
      return;
    }
  }
  tx.AppendTarget(report.rule_id, TargetIPSample{now, report.rule_id, host, report.target_ip});
}

std::vector<RuleCounter> Counters(Store& store) {
  std::vector<RuleCounter> out =
      store.copyValues([](const Doc& doc) { return &doc.data.counters; });
  OrderCounterListing(out);
  return out;
}

void OrderCounterListing(std::vector<RuleCounter>& counters) {
  std::sort(counters.begin(), counters.end(), [](const RuleCounter& a, const RuleCounter& b) {
    if (a.rule_id != b.rule_id) return a.rule_id < b.rule_id;
    return a.protocol < b.protocol;
  });
}

std::vector<RuleApplyReport> RuleReports(Store& store) {
  std::vector<RuleApplyReport> out =
      store.copyValues([](const Doc& doc) { return &doc.data.rule_reports; });
  OrderReportListing(out);
  return out;
}

void OrderReportListing(std::vector<RuleApplyReport>& reports) {
  std::stable_sort(reports.begin(), reports.end(),
                   [](const RuleApplyReport& a, const RuleApplyReport& b) {
                     return b.checked_at < a.checked_at;
                   });
}

namespace {

constexpr auto kNonceRetention = seconds(900);
constexpr auto kClockWindow = seconds(300);

}  // namespace

bool AcceptNonce(Store& store, const std::string& node_id, const std::string& nonce,
                 int64_t request_unix) {
  if (nonce.empty() || node_id.empty()) return false;
  MutexLock lock(store.mu());
  const Time now = store.clock().Now();
  // The rows wait (deferLocked) and are committed with the heartbeat that
  // follows, in its transaction; memory refuses a replay at once.
  DocTx tx(store.docLocked());
  // Pruning runs at most once a second (and whenever the clock went back);
  // an entry past retention counts as absent meanwhile. It reads the
  // entries oldest first and stops at the first one still kept.
  if (now.Sub(store.docLocked().nonces_pruned_at) >= seconds(1) ||
      now < store.docLocked().nonces_pruned_at) {
    std::vector<std::string> old;
    for (const auto& [at, keys] : store.docLocked().nonces_by_time.groups()) {
      if (now.Sub(at) <= kNonceRetention) break;
      old.insert(old.end(), keys.begin(), keys.end());
    }
    for (const auto& k : old) tx.Erase(store.dataLocked().seen_nonces, schema::kSeenNonces, k);
    store.docLocked().nonces_pruned_at = now;
  }

  std::string key = node_id + "|" + nonce;
  auto seen = store.dataLocked().seen_nonces.find(key);
  bool ok = seen == store.dataLocked().seen_nonces.end() || now.Sub(seen->second) > kNonceRetention;
  // Sub saturates, so any int64 request time compares correctly.
  const Duration skew = now.Sub(Time::FromUnix(request_unix));
  if (skew > kClockWindow || skew < -kClockWindow) ok = false;
  if (ok) tx.Put(store.dataLocked().seen_nonces, schema::kSeenNonces, key, now);
  store.deferLocked(tx);
  return ok;
}

}  // namespace fm::panel
