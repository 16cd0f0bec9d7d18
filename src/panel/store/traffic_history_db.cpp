/*
 * Builds the SQL that keeps the chart-history bucket tables and turns their result rows back into
 * buckets; nothing here runs a statement. BucketWrites walks both spans of kBucketSpans. For each
 * span it emits an upsert for the node summary, one upsert per rule delta, then deletes of buckets
 * older than the span's keep window for the keys the roll-up marks for pruning. The upserts add
 * into the row with the same key, span and start, so heartbeats falling in one bucket accumulate
 * there. Unsigned amounts cross the database as their int64 bit patterns, and the row readers
 * depend on the column order of the SELECTs built here.
 */
#include "panel/store/traffic_history_db.h"

#include <bit>

namespace fm::panel {
namespace {

// SQLite integers are signed; unsigned amounts are stored bit for bit.
int64_t toRow(uint64_t v) { return std::bit_cast<int64_t>(v); }
// The exact inverse of toRow, so an amount above INT64_MAX, stored as a negative integer, comes
// back unchanged: UINT64_MAX is stored as -1 and read back as UINT64_MAX.
uint64_t fromRow(int64_t v) { return std::bit_cast<uint64_t>(v); }

// The positional VALUES follow the table's column order: rule_id, span, start, then tcp bytes,
// packets and connections, then the same for udp. The conflict target is the primary key, so a
// second write to the same bucket adds its amounts to the row rather than inserting a duplicate.
constexpr std::string_view kUpsertRule =
    "INSERT INTO rule_traffic_buckets VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (rule_id, span, start) DO UPDATE SET "
    "tcp_bytes = tcp_bytes + excluded.tcp_bytes, "
    "tcp_packets = tcp_packets + excluded.tcp_packets, "
    "tcp_connections = tcp_connections + excluded.tcp_connections, "
    "udp_bytes = udp_bytes + excluded.udp_bytes, "
    "udp_packets = udp_packets + excluded.udp_packets, "
    "udp_connections = udp_connections + excluded.udp_connections";

// A heartbeat's summary holds one sample, so its latest values replace the
// row's, as MetricSummary::Merge does.
constexpr std::string_view kUpsertNode =
    "INSERT INTO node_metric_buckets VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20) "
    "ON CONFLICT (node_id, span, start) DO UPDATE SET "
    "samples = samples + excluded.samples, "
    "load1_milli_sum = load1_milli_sum + excluded.load1_milli_sum, "
    "load1_milli_max = max(load1_milli_max, excluded.load1_milli_max), "
    "cpu_milli_sum = cpu_milli_sum + excluded.cpu_milli_sum, "
    "cpu_milli_max = max(cpu_milli_max, excluded.cpu_milli_max), "
    "memory_used_sum = memory_used_sum + excluded.memory_used_sum, "
    "memory_used_max = max(memory_used_max, excluded.memory_used_max), "
    "memory_total = excluded.memory_total, disk_used = excluded.disk_used, "
    "disk_total = excluded.disk_total, "
    "conntrack_sum = conntrack_sum + excluded.conntrack_sum, "
    "conntrack_peak = max(conntrack_peak, excluded.conntrack_peak), "
    "conntrack_max = excluded.conntrack_max, "
    "net_in = net_in + excluded.net_in, net_out = net_out + excluded.net_out, "
    "tcp_out_segments = tcp_out_segments + excluded.tcp_out_segments, "
    "tcp_retrans_segments = tcp_retrans_segments + excluded.tcp_retrans_segments";

// Removes only one key's buckets of one span, those starting strictly before the cutoff in ?3; the
// bucket starting at the cutoff survives.
constexpr std::string_view kPruneRule =
    "DELETE FROM rule_traffic_buckets WHERE rule_id = ?1 AND span = ?2 AND start < ?3";
constexpr std::string_view kPruneNode =
    "DELETE FROM node_metric_buckets WHERE node_id = ?1 AND span = ?2 AND start < ?3";

// The first bucket start a span keeps at now.
int64_t keepFrom(const BucketSpan& span, int64_t now) {
  // The cutoff is floored to a bucket boundary, so the bucket holding now - keep_seconds is kept
  // whole. With the five-minute span at now = 1000000: 1000000 - 604800 = 395200, floored to
  // 395100, and buckets starting before 395100 go.
  return BucketStart(now - span.keep_seconds, span.seconds);
}

}  // namespace

// Per span, upserts come before prunes, and the prune cutoff is always earlier than the bucket of
// r.at because keep_seconds is positive, so a write never deletes its own bucket. A node with two
// rules and no pruning gives three statements per span, six in all.
std::vector<BucketStatement> BucketWrites(const HeartbeatRollup& r) {
  std::vector<BucketStatement> out;
  for (const BucketSpan& span : kBucketSpans) {
    // One heartbeat lands in a different bucket for each span: at = 4000 goes to 3900 in the
    // 300-second span and to 3600 in the hour span.
    const int64_t start = BucketStart(r.at, span.seconds);
    // An empty node_id skips both the node upsert and the node prune, leaving only rule
    // statements.
    if (!r.node_id.empty()) {
      const MetricSummary& m = r.node;
      // The arguments must match ?1 to ?20 of kUpsertNode: node_id, span, start, then the 17
      // summary members in table column order.
      out.push_back({kUpsertNode,
                     {r.node_id,
                      span.seconds,
                      start,
                      toRow(m.samples),
                      toRow(m.load1_milli_sum),
                      toRow(m.load1_milli_max),
                      toRow(m.cpu_milli_sum),
                      toRow(m.cpu_milli_max),
                      toRow(m.memory_used_sum),
                      toRow(m.memory_used_max),
                      toRow(m.memory_total),
                      toRow(m.disk_used),
                      toRow(m.disk_total),
                      toRow(m.conntrack_sum),
                      toRow(m.conntrack_peak),
                      toRow(m.conntrack_max),
                      toRow(m.net_in),
                      toRow(m.net_out),
                      toRow(m.tcp_out_segments),
                      toRow(m.tcp_retrans_segments)}});
    }
    for (const RuleTrafficDelta& d : r.rules) {
      const TrafficTotals& t = d.totals;
      out.push_back({kUpsertRule,
                     {d.rule_id, span.seconds, start, toRow(t.tcp_bytes), toRow(t.tcp_packets),
                      toRow(t.tcp_connections), toRow(t.udp_bytes), toRow(t.udp_packets),
                      toRow(t.udp_connections)}});
    }
    // Computed per span because each span has its own length and keep time.
    const int64_t keep = keepFrom(span, r.at);
    if (r.prune_node && !r.node_id.empty()) {
      out.push_back({kPruneNode, {r.node_id, span.seconds, keep}});
    }
    for (const std::string& id : r.prune_rules) {
      out.push_back({kPruneRule, {id, span.seconds, keep}});
    }
  }
  return out;
}

// Matches every span and every start of the rule, not just expired rows.
BucketStatement DeleteRuleBuckets(const std::string& rule_id) {
  return {"DELETE FROM rule_traffic_buckets WHERE rule_id = ?1", {rule_id}};
}

BucketStatement DeleteNodeBuckets(const std::string& node_id) {
  return {"DELETE FROM node_metric_buckets WHERE node_id = ?1", {node_id}};
}

// The range is half-open, and ORDER BY start gives the oldest-first order that TrafficPoints
// expects.
BucketStatement SelectRuleBuckets(const std::string& rule_id, int64_t span, int64_t from,
                                  int64_t to) {
  return {
      "SELECT start, tcp_bytes, tcp_packets, tcp_connections, udp_bytes, udp_packets, "
      "udp_connections FROM rule_traffic_buckets WHERE rule_id = ?1 AND span = ?2 "
      "AND start >= ?3 AND start < ?4 ORDER BY start",
      {rule_id, span, from, to}};
}

// Column 0 is start, taken as a signed value; columns 1 to 6 fill TrafficTotals positionally in
// its member order, tcp then udp, which matches the SELECT list.
TrafficBucket TrafficBucketFromRow(const ColumnFn& col) {
  TrafficBucket b;
  b.start = col(0);
  b.totals = {fromRow(col(1)), fromRow(col(2)), fromRow(col(3)),
              fromRow(col(4)), fromRow(col(5)), fromRow(col(6))};
  return b;
}

BucketStatement SelectNodeBuckets(const std::string& node_id, int64_t span, int64_t from,
                                  int64_t to) {
  return {
      "SELECT start, samples, load1_milli_sum, load1_milli_max, cpu_milli_sum, "
      "cpu_milli_max, memory_used_sum, memory_used_max, memory_total, disk_used, "
      "disk_total, conntrack_sum, conntrack_peak, conntrack_max, net_in, net_out, "
      "tcp_out_segments, tcp_retrans_segments FROM node_metric_buckets WHERE node_id = ?1 "
      "AND span = ?2 AND start >= ?3 AND start < ?4 ORDER BY start",
      {node_id, span, from, to}};
}

MetricBucket MetricBucketFromRow(const ColumnFn& col) {
  MetricBucket b;
  b.start = col(0);
  MetricSummary& m = b.summary;
  // The pointers list the summary members in the same order as SELECT columns 1 to 17.
  uint64_t* fields[] = {&m.samples,
                        &m.load1_milli_sum,
                        &m.load1_milli_max,
                        &m.cpu_milli_sum,
                        &m.cpu_milli_max,
                        &m.memory_used_sum,
                        &m.memory_used_max,
                        &m.memory_total,
                        &m.disk_used,
                        &m.disk_total,
                        &m.conntrack_sum,
                        &m.conntrack_peak,
                        &m.conntrack_max,
                        &m.net_in,
                        &m.net_out,
                        &m.tcp_out_segments,
                        &m.tcp_retrans_segments};
  // The count 17 must agree with the pointer array and with the SELECT list; a new column means
  // changing all three.
  for (int i = 0; i < 17; ++i) *fields[i] = fromRow(col(i + 1));
  return b;
}

}  // namespace fm::panel
