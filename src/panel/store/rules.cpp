#include "panel/store/rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "common/crypto.h"
#include "common/strings.h"
#include "panel/store/quotas.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {

bool isCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // inet_pton is strict: dotted quads without leading zeros, IPv6 without a
  // zone, nothing around the address.
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}

Status validateRule(const ForwardRule& rule) {
  auto bad = [](std::string_view detail) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, detail));
  };
  if (TrimSpace(rule.name).empty()) return bad("rule name is required");
  if (rule.protocol != "tcp" && rule.protocol != "udp" && rule.protocol != "both") {
    return bad("protocol must be tcp, udp, or both");
  }
  auto in_range = [](int64_t p) { return p >= 1 && p <= 65535; };
  if (!in_range(rule.listen_port) || !in_range(rule.target_port)) return bad("port out of range");
  if (TrimSpace(rule.target_host).empty()) return bad("target host is required");
  for (const auto& cidr : rule.source_cidrs) {
    if (TrimSpace(cidr).empty()) continue;
    if (!isCIDR(cidr)) return bad("invalid source cidr " + cidr);
  }
  if (rule.quota_reset_day < 0 || rule.quota_reset_day > 28) {
    return bad("quota reset day must be between 0 and 28");
  }
  return {};
}

Result<ForwardRule> Store::SaveRule(const User& actor, ForwardRule rule, const std::string& ip) {
  if (auto st = validateRule(rule); !st) return Fail(st.error());
  std::lock_guard lock(mu_);
  if (!data_.nodes.contains(rule.node_id)) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "node does not exist"));
  }
  if (!rule.user_id.empty() && !data_.users.contains(rule.user_id)) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "owner user does not exist"));
  }
  Time now = clock_.Now();
  if (rule.id.empty()) {
    rule.id = RandomID("rul");
    rule.created_at = now;
    rule.enabled = true;
    if (rule.user_id.empty()) rule.user_id = actor.id;
    rule.last_apply_state = "pending";
  } else if (auto it = data_.rules.find(rule.id); it != data_.rules.end()) {
    const ForwardRule& stored = it->second;
    rule.created_at = stored.created_at;
    rule.last_apply_state = stored.last_apply_state;
    rule.last_error = stored.last_error;
    if (rule.user_id.empty()) rule.user_id = stored.user_id;
  }
  applyQuotaOnSaveLocked(rule, now);
  rule.updated_at = now;
  DocTx tx(doc_);
  tx.SetRuleVersion(data_.rule_version + 1);
  rule.rule_version = data_.rule_version;
  tx.Put(data_.rules, schema::kRules, rule.id, rule);
  addEventLocked(tx, actor.id, "rule.save", "rule:" + rule.id, ip, "saved forwarding rule");
  if (auto st = commitLocked(tx); !st) return Fail(st.error());
  return rule;
}

std::vector<ForwardRule> Store::ListRules() {
  std::vector<ForwardRule> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(data_.rules.size());
    for (const auto& [id, r] : data_.rules) out.push_back(r);
  }
  std::stable_sort(out.begin(), out.end(), [](const ForwardRule& a, const ForwardRule& b) {
    return b.created_at < a.created_at;
  });
  return out;
}

List<ForwardRule> Store::RulesForNode(const std::string& node_id) {
  List<ForwardRule> out = List<ForwardRule>::Empty();
  {
    std::lock_guard lock(mu_);
    Time now = clock_.Now();
    for (const auto& [id, r] : data_.rules) {
      if (r.node_id != node_id || !r.enabled) continue;
      if (r.expire_at && now.After(*r.expire_at)) continue;
      if (quotaExceeded(r)) continue;
      out.push_back(r);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ForwardRule& a, const ForwardRule& b) {
    return a.listen_port < b.listen_port;
  });
  return out;
}

Status Store::DeleteRule(const User& actor, const std::string& id, const std::string& ip) {
  std::lock_guard lock(mu_);
  if (!data_.rules.contains(id)) return Fail(Error::Of(ErrorKind::NotFound));
  DocTx tx(doc_);
  deleteRuleLocked(tx, id);
  tx.SetRuleVersion(data_.rule_version + 1);
  addEventLocked(tx, actor.id, "rule.delete", "rule:" + id, ip, "deleted forwarding rule");
  return commitLocked(tx);
}

void Store::deleteRuleLocked(DocTx& tx, const std::string& id) {
  tx.Erase(data_.rules, schema::kRules, id);
  tx.Erase(data_.rule_reports, schema::kRuleReports, id);
  std::vector<std::string> counters;
  for (const auto& [key, c] : data_.counters) {
    if (c.rule_id == id) counters.push_back(key);
  }
  for (const auto& key : counters) tx.Erase(data_.counters, schema::kCounters, key);
  // Counter lists under the rule's keys go whole; samples of the rule filed
  // under other keys go one by one.
  const std::string prefix = id + "|";
  std::vector<std::string> lists;
  for (auto it = doc_.counter_tails.lower_bound(prefix);
       it != doc_.counter_tails.end() && it->first.starts_with(prefix); ++it) {
    lists.push_back(it->first);
  }
  for (const auto& key : lists) tx.DropCounters(key);
  tx.DropForeignCounterSamples(id);
  tx.DropTargets(id);
}

int64_t Store::RuleVersion() {
  std::lock_guard lock(mu_);
  return data_.rule_version;
}

}  // namespace fm::panel
