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

// Creates the tables when missing; run with the store's own tables on every
// open (schema::kSchemaStatements).
inline constexpr std::array<std::string_view, 2> kHistoryBucketSchema = {
    "CREATE TABLE IF NOT EXISTS rule_traffic_buckets ("
    "rule_id TEXT NOT NULL, span INTEGER NOT NULL, start INTEGER NOT NULL, "
    "tcp_bytes INTEGER NOT NULL, tcp_packets INTEGER NOT NULL, "
    "tcp_connections INTEGER NOT NULL, udp_bytes INTEGER NOT NULL, "
    "udp_packets INTEGER NOT NULL, udp_connections INTEGER NOT NULL, "
    "PRIMARY KEY (rule_id, span, start)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS node_metric_buckets ("
    "node_id TEXT NOT NULL, span INTEGER NOT NULL, start INTEGER NOT NULL, "
    "samples INTEGER NOT NULL, load1_milli_sum INTEGER NOT NULL, "
    "load1_milli_max INTEGER NOT NULL, cpu_milli_sum INTEGER NOT NULL, "
    "cpu_milli_max INTEGER NOT NULL, memory_used_sum INTEGER NOT NULL, "
    "memory_used_max INTEGER NOT NULL, memory_total INTEGER NOT NULL, "
    "disk_used INTEGER NOT NULL, disk_total INTEGER NOT NULL, "
    "conntrack_sum INTEGER NOT NULL, conntrack_peak INTEGER NOT NULL, "
    "conntrack_max INTEGER NOT NULL, net_in INTEGER NOT NULL, net_out INTEGER NOT NULL, "
    "tcp_out_segments INTEGER NOT NULL, tcp_retrans_segments INTEGER NOT NULL, "
    "PRIMARY KEY (node_id, span, start)) WITHOUT ROWID",
};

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
