#include "panel/store/rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <string>

#include "common/crypto.h"
#include "common/strings.h"
#include "common/target_check.h"
#include "panel/store/quotas.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {

bool isCIDR(std::string_view text) {
  // The address parser reads a C string: a NUL inside would end it early.
  if (text.find('\0') != std::string_view::npos) return false;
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

namespace {

// Bounds on rule fields. They keep one rule's share of the document and of
// a heartbeat reply small (the agent refuses replies over 4 MiB) and every
// name within what nft and the browser show comfortably.
constexpr size_t kMaxRuleIDBytes = 64;  // generated ids are "rul_" and 12 characters
constexpr size_t kMaxRefIDBytes = 64;   // node_id, user_id
constexpr size_t kMaxRuleNameBytes = 128;
constexpr size_t kMaxDescriptionBytes = 4096;
constexpr size_t kMaxTags = 32;
constexpr size_t kMaxTagBytes = 64;
constexpr size_t kMaxSourceCIDRs = 256;
constexpr size_t kMaxCIDRBytes = 64;
constexpr size_t kMaxHostBytes = 253;  // a DNS name's limit

// Any byte below 0x20 or 0x7f; line feed and tab count too unless allowed.
bool hasControl(std::string_view s, bool allow_lines = false) {
  return std::any_of(s.begin(), s.end(), [&](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (allow_lines && (c == '\n' || c == '\t')) return false;
    return c < 0x20 || c == 0x7f;
  });
}

bool isIDText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

}  // namespace

Status validateRule(const ForwardRule& rule) {
  auto bad = [](std::string_view detail) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, detail));
  };
  auto at_most = [](std::string_view what, size_t n, std::string_view unit) {
    return std::string(what) + " is too long (at most " + std::to_string(n) + " " +
           std::string(unit) + ")";
  };
  if (TrimSpace(rule.name).empty()) return bad("rule name is required");
  if (rule.protocol != "tcp" && rule.protocol != "udp" && rule.protocol != "both") {
    return bad("protocol must be tcp, udp, or both");
  }
  auto in_range = [](int64_t p) { return p >= 1 && p <= 65535; };
  if (!in_range(rule.listen_port) || !in_range(rule.target_port)) return bad("port out of range");
  if (TrimSpace(rule.target_host).empty()) return bad("target host is required");
  if (rule.source_cidrs.size() > kMaxSourceCIDRs) {
    return bad("too many source cidrs (at most " + std::to_string(kMaxSourceCIDRs) + ")");
  }
  for (const auto& cidr : rule.source_cidrs) {
    // Checked before the address parser, which would stop at a NUL byte.
    if (hasControl(cidr)) return bad("source cidr contains control characters");
    if (cidr.size() > kMaxCIDRBytes) return bad(at_most("source cidr", kMaxCIDRBytes, "bytes"));
    if (TrimSpace(cidr).empty()) continue;
    if (!isCIDR(cidr)) return bad("invalid source cidr " + cidr);
  }

  // Every other text field: no control bytes (the description may hold line
  // feeds and tabs), bounded lengths.
  if (!rule.id.empty() && (rule.id.size() > kMaxRuleIDBytes || !isIDText(rule.id))) {
    return bad("invalid rule id: at most 64 letters, digits, '_', '-' or '.'");
  }
  if (hasControl(rule.name)) return bad("rule name contains control characters");
  if (rule.name.size() > kMaxRuleNameBytes) {
    return bad(at_most("rule name", kMaxRuleNameBytes, "bytes"));
  }
  for (const auto& [what, value] :
       {std::pair<std::string_view, const std::string&>{"node id", rule.node_id},
        {"owner user id", rule.user_id}}) {
    if (hasControl(value)) return bad(std::string(what) + " contains control characters");
    if (value.size() > kMaxRefIDBytes) return bad(at_most(what, kMaxRefIDBytes, "bytes"));
  }
  if (hasControl(rule.description, true)) {
    return bad("description contains control characters");
  }
  if (rule.description.size() > kMaxDescriptionBytes) {
    return bad(at_most("description", kMaxDescriptionBytes, "bytes"));
  }
  if (rule.tags.size() > kMaxTags) {
    return bad("too many tags (at most " + std::to_string(kMaxTags) + ")");
  }
  for (const auto& tag : rule.tags) {
    if (hasControl(tag)) return bad("tag contains control characters");
    if (tag.size() > kMaxTagBytes) return bad(at_most("tag", kMaxTagBytes, "bytes"));
  }

  // The target: an address the node can forward to, or a host name.
  if (hasControl(rule.target_host)) return bad("target host contains control characters");
  std::string_view host = TrimSpace(rule.target_host);
  if (host.size() > kMaxHostBytes) return bad(at_most("target host", kMaxHostBytes, "bytes"));
  if (std::string why = TargetHostProblem(host); !why.empty()) return bad(why);
  if (rule.quota_reset_day < 0 || rule.quota_reset_day > 28) {
    return bad("quota reset day must be between 0 and 28");
  }
  return {};
}

Result<ForwardRule> Store::SaveRule(const User& actor, ForwardRule rule, const std::string& ip) {
  if (auto st = validateRule(rule); !st) return Fail(st.error());
  MutexLock lock(mu_);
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
  std::vector<ForwardRule> out = copyValues([&] {
    mu_.AssertHeld();  // runs under the lock
    return &data_.rules;
  });
  OrderRuleListing(out);
  return out;
}

void OrderRuleListing(std::vector<ForwardRule>& rules) {
  std::stable_sort(rules.begin(), rules.end(), [](const ForwardRule& a, const ForwardRule& b) {
    return b.created_at < a.created_at;
  });
}

List<ForwardRule> Store::RulesForNode(const std::string& node_id) {
  List<ForwardRule> out = List<ForwardRule>::Empty();
  {
    MutexLock lock(mu_);
    Time now = clock_.Now();
    for (const std::string& id : doc_.rules_by_node.Keys(node_id)) {
      const ForwardRule& r = data_.rules.at(id);
      if (!r.enabled) continue;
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
  MutexLock lock(mu_);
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
  const std::set<std::string> counters = doc_.counters_by_rule.Keys(id);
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
  dropRuleBucketsLocked(tx, id);
}

bool Store::IndexesMatchForTest() {
  MutexLock lock(mu_);
  return DocIndexesMatch(doc_);
}

int64_t Store::RuleVersion() {
  MutexLock lock(mu_);
  return data_.rule_version;
}

}  // namespace fm::panel
