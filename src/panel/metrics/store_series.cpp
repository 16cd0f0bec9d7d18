/*
 * Builds the fleet, node and rule series of one scrape from copies of store data. Four separate
 * reads (nodes, rules, counters, rule version) each copy only the fields the series use into small
 * row structs, and each read's time is added into StoreReadTimes. Sorting, filtering and all text
 * writing then work on those copies. WriteStoreSeries sizes the writer from the row counts, writes
 * the fleet totals, then the per-node families, and only with rule_series the rule info and
 * counter families. Counters are read after rules and filtered against the rule rows, so each
 * counter series written has a rule_info series for its rule.
 */
#include "panel/metrics/store_series.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "panel/store/doc.h"
#include "panel/store/heartbeat.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"

namespace fm::panel::metrics {

// The single longest read. For example, reads of 3, 5, 2 and 0 ms give 5 ms here, while Total
// gives 10 ms.
Duration StoreReadTimes::Longest() const { return std::max({nodes, rules, counters, version}); }

namespace {

// Runs read and adds its wall time to *spent.
template <class F>
auto timed(Duration* spent, F&& read) {
  // steady_clock is used so that a wall-clock change during the read cannot make the measured time
  // negative or make it jump.
  auto start = std::chrono::steady_clock::now();
  // The read's result is returned unchanged. The time is added to *spent rather than assigned, so
  // a caller's StoreReadTimes accumulates across calls.
  auto result = read();
  *spent += std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

double ratio(uint64_t part, uint64_t whole) {
  // A zero whole gives 0 instead of NaN or infinity. For example, conntrack_max 0 reports a usage
  // of 0, and part 300 over whole 1200 gives 0.25.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

// What a scrape needs of a node, copied under the store lock: far less than
// the whole record (rule lists, addresses, texts) that ListNodes copies.
struct NodeRow {
  std::string id;
  std::string name;
  // Empty for a node that has never sent a heartbeat. onlineAt then reports it offline, and no
  // heartbeat age sample is written for it.
  std::optional<Time> last_seen_at;
  NodeMetrics metrics;
};

struct RuleRow {
  std::string id;
  std::string name;
  std::string node_id;
  Time created_at;
};

struct CounterRow {
  std::string rule_id;
  std::string protocol;
  uint64_t bytes = 0;
  uint64_t packets = 0;
  uint64_t connections = 0;
};

struct RuleTally {
  // Rule counts keyed by last apply state, with an empty state counted under "none". std::map
  // yields the states in name order for the output.
  std::map<std::string, size_t> by_state;
  size_t enabled = 0;
  std::vector<RuleRow> rows;  // only with rule series
};

struct NodeGauge {
  const char* name;
  const char* help;
  // A plain function pointer; the captureless lambdas in kNodeGauges convert to it.
  double (*value)(const NodeMetrics&);
};

// Per-node series; values come from the node's latest heartbeat.
const NodeGauge kNodeGauges[] = {
    {"ferrymesh_node_load1", "One-minute load average.",
     [](const NodeMetrics& m) { return m.load1; }},
    {"ferrymesh_node_cpu_usage_ratio", "CPU in use, 0 to 1.",
     [](const NodeMetrics& m) { return m.cpu_percent / 100.0; }},
    {"ferrymesh_node_memory_used_bytes", "Memory in use.",
     [](const NodeMetrics& m) { return static_cast<double>(m.memory_used); }},
    {"ferrymesh_node_memory_total_bytes", "Memory installed.",
     [](const NodeMetrics& m) { return static_cast<double>(m.memory_total); }},
    {"ferrymesh_node_disk_used_bytes", "Space in use on the root file system.",
     [](const NodeMetrics& m) { return static_cast<double>(m.disk_used); }},
    {"ferrymesh_node_disk_total_bytes", "Size of the root file system.",
     [](const NodeMetrics& m) { return static_cast<double>(m.disk_total); }},
    {"ferrymesh_node_conntrack_entries", "Connection tracking entries in use.",
     [](const NodeMetrics& m) { return static_cast<double>(m.conntrack_count); }},
    {"ferrymesh_node_conntrack_limit", "Connection tracking table size.",
     [](const NodeMetrics& m) { return static_cast<double>(m.conntrack_max); }},
    {"ferrymesh_node_conntrack_usage_ratio", "Connection tracking entries in use over the limit.",
     [](const NodeMetrics& m) { return ratio(m.conntrack_count, m.conntrack_max); }},
    {"ferrymesh_node_tcp_retransmission_ratio",
     "Retransmitted over sent TCP segments since the node booted.",
     [](const NodeMetrics& m) { return ratio(m.tcp_retrans_segments, m.tcp_out_segments); }},
};

// One NodeRow is copied per node inside a single store.Read, and the rows are sorted by name after
// the read returns. Sorting outside the read keeps the time spent there short. stable_sort keeps
// nodes with equal names in the order the read produced them.
std::vector<NodeRow> readNodes(Store& store) {
  std::vector<NodeRow> out = store.Read([](const Doc& doc) {
    std::vector<NodeRow> rows;
    rows.reserve(doc.data.nodes.size());
    for (const auto& [id, n] : doc.data.nodes) {
      rows.push_back(NodeRow{n.id, n.name, n.last_seen_at, n.last_metrics});
    }
    return rows;
  });
  // The order of the node listing.
  std::stable_sort(out.begin(), out.end(),
                   [](const NodeRow& a, const NodeRow& b) { return a.name < b.name; });
  return out;
}

// With with_rows false, states and enabled rules are still counted but no rows are copied. rows
// then stays empty and the sort below does nothing.
RuleTally readRules(Store& store, bool with_rows) {
  RuleTally out = store.Read([&](const Doc& doc) {
    RuleTally t;
    if (with_rows) t.rows.reserve(doc.data.rules.size());
    for (const auto& [id, r] : doc.data.rules) {
      // operator[] starts a state's count at zero the first time it is seen, so the map holds only
      // the states that occur. WriteStoreSeries adds the fixed states later.
      ++t.by_state[r.last_apply_state.empty() ? "none" : r.last_apply_state];
      t.enabled += r.enabled ? 1 : 0;
      if (with_rows) t.rows.push_back(RuleRow{r.id, r.name, r.node_id, r.created_at});
    }
    return t;
  });
  // The order of the rule listing: newest first.
  std::stable_sort(out.rows.begin(), out.rows.end(),
                   [](const RuleRow& a, const RuleRow& b) { return b.created_at < a.created_at; });
  return out;
}

// Counters of the rules in rules (sorted by id outside the lock), by rule id
// and protocol. A counter whose rule is gone by now (deleted between the
// reads) is left out.
std::vector<CounterRow> readCounters(Store& store, const std::vector<RuleRow>& rules) {
  std::vector<CounterRow> rows = store.Read([](const Doc& doc) {
    std::vector<CounterRow> out;
    out.reserve(doc.data.counters.size());
    for (const auto& [key, c] : doc.data.counters) {
      out.push_back(CounterRow{c.rule_id, c.protocol, c.bytes, c.packets, c.connections});
    }
    return out;
  });
  // These views point into the caller's rule rows, which outlive this set.
  std::unordered_set<std::string_view> ids;
  ids.reserve(rules.size());
  for (const RuleRow& r : rules) ids.insert(r.id);
  // Drops counters whose rule_id is not among the rule rows read earlier, for example a rule
  // created between the two reads. With no rule rows, every counter is dropped.
  std::erase_if(rows, [&](const CounterRow& c) { return !ids.contains(c.rule_id); });
  // Sorting by rule_id, then protocol, keeps each rule's protocols together and gives the same
  // output order on every scrape.
  std::sort(rows.begin(), rows.end(), [](const CounterRow& a, const CounterRow& b) {
    if (a.rule_id != b.rule_id) return a.rule_id < b.rule_id;
    return a.protocol < b.protocol;
  });
  return rows;
}

bool onlineAt(const NodeRow& n, Time now) {
  // A node that was never seen is offline. Otherwise it is online while the time since its last
  // heartbeat is at most kNodeOnlineWindow, the boundary included.
  return n.last_seen_at && now.Sub(*n.last_seen_at) <= kNodeOnlineWindow;
}

// Apply states always written, so their series exist before any rule has
// them.
constexpr std::string_view kApplyStates[] = {"applied", "dry_run", "error", "pending"};

}  // namespace

void WriteStoreSeries(Store& store, ExpositionWriter& w, StoreReadTimes* times,
                      const SeriesOptions& options) {
  StoreReadTimes local;
  // timed needs somewhere to add even when times is null, so in that case the sums go into a local
  // copy that is then discarded.
  StoreReadTimes& t = times ? *times : local;
  const std::vector<NodeRow> nodes = timed(&t.nodes, [&] { return readNodes(store); });
  const RuleTally rules = timed(&t.rules, [&] { return readRules(store, options.rule_series); });
  // Stays empty without rule_series. The counter read is then skipped and t.counters is left
  // unchanged. The rules read must come first because readCounters filters by rules.rows.
  std::vector<CounterRow> counters;
  if (options.rule_series)
    counters = timed(&t.counters, [&] { return readCounters(store, rules.rows); });
  const int64_t version = timed(&t.version, [&] { return RuleVersion(store); });
  // now is taken after all the reads, so heartbeat ages and online states are measured from the
  // end of the reads.
  const Time now = store.clock().Now();
  // A scrape is mostly per-node and per-rule lines of 40 to 80 bytes.
  const size_t series =
      16 + nodes.size() * 13 + (options.rule_series ? counters.size() * 3 + rules.rows.size() : 0);
  // The series estimate is 16 fleet lines, plus 13 per node (info, online, age and the ten
  // gauges), plus with rule series three per counter row and one info line per rule. For example,
  // 10 nodes, 20 rules and 40 counters give 16+130+120+20 = 286 series, so 4096 + 286*72 = 24688
  // bytes are reserved past the writer's current size.
  w.Reserve(w.size() + 4096 + series * 72, series);

  // Fleet.
  std::vector<bool> online(nodes.size());
  // Online states are computed once and reused by both ferrymesh_nodes and ferrymesh_node_online.
  size_t online_count = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    online[i] = onlineAt(nodes[i], now);
    online_count += online[i] ? 1 : 0;
  }
  if (w.Family("ferrymesh_nodes", "Registered nodes, by status.", MetricType::Gauge)) {
    w.Sample("", {{"status", "online"}}, static_cast<double>(online_count));
    // Offline is every node not counted online, never-seen nodes included. online_count counts a
    // subset of nodes, so this subtraction cannot wrap.
    w.Sample("", {{"status", "offline"}}, static_cast<double>(nodes.size() - online_count));
  }
  // A copy, because rules is const. Absent known states are added at 0, so with no rules the
  // family still shows applied, dry_run, error and pending at 0.
  std::map<std::string, size_t> by_state = rules.by_state;
  for (auto s : kApplyStates) by_state.try_emplace(std::string(s), 0);
  if (w.Family("ferrymesh_rules", "Forwarding rules, by last apply state.", MetricType::Gauge)) {
    for (const auto& [state, count] : by_state) {
      w.Sample("", {{"apply_state", state}}, static_cast<double>(count));
    }
  }
  if (w.Family("ferrymesh_rules_enabled", "Enabled forwarding rules.", MetricType::Gauge)) {
    w.Sample("", {}, static_cast<double>(rules.enabled));
  }
  if (w.Family("ferrymesh_rule_version", "The global rule version.", MetricType::Gauge)) {
    w.Sample("", {}, static_cast<double>(version));
  }

  // Per node: the name once, in the info series; everything else by id.
  if (w.Family("ferrymesh_node_info", "A registered node and its name; always 1.",
               MetricType::Gauge)) {
    for (const NodeRow& n : nodes) w.Sample("", {{"node_id", n.id}, {"node", n.name}}, 1);
  }
  if (w.Family("ferrymesh_node_online", "1 when the node sent a heartbeat in the last 90 s.",
               MetricType::Gauge)) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      w.Sample("", {{"node_id", nodes[i].id}}, online[i] ? 1 : 0);
    }
  }
  if (w.Family("ferrymesh_node_heartbeat_age_seconds", "Seconds since the node's last heartbeat.",
               MetricType::Gauge)) {
    for (const NodeRow& n : nodes) {
      // Never-seen nodes and zero timestamps get no sample, rather than an age measured from the
      // zero time.
      if (!n.last_seen_at || n.last_seen_at->IsZero()) continue;
      double age = std::chrono::duration<double>(now.Sub(*n.last_seen_at)).count();
      // Clamped at 0, so a heartbeat stamped slightly ahead of the store clock never reports a
      // negative age.
      w.Sample("", {{"node_id", n.id}}, std::max(age, 0.0));
    }
  }
  // Each gauge is its own family, with one sample per node in name order. A family is skipped
  // whole when Family returns false.
  for (const NodeGauge& g : kNodeGauges) {
    if (!w.Family(g.name, g.help, MetricType::Gauge)) continue;
    for (const NodeRow& n : nodes) w.Sample("", {{"node_id", n.id}}, g.value(n.metrics));
  }
  // Without rule_series the scrape ends after the node series.
  if (!options.rule_series) return;

  // Per rule: the name and node once, in the info series; the latest
  // counters by id.
  if (w.Family("ferrymesh_rule_info", "A forwarding rule, its name and its node; always 1.",
               MetricType::Gauge)) {
    for (const RuleRow& r : rules.rows) {
      w.Sample("", {{"rule_id", r.id}, {"rule", r.name}, {"node_id", r.node_id}}, 1);
    }
  }
  struct CounterFamily {
    const char* name;
    const char* help;
    // The pointer to member lets one loop write bytes, packets or connections from the same rows.
    uint64_t CounterRow::*value;
  };
  static const CounterFamily kCounterFamilies[] = {
      {"ferrymesh_rule_bytes_total", "Bytes forwarded by a rule, by protocol.", &CounterRow::bytes},
      {"ferrymesh_rule_packets_total", "Packets forwarded by a rule, by protocol.",
       &CounterRow::packets},
      {"ferrymesh_rule_connections_total",
       "New connections forwarded by a rule, by protocol (0 from agents that do not count them).",
       &CounterRow::connections},
  };
  // The families are written one after another, and each one lists every counter row, so each
  // family gets counters.size() samples.
  for (const CounterFamily& f : kCounterFamilies) {
    if (!w.Family(f.name, f.help, MetricType::Counter)) continue;
    for (const CounterRow& c : counters) {
      w.Sample("", {{"rule_id", c.rule_id}, {"protocol", c.protocol}},
               static_cast<double>(c.*(f.value)));
    }
  }
}

}  // namespace fm::panel::metrics
