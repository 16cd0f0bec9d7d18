// Chart history: per-rule traffic totals and per-node metric summaries kept
// in time buckets of two spans (five minutes for a week, an hour for 90
// days). Everything here is pure: turning cumulative readings into the
// amounts one heartbeat adds, merging amounts into buckets, and laying
// buckets out as the points of a chart range. The rows live in the store's
// database (traffic_history_db.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"

namespace fm::panel {

// One bucket span: its length and how long its buckets are kept.
struct BucketSpan {
  int64_t seconds = 0;
  int64_t keep_seconds = 0;
};
inline constexpr BucketSpan kFineSpan{300, 7 * 86400};
inline constexpr BucketSpan kCoarseSpan{3600, 90 * 86400};
inline constexpr std::array<BucketSpan, 2> kBucketSpans{kFineSpan, kCoarseSpan};

// The start of the bucket of length span_seconds holding unix (floor
// division, also for instants before 1970).
int64_t BucketStart(int64_t unix, int64_t span_seconds);

// ---- Rule traffic -----------------------------------------------------------

// Traffic of one rule in some stretch of time, by protocol.
struct TrafficTotals {
  uint64_t tcp_bytes = 0;
  uint64_t tcp_packets = 0;
  uint64_t tcp_connections = 0;
  uint64_t udp_bytes = 0;
  uint64_t udp_packets = 0;
  uint64_t udp_connections = 0;

  // Adds other's amounts (saturating).
  void Add(const TrafficTotals& other);
  uint64_t bytes() const;
  uint64_t packets() const;
  uint64_t connections() const;
  bool operator==(const TrafficTotals&) const = default;
};

// The cumulative values of one counter as the agent read them.
struct CounterReading {
  uint64_t packets = 0;
  uint64_t bytes = 0;
  uint64_t connections = 0;
  bool operator==(const CounterReading&) const = default;
};

// A counter record's reading; connections only when the record carries them.
CounterReading ReadingOf(const RuleCounter& c);

// What a counter moved since its previous reading. When any value went
// backwards the counter began again (agent restart, ruleset re-applied) and
// the new reading is taken whole, so a reset never yields negative or
// doubled traffic. With no previous reading the new one is taken whole too:
// a rule's counters start at zero when the rule is applied.
CounterReading CounterDelta(const std::optional<CounterReading>& prev, const CounterReading& cur);

// Adds delta to totals under protocol ("tcp" or "udp"); other protocols
// add nothing.
void AddProtocolDelta(TrafficTotals& totals, std::string_view protocol,
                      const CounterReading& delta);

// ---- Node metrics -----------------------------------------------------------

// Host metrics of one node summarised over some stretch of time. Gauges
// keep a sum (for the average) and a peak; sizes keep their latest value;
// the host's cumulative counters keep what they moved in the stretch. Load
// and CPU are kept in thousandths, so every member is a whole number and
// summaries merge exactly, in memory and in the database alike.
struct MetricSummary {
  uint64_t samples = 0;
  uint64_t load1_milli_sum = 0;
  uint64_t load1_milli_max = 0;
  uint64_t cpu_milli_sum = 0;  // thousandths of a percent
  uint64_t cpu_milli_max = 0;
  uint64_t memory_used_sum = 0;
  uint64_t memory_used_max = 0;
  uint64_t memory_total = 0;  // latest
  uint64_t disk_used = 0;     // latest
  uint64_t disk_total = 0;    // latest
  uint64_t conntrack_sum = 0;
  uint64_t conntrack_peak = 0;
  uint64_t conntrack_max = 0;  // latest table limit
  uint64_t net_in = 0;         // bytes received in the stretch
  uint64_t net_out = 0;        // bytes sent in the stretch
  uint64_t tcp_out_segments = 0;
  uint64_t tcp_retrans_segments = 0;

  // Folds in the summary of a later stretch: sums add, peaks take the
  // larger, latest values come from newer when it holds any sample.
  void Merge(const MetricSummary& newer);
  bool operator==(const MetricSummary&) const = default;
};

// A gauge in thousandths, rounded; negative or not finite gives 0.
uint64_t ToMilli(double v);

// One heartbeat's summary: one sample of cur. The host counters (network
// bytes, TCP segments) count what moved since prev, the node's previous
// metrics (none before its first heartbeat: nothing moved), with the same
// reset rule as rule counters (a reboot starts them again).
MetricSummary MetricContribution(const std::optional<NodeMetrics>& prev, const NodeMetrics& cur);

// ---- One heartbeat ----------------------------------------------------------

struct RuleTrafficDelta {
  std::string rule_id;
  TrafficTotals totals;
};

// What one heartbeat adds to the buckets of its node and of its rules.
struct HeartbeatRollup {
  int64_t at = 0;  // unix seconds of the heartbeat
  std::string node_id;
  MetricSummary node;
  // Each rule once, tcp and udp folded together, in first-reported order.
  std::vector<RuleTrafficDelta> rules;
  // Keys whose previous write fell in an earlier five-minute bucket: their
  // expired buckets are pruned with this write.
  bool prune_node = false;
  std::vector<std::string> prune_rules;

  // Adds a counter's delta to its rule's entry.
  void AddCounter(const std::string& rule_id, std::string_view protocol,
                  const CounterReading& delta);
};

// Whether a key last written at prev (unix seconds; nullopt: never) moves
// into a new five-minute bucket at now.
bool EntersNewBucket(std::optional<int64_t> prev, int64_t now);

// Starts the roll-up of a heartbeat at now from the node as stored before
// it (its previous heartbeat time and metrics; none when never seen) and
// the reported metrics.
HeartbeatRollup StartRollup(const Node& before, const NodeMetrics& reported, const Time& now);
// Adds an accepted counter of the heartbeat; stored is the counter under
// the same key before this heartbeat (nullptr when there is none).
void AddCounterToRollup(HeartbeatRollup& rollup, const RuleCounter* stored,
                        const RuleCounter& reported);

// ---- Buckets and chart ranges -----------------------------------------------

struct TrafficBucket {
  int64_t start = 0;
  TrafficTotals totals;
};
struct MetricBucket {
  int64_t start = 0;
  MetricSummary summary;
};

// A chart range: which bucket span it reads and how far apart its points are.
struct HistoryRange {
  std::string_view name;
  int64_t seconds = 0;
  BucketSpan span;
  int64_t step = 0;  // a multiple of span.seconds
  int64_t points() const { return seconds / step; }
};
// "1h", "24h", "7d", "30d", "90d"; nullopt for anything else.
std::optional<HistoryRange> ParseHistoryRange(std::string_view name);
// The accepted names, for error messages: "1h, 24h, 7d, 30d, 90d".
std::string HistoryRangeNames();

// The buckets a range reads at now: starts in [from, to), and the first
// point's time (from) with the step between points. The last point is the
// step holding now.
struct HistoryWindow {
  int64_t from = 0;
  int64_t to = 0;
  int64_t step = 0;
  BucketSpan span;
  int64_t points = 0;
};
HistoryWindow WindowAt(const HistoryRange& range, int64_t now);

// Buckets (oldest first, starts inside the window) laid out on the window's
// points: each point merges the buckets of its step; nullopt where none.
std::vector<std::optional<TrafficTotals>> TrafficPoints(const HistoryWindow& w,
                                                        const std::vector<TrafficBucket>& buckets);
std::vector<std::optional<MetricSummary>> MetricPoints(const HistoryWindow& w,
                                                       const std::vector<MetricBucket>& buckets);

}  // namespace fm::panel
