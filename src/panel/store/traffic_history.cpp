/*
 * Turns heartbeat reports into history increments and lays stored buckets onto chart windows. A
 * heartbeat's rollup starts from the node's metrics compared with its last report. It then gathers
 * one traffic delta per rule from each counter compared with its stored value, and notes what
 * entered a new fine bucket. Counters that go backwards count as restarted, and sums saturate
 * instead of wrapping. For charts, a named range gives a window aligned to its step, and layOut
 * merges buckets into the window's fixed number of points.
 */
#include "panel/store/traffic_history.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fm::panel {
namespace {

uint64_t addSat(uint64_t a, uint64_t b) {
  // Unsigned addition wraps, so a sum below a means overflow; e.g. max + 1 wraps to 0, which is
  // below max, so max is returned.
  uint64_t s = a + b;
  return s < a ? std::numeric_limits<uint64_t>::max() : s;
}

// What a host counter moved: the difference, or the new value after a reset.
uint64_t moved(uint64_t prev, uint64_t cur) { return cur >= prev ? cur - prev : cur; }

// The range table: each range's points stay at or under 300.
constexpr std::array<HistoryRange, 5> kRanges{{
    {"1h", 3600, kFineSpan, 300},                // 12 points
    {"24h", 86400, kFineSpan, 300},              // 288 points
    {"7d", 7 * 86400, kCoarseSpan, 3600},        // 168 points
    {"30d", 30 * 86400, kCoarseSpan, 3 * 3600},  // 240 points
    {"90d", 90 * 86400, kCoarseSpan, 8 * 3600},  // 270 points
}};

// Lays buckets on the window's points, merging those of one step with add.
template <class Value, class Bucket, class Get, class Add>
std::vector<std::optional<Value>> layOut(const HistoryWindow& w, const std::vector<Bucket>& buckets,
                                         Get get, Add add) {
  // A point stays nullopt when no bucket falls on it.
  std::vector<std::optional<Value>> points(static_cast<size_t>(w.points));
  for (const Bucket& b : buckets) {
    // The window is half-open: a bucket starting exactly at to belongs to the next window.
    if (b.start < w.from || b.start >= w.to) continue;
    // Index is (start − from) / step; e.g. from 3900 and step 300 put a bucket starting at 4500 at
    // index 2, and buckets finer than the step share one slot and are merged.
    auto& slot = points[static_cast<size_t>((b.start - w.from) / w.step)];
    if (!slot) {
      slot = get(b);
    } else {
      add(*slot, get(b));
    }
  }
  return points;
}

}  // namespace

int64_t BucketStart(int64_t unix, int64_t span_seconds) {
  int64_t q = unix / span_seconds;
  // Division truncates toward zero, so negative times are moved down one span; e.g. −1 with span
  // 300 gives q 0, then −1, so −300, while 601 gives 600.
  if (unix % span_seconds != 0 && unix < 0) --q;
  return q * span_seconds;
}

// ---- Rule traffic -----------------------------------------------------------

void TrafficTotals::Add(const TrafficTotals& o) {
  tcp_bytes = addSat(tcp_bytes, o.tcp_bytes);
  tcp_packets = addSat(tcp_packets, o.tcp_packets);
  tcp_connections = addSat(tcp_connections, o.tcp_connections);
  udp_bytes = addSat(udp_bytes, o.udp_bytes);
  udp_packets = addSat(udp_packets, o.udp_packets);
  udp_connections = addSat(udp_connections, o.udp_connections);
}

uint64_t TrafficTotals::bytes() const { return addSat(tcp_bytes, udp_bytes); }
uint64_t TrafficTotals::packets() const { return addSat(tcp_packets, udp_packets); }
uint64_t TrafficTotals::connections() const { return addSat(tcp_connections, udp_connections); }

// Counter records from older agents carry no connection count.
template <class C>
uint64_t connectionsOf(const C& c) {
  // A record type without a connections field compiles to 0.
  if constexpr (requires { c.connections; }) {
    return c.connections;
  } else {
    return 0;
  }
}

CounterReading ReadingOf(const RuleCounter& c) { return {c.packets, c.bytes, connectionsOf(c)}; }

CounterReading CounterDelta(const std::optional<CounterReading>& prev, const CounterReading& cur) {
  // With no previous reading the whole current reading counts; if any field went down the counter
  // restarted, and cur is taken whole. Example: bytes 1000 then 1500 gives 500; then 200 gives
  // 200.
  if (!prev) return cur;
  if (cur.packets < prev->packets || cur.bytes < prev->bytes ||
      cur.connections < prev->connections) {
    return cur;
  }
  return {cur.packets - prev->packets, cur.bytes - prev->bytes,
          cur.connections - prev->connections};
}

void AddProtocolDelta(TrafficTotals& t, std::string_view protocol, const CounterReading& d) {
  TrafficTotals add;
  if (protocol == "tcp") {
    add.tcp_bytes = d.bytes;
    add.tcp_packets = d.packets;
    add.tcp_connections = d.connections;
  } else if (protocol == "udp") {
    add.udp_bytes = d.bytes;
    add.udp_packets = d.packets;
    add.udp_connections = d.connections;
  } else {
    // A protocol other than tcp or udp adds nothing.
    return;
  }
  t.Add(add);
}

// ---- Node metrics -----------------------------------------------------------

void MetricSummary::Merge(const MetricSummary& n) {
  // Gauges come from n when n has samples or this summary has none, so the newest non-empty
  // summary wins; sums add with saturation and maxima keep the larger value.
  if (n.samples != 0 || samples == 0) {
    memory_total = n.memory_total;
    disk_used = n.disk_used;
    disk_total = n.disk_total;
    conntrack_max = n.conntrack_max;
  }
  samples = addSat(samples, n.samples);
  load1_milli_sum = addSat(load1_milli_sum, n.load1_milli_sum);
  load1_milli_max = std::max(load1_milli_max, n.load1_milli_max);
  cpu_milli_sum = addSat(cpu_milli_sum, n.cpu_milli_sum);
  cpu_milli_max = std::max(cpu_milli_max, n.cpu_milli_max);
  memory_used_sum = addSat(memory_used_sum, n.memory_used_sum);
  memory_used_max = std::max(memory_used_max, n.memory_used_max);
  conntrack_sum = addSat(conntrack_sum, n.conntrack_sum);
  conntrack_peak = std::max(conntrack_peak, n.conntrack_peak);
  net_in = addSat(net_in, n.net_in);
  net_out = addSat(net_out, n.net_out);
  tcp_out_segments = addSat(tcp_out_segments, n.tcp_out_segments);
  tcp_retrans_segments = addSat(tcp_retrans_segments, n.tcp_retrans_segments);
}

uint64_t ToMilli(double v) {
  // Beyond 2^53 thousandths no gauge of a host is meaningful; the bound
  // keeps the conversion defined.
  constexpr double kMax = 9007199254740992.0;
  // Zero, negative values and NaN all give 0; e.g. 1.2345 becomes round(1234.5) = 1235.
  if (!(v > 0)) return 0;  // also NaN
  double m = std::round(v * 1000);
  return m >= kMax ? static_cast<uint64_t>(kMax) : static_cast<uint64_t>(m);
}

MetricSummary MetricContribution(const std::optional<NodeMetrics>& prev, const NodeMetrics& cur) {
  MetricSummary s;
  // Each heartbeat counts as one sample; without a previous report the network and TCP fields stay
  // 0, since no difference exists yet.
  s.samples = 1;
  s.load1_milli_sum = s.load1_milli_max = ToMilli(cur.load1);
  s.cpu_milli_sum = s.cpu_milli_max = ToMilli(cur.cpu_percent);
  s.memory_used_sum = s.memory_used_max = cur.memory_used;
  s.memory_total = cur.memory_total;
  s.disk_used = cur.disk_used;
  s.disk_total = cur.disk_total;
  s.conntrack_sum = s.conntrack_peak = cur.conntrack_count;
  s.conntrack_max = cur.conntrack_max;
  if (prev) {
    s.net_in = moved(prev->net_in, cur.net_in);
    s.net_out = moved(prev->net_out, cur.net_out);
    // Both TCP counters begin again together at a reboot; taking one new
    // and one difference would give a wrong retransmission ratio.
    if (cur.tcp_out_segments < prev->tcp_out_segments ||
        cur.tcp_retrans_segments < prev->tcp_retrans_segments) {
      s.tcp_out_segments = cur.tcp_out_segments;
      s.tcp_retrans_segments = cur.tcp_retrans_segments;
    } else {
      s.tcp_out_segments = cur.tcp_out_segments - prev->tcp_out_segments;
      s.tcp_retrans_segments = cur.tcp_retrans_segments - prev->tcp_retrans_segments;
    }
  }
  return s;
}

// ---- One heartbeat ----------------------------------------------------------

void HeartbeatRollup::AddCounter(const std::string& rule_id, std::string_view protocol,
                                 const CounterReading& delta) {
  // Counters of one rule for tcp and udp add into the same entry, so each rule id appears once.
  auto it = std::find_if(rules.begin(), rules.end(),
                         [&](const RuleTrafficDelta& r) { return r.rule_id == rule_id; });
  if (it == rules.end()) {
    rules.push_back(RuleTrafficDelta{rule_id, {}});
    it = rules.end() - 1;
  }
  AddProtocolDelta(it->totals, protocol, delta);
}

bool EntersNewBucket(std::optional<int64_t> prev, int64_t now) {
  // With no earlier time it is always true; e.g. with a 300-second span, 290 and 310 fall in
  // buckets 0 and 300, so it is true.
  return !prev || BucketStart(*prev, kFineSpan.seconds) != BucketStart(now, kFineSpan.seconds);
}

HeartbeatRollup StartRollup(const Node& before, const NodeMetrics& reported, const Time& now) {
  HeartbeatRollup r;
  r.at = now.Unix();
  r.node_id = before.id;
  std::optional<NodeMetrics> prev;
  std::optional<int64_t> prev_at;
  // A missing or zero last_seen_at counts as no previous report, so prune_node is set and no
  // deltas are taken.
  if (before.last_seen_at && !before.last_seen_at->IsZero()) {
    prev = before.last_metrics;
    prev_at = before.last_seen_at->Unix();
  }
  r.node = MetricContribution(prev, reported);
  r.prune_node = EntersNewBucket(prev_at, r.at);
  return r;
}

void AddCounterToRollup(HeartbeatRollup& r, const RuleCounter* stored,
                        const RuleCounter& reported) {
  std::optional<CounterReading> prev;
  std::optional<int64_t> prev_at;
  if (stored != nullptr) {
    prev = ReadingOf(*stored);
    prev_at = stored->updated_at.Unix();
  }
  r.AddCounter(reported.rule_id, reported.protocol, CounterDelta(prev, ReadingOf(reported)));
  // A rule is listed for pruning once, even when both its tcp and udp counters enter a new bucket.
  if (EntersNewBucket(prev_at, r.at) && std::find(r.prune_rules.begin(), r.prune_rules.end(),
                                                  reported.rule_id) == r.prune_rules.end()) {
    r.prune_rules.push_back(reported.rule_id);
  }
}

// ---- Buckets and chart ranges -----------------------------------------------

std::optional<HistoryRange> ParseHistoryRange(std::string_view name) {
  for (const auto& r : kRanges) {
    // An unknown name gives nullopt.
    if (r.name == name) return r;
  }
  return std::nullopt;
}

std::string HistoryRangeNames() {
  std::string out;
  for (const auto& r : kRanges) {
    if (!out.empty()) out += ", ";
    out += r.name;
  }
  return out;
}

HistoryWindow WindowAt(const HistoryRange& range, int64_t now) {
  HistoryWindow w;
  w.step = range.step;
  w.span = range.span;
  w.points = range.points();
  // to is the end of the step containing now; e.g. for "1h" (step 300, 12 points) and now 7250, to
  // is 7500 and from is 3900.
  w.to = BucketStart(now, range.step) + range.step;
  w.from = w.to - w.points * range.step;
  return w;
}

std::vector<std::optional<TrafficTotals>> TrafficPoints(const HistoryWindow& w,
                                                        const std::vector<TrafficBucket>& buckets) {
  return layOut<TrafficTotals>(
      w, buckets, [](const TrafficBucket& b) { return b.totals; },
      [](TrafficTotals& acc, const TrafficTotals& t) { acc.Add(t); });
}

std::vector<std::optional<MetricSummary>> MetricPoints(const HistoryWindow& w,
                                                       const std::vector<MetricBucket>& buckets) {
  return layOut<MetricSummary>(
      w, buckets, [](const MetricBucket& b) { return b.summary; },
      [](MetricSummary& acc, const MetricSummary& s) { acc.Merge(s); });
}

}  // namespace fm::panel
