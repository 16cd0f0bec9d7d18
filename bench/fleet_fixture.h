// A seeded fleet for the storage benchmarks: one node with its rules and
// every history at its cap, and the signed heartbeat such a node sends.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/records.h"
#include "panel/store/data.h"

namespace fm::bench {

using panel::Data;
using panel::kCounterHistoryCap;
using panel::kMetricHistoryCap;
using panel::kTargetHistoryCap;

// Builds one synthetic fleet node two ways: SeedNode writes it into a Data, and HeartbeatBody
// encodes the JSON heartbeat it would post. Both take the same Identity, so the rule ids, the
// nftables text from RulesetPreview and the metrics from SampleMetrics match between the stored
// node and the incoming heartbeat. kRulesPerNode is the rule count callers give each identity, and
// every sample reports it as forwarding_rule_count.
constexpr int kRulesPerNode = 10;

// Callers fill all three fields; the order of rule_ids sets each rule's listen port (10000 plus
// its index) in SeedNode.
struct Identity {
  std::string node_id;
  std::string secret;
  std::vector<std::string> rule_ids;
};

// Deterministic in i, so equal i gives equal metrics. For example, i = 3 gives load1 0.28,
// cpu_percent 12.5 + 3 × 0.3 = 13.4 and memory_used 3 GiB + 12288; cpu_percent repeats every 7
// values of i.
inline NodeMetrics SampleMetrics(int i) {
  NodeMetrics m;
  m.load1 = 0.25 + i * 0.01;
  m.cpu_percent = 12.5 + (i % 7) * 0.3;
  m.memory_total = 8ULL << 30;
  m.memory_used = (3ULL << 30) + i * 4096ULL;
  m.disk_total = 100ULL << 30;
  m.disk_used = 40ULL << 30;
  m.net_in = 123456789ULL * (i + 1);
  m.net_out = 98765432ULL * (i + 1);
  m.uptime = 86400 + 30ULL * i;
  m.conntrack_count = 1000 + i;
  m.conntrack_max = 262144;
  m.tcp_retrans_segments = 100 + i;
  m.tcp_out_segments = 100000 + 100ULL * i;
  m.forwarding_rule_count = kRulesPerNode;
  return m;
}

// One dnat line per rule id. Each counter is named "fm_<id>_tcp", the same name Report lists, so
// the text grows linearly with the number of rules.
inline std::string RulesetPreview(const Identity& id) {
  std::string s = "table ip ferrymesh {\n  chain prerouting {\n";
  for (const auto& r : id.rule_ids) {
    s += "    tcp dport 10000 counter name \"fm_" + r +
         "_tcp\" ct mark set 0x00052435 dnat to "
         "10.20.30.40:443\n";
  }
  return s + "  }\n}\n";
}

// A fixed, successful report; HeartbeatBody passes a default Time for now, while SeedNode passes
// the seed time.
inline RuleApplyReport Report(const std::string& rule_id, Time now) {
  RuleApplyReport rep;
  rep.rule_id = rule_id;
  rep.state = "applied";
  rep.message = "ok";
  rep.target_ip = "10.20.1.40";
  rep.counters = List<std::string>{"fm_" + rule_id + "_tcp"};
  rep.probes = List<RuleProbeResult>{
      RuleProbeResult{rule_id, "tcp", "backend.example.internal", 443, true, 3, "", now}};
  rep.checked_at = now;
  return rep;
}

// Adds node number n of the fleet to d: the node under id.node_id with
// id.secret, one rule per entry of id.rule_ids (kRulesPerNode of them),
// their counters and reports, and every history at its cap.
inline void SeedNode(Data& d, int n, const Identity& id, const std::string& owner,
                     int64_t rule_version, Time now) {
  Node node;
  node.id = id.node_id;
  node.name = "node-" + std::to_string(n);
  node.secret = id.secret;
  node.status = "online";
  node.hostname = "edge-" + std::to_string(n) + ".example.net";
  node.os = "linux";
  node.arch = "amd64";
  node.agent_version = "0.1.0-dev";
  node.public_ip = "203.0.113." + std::to_string(n % 250);
  node.private_ips =
      List<std::string>{"10.0.0." + std::to_string(n % 250), "fd00::" + std::to_string(n % 250)};
  node.forwarding_mode = "nftables";
  node.firewall_mode = "managed";
  node.rule_version = rule_version;
  node.last_seen_at = now;
  node.last_metrics = SampleMetrics(n);
  node.created_at = now.Add(-std::chrono::hours(24 * 30));
  node.updated_at = now;
  node.last_ruleset = RulesetPreview(id);
  // operator[] creates the list or returns the existing one, and the loop appends, so seeding the
  // same node id twice leaves twice the cap.
  auto& mh = d.metric_history[id.node_id];
  for (int i = 0; i < static_cast<int>(kMetricHistoryCap); ++i) {
    // Entry i is stamped 30 s × (240 − i) before now: i = 0 is 7200 s back and each later entry is
    // 30 s newer.
    mh.push_back({now.Add(-std::chrono::seconds(30) * (240 - i)), SampleMetrics(i)});
  }
  for (size_t r = 0; r < id.rule_ids.size(); ++r) {
    ForwardRule rule;
    rule.id = id.rule_ids[r];
    rule.name = "service " + std::to_string(r);
    rule.user_id = owner;
    rule.node_id = id.node_id;
    rule.protocol = "tcp";
    rule.listen_port = 10000 + static_cast<int>(r);
    rule.target_host = "backend-" + std::to_string(r) + ".example.internal";
    rule.target_port = 443;
    rule.enabled = true;
    rule.source_cidrs = List<std::string>::Empty();
    rule.tags = List<std::string>{"prod"};
    rule.rule_version = rule_version;
    rule.created_at = node.created_at;
    rule.updated_at = now;
    rule.last_apply_state = "applied";
    d.rules[rule.id] = rule;
    // One key, "<rule id>|tcp", indexes both counters and counter_history.
    std::string key = rule.id + "|tcp";
    d.counters[key] = RuleCounter{rule.id, "tcp", 123456, 987654321, now};
    auto& ch = d.counter_history[key];
    for (int i = 0; i < static_cast<int>(kCounterHistoryCap); ++i) {
      ch.push_back({now.Add(-std::chrono::seconds(30) * (240 - i)), rule.id, "tcp", 1000ULL * i,
                    1000000ULL * i});
    }
    auto& th = d.target_history[rule.id];
    for (int i = 0; i < static_cast<int>(kTargetHistoryCap); ++i) {
      th.push_back({now.Add(-std::chrono::minutes(10) * (50 - i)), rule.id, rule.target_host,
                    "10.20." + std::to_string(i % 2) + ".40"});
    }
    d.rule_reports[rule.id] = Report(rule.id, now);
  }
  // The node is moved in only after the loop, because each rule copies node.created_at.
  d.nodes[id.node_id] = std::move(node);
}

// The body of heartbeat number seq from the node: metrics, a tcp counter
// and an apply report per rule, and the ruleset preview.
inline std::string HeartbeatBody(const Identity& id, int64_t rule_version, int seq) {
  AgentHeartbeatRequest hb;
  hb.node_id = id.node_id;
  hb.agent_version = "0.1.0-dev";
  hb.hostname = "edge.example.net";
  hb.os = "linux";
  hb.arch = "amd64";
  hb.private_ips = List<std::string>{"10.0.0.1"};
  hb.metrics = SampleMetrics(seq);
  hb.counters = List<RuleCounter>::Empty();
  hb.rule_reports = List<RuleApplyReport>::Empty();
  for (const auto& r : id.rule_ids) {
    // Byte and packet style values scale with seq, so later heartbeats carry larger counters than
    // earlier ones.
    hb.counters.push_back(RuleCounter{r, "tcp", 1000ULL * seq, 1000000ULL * seq, {}});
    hb.rule_reports.push_back(Report(r, {}));
  }
  hb.ruleset_preview = RulesetPreview(id);
  hb.rule_version = rule_version;
  hb.forwarding_mode = "nftables";
  hb.firewall_mode = "managed";
  // Dereferences the encode result directly, so an encoding failure is not reported to the caller.
  return *json::Encode(hb);
}

}  // namespace fm::bench
