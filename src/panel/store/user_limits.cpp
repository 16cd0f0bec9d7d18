// User limits: checks on saving a rule, the user-wide traffic allowance and
// the end date, and how they hold back the user's rules.
#include "panel/store/user_limits.h"

#include <algorithm>
#include <set>
#include <vector>

#include "common/rule_ports.h"
#include "panel/store/quotas.h"
#include "panel/store/schema.h"
#include "panel/visibility.h"

namespace fm::panel {
namespace {

constexpr std::string_view kQuotaExceededState = "quota_exceeded";

std::string userQuotaText(const User& u) {
  return "用户" + quotaExceededText(u.traffic_used, u.traffic_limit);
}
std::string_view userExpiredText() { return "用户已过期 (user account expired)"; }

// A billing day counts only with a nonzero allowance and a day from 1 to 28, a day every month
// has; 0 or anything outside means no automatic reset.
bool hasUserBillingDay(const User& u) {
  return u.traffic_limit > 0 && u.quota_reset_day >= 1 && u.quota_reset_day <= 28;
}

const User* ownerLocked(Store& store, const std::string& user_id) REQUIRES(store.mu()) {
  auto it = store.dataLocked().users.find(user_id);
  return it == store.dataLocked().users.end() ? nullptr : &it->second;
}

// Starts u's new period when their billing day came since the current one
// began; returns whether it did.
bool userBillingResetLocked(Store& store, DocTx& tx, User& u, const Time& now)
    REQUIRES(store.mu()) {
  // The reset fires when no period start is recorded or it lies before the latest billing
  // boundary. Storing the boundary rather than now makes later calls in the same period return
  // false, so each period resets once. Only the caller's copy u is changed, so the caller must Put
  // it.
  if (!hasUserBillingDay(u)) return false;
  const Time boundary = lastBillingBoundary(now, u.quota_reset_day);
  if (u.quota_reset_at && *u.quota_reset_at >= boundary) return false;
  const uint64_t used = u.traffic_used;
  u.traffic_used = 0;
  u.quota_reset_at = boundary;
  store.addEventLocked(
      tx, "", "user.quota_reset", "user:" + u.id, "",
      "billing day: new quota period, " + std::to_string(used) + " bytes used in the last one");
  return true;
}

}  // namespace

// Administrators are never limited, so every check below passes them through.
bool userLimited(const User& u) { return !isAdministrator(u); }

bool userExpired(const User& u, const Time& now) {
  // Expiry holds from the instant expire_at is reached onward; a user with no expire_at never
  // expires.
  return userLimited(u) && u.expire_at && !now.Before(*u.expire_at);
}

bool userQuotaExceeded(const User& u) {
  // A limit of 0 means unlimited, and reaching the limit exactly already counts: limit 100 with
  // 100 used is exceeded.
  return userLimited(u) && u.traffic_limit > 0 && u.traffic_used >= u.traffic_limit;
}

// Returned as a pair so two rules' spans compare directly when checking whether a listen range
// changed.
std::pair<int64_t, int64_t> ruleListenSpan(const ForwardRule& rule) {
  const PortSpan span = ListenPortSpan(rule);
  return {span.first, span.last};
}

Status applyLimitsUpdateLocked(Store& store, User& u, const UserLimitsUpdate& update,
                               const Time& now) {
  auto bad = [](std::string_view text) { return Fail(Error::Wrap(ErrorKind::BadRequest, text)); };
  // All edits go to a copy that replaces u only after every check passes, so a rejected update
  // leaves the user untouched; fields absent from the update keep their values.
  User next = u;
  if (update.allowed_nodes) {
    if (update.allowed_nodes->size() > kMaxAllowedNodes) {
      return bad("allowed_nodes holds more than " + std::to_string(kMaxAllowedNodes) + " nodes");
    }
    // Duplicates are dropped, keeping first-seen order; the size check runs before this, so
    // duplicates still count toward kMaxAllowedNodes.
    std::set<std::string> seen;
    List<std::string> nodes = List<std::string>::Empty();
    for (const std::string& id : *update.allowed_nodes) {
      if (!store.dataLocked().nodes.contains(id)) return bad("allowed_nodes: unknown node " + id);
      if (seen.insert(id).second) nodes.push_back(id);
    }
    next.allowed_nodes = std::move(nodes);
  }
  if (update.port_min) next.port_min = *update.port_min;
  if (update.port_max) next.port_max = *update.port_max;
  // Bounds are checked on the merged values, so setting only port_min is checked against the
  // existing port_max; 0 means no bound on that side.
  if (next.port_min < 0 || next.port_min > 65535 || next.port_max < 0 || next.port_max > 65535) {
    return bad("port_min and port_max must be 0-65535");
  }
  if (next.port_min > 0 && next.port_max > 0 && next.port_min > next.port_max) {
    return bad("port_min must not be above port_max");
  }
  if (update.max_rules) {
    if (*update.max_rules < 0) return bad("max_rules must not be negative");
    next.max_rules = *update.max_rules;
  }
  if (update.quota_reset_day) {
    if (*update.quota_reset_day < 0 || *update.quota_reset_day > 28) {
      return bad("quota_reset_day must be 1-28 (0: none)");
    }
    next.quota_reset_day = *update.quota_reset_day;
  }
  if (update.traffic_limit) next.traffic_limit = *update.traffic_limit;
  if (update.expire_at) next.expire_at = *update.expire_at;
  // A zero limit clears usage and the period start. A user gaining a limit without a period starts
  // counting at now. Changing an existing limit keeps the usage and period.
  if (next.traffic_limit == 0) {
    next.traffic_used = 0;
    next.quota_reset_at.reset();
  } else if (!next.quota_reset_at) {
    next.quota_reset_at = now;  // counting begins when the limit is set
  }
  u = std::move(next);
  return {};
}

std::string_view ownerStopStateLocked(Store& store, const ForwardRule& rule, const Time& now) {
  const User* owner = ownerLocked(store, rule.user_id);
  if (!owner) return {};
  // Expiry is checked before quota, so an expired user's rules show the expired state even when
  // the quota is also used up.
  if (userExpired(*owner, now)) return kUserExpiredState;
  if (userQuotaExceeded(*owner)) return kQuotaExceededState;
  return {};
}

Status checkOwnerLimitsLocked(Store& store, const User& actor, ForwardRule& rule,
                              const ForwardRule* stored) {
  // A non-administrator may only change their own rules; another user's rule is reported as
  // NotFound, and the saved rule is forced onto the actor.
  if (!isAdministrator(actor)) {
    if (stored && stored->user_id != actor.id) return Fail(Error::Of(ErrorKind::NotFound));
    rule.user_id = actor.id;
  }
  const std::string& owner_id = rule.user_id.empty() && stored ? stored->user_id : rule.user_id;
  const User* owner = ownerLocked(store, owner_id.empty() ? actor.id : owner_id);
  if (!owner || !userLimited(*owner)) return {};
  // A new rule, or one moving to another owner, gets every check. An existing rule is checked only
  // on what changes, so tightening a limit does not block edits to other fields.
  const bool fresh = !stored || stored->user_id != owner->id;

  if (fresh || stored->node_id != rule.node_id) {
    const auto& allowed = owner->allowed_nodes;
    if (std::find(allowed.begin(), allowed.end(), rule.node_id) == allowed.end()) {
      return Fail(Error::Wrap(ErrorKind::Forbidden,
                              "node " + rule.node_id + " is not in the user's allowed_nodes"));
    }
  }
  const auto [first, last] = ruleListenSpan(rule);
  if ((owner->port_min > 0 || owner->port_max > 0) &&
      (fresh || ruleListenSpan(*stored) != std::make_pair(first, last))) {
    // The whole listen span must fit. With port_min 10000, port_max 0 and listen ports 9000 to
    // 9010, below is true and the save is refused.
    const bool below = owner->port_min > 0 && first < owner->port_min;
    const bool above = owner->port_max > 0 && last > owner->port_max;
    if (below || above) {
      return Fail(Error::Wrap(ErrorKind::BadRequest,
                              "listen port outside the user's port range (port_min " +
                                  std::to_string(owner->port_min) + ", port_max " +
                                  std::to_string(owner->port_max) + ")"));
    }
  }
  if (owner->max_rules > 0 && fresh) {
    int64_t owned = 0;
    for (const auto& [id, r] : store.dataLocked().rules) {
      // The rule's own id is excluded, so with max_rules 3 an owner holding three other rules is
      // refused.
      if (r.user_id == owner->id && id != rule.id) ++owned;
    }
    if (owned >= owner->max_rules) {
      return Fail(Error::Wrap(ErrorKind::Conflict, "rule limit reached: max_rules is " +
                                                       std::to_string(owner->max_rules)));
    }
  }
  return {};
}

void applyOwnerStateOnSaveLocked(Store& store, ForwardRule& rule, const Time& now) {
  const User* owner = ownerLocked(store, rule.user_id);
  if (!owner) return;
  if (userExpired(*owner, now)) {
    rule.last_apply_state = std::string(kUserExpiredState);
    rule.last_error = std::string(userExpiredText());
  } else if (userQuotaExceeded(*owner)) {
    rule.last_apply_state = std::string(kQuotaExceededState);
    rule.last_error = userQuotaText(*owner);
  } else if (rule.last_apply_state == kUserExpiredState) {
    rule.last_apply_state = "pending";
    rule.last_error.clear();
  }
}

void refreshOwnerRulesLocked(Store& store, DocTx& tx, const User& owner, const Time& now) {
  std::string state;
  std::string text;
  if (userExpired(owner, now)) {
    state = kUserExpiredState;
    text = userExpiredText();
  } else if (userQuotaExceeded(owner)) {
    state = kQuotaExceededState;
    text = userQuotaText(owner);
  }
  std::vector<std::string> ids;
  for (const auto& [id, r] : store.dataLocked().rules) {
    if (r.user_id == owner.id) ids.push_back(id);
  }
  bool changed = false;
  for (const std::string& id : ids) {
    ForwardRule rule = store.dataLocked().rules.at(id);
    if (!state.empty()) {
      // A rule stopped by its own quota keeps its own message rather than the user's; a rule
      // already showing this state and text is skipped.
      if (quotaExceeded(rule) && state == kQuotaExceededState) continue;  // says its own why
      if (rule.last_apply_state == state && rule.last_error == text) continue;
      rule.last_apply_state = state;
      rule.last_error = text;
    } else {
      // Releasing touches only rules the owner's limits held: expired ones, and quota ones whose
      // own quota is not exceeded.
      const bool held = rule.last_apply_state == kUserExpiredState ||
                        (rule.last_apply_state == kQuotaExceededState && !quotaExceeded(rule));
      if (!held) continue;
      rule.last_apply_state = "pending";
      rule.last_error.clear();
    }
    // The rule version is raised once per call, and only when at least one rule changes.
    if (!changed) {
      // Nodes fetch their rules again at the next heartbeat.
      tx.SetRuleVersion(store.dataLocked().rule_version + 1);
      changed = true;
    }
    rule.rule_version = store.dataLocked().rule_version;
    rule.updated_at = now;
    tx.Put(store.dataLocked().rules, schema::kRules, id, std::move(rule));
  }
}

uint64_t counterDeltaLocked(Store& store, const RuleCounter& counter) {
  uint64_t before = 0;
  if (auto it = store.dataLocked().counters.find(counter.rule_id + "|" + counter.protocol);
      it != store.dataLocked().counters.end()) {
    before = it->second.bytes;
  }
  // Counters are keyed "rule_id|protocol". A reading below the stored one is taken whole: stored
  // 500 and reported 800 gives 300, reported 200 gives 200.
  return counter.bytes >= before ? counter.bytes - before : counter.bytes;
}

void accountUserTrafficLocked(Store& store, DocTx& tx, const std::string& user_id, uint64_t bytes,
                              const Time& now, NoticeBatch& notices) {
  const User* stored = ownerLocked(store, user_id);
  if (!stored || !userLimited(*stored) || stored->traffic_limit == 0) return;
  User u = *stored;
  // The billing reset runs first, so the new bytes count toward the new period and an earlier
  // excess no longer counts as was_exceeded.
  const bool reset = userBillingResetLocked(store, tx, u, now);
  if (bytes == 0 && !reset) return;
  const bool was_exceeded = userQuotaExceeded(*stored) && !reset;
  // The sum saturates: used UINT64_MAX - 10 plus 20 gives UINT64_MAX.
  u.traffic_used = u.traffic_used > UINT64_MAX - bytes ? UINT64_MAX : u.traffic_used + bytes;
  const bool exceeded = userQuotaExceeded(u);
  tx.Put(store.dataLocked().users, schema::kUsers, user_id, u);
  // Rules are refreshed only when the exceeded state flips or a period began; the event and notice
  // go out only on the move into exceeded.
  if (exceeded == was_exceeded && !reset) return;
  refreshOwnerRulesLocked(store, tx, u, now);
  if (exceeded && !was_exceeded) {
    const std::string detail = "user traffic quota exceeded: used " +
                               std::to_string(u.traffic_used) + " of " +
                               std::to_string(u.traffic_limit) + " bytes";
    store.addEventLocked(tx, "", "user.quota_exceeded", "user:" + u.id, "", detail);
    notices.Add(StoreNotice{"user.quota_exceeded", "", "", "", u.username, userQuotaText(u), now});
  }
}

Result<User> ResetUserTraffic(Store& store, const User& actor, const std::string& id,
                              const std::string& ip) {
  MutexLock lock(store.mu());
  auto it = store.dataLocked().users.find(id);
  if (it == store.dataLocked().users.end()) return Fail(Error::Of(ErrorKind::NotFound));
  User u = it->second;
  const Time now = store.clock().Now();
  const uint64_t before = u.traffic_used;
  u.traffic_used = 0;
  // Starting the period at now means the billing reset fires only at the first boundary after now;
  // rules held for quota are released in the same transaction.
  u.quota_reset_at = now;
  u.updated_at = now;
  DocTx tx(store.docLocked());
  tx.Put(store.dataLocked().users, schema::kUsers, id, u);
  refreshOwnerRulesLocked(store, tx, u, now);
  store.addEventLocked(tx, actor.id, "user.traffic_reset", "user:" + id, ip,
                       "traffic used reset to 0 (was " + std::to_string(before) + " bytes)");
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  // Only the returned copy loses the password hash and TOTP secret; the stored user was written
  // before.
  u.password_hash.clear();
  u.totp_secret.clear();
  return u;
}

Status SweepUserLimits(Store& store) {
  MutexLock lock(store.mu());
  const Time now = store.clock().Now();
  DocTx tx(store.docLocked());
  std::vector<std::string> ids;
  for (const auto& [id, u] : store.dataLocked().users) {
    // Only users with an end date or billing day can change state with time alone, so the sweep
    // reaches new expiries and period starts.
    if (userLimited(u) && (u.expire_at || hasUserBillingDay(u))) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    User u = store.dataLocked().users.at(id);
    if (userBillingResetLocked(store, tx, u, now)) {
      tx.Put(store.dataLocked().users, schema::kUsers, id, u);
    }
    refreshOwnerRulesLocked(store, tx, u, now);
  }
  // An empty transaction means no user or rule changed, so nothing is committed.
  if (tx.changes().empty()) return {};
  return store.commitLocked(tx);
}

}  // namespace fm::panel
