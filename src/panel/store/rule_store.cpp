/*
 * Keeps forwarding rules in the store's document under the store mutex. SaveRule resolves kept
 * multi-target fields from the stored rule and validates. It checks that the node and owner exist,
 * port collisions through the node index, and the owner's limits. Then it stamps the fields the
 * store owns, applies quota and owner state, and puts the rule with a new rule version in one
 * DocTx. RulesForNode serves nodes from the rules_by_node index and filters out anything that
 * should not run. DeleteRule and deleteRuleLocked remove a rule with its reports, counters,
 * histories and buckets, using the counters_by_rule index and the counter_tails keys.
 */
#include "panel/store/rule_store.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/rule_ports.h"
#include "panel/store/history.h"
#include "panel/store/quotas.h"
#include "panel/store/rules.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"
#include "panel/store/user_limits.h"
#include "panel/visibility.h"

namespace fm::panel {

std::string PortConflictMessage(const ForwardRule& holder) {
  return "端口冲突：与规则 " + holder.name + " (" + holder.id + ") 重叠";
}

// The returned pointer points into the store's rules map. It is only valid while the lock is held
// and that map is unchanged.
const ForwardRule* findPortConflictLocked(Store& store, const ForwardRule& rule) {
  const auto& rules = store.dataLocked().rules;
  const ForwardRule* oldest = nullptr;
  // Only the rules of the rule's node: the index keeps a save from walking
  // the fleet.
  for (const std::string& id : store.docLocked().rules_by_node.Keys(rule.node_id)) {
    // Skips the rule's own stored copy, so an update never collides with itself.
    if (id == rule.id) continue;
    const ForwardRule& other = rules.at(id);
    if (!ListenPortsCollide(rule, other)) continue;
    // Picks the earliest created_at, with the smaller id breaking ties. Of two colliding rules
    // created at the same instant with ids "a" and "b", "a" is named.
    if (!oldest || other.created_at < oldest->created_at ||
        (other.created_at == oldest->created_at && other.id < oldest->id)) {
      oldest = &other;
    }
  }
  return oldest;
}

namespace {

// An update's body without targets names the first target alone: the
// stored list stays with its first entry replaced. Fields of several
// targets the body left out keep their stored values.
void keepStoredTargets(ForwardRule& rule, const ForwardRule& stored, const RuleKeysSent& sent) {
  // Acts only when several targets are stored. The stored list is then kept, with its first entry
  // taken from the body.
  if (!sent.targets && stored.targets.size() > 1) {
    List<RuleTarget> targets = stored.targets;
    targets.front().host = rule.target_host;
    targets.front().port = rule.target_port;
    rule.targets = std::move(targets);
  }
  if (!sent.balance) rule.balance = stored.balance;
  if (!sent.health_check) rule.health_check = stored.health_check;
  if (!sent.keep_client_ip) rule.keep_client_ip = stored.keep_client_ip;
}

}  // namespace

Result<ForwardRule> SaveRule(Store& store, const User& actor, ForwardRule rule,
                             const std::string& ip, const RuleKeysSent& sent) {
  // When the body carried every field, validation happens before the lock, because no stored value
  // is needed. Otherwise it waits until the kept fields are merged under the lock.
  const bool keeps = !sent.targets || !sent.balance || !sent.health_check || !sent.keep_client_ip;
  if (!keeps) {
    NormalizeRuleTargets(rule);
    if (auto st = validateRule(rule); !st) return Fail(st.error());
  }
  MutexLock lock(store.mu());
  if (keeps) {
    // What is kept comes from the stored rule, read under the lock.
    if (auto it = store.dataLocked().rules.find(rule.id);
        !rule.id.empty() && it != store.dataLocked().rules.end()) {
      keepStoredTargets(rule, it->second, sent);
    }
    NormalizeRuleTargets(rule);
    if (auto st = validateRule(rule); !st) return Fail(st.error());
  }
  if (!store.dataLocked().nodes.contains(rule.node_id)) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "node does not exist"));
  }
  if (!rule.user_id.empty() && !store.dataLocked().users.contains(rule.user_id)) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "owner user does not exist"));
  }
  // An update that keeps its node, protocol and ports claims nothing new:
  // it passes even beside a collision stored by an older version, so that
  // such a rule can still be renamed or disabled.
  auto stored = store.dataLocked().rules.find(rule.id);
  // For example, renaming a rule on the same node with the same protocol and port span skips the
  // conflict search entirely.
  bool same_claim = !rule.id.empty() && stored != store.dataLocked().rules.end() &&
                    stored->second.node_id == rule.node_id &&
                    stored->second.protocol == rule.protocol &&
                    ListenPortSpan(stored->second) == ListenPortSpan(rule);
  if (!same_claim) {
    if (const ForwardRule* holder = findPortConflictLocked(store, rule)) {
      return Fail(Error(PortConflictMessage(*holder), ErrorKind::Conflict));
    }
  }
  Time now = store.clock().Now();
  // The id is chosen only after the conflict search. With an empty id that search skipped no rule
  // as itself.
  if (rule.id.empty()) rule.id = RandomID("rul");
  {
    auto it = store.dataLocked().rules.find(rule.id);
    const ForwardRule* stored = it == store.dataLocked().rules.end() ? nullptr : &it->second;
    if (auto st = checkOwnerLimitsLocked(store, actor, rule, stored); !st) return Fail(st.error());
  }
  if (auto it = store.dataLocked().rules.find(rule.id); it != store.dataLocked().rules.end()) {
    const ForwardRule& stored = it->second;
    // Whatever the client sent for these is discarded. applyQuotaOnSaveLocked and
    // applyOwnerStateOnSaveLocked may then rewrite the apply state.
    rule.created_at = stored.created_at;
    rule.last_apply_state = stored.last_apply_state;
    rule.last_error = stored.last_error;
    if (rule.user_id.empty()) rule.user_id = stored.user_id;
  } else {
    // A new rule, whether or not the client chose its id.
    rule.created_at = now;
    // A new rule is enabled whatever the body said, and belongs to the actor unless an owner was
    // given.
    rule.enabled = true;
    if (rule.user_id.empty()) rule.user_id = actor.id;
    rule.last_apply_state = "pending";
  }
  applyQuotaOnSaveLocked(store, rule, now);
  applyOwnerStateOnSaveLocked(store, rule, now);
  rule.updated_at = now;
  DocTx tx(store.docLocked());
  // Every save raises the version, even when nothing a node runs has changed.
  tx.SetRuleVersion(store.dataLocked().rule_version + 1);
  rule.rule_version = store.dataLocked().rule_version;
  tx.Put(store.dataLocked().rules, schema::kRules, rule.id, rule);
  store.addEventLocked(tx, actor.id, "rule.save", "rule:" + rule.id, ip, "saved forwarding rule");
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  return rule;
}

bool RuleExists(Store& store, const std::string& id) {
  MutexLock lock(store.mu());
  return store.dataLocked().rules.contains(id);
}

std::vector<ForwardRule> ListRules(Store& store) {
  std::vector<ForwardRule> out = store.copyValues([](const Doc& doc) { return &doc.data.rules; });
  OrderRuleListing(out);
  return out;
}

void OrderRuleListing(std::vector<ForwardRule>& rules) {
  // The comparison is swapped to give newest first. stable_sort keeps rules with equal created_at
  // in the order copyValues returned them.
  std::stable_sort(rules.begin(), rules.end(), [](const ForwardRule& a, const ForwardRule& b) {
    return b.created_at < a.created_at;
  });
}

List<ForwardRule> RulesForNode(Store& store, const std::string& node_id) {
  List<ForwardRule> out = List<ForwardRule>::Empty();
  {
    MutexLock lock(store.mu());
    Time now = store.clock().Now();
    // Only the node's own rules are read, through the index. The sort happens after the lock is
    // released, on the copies.
    for (const std::string& id : store.docLocked().rules_by_node.Keys(node_id)) {
      const ForwardRule& r = store.dataLocked().rules.at(id);
      if (!r.enabled) continue;
      if (r.expire_at && now.After(*r.expire_at)) continue;
      if (quotaExceeded(r)) continue;
      if (!ownerStopStateLocked(store, r, now).empty()) continue;
      out.push_back(r);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ForwardRule& a, const ForwardRule& b) {
    return a.listen_port < b.listen_port;
  });
  return out;
}

Status DeleteRule(Store& store, const User& actor, const std::string& id, const std::string& ip) {
  MutexLock lock(store.mu());
  auto it = store.dataLocked().rules.find(id);
  // Someone who may only change their own rules finds no other.
  if (it == store.dataLocked().rules.end() || !mayViewRule(actor, it->second)) {
    return Fail(Error::Of(ErrorKind::NotFound));
  }
  DocTx tx(store.docLocked());
  deleteRuleLocked(store, tx, id);
  // The version is raised even though no rule remains, so nodes fetch a list without it.
  tx.SetRuleVersion(store.dataLocked().rule_version + 1);
  store.addEventLocked(tx, actor.id, "rule.delete", "rule:" + id, ip, "deleted forwarding rule");
  return store.commitLocked(tx);
}

void deleteRuleLocked(Store& store, DocTx& tx, const std::string& id) {
  tx.Erase(store.dataLocked().rules, schema::kRules, id);
  tx.Erase(store.dataLocked().rule_reports, schema::kRuleReports, id);
  // The keys are copied into a local set first, because erasing counters may change the index
  // being read.
  const std::set<std::string> counters = store.docLocked().counters_by_rule.Keys(id);
  for (const auto& key : counters) tx.Erase(store.dataLocked().counters, schema::kCounters, key);
  // Counter lists under the rule's keys go whole; samples of the rule filed
  // under other keys go one by one.
  const std::string prefix = id + "|";
  std::vector<std::string> lists;
  for (auto it = store.docLocked().counter_tails.lower_bound(prefix);
       it != store.docLocked().counter_tails.end() && it->first.starts_with(prefix); ++it) {
    lists.push_back(it->first);
  }
  for (const auto& key : lists) tx.DropCounters(key);
  tx.DropForeignCounterSamples(id);
  tx.DropTargets(id);
  dropRuleBucketsLocked(store, tx, id);
}

int64_t RuleVersion(Store& store) {
  MutexLock lock(store.mu());
  return store.dataLocked().rule_version;
}

}  // namespace fm::panel
