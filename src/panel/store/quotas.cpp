// Traffic quotas: accounting from heartbeat counters, stopping and resuming
// delivery, billing-day periods and administrator resets.
#include "panel/store/quotas.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <set>
#include <string>

#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

// Stored as the rule's last_apply_state while its quota stops it. Saving and reset compare against
// it to tell a quota stop from other states.
constexpr std::string_view kQuotaExceeded = "quota_exceeded";

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Counts the year from March, so January and February belong to the year before and a leap day
  // falls at the very end of that year. The month formula then needs no leap test. Tracing
  // 1970-01-01: y becomes 1969 and doy is 306. era is 4, yoe is 369 and doe is 135080. 4*146097 +
  // 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil. It shifts z to the same March-based count, splits it into
// 146097-day eras of 400 years, then into a year and day of year. The March-first month is mapped
// back, and the year is raised for January and February.
void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

// Rounds toward minus infinity where / truncates toward zero. With a=-1 and b=86400, -1/86400 is
// 0, but the remainder is nonzero and the signs differ, so the result is -1. An instant before the
// epoch thus lands on the previous day, not day 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Divides by 1024 until the value is under 1024, stopping at EiB, the last unit. Below 1024 the
// exact integer is printed, so 1000 gives "1000 B". 1536 gives "1.50 KiB".
std::string humanBytes(uint64_t n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1024 && u < 6) {
    v /= 1024;
    ++u;
  }
  char buf[48];
  if (u == 0) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " B", n);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[u]);
  }
  return buf;
}

// Clamps at the uint64 maximum instead of wrapping, so a huge reported delta can never make
// traffic_used look small again.
uint64_t addSaturating(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Whether the rule's current quota period began at boundary or later.
bool periodBegun(const ForwardRule& rule, const Time& boundary) {
  // A rule with no quota_reset_at has not begun any period, so it counts as due.
  return rule.quota_reset_at && *rule.quota_reset_at >= boundary;
}

}  // namespace

// Works in local calendar days: the offset is added before dividing by 86400. If today's day of
// month is before the billing day, the boundary is that day in the previous month. With day 15 on
// the 10th of January, it is the 15th of December of the year before. Day is limited to 1-28, so
// every month has it.
Time lastBillingBoundary(const Time& now, int64_t day) {
  const int32_t offset = LocalOffsetAt(now.Unix());
  const int64_t days = floorDiv(now.Unix() + offset, 86400);
  int64_t y, m, d;
  civilFromDays(days, y, m, d);
  if (d < day) {
    if (--m == 0) {
      m = 12;
      --y;
    }
  }
  const int64_t local_midnight = daysFromCivil(y, m, day) * 86400;
  // The offset may differ on that day (summer time): take the one in force
  // at about that instant.
  const int32_t boundary_offset = LocalOffsetAt(local_midnight - offset);
  return Time::FromUnix(local_midnight - boundary_offset, 0, boundary_offset);
}

// The message gives rounded figures through humanBytes, then the exact byte counts in an English
// tail.
std::string quotaExceededText(uint64_t used, uint64_t limit) {
  char tail[96];
  std::snprintf(tail, sizeof tail,
                " (traffic quota exceeded: used %" PRIu64 " of %" PRIu64 " bytes)", used, limit);
  return "流量配额已用完：已用 " + humanBytes(used) + "，限额 " + humanBytes(limit) + tail;
}

void stopForQuotaLocked(Store& store, DocTx& tx, ForwardRule& rule, const Time& now,
                        NoticeBatch* notices) {
  // The rule stays stored and enabled. RulesForNode leaves it out because quotaExceeded holds, and
  // the node drops it after the version bump.
  rule.last_apply_state = std::string(kQuotaExceeded);
  rule.last_error = quotaExceededText(rule.traffic_used, rule.traffic_limit);
  rule.updated_at = now;
  // Nodes fetch their rules again at the next heartbeat and drop this one.
  tx.SetRuleVersion(store.dataLocked().rule_version + 1);
  rule.rule_version = store.dataLocked().rule_version;
  store.addEventLocked(tx, "", "rule.quota_exceeded", "rule:" + rule.id, "",
                       "traffic quota exceeded: used " + std::to_string(rule.traffic_used) +
                           " of " + std::to_string(rule.traffic_limit) + " bytes");
  if (notices) {
    // Stays empty when the rule's node is not in the store; the notice is still added.
    std::string node_name;
    if (auto n = store.dataLocked().nodes.find(rule.node_id); n != store.dataLocked().nodes.end())
      node_name = n->second.name;
    notices->Add(StoreNotice{"rule.quota_exceeded", rule.node_id, node_name, rule.id, rule.name,
                             rule.last_error, now});
  }
}

// Only the state that stopForQuotaLocked set is undone. Raising the version makes nodes fetch the
// rule again.
void resumeAfterQuotaLocked(Store& store, DocTx& tx, ForwardRule& rule, const Time& now) {
  rule.last_apply_state = "pending";
  rule.last_error.clear();
  rule.updated_at = now;
  tx.SetRuleVersion(store.dataLocked().rule_version + 1);
  rule.rule_version = store.dataLocked().rule_version;
}

bool accountTrafficLocked(Store& store, DocTx& tx, ForwardRule& rule, const RuleCounter& counter,
                          const Time& now, NoticeBatch& notices) {
  // Rules without a limit are never accounted, and no billing reset is checked for them.
  if (rule.traffic_limit == 0) return false;
  // The reset runs first, so this report's delta lands in the new period and not in the one just
  // closed.
  const bool reset = billingResetLocked(store, tx, rule, now);
  // The agent reports running totals. A total below the one stored means
  // the counter started again (agent restart, table re-created): all of it
  // is new traffic. Either way nothing is counted twice.
  uint64_t before = 0;
  // Reads the stored running total for this rule and protocol. This must happen before the caller
  // stores the new total, or the delta would always be 0.
  if (auto it = store.dataLocked().counters.find(counter.rule_id + "|" + counter.protocol);
      it != store.dataLocked().counters.end()) {
    before = it->second.bytes;
  }
  // With 1000 stored and 1500 reported, delta is 500. With 300 reported after a restart, delta is
  // 300.
  const uint64_t delta = counter.bytes >= before ? counter.bytes - before : counter.bytes;
  // Still returns true when only the reset changed the rule, so the caller knows to put it.
  if (delta == 0) return reset;
  const bool was_exceeded = quotaExceeded(rule);
  rule.traffic_used = addSaturating(rule.traffic_used, delta);
  if (!was_exceeded && quotaExceeded(rule)) {
    stopForQuotaLocked(store, tx, rule, now, &notices);
  } else if (was_exceeded) {
    // Traffic until the node drops the rule still counts; keep the figures current.
    rule.last_error = quotaExceededText(rule.traffic_used, rule.traffic_limit);
  }
  return true;
}

bool billingResetLocked(Store& store, DocTx& tx, ForwardRule& rule, const Time& now) {
  if (!hasBillingDay(rule)) return false;
  // quota_reset_at is set to the boundary, not to now. Later calls in the same period then find
  // periodBegun true and do nothing.
  const Time boundary = lastBillingBoundary(now, rule.quota_reset_day);
  if (periodBegun(rule, boundary)) return false;
  const bool was_exceeded = quotaExceeded(rule);
  const uint64_t used = rule.traffic_used;
  rule.traffic_used = 0;
  rule.quota_reset_at = boundary;
  store.addEventLocked(
      tx, "", "rule.quota_reset", "rule:" + rule.id, "",
      "billing day: new quota period, " + std::to_string(used) + " bytes used in the last one");
  // Delivery resumes only if the ended period had stopped the rule.
  if (was_exceeded) resumeAfterQuotaLocked(store, tx, rule, now);
  return true;
}

// Touches no transaction and raises no version: SaveRule, which calls it, does both.
void applyQuotaOnSaveLocked(Store& store, ForwardRule& rule, const Time& now) {
  // The used amount and the period are the panel's; whatever a client sent
  // for them is ignored.
  auto stored = store.dataLocked().rules.find(rule.id);
  const bool known = stored != store.dataLocked().rules.end();
  rule.traffic_used = known ? stored->second.traffic_used : 0;
  rule.quota_reset_at = known ? stored->second.quota_reset_at : std::nullopt;
  // Removing the limit forgets the usage and the period.
  if (rule.traffic_limit == 0) {
    rule.traffic_used = 0;
    rule.quota_reset_at.reset();
  } else if (!rule.quota_reset_at) {
    rule.quota_reset_at = now;  // counting begins when the limit is set
  }
  // Lowering the limit below the stored usage stops the rule at save. Raising it above clears only
  // a quota stop and leaves any other error alone.
  if (quotaExceeded(rule)) {
    rule.last_apply_state = std::string(kQuotaExceeded);
    rule.last_error = quotaExceededText(rule.traffic_used, rule.traffic_limit);
  } else if (rule.last_apply_state == kQuotaExceeded) {
    rule.last_apply_state = "pending";
    rule.last_error.clear();
  }
}

Status ResetDueQuotas(Store& store) {
  MutexLock lock(store.mu());
  const Time now = store.clock().Now();
  // Only rules with a billing day are looked at, each day's boundary is
  // worked out once, and only the rules whose day came are copied; they
  // are reset in id order.
  std::set<std::string> due;
  // rules_by_billing_day must hold only ids present in rules, because at() throws otherwise.
  for (const auto& [day, ids] : store.docLocked().rules_by_billing_day.groups()) {
    const Time boundary = lastBillingBoundary(now, day);
    // Due ids are collected before any change is made. The transaction then works through a
    // std::set, which gives the id order.
    for (const std::string& id : ids) {
      if (!periodBegun(store.dataLocked().rules.at(id), boundary)) due.insert(id);
    }
  }
  if (due.empty()) return {};
  DocTx tx(store.docLocked());
  for (const std::string& id : due) {
    ForwardRule rule = store.dataLocked().rules.at(id);
    // billingResetLocked may still find nothing to do. Only the rules it changed are put, and a
    // transaction with no changes is not committed.
    if (billingResetLocked(store, tx, rule, now))
      tx.Put(store.dataLocked().rules, schema::kRules, id, std::move(rule));
  }
  if (tx.changes().empty()) return {};
  return store.commitLocked(tx);
}

Result<ForwardRule> SetRuleTrafficUsed(Store& store, const User& actor, const std::string& id,
                                       uint64_t used, const std::string& ip) {
  // Declared before the lock, so it is destroyed after the lock is released. Its notices go out
  // only after Committed().
  NoticeBatch notices(store.noticeSink());
  MutexLock lock(store.mu());
  auto it = store.dataLocked().rules.find(id);
  if (it == store.dataLocked().rules.end()) return Fail(Error::Of(ErrorKind::NotFound));
  ForwardRule rule = it->second;
  if (rule.traffic_limit == 0) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "rule has no traffic limit"));
  }
  const Time now = store.clock().Now();
  DocTx tx(store.docLocked());
  const bool was_exceeded = quotaExceeded(rule);
  const uint64_t before = rule.traffic_used;
  rule.traffic_used = used;
  rule.updated_at = now;
  // Setting 0 also restarts the period at now. A correction to any other value keeps the period.
  if (used == 0) {
    rule.quota_reset_at = now;
    store.addEventLocked(tx, actor.id, "rule.traffic_reset", "rule:" + id, ip,
                         "traffic used reset to 0 (was " + std::to_string(before) + " bytes)");
  } else {
    store.addEventLocked(tx, actor.id, "rule.traffic_correct", "rule:" + id, ip,
                         "traffic used set to " + std::to_string(used) + " bytes (was " +
                             std::to_string(before) + " bytes)");
  }
  // The three checks cover each transition: a stop that ends resumes delivery, and a new excess
  // stops it. A rule that stays over its limit only refreshes the figures in its error.
  if (was_exceeded && !quotaExceeded(rule)) resumeAfterQuotaLocked(store, tx, rule, now);
  if (!was_exceeded && quotaExceeded(rule)) stopForQuotaLocked(store, tx, rule, now, &notices);
  if (was_exceeded && quotaExceeded(rule)) {
    rule.last_error = quotaExceededText(rule.traffic_used, rule.traffic_limit);
  }
  // A copy is taken before rule is moved into the transaction, so the caller gets the saved state.
  ForwardRule out = rule;
  tx.Put(store.dataLocked().rules, schema::kRules, id, std::move(rule));
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  notices.Committed();
  return out;
}

}  // namespace fm::panel
