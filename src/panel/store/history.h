// History in the store, over the store core (store.h): the chart buckets
// written with each heartbeat and read by the chart endpoints, and the copies
// of the sample histories and records a diagnosis reads. Who may see a chart
// is decided above the store (panel/visibility.h) and asked here, under the
// lock, with the records it is about.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "common/time.h"
#include "panel/store/store.h"
#include "panel/store/traffic_history.h"

namespace fm::panel {

// Whether the reader may see a rule, or a node given the rules it runs.
using RuleFilter = std::function<bool(const ForwardRule& rule)>;
using NodeFilter = std::function<bool(std::span<const ForwardRule* const> rules_on_node)>;

// The buckets of w's span with starts in [w.from, w.to) of a rule that
// may_see allows; bare not found for an unknown or hidden rule.
Result<std::vector<TrafficBucket>> RuleTrafficHistory(Store& store, const std::string& rule_id,
                                                      const HistoryWindow& w,
                                                      const RuleFilter& may_see);
// The same for a node.
Result<std::vector<MetricBucket>> NodeMetricHistory(Store& store, const std::string& node_id,
                                                    const HistoryWindow& w,
                                                    const NodeFilter& may_see);

// Copies of the three whole histories (read from the database), so the
// caller reads them without the lock while heartbeats go on.
struct HistorySnapshots {
  std::map<std::string, std::vector<NodeMetricSample>> metrics;    // node id
  std::map<std::string, std::vector<RuleCounterSample>> counters;  // "rule_id|protocol"
  std::map<std::string, std::vector<TargetIPSample>> targets;      // rule id
};
HistorySnapshots historySnapshots(Store& store);
// The lists of some nodes and rules only: metric lists of nodes, counter
// lists ("rule_id|protocol") and target lists of rules.
struct HistoryScope {
  std::set<std::string> nodes;
  std::set<std::string> rules;
};
// The same as historySnapshots, except that of each metric list only the
// recent tail is copied (the newest samples not before cutoff, never fewer
// than the two newest) and of each counter list only the first and last
// sample of that tail: everything trends and rates over a window ending at
// cutoff + window read, so the time under the lock stays small. Of each
// target history at most target_samples (the newest) are copied; with only,
// just the lists it names. hold, when given, hears each time the lock is
// taken and released.
HistorySnapshots recentHistorySnapshots(Store& store, Time cutoff, HoldObserver* hold = nullptr,
                                        size_t target_samples = SIZE_MAX,
                                        const HistoryScope* only = nullptr);

// What recentHistorySnapshots copies of one list: of the metric list of
// key, of the counter list of key, and of the target list of key, given
// the list's tail in memory; appended to dst.
void recentMetricsLocked(Store& store, const std::string& key, const Tail<NodeMetricSample>& tail,
                         Time cutoff, std::vector<NodeMetricSample>& dst) REQUIRES(store.mu());
void recentCountersLocked(Store& store, const std::string& key, const Tail<CounterPoint>& tail,
                          Time cutoff, std::vector<RuleCounterSample>& dst) REQUIRES(store.mu());
void recentTargetsLocked(const std::string& key, const TargetTail& tail, size_t target_samples,
                         std::vector<TargetIPSample>& dst);

// What ListNodes, ListRules, Counters and RuleReports give, narrowed to one
// node and its rules (node_id) and/or one rule and its node (rule_id), read
// at once through the indexes: a node's diagnosis need not copy the fleet.
// Empty means no filter. A named node or rule that does not exist sets
// node_found / rule_found false (checked in that order) and leaves the lists
// empty. exact is false when the stored keys disagree with the records' own
// ids (hand-made data): then only reading every record gives the same lists.
struct RecordsInScope {
  bool node_found = true;
  bool rule_found = true;
  bool exact = true;
  std::vector<Node> nodes;
  std::vector<ForwardRule> rules;
  std::vector<RuleCounter> counters;
  std::vector<RuleApplyReport> reports;
};
RecordsInScope ReadRecordsInScope(Store& store, const std::string& node_id,
                                  const std::string& rule_id);

// Adds the heartbeat's bucket rows (and the pruning of expired ones) to tx.
void writeBucketsLocked(Store& store, DocTx& tx, const HeartbeatRollup& rollup)
    REQUIRES(store.mu());
// Adds the removal of every bucket of a rule, or of a node, to tx.
void dropRuleBucketsLocked(Store& store, DocTx& tx, const std::string& rule_id)
    REQUIRES(store.mu());
void dropNodeBucketsLocked(Store& store, DocTx& tx, const std::string& node_id)
    REQUIRES(store.mu());

}  // namespace fm::panel
