/*
 * Serves a node's metric history and a rule's traffic history as time series over a named range.
 * Each handler reads the range, derives a window from the store's clock, and asks the store for
 * buckets. The user's visibility check goes to the store as a callback. seriesReply then writes
 * the columns, the id and one row per step. Rows with no bucket are written as nulls, so the rows
 * stay aligned with the window.
 */
#include "panel/http/history_api.h"

#include <string_view>

#include "common/json.h"
#include "panel/http/reply.h"
#include "panel/store/history.h"
#include "panel/store/store.h"
#include "panel/store/traffic_history.h"
#include "panel/visibility.h"

namespace fm::panel {
namespace {

constexpr std::string_view kDefaultRange = "24h";

// The range of the query ("range", 24h when absent), or the 400 reply.
std::optional<HistoryRange> rangeOf(const Request &r, Response &bad) {
  // When the parameter is absent, the default range is used. bad is filled only on failure, and
  // the caller must return it whenever nullopt comes back.
  std::string name = r.Query("range");
  if (name.empty()) name = kDefaultRange;
  auto range = ParseHistoryRange(name);
  if (!range)
    bad = errorReply(HttpStatus::kBadRequest, "invalid range: use one of " + HistoryRangeNames());
  return range;
}

// After "time", the order must match what writeTraffic writes: 10 names, so an empty step gets 9
// nulls.
constexpr std::string_view kTrafficColumns[] = {
    "time",        "bytes",           "packets",   "connections", "tcp_bytes",
    "tcp_packets", "tcp_connections", "udp_bytes", "udp_packets", "udp_connections"};

// After "time", the order must match writeMetrics, which writes 17 values for these 18 names.
constexpr std::string_view kMetricColumns[] = {"time",
                                               "samples",
                                               "load1_avg",
                                               "load1_max",
                                               "cpu_percent_avg",
                                               "cpu_percent_max",
                                               "memory_used_avg",
                                               "memory_used_max",
                                               "memory_total",
                                               "disk_used",
                                               "disk_total",
                                               "conntrack_avg",
                                               "conntrack_peak",
                                               "conntrack_max",
                                               "net_in",
                                               "net_out",
                                               "tcp_out_segments",
                                               "tcp_retrans_segments"};

// Writes {"columns", <id_key>, "points", "range", "step"}; each point is
// [time, values...] with nulls where the step holds no bucket.
template <class Value, size_t N, class WriteValues>
Response seriesReply(std::string_view id_key, std::string_view id, const HistoryRange &range,
                     const HistoryWindow &w, const std::string_view (&columns)[N],
                     const std::vector<std::optional<Value>> &points, WriteValues write_values) {
  json::Writer out;
  // The buffer is reserved at about 16 bytes per cell. For example, 100 points of the 10 traffic
  // columns reserve 256 + 16000 bytes.
  out.Reserve(256 + points.size() * 16 * N);
  out.BeginObject();
  out.Key("columns");
  out.BeginArray();
  for (std::string_view c : columns) out.String(c);
  out.EndArray();
  out.Key(id_key);
  out.String(id);
  out.Key("points");
  out.BeginArray();
  for (size_t i = 0; i < points.size(); ++i) {
    out.BeginArray();
    // The time is derived from the index, not stored in the point. With from 1000 and step 300,
    // point 2 is at 1600.
    out.Int(w.from + static_cast<int64_t>(i) * w.step);
    if (points[i]) {
      write_values(out, *points[i]);
    } else {
      // k starts at 1 because column 0 is the time already written.
      for (size_t k = 1; k < N; ++k) out.Null();
    }
    out.EndArray();
  }
  out.EndArray();
  out.Key("range");
  out.String(range.name);
  out.Key("step");
  out.Int(w.step);
  out.EndObject();
  if (out.failed()) {
    Response res;  // 200 with an empty body, as jsonReply answers
    res.headers.Set("Content-Type", kJSONContentType);
    return res;
  }
  return jsonTextReply(out.str());
}

void writeTraffic(json::Writer &out, const TrafficTotals &t) {
  out.Uint(t.bytes());
  out.Uint(t.packets());
  out.Uint(t.connections());
  out.Uint(t.tcp_bytes);
  out.Uint(t.tcp_packets);
  out.Uint(t.tcp_connections);
  out.Uint(t.udp_bytes);
  out.Uint(t.udp_packets);
  out.Uint(t.udp_connections);
}

// An average of a sum over samples, in the unit's thousandths when milli.
double average(uint64_t sum, uint64_t samples, bool milli) {
  // Zero samples gives 0 rather than dividing by zero.
  if (samples == 0) return 0;
  double avg = static_cast<double>(sum) / static_cast<double>(samples);
  // In milli mode, a sum of 4500 over 3 samples gives 1500, written as 1.5.
  return milli ? avg / 1000 : avg;
}

void writeMetrics(json::Writer &out, const MetricSummary &m) {
  out.Uint(m.samples);
  out.Double(average(m.load1_milli_sum, m.samples, true));
  // The maxima are kept in thousandths too, so 2250 is written as 2.25.
  out.Double(static_cast<double>(m.load1_milli_max) / 1000);
  out.Double(average(m.cpu_milli_sum, m.samples, true));
  out.Double(static_cast<double>(m.cpu_milli_max) / 1000);
  // Memory and conntrack averages are in their own units and are not scaled.
  out.Double(average(m.memory_used_sum, m.samples, false));
  out.Uint(m.memory_used_max);
  out.Uint(m.memory_total);
  out.Uint(m.disk_used);
  out.Uint(m.disk_total);
  out.Double(average(m.conntrack_sum, m.samples, false));
  out.Uint(m.conntrack_peak);
  out.Uint(m.conntrack_max);
  out.Uint(m.net_in);
  out.Uint(m.net_out);
  out.Uint(m.tcp_out_segments);
  out.Uint(m.tcp_retrans_segments);
}

}  // namespace

Response handleNodeHistory(const Call &c) {
  Response bad;
  auto range = rangeOf(c.req, bad);
  if (!range) return bad;
  const std::string id(c.param("id"));
  // The window is fixed at the store clock's current time, so every bucket is placed relative to
  // it.
  HistoryWindow w = WindowAt(*range, c.store().clock().Now().Unix());
  // The store applies the check to the node's rules. A NotFound error becomes 404; any other error
  // goes through storeErrorReply.
  auto buckets = NodeMetricHistory(c.store(), id, w, [&](std::span<const ForwardRule* const> rules) {
    return mayViewNode(c.user(), rules);
  });
  if (!buckets) {
    if (buckets.error().Is(ErrorKind::NotFound))
      return errorReply(HttpStatus::kNotFound, "node not found");
    return storeErrorReply(buckets.error());
  }
  return seriesReply("node_id", id, *range, w, kMetricColumns, MetricPoints(w, *buckets),
                     writeMetrics);
}

Response handleRuleTraffic(const Call &c) {
  Response bad;
  auto range = rangeOf(c.req, bad);
  if (!range) return bad;
  const std::string id(c.param("id"));
  HistoryWindow w = WindowAt(*range, c.store().clock().Now().Unix());
  // Same shape as the node history, but the check gets the single rule, and the points are the
  // traffic totals.
  auto buckets = RuleTrafficHistory(
      c.store(), id, w, [&](const ForwardRule& rule) { return mayViewRule(c.user(), rule); });
  if (!buckets) {
    if (buckets.error().Is(ErrorKind::NotFound))
      return errorReply(HttpStatus::kNotFound, "rule not found");
    return storeErrorReply(buckets.error());
  }
  return seriesReply("rule_id", id, *range, w, kTrafficColumns, TrafficPoints(w, *buckets),
                     writeTraffic);
}

}  // namespace fm::panel
