// Traffic quotas of forwarding rules: a rule whose traffic_limit is above 0
// may move that many bytes (tcp and udp, both directions) per period; the
// period begins when the limit is set, at a reset, or on the rule's billing
// day (quota_reset_day, 1-28) at 00:00 panel time. The store operations on
// quotas work over the store core (store.h).
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/records.h"
#include "common/time.h"
#include "panel/store/notices.h"
#include "panel/store/store.h"

namespace fm::panel {

// True when the rule has a limit and has used all of it: it is then not
// sent to its node.
inline bool quotaExceeded(const ForwardRule& r) {
  return r.traffic_limit > 0 && r.traffic_used >= r.traffic_limit;
}

// Whether the rule starts a new quota period on a billing day of its own.
inline bool hasBillingDay(const ForwardRule& r) {
  return r.traffic_limit > 0 && r.quota_reset_day >= 1 && r.quota_reset_day <= 28;
}

// The most recent instant at or before now that is 00:00 local time on day
// (1-28) of a month; the zone offset is the host's at that instant.
Time lastBillingBoundary(const Time& now, int64_t day);

// The rule's error text while stopped by its quota.
std::string quotaExceededText(uint64_t used, uint64_t limit);

// Starts a new quota period for every rule whose billing day has come.
Status ResetDueQuotas(Store& store);
// Sets a rule's used traffic (0: a reset, which also starts a new period),
// re-enabling or stopping delivery as the quota now says; audited.
Result<ForwardRule> SetRuleTrafficUsed(Store& store, const User& actor, const std::string& id,
                                       uint64_t used, const std::string& ip);

// These change rule, a copy the caller then puts into tx; the rule version
// and events they raise go into tx. The first two return whether they
// changed the rule.
bool accountTrafficLocked(Store& store, DocTx& tx, ForwardRule& rule, const RuleCounter& counter,
                          const Time& now, NoticeBatch& notices) REQUIRES(store.mu());
bool billingResetLocked(Store& store, DocTx& tx, ForwardRule& rule, const Time& now)
    REQUIRES(store.mu());
void applyQuotaOnSaveLocked(Store& store, ForwardRule& rule, const Time& now) REQUIRES(store.mu());
void stopForQuotaLocked(Store& store, DocTx& tx, ForwardRule& rule, const Time& now,
                        NoticeBatch* notices) REQUIRES(store.mu());
void resumeAfterQuotaLocked(Store& store, DocTx& tx, ForwardRule& rule, const Time& now)
    REQUIRES(store.mu());

}  // namespace fm::panel
