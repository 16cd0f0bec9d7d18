// JSON writer throughput on a realistic large panel document, beside
// nlohmann/json's dump() of the same data measured in the same run.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>

#include "common/json.h"
#include "common/records.h"
#include "panel/store/data.h"

using namespace fm;
using namespace fm::panel;

namespace {

// Builds 50 nodes with 240 metric samples each, 30 s apart, and 500 rules with a tcp and a udp
// counter history of 240 samples each.
Data MakeDocument() {
  Data d;
  // A fixed start time, so every run builds the same document.
  Time t0 = Time::FromUnix(1700000000, 123456789, 8 * 3600);
  for (int n = 0; n < 50; ++n) {
    // Ids are "nod_" plus a 12-digit number (n = 7 gives nod_100000000007).
    std::string id = "nod_" + std::to_string(100000000000 + n);
    Node node;
    node.id = id;
    node.name = "node-" + std::to_string(n);
    node.hostname = "host-" + std::to_string(n);
    node.private_ips = List<std::string>{"10.0.0." + std::to_string(n)};
    node.created_at = t0;
    d.nodes[id] = node;
    auto& hist = d.metric_history[id];
    for (int i = 0; i < 240; ++i) {
      NodeMetricSample s;
      s.at = t0.Add(seconds(30 * i));
      s.metrics.load1 = 0.25 + i * 0.01;
      s.metrics.cpu_percent = 12.5;
      s.metrics.memory_total = 8ULL << 30;
      // Fields grow with i so the samples do not repeat.
      s.metrics.memory_used = (3ULL << 30) + i * 4096;
      s.metrics.disk_total = 100ULL << 30;
      s.metrics.disk_used = 40ULL << 30;
      s.metrics.net_in = 123456789ULL * i;
      s.metrics.net_out = 98765432ULL * i;
      s.metrics.uptime = 86400 + 30 * i;
      s.metrics.conntrack_count = 1000 + i;
      s.metrics.conntrack_max = 262144;
      s.metrics.tcp_retrans_segments = 100 + i;
      s.metrics.tcp_out_segments = 100000 + 100 * i;
      s.metrics.forwarding_rule_count = 10;
      hist.push_back(s);
    }
  }
  for (int r = 0; r < 500; ++r) {
    std::string id = "rul_" + std::to_string(100000000000 + r);
    ForwardRule rule;
    rule.id = id;
    rule.name = "rule <" + std::to_string(r) + ">";
    // Same id formula as the nodes, so rule r points at node r % 50, giving 10 rules per node.
    rule.node_id = "nod_" + std::to_string(100000000000 + r % 50);
    rule.protocol = "both";
    rule.listen_port = 10000 + r;
    rule.target_host = "example.internal";
    rule.target_port = 443;
    rule.enabled = true;
    rule.created_at = t0;
    d.rules[id] = rule;
    for (const char* proto : {"tcp", "udp"}) {
      // Keyed "id|proto", e.g. "rul_100000000003|udp".
      auto& hist = d.counter_history[id + "|" + proto];
      for (int i = 0; i < 240; ++i) {
        hist.push_back(RuleCounterSample{t0.Add(seconds(30 * i)), id, proto,
                                         1000ULL * i, 1500000ULL * i});
      }
    }
  }
  return d;
}

// Times appear in the nlohmann document as their formatted strings.
nlohmann::ordered_json TimeJ(const Time& t) { return t.Format(); }

// Mirrors the document in an ordered_json, which keeps keys in insertion order rather than sorting
// them. It is built once before timing, so only dump() is measured against Encode, which writes
// straight from Data.
nlohmann::ordered_json ToNlohmann(const Data& d) {
  using J = nlohmann::ordered_json;
  J root = J::object();
  J nodes = J::object();
  for (const auto& [k, n] : d.nodes) {
    nodes[k] = J{{"id", n.id},         {"name", n.name},           {"status", n.status},
                 {"hostname", n.hostname}, {"private_ips", n.private_ips},
                 {"created_at", TimeJ(n.created_at)}};
  }
  root["nodes"] = nodes;
  J rules = J::object();
  for (const auto& [k, r] : d.rules) {
    rules[k] = J{{"id", r.id},
                 {"name", r.name},
                 {"node_id", r.node_id},
                 {"protocol", r.protocol},
                 {"listen_port", r.listen_port},
                 {"target_host", r.target_host},
                 {"target_port", r.target_port},
                 {"enabled", r.enabled},
                 {"created_at", TimeJ(r.created_at)}};
  }
  root["rules"] = rules;
  J mh = J::object();
  for (const auto& [k, list] : d.metric_history) {
    J arr = J::array();
    for (const auto& s : list) {
      const auto& m = s.metrics;
      arr.push_back(J{{"at", TimeJ(s.at)},
                      {"metrics",
                       J{{"load1", m.load1},
                         {"cpu_percent", m.cpu_percent},
                         {"memory_total", m.memory_total},
                         {"memory_used", m.memory_used},
                         {"disk_total", m.disk_total},
                         {"disk_used", m.disk_used},
                         {"net_in", m.net_in},
                         {"net_out", m.net_out},
                         {"uptime", m.uptime},
                         {"conntrack_count", m.conntrack_count},
                         {"conntrack_max", m.conntrack_max},
                         {"tcp_retrans_segments", m.tcp_retrans_segments},
                         {"tcp_out_segments", m.tcp_out_segments},
                         {"forwarding_rule_count", m.forwarding_rule_count}}}});
    }
    mh[k] = arr;
  }
  root["metric_history"] = mh;
  J ch = J::object();
  for (const auto& [k, list] : d.counter_history) {
    J arr = J::array();
    for (const auto& s : list) {
      arr.push_back(J{{"at", TimeJ(s.at)},
                      {"rule_id", s.rule_id},
                      {"protocol", s.protocol},
                      {"packets", s.packets},
                      {"bytes", s.bytes}});
    }
    ch[k] = arr;
  }
  root["counter_history"] = ch;
  return root;
}

// Keeps the fastest of `reps` runs, the one least disturbed by other work; the 1e9 start lets the
// first run always win.
template <class F>
double BestSeconds(F&& f, int reps) {
  double best = 1e9;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

}  // namespace

int main() {
  Data d = MakeDocument();
  nlohmann::ordered_json j = ToNlohmann(d);
  size_t ours_compact = 0, ours_indent = 0, ref_compact = 0, ref_indent = 0;
  // The size is kept inside each lambda so the output is used and feeds the MB/s figures; the
  // second Encode argument selects the indented form.
  double t_ours_c = BestSeconds([&] { ours_compact = json::Encode(d, false)->size(); }, 7);
  double t_ours_i = BestSeconds([&] { ours_indent = json::Encode(d, true)->size(); }, 7);
  double t_ref_c = BestSeconds([&] { ref_compact = j.dump().size(); }, 7);
  double t_ref_i = BestSeconds([&] { ref_indent = j.dump(2).size(); }, 7);
  // Bytes per second in millions: 30e6 bytes in 0.1 s gives 300 MB/s.
  auto mbps = [](size_t bytes, double s) { return bytes / s / 1e6; };
  std::printf("document: 50 nodes x 240 metric samples, 500 rules x 2 counters x 240 samples\n");
  std::printf("%-10s %12s %10s %10s | %12s %10s %10s | %6s\n", "form", "ours bytes", "ms", "MB/s",
              "nlohmann B", "ms", "MB/s", "ratio");
  // The ratio is nlohmann's time over ours, so above 1 means ours was faster: 0.30 s against 0.10
  // s prints 3.00x.
  std::printf("%-10s %12zu %10.2f %10.1f | %12zu %10.2f %10.1f | %5.2fx\n", "compact",
              ours_compact, t_ours_c * 1e3, mbps(ours_compact, t_ours_c), ref_compact,
              t_ref_c * 1e3, mbps(ref_compact, t_ref_c), t_ref_c / t_ours_c);
  std::printf("%-10s %12zu %10.2f %10.1f | %12zu %10.2f %10.1f | %5.2fx\n", "indented",
              ours_indent, t_ours_i * 1e3, mbps(ours_indent, t_ours_i), ref_indent,
              t_ref_i * 1e3, mbps(ref_indent, t_ref_i), t_ref_i / t_ours_i);
  return 0;
}
