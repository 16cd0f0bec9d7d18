// Settings and the alert checks, over the store core (store.h). The checks
// raise notices (notices.h) that the sink hears once the lock is released.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "common/time.h"
#include "panel/store/notices.h"
#include "panel/store/store.h"

namespace fm::panel {

// The text stored under key in the settings map, or nullopt.
std::optional<std::string> Setting(Store& store, const std::string& key);
// Stores value under key, records action with detail (never the value) and saves.
Status PutSetting(Store& store, const User& actor, const std::string& key, const std::string& value,
                  const std::string& ip, const std::string& action, const std::string& detail);
// Marks nodes silent for more than threshold (counted from watch_start at the
// latest) offline and marked ones heard from again online, once each per
// outage; the marks persist. Returns the notices it sent to the sink.
std::vector<StoreNotice> CheckNodeLiveness(Store& store, Time watch_start, Duration threshold);

// Notices of a heartbeat: a rule's apply report and a node's findings.
void noteRuleReportLocked(Store& store, const ForwardRule& rule, const RuleApplyReport& report,
                          const Time& now, NoticeBatch& notices) REQUIRES(store.mu());
void noteFindings(const Node& node, const List<Finding>& findings, const Time& now,
                  NoticeBatch& notices);
// "rule.target_down" / "rule.target_up" for each target whose health
// differs between the stored report's list (before) and the new one
// (after), matched by host and port: once per change, never for a target
// the stored report did not name.
void noteTargetChangesLocked(Store& store, const ForwardRule& rule,
                             const List<TargetStatus>& before, const List<TargetStatus>& after,
                             const Time& now, NoticeBatch& notices) REQUIRES(store.mu());

}  // namespace fm::panel
