// The bucket tables of the chart history: one row per rule (or node), span
// and bucket start, every column a whole number. A heartbeat's amounts are
// added to its buckets in place by an upsert that mirrors
// TrafficTotals::Add and MetricSummary::Merge, so the panel keeps no bucket
// in memory. This file only says which statements to run and how to read
// their rows; the store runs them in the transaction of the operation that
// produces them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "panel/store/traffic_history.h"

namespace fm::panel {

// Creates the tables when missing.
extern const std::array<std::string_view, 2> kHistoryBucketSchema;

// One statement and its arguments, bound as ?1, ?2, ...
struct BucketStatement {
  std::string_view sql;
  std::vector<std::variant<int64_t, std::string>> args;
};

// Adds a heartbeat's amounts to the buckets of both spans, then removes the
// expired buckets of the keys the roll-up names for pruning.
std::vector<BucketStatement> BucketWrites(const HeartbeatRollup& rollup);
// Removes every bucket of a rule, or of a node.
BucketStatement DeleteRuleBuckets(const std::string& rule_id);
BucketStatement DeleteNodeBuckets(const std::string& node_id);

// The buckets of one span with starts in [from, to), oldest first. Each
// result row is read with a column getter (0-based, whole numbers).
using ColumnFn = std::function<int64_t(int)>;
BucketStatement SelectRuleBuckets(const std::string& rule_id, int64_t span, int64_t from,
                                  int64_t to);
TrafficBucket TrafficBucketFromRow(const ColumnFn& col);
BucketStatement SelectNodeBuckets(const std::string& node_id, int64_t span, int64_t from,
                                  int64_t to);
MetricBucket MetricBucketFromRow(const ColumnFn& col);

}  // namespace fm::panel
