// What an ordinary user may use: the nodes, listen ports and number of rules
// their rules may take, a traffic allowance over all their rules together
// (with its own billing day) and an end date, over the store core
// (store.h). The limits bind the rules a user owns, whoever saves them;
// administrators' own rules have none, and their records' limits are
// ignored.
//
// A user past expire_at, or over their traffic_limit, has every rule they own
// held back from the nodes: the rules carry the state "user_expired" or
// "quota_exceeded" until the date moves on, the billing day comes, or an
// administrator resets the traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/records.h"
#include "common/time.h"
#include "panel/store/notices.h"
#include "panel/store/store.h"

namespace fm::panel {

inline constexpr std::string_view kUserExpiredState = "user_expired";
inline constexpr size_t kMaxAllowedNodes = 1000;

// Whether the limits of u bind (u is no administrator).
bool userLimited(const User& u);
// Whether u is limited and now is at or after their expire_at.
bool userExpired(const User& u, const Time& now);
// Whether u is limited, has a traffic_limit and has used all of it.
bool userQuotaExceeded(const User& u);

// The first and last listen port a rule takes.
std::pair<int64_t, int64_t> ruleListenSpan(const ForwardRule& rule);

// A change of limits; a field not given keeps its stored value. expire_at
// given as nullopt inside clears it.
struct UserLimitsUpdate {
  std::optional<List<std::string>> allowed_nodes;
  std::optional<int64_t> port_min;
  std::optional<int64_t> port_max;
  std::optional<int64_t> max_rules;
  std::optional<uint64_t> traffic_limit;
  std::optional<int64_t> quota_reset_day;
  std::optional<std::optional<Time>> expire_at;
  bool empty() const {
    return !allowed_nodes && !port_min && !port_max && !max_rules && !traffic_limit &&
           !quota_reset_day && !expire_at;
  }
};

// Sets the given limits on u after checking them (ports 0-65535 with
// port_min <= port_max when both are set, counts not negative, billing day
// 0-28, known node ids, at most kMaxAllowedNodes). Bad request on a bad
// value, u unchanged.
Status applyLimitsUpdateLocked(Store& store, User& u, const UserLimitsUpdate& update,
                               const Time& now) REQUIRES(store.mu());

// Starts a new traffic period for u (used 0, from now) and lets their rules
// run again as far as the other limits allow; audited. Not found for an
// unknown id.
Result<User> ResetUserTraffic(Store& store, const User& actor, const std::string& id,
                              const std::string& ip);
// Starts a new traffic period for every user whose billing day has come and
// marks the rules of users whose end date has passed; run periodically.
Status SweepUserLimits(Store& store);

// -- Under the lock --

// The state that holds rule back because of its owner ("user_expired",
// "quota_exceeded"), or "" when the owner lets it run.
std::string_view ownerStopStateLocked(Store& store, const ForwardRule& rule, const Time& now)
    REQUIRES(store.mu());
// Checks a rule about to be saved by actor against its owner's limits; stored
// is the rule as stored (nullptr for a new one). An actor who is no
// administrator may only save rules they own: rule.user_id becomes theirs,
// and a stored rule of someone else is not found. A limit is checked when
// the rule is new, changes owner, or changes what that limit looks at:
// forbidden for a node outside allowed_nodes, bad request for a listen port
// outside port_min-port_max, conflict for one rule beyond max_rules.
Status checkOwnerLimitsLocked(Store& store, const User& actor, ForwardRule& rule,
                              const ForwardRule* stored) REQUIRES(store.mu());
// Gives a rule about to be saved the state its owner imposes, if any.
void applyOwnerStateOnSaveLocked(Store& store, ForwardRule& rule, const Time& now)
    REQUIRES(store.mu());
// Brings every rule of owner to the state the owner's limits give now:
// stopped ("user_expired", "quota_exceeded") or, when stopped by the owner
// and no longer, running again. Raises the rule version when any changed.
void refreshOwnerRulesLocked(Store& store, DocTx& tx, const User& owner, const Time& now)
    REQUIRES(store.mu());
// The new bytes a counter report brings over the stored running total (all
// of it when the total went down: the counter started again).
uint64_t counterDeltaLocked(Store& store, const RuleCounter& counter) REQUIRES(store.mu());
// Adds bytes to the traffic of the user user_id (limited, with a
// traffic_limit), starting a new period first when the billing day came;
// on crossing the limit stops their rules, records "user.quota_exceeded" and
// raises one notice.
void accountUserTrafficLocked(Store& store, DocTx& tx, const std::string& user_id, uint64_t bytes,
                              const Time& now, NoticeBatch& notices) REQUIRES(store.mu());

}  // namespace fm::panel
