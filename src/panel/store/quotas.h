// Traffic quotas of forwarding rules: a rule whose traffic_limit is above 0
// may move that many bytes (tcp and udp, both directions) per period; the
// period begins when the limit is set, at a reset, or on the rule's billing
// day (quota_reset_day, 1-28) at 00:00 panel time.
#pragma once

#include <cstdint>
#include <string>

#include "common/records.h"
#include "common/time.h"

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

}  // namespace fm::panel
