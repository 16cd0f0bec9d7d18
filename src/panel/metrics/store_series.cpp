#include "panel/metrics/store_series.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "panel/store/heartbeat.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"

namespace fm::panel::metrics {

Duration StoreReadTimes::Longest() const { return std::max({nodes, rules, counters, version}); }

namespace {

// Runs read and adds its wall time to *spent.
template <class F>
auto timed(Duration* spent, F&& read) {
  auto start = std::chrono::steady_clock::now();
  auto result = read();
  *spent += std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  return result;
}

double ratio(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

struct NodeGauge {
  const char* name;
  const char* help;
  double (*value)(const Node&);
};

// Per-node series; values come from the node's latest heartbeat.
const NodeGauge kNodeGauges[] = {
    {"ferrymesh_node_load1", "One-minute load average.",
     [](const Node& n) { return n.last_metrics.load1; }},
    {"ferrymesh_node_cpu_usage_ratio", "CPU in use, 0 to 1.",
     [](const Node& n) { return n.last_metrics.cpu_percent / 100.0; }},
    {"ferrymesh_node_memory_used_bytes", "Memory in use.",
     [](const Node& n) { return static_cast<double>(n.last_metrics.memory_used); }},
    {"ferrymesh_node_memory_total_bytes", "Memory installed.",
     [](const Node& n) { return static_cast<double>(n.last_metrics.memory_total); }},
    {"ferrymesh_node_disk_used_bytes", "Space in use on the root file system.",
     [](const Node& n) { return static_cast<double>(n.last_metrics.disk_used); }},
    {"ferrymesh_node_disk_total_bytes", "Size of the root file system.",
     [](const Node& n) { return static_cast<double>(n.last_metrics.disk_total); }},
    {"ferrymesh_node_conntrack_entries", "Connection tracking entries in use.",
     [](const Node& n) { return static_cast<double>(n.last_metrics.conntrack_count); }},
    {"ferrymesh_node_conntrack_limit", "Connection tracking table size.",
     [](const Node& n) { return static_cast<double>(n.last_metrics.conntrack_max); }},
    {"ferrymesh_node_conntrack_usage_ratio", "Connection tracking entries in use over the limit.",
     [](const Node& n) {
       return ratio(n.last_metrics.conntrack_count, n.last_metrics.conntrack_max);
     }},
    {"ferrymesh_node_tcp_retransmission_ratio",
     "Retransmitted over sent TCP segments since the node booted.",
     [](const Node& n) {
       return ratio(n.last_metrics.tcp_retrans_segments, n.last_metrics.tcp_out_segments);
     }},
};

// Apply states always written, so their series exist before any rule has
// them.
constexpr std::string_view kApplyStates[] = {"applied", "dry_run", "error", "pending"};

}  // namespace

void WriteStoreSeries(Store& store, ExpositionWriter& w, StoreReadTimes* times,
                      const SeriesOptions& options) {
  StoreReadTimes local;
  StoreReadTimes& t = times ? *times : local;
  const std::vector<Node> nodes = timed(&t.nodes, [&] { return ListNodes(store); });
  const std::vector<ForwardRule> rules = timed(&t.rules, [&] { return ListRules(store); });
  std::vector<RuleCounter> counters;
  if (options.rule_series) counters = timed(&t.counters, [&] { return Counters(store); });
  const int64_t version = timed(&t.version, [&] { return RuleVersion(store); });
  const Time now = store.clock().Now();
  // A scrape is mostly per-node and per-rule lines of 40 to 80 bytes.
  w.Reserve(w.size() + 4096 + nodes.size() * 13 * 72 +
            (options.rule_series ? rules.size() * 7 * 72 : 0));

  // Fleet.
  size_t online = 0;
  for (const Node& n : nodes) online += n.status == "online" ? 1 : 0;
  if (w.Family("ferrymesh_nodes", "Registered nodes, by status.", MetricType::Gauge)) {
    w.Sample("", {{"status", "online"}}, static_cast<double>(online));
    w.Sample("", {{"status", "offline"}}, static_cast<double>(nodes.size() - online));
  }
  std::map<std::string, size_t> by_state;
  for (auto s : kApplyStates) by_state[std::string(s)] = 0;
  size_t enabled = 0;
  for (const ForwardRule& r : rules) {
    ++by_state[r.last_apply_state.empty() ? "none" : r.last_apply_state];
    enabled += r.enabled ? 1 : 0;
  }
  if (w.Family("ferrymesh_rules", "Forwarding rules, by last apply state.", MetricType::Gauge)) {
    for (const auto& [state, count] : by_state) {
      w.Sample("", {{"apply_state", state}}, static_cast<double>(count));
    }
  }
  if (w.Family("ferrymesh_rules_enabled", "Enabled forwarding rules.", MetricType::Gauge)) {
    w.Sample("", {}, static_cast<double>(enabled));
  }
  if (w.Family("ferrymesh_rule_version", "The global rule version.", MetricType::Gauge)) {
    w.Sample("", {}, static_cast<double>(version));
  }

  // Per node: the name once, in the info series; everything else by id.
  if (w.Family("ferrymesh_node_info", "A registered node and its name; always 1.",
               MetricType::Gauge)) {
    for (const Node& n : nodes) w.Sample("", {{"node_id", n.id}, {"node", n.name}}, 1);
  }
  if (w.Family("ferrymesh_node_online", "1 when the node sent a heartbeat in the last 90 s.",
               MetricType::Gauge)) {
    for (const Node& n : nodes) w.Sample("", {{"node_id", n.id}}, n.status == "online" ? 1 : 0);
  }
  if (w.Family("ferrymesh_node_heartbeat_age_seconds", "Seconds since the node's last heartbeat.",
               MetricType::Gauge)) {
    for (const Node& n : nodes) {
      if (!n.last_seen_at || n.last_seen_at->IsZero()) continue;
      double age = std::chrono::duration<double>(now.Sub(*n.last_seen_at)).count();
      w.Sample("", {{"node_id", n.id}}, std::max(age, 0.0));
    }
  }
  for (const NodeGauge& g : kNodeGauges) {
    if (!w.Family(g.name, g.help, MetricType::Gauge)) continue;
    for (const Node& n : nodes) w.Sample("", {{"node_id", n.id}}, g.value(n));
  }
  if (!options.rule_series) return;

  // Per rule: the name and node once, in the info series; the latest
  // counters by id. A counter whose rule is gone by now (deleted between the
  // reads) is left out.
  if (w.Family("ferrymesh_rule_info", "A forwarding rule, its name and its node; always 1.",
               MetricType::Gauge)) {
    for (const ForwardRule& r : rules) {
      w.Sample("", {{"rule_id", r.id}, {"rule", r.name}, {"node_id", r.node_id}}, 1);
    }
  }
  std::unordered_set<std::string_view> rule_ids;
  rule_ids.reserve(rules.size());
  for (const ForwardRule& r : rules) rule_ids.insert(r.id);
  std::vector<const RuleCounter*> rows;
  rows.reserve(counters.size());
  for (const RuleCounter& c : counters) {
    if (rule_ids.contains(c.rule_id)) rows.push_back(&c);
  }
  struct CounterFamily {
    const char* name;
    const char* help;
    uint64_t RuleCounter::*value;
  };
  static const CounterFamily kCounterFamilies[] = {
      {"ferrymesh_rule_bytes_total", "Bytes forwarded by a rule, by protocol.",
       &RuleCounter::bytes},
      {"ferrymesh_rule_packets_total", "Packets forwarded by a rule, by protocol.",
       &RuleCounter::packets},
      {"ferrymesh_rule_connections_total",
       "New connections forwarded by a rule, by protocol (0 from agents that do not count them).",
       &RuleCounter::connections},
  };
  for (const CounterFamily& f : kCounterFamilies) {
    if (!w.Family(f.name, f.help, MetricType::Counter)) continue;
    for (const RuleCounter* c : rows) {
      w.Sample("", {{"rule_id", c->rule_id}, {"protocol", c->protocol}},
               static_cast<double>(c->*(f.value)));
    }
  }
}

}  // namespace fm::panel::metrics
