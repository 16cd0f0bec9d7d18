// One diagnosis run over 100 nodes x 10 rules with every history full: the
// time of Diagnostics, how long the store lock was held by its reads, and
// one GET /api/diagnostics over loopback. The four single-lock reads count
// whole (an upper bound of their lock time); the history read reports the
// time it held the lock itself. References measured in the same
// run: copying the complete histories under the lock, and GET /healthz.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_http_client.h"
#include "common/json.h"
#include "panel/diag/diagnostics.h"
#include "panel/http/server.h"
#include "panel/store/heartbeat.h"
#include "panel/store/history.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

using namespace fm;
using namespace fm::panel;

namespace {

using Steady = std::chrono::steady_clock;

constexpr int kNodes = 100;
constexpr int kRulesPerNode = 10;
constexpr int kRuns = 15;
// Target-address samples per rule: 50 (the cap) by default; an address
// change adds one, so a real fleet mostly has one or two.
int target_samples = 50;
constexpr std::string_view kPassword = "bench-password-1";

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the calling thread (or of the whole process), in ms: unlike
// wall time it does not grow when the machine is busy with other work.
double cpuMs(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double threadCpuMs() { return cpuMs(CLOCK_THREAD_CPUTIME_ID); }
double processCpuMs() { return cpuMs(CLOCK_PROCESS_CPUTIME_ID); }

struct Stats {
  double median = 0, min = 0, max = 0;
};
// Sorts a copy and takes the upper middle element as the median, so the vector must not be empty;
// each caller fills it with kRuns = 15 values, so the median is element 7.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}
void print(const char* what, const Stats& s) {
  std::printf("  %-50s median %8.2f ms  min %8.2f  max %8.2f\n", what, s.median, s.min, s.max);
}

// Writes the whole fleet straight into the document: 100 nodes, 10 rules each, and per rule tcp
// and udp counter lists, a report with two probes and a target history.
void seed(Data& d, Time now) {
  char id[32];
  for (int n = 0; n < kNodes; ++n) {
    std::snprintf(id, sizeof id, "nod_%012d", n);
    Node node;
    node.id = id;
    node.name = "edge-" + std::to_string(n);
    node.secret = std::string(48, 's');
    node.status = "online";
    // Even nodes were last seen 10 s ago and odd nodes 200 s ago, so the fleet mixes fresh and
    // stale nodes.
    node.last_seen_at = now.Add(-std::chrono::seconds(n % 2 == 0 ? 10 : 200));
    node.last_ruleset = std::string(4096, '#');
    node.last_diagnostics = List<Finding>(
        {{"warn", "forward.policy_drop", "FORWARD 默认策略为 DROP", "detail text", now},
         {"info", "agent.note", "note", "detail text", now}});
    auto& mh = d.metric_history[node.id];
    // There are 240 metric samples 30 s apart, so the oldest is 239 × 30 = 7170 s before now and
    // the newest is at now.
    for (int i = 0; i < 240; ++i) {
      NodeMetricSample s;
      s.at = now.Add(-std::chrono::seconds(30 * (239 - i)));
      s.metrics.memory_total = 8ULL << 30;
      s.metrics.memory_used = 3ULL << 30;
      s.metrics.conntrack_max = 262144;
      // The conntrack count rises only on nodes where n % 3 is not 0; on the others it stays at
      // 1000.
      s.metrics.conntrack_count = 1000 + 100ULL * static_cast<uint64_t>(i) * (n % 3);
      s.metrics.tcp_out_segments = 1000000ULL * static_cast<uint64_t>(i + 1);
      s.metrics.tcp_retrans_segments = 1000ULL * static_cast<uint64_t>(i + 1) * (n % 5);
      s.metrics.net_in = 123456789ULL * static_cast<uint64_t>(i);
      s.metrics.net_out = 98765432ULL * static_cast<uint64_t>(i);
      mh.push_back(s);
    }
    // The node's current metrics equal its newest history sample.
    node.last_metrics = mh.back().metrics;
    d.nodes[node.id] = node;

    for (int k = 0; k < kRulesPerNode; ++k) {
      // For n = 50 and k = 3 this gives "rul_000000500003", the rule that the HTTP run asks for
      // with ?rule=.
      std::snprintf(id, sizeof id, "rul_%08d%04d", n, k);
      ForwardRule r;
      r.id = id;
      r.name = "rule-" + std::to_string(n) + "-" + std::to_string(k);
      r.node_id = node.id;
      r.protocol = "both";
      r.listen_port = 10000 + k;
      r.target_host = "svc-" + std::to_string(k) + ".backend.example.com";
      r.target_port = 443;
      // Every tenth rule (k = 9) is disabled.
      r.enabled = k != 9;
      r.created_at = now.Add(-std::chrono::seconds(n * kRulesPerNode + k));
      r.last_apply_state = "applied";
      d.rules[r.id] = r;

      RuleApplyReport rep;
      rep.rule_id = r.id;
      // Rule 3 of each node reports an error, and rule 5's probes fail (p.ok is false for k = 5).
      rep.state = k == 3 ? "error" : "applied";
      rep.message = k == 3 ? "nft: syntax error" : "ok";
      rep.target_ip = "192.0.2." + std::to_string(k);
      rep.checked_at = now.Add(-std::chrono::seconds(20));
      for (const char* proto : {"tcp", "udp"}) {
        RuleProbeResult p;
        p.rule_id = r.id;
        p.protocol = proto;
        p.target_host = r.target_host;
        p.target_port = r.target_port;
        p.ok = k != 5;
        p.error = p.ok ? "" : "connection refused";
        p.checked_at = rep.checked_at;
        rep.probes.push_back(p);
      }
      rep.probes.SetPresent(true);
      d.rule_reports[r.id] = rep;

      for (const char* proto : {"tcp", "udp"}) {
        // Counters and their histories share the key "<rule id>|<protocol>".
        std::string key = r.id + "|" + proto;
        auto& ch = d.counter_history[key];
        for (int i = 0; i < 240; ++i) {
          // Packets grow with i times k % 4, so rules with k % 4 == 0 keep zero traffic; bytes are
          // always 800 per packet.
          uint64_t p = 1000ULL * static_cast<uint64_t>(i) * static_cast<uint64_t>(k % 4);
          ch.push_back({now.Add(-std::chrono::seconds(30 * (239 - i))), r.id, proto, p, p * 800});
        }
        // The current counter is the newest history sample, stamped now.
        d.counters[key] = {r.id, proto, ch.back().packets, ch.back().bytes, now};
      }
      auto& th = d.target_history[r.id];
      // Samples are 120 s apart, with the newest at now; i % 7 cycles through seven resolved
      // addresses.
      for (int i = 0; i < target_samples; ++i) {
        th.push_back({now.Add(-std::chrono::seconds(120 * (target_samples - 1 - i))), r.id,
                      r.target_host, "198.51.100." + std::to_string(i % 7)});
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The optional argument sets target_samples, clamped to 0..50 ("200" becomes 50, "-3" becomes
  // 0); it must be set before seed reads it.
  if (argc > 1) target_samples = std::clamp(std::atoi(argv[1]), 0, 50);
  char tmpl[] = "/tmp/fm-diag-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  // Seeding stamps every history relative to clock.Now(), which each run reads again as the
  // reference time for its reads.
  FakeClock clock(Time::FromUnix(1700000000));
  auto opened = OpenStore(dir + "/ferrymesh.db", "root", std::string(kPassword), clock);
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().message().c_str());
    return 1;
  }
  Store& store = *opened->store;
  auto seeded = Steady::now();
  // A single Mutate both seeds and saves, so the printed seeding time includes writing the
  // document.
  if (!Mutate(store, [&](Data& d) { seed(d, clock.Now()); })) return 1;
  std::printf(
      "diagnosis of %d nodes x %d rules (tcp and udp counters), 240 metric and 240 "
      "counter samples per list, %d target samples per rule; seeding and saving the "
      "document took %.0f ms\n",
      kNodes, kRulesPerNode, target_samples, ms(Steady::now() - seeded));

  // A concurrent store caller measures how long it is kept waiting.
  std::atomic<bool> stop{false};
  // This holds the longest RuleVersion call the prober has seen, in ns; it is only ever raised.
  std::atomic<int64_t> worst_wait_ns{0};
  std::atomic<bool> probing{false};
  // The prober calls the store only while probing is set, so it measures waits during the store
  // reads and not during the analysis; otherwise it sleeps 200 µs per turn.
  std::thread prober([&] {
    while (!stop.load()) {
      if (!probing.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      auto t = Steady::now();
      (void)RuleVersion(store);
      int64_t w = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t).count();
      int64_t cur = worst_wait_ns.load();
      // On failure compare_exchange_weak reloads cur, and the loop ends once w no longer exceeds
      // the stored maximum.
      while (w > cur && !worst_wait_ns.compare_exchange_weak(cur, w)) {
      }
    }
  });

  std::vector<double> t_nodes, t_rules, t_counters, t_reports, t_hist, t_reads, t_build, t_total,
      t_encode, t_full_hist, c_reads, c_build, c_encode, c_full_hist, t_hist_locked, c_hist_locked,
      t_locked, c_locked, c_single;
  size_t report_bytes = 0;
  for (int run = 0; run < kRuns; ++run) {
    Time now = clock.Now();
    // Probing covers only the reads that take the store lock; it is cleared before
    // BuildDiagnosisReport.
    probing = true;
    double c0 = threadCpuMs();
    auto t0 = Steady::now();
    DiagnosisInputs in;
    in.nodes = ListNodes(store);
    auto t1 = Steady::now();
    in.rules = ListRules(store);
    auto t2 = Steady::now();
    in.counters = Counters(store);
    auto t3 = Steady::now();
    in.reports = RuleReports(store);
    auto t4 = Steady::now();
    double c4 = threadCpuMs();
    LockedTime locked;
    // The history read copies only the samples newer than now − kRecentWindow and reports, through
    // locked, the wall and CPU time it held the lock itself.
    in.histories = recentHistorySnapshots(store, now.Add(-kRecentWindow), &locked);
    auto t5 = Steady::now();
    double c5 = threadCpuMs();
    double hist_locked = std::chrono::duration<double, std::milli>(locked.wall).count();
    double hist_locked_cpu = std::chrono::duration<double, std::milli>(locked.cpu).count();
    t_hist_locked.push_back(hist_locked);
    c_hist_locked.push_back(hist_locked_cpu);
    // The lock figure adds the whole calls of the four single-lock reads, an upper bound, to the
    // history read's own lock time.
    t_locked.push_back(ms(t4 - t0) + hist_locked);
    c_locked.push_back(c4 - c0 + hist_locked_cpu);
    c_single.push_back(c4 - c0);
    probing = false;
    // The inputs are moved into the analysis, which runs without the lock.
    DiagnosisReport rep = BuildDiagnosisReport(std::move(in), now);
    auto t6 = Steady::now();
    double c6 = threadCpuMs();
    auto text = json::Encode(rep);
    auto t7 = Steady::now();
    double c7 = threadCpuMs();
    c_reads.push_back(c5 - c0);
    c_build.push_back(c6 - c5);
    c_encode.push_back(c7 - c6);
    // A failed encode counts as 0 bytes.
    report_bytes = text ? text->size() : 0;
    t_nodes.push_back(ms(t1 - t0));
    t_rules.push_back(ms(t2 - t1));
    t_counters.push_back(ms(t3 - t2));
    t_reports.push_back(ms(t4 - t3));
    t_hist.push_back(ms(t5 - t4));
    t_reads.push_back(ms(t5 - t0));
    t_build.push_back(ms(t6 - t5));
    t_total.push_back(ms(t6 - t0));
    t_encode.push_back(ms(t7 - t6));

    // This reference copies every history in one lock, after probing is cleared, so the prober's
    // worst wait leaves it out.
    double rc0 = threadCpuMs();
    auto r0 = Steady::now();
    auto full = historySnapshots(store);
    t_full_hist.push_back(ms(Steady::now() - r0));
    c_full_hist.push_back(threadCpuMs() - rc0);
  }
  std::printf("store reads (each takes the lock on its own):\n");
  print("ListNodes (whole call)", stats(t_nodes));
  print("ListRules (whole call)", stats(t_rules));
  print("Counters (whole call)", stats(t_counters));
  print("RuleReports (whole call)", stats(t_reports));
  print("  these four, thread CPU time", stats(c_single));
  print("recentHistorySnapshots (whole call)", stats(t_hist));
  print("recentHistorySnapshots, lock held", stats(t_hist_locked));
  print("  the same, thread CPU time", stats(c_hist_locked));
  print("lock held in all reads (goal < 5 ms)", stats(t_locked));
  print("  the same, thread CPU time", stats(c_locked));
  print("all reads, whole calls", stats(t_reads));
  print("  the same, thread CPU time", stats(c_reads));
  print("reference: historySnapshots, complete copy in one lock", stats(t_full_hist));
  print("  the same, thread CPU time", stats(c_full_hist));
  std::printf("  longest wait of a concurrent store call during the reads: %.2f ms\n",
              static_cast<double>(worst_wait_ns.load()) / 1e6);
  std::printf("analysis without the lock:\n");
  print("BuildDiagnosisReport", stats(t_build));
  print("  the same, thread CPU time", stats(c_build));
  print("Diagnostics (reads + analysis)", stats(t_total));
  print("JSON encoding of the report", stats(t_encode));
  print("  the same, thread CPU time", stats(c_encode));
  std::printf("  report size: %zu bytes\n", report_bytes);
  stop = true;
  prober.join();

  // Over HTTP: a real server on loopback and a signed-in session.
  ServerOptions o;
  // Port 0 lets the system pick a free port, which Port() reads after Listen.
  o.addr = "127.0.0.1:0";
  o.web_dir = dir;
  o.threads = 2;
  o.log = [](std::string_view) {};
  Server server(&store, std::move(o));
  if (!server.Listen()) return 1;
  // Serve runs on its own thread until Stop, and the thread is joined after Stop.
  std::thread serving([&] { (void)server.Serve(); });
  uint16_t port = server.Port();
  // The login uses the same user name and password that OpenStore created the store with.
  std::string body =
      R"({"username":"root","password":")" + std::string(kPassword) + R"(","totp_code":""})";
  auto login = test::HttpDo(port, "POST", "/api/auth/login", {}, body);
  std::string cookie = login.Header("Set-Cookie");
  // Only the name=value part before the first ';' of Set-Cookie is sent back; the attributes are
  // dropped.
  test::HeaderList session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};

  std::vector<double> t_http, t_dash, t_health, c_http, t_node, t_rule;
  size_t http_bytes = 0;
  int bad = 0;
  {
    // One keep-alive connection serves every request, so connection setup is left out of the
    // timings.
    test::HttpConnection conn(port);
    for (int run = 0; run < kRuns; ++run) {
      // Process CPU time covers the server threads and this client thread together, since both run
      // in this process.
      double pc = processCpuMs();
      auto a = Steady::now();
      auto res = conn.Do("GET", "/api/diagnostics", session);
      t_http.push_back(ms(Steady::now() - a));
      c_http.push_back(processCpuMs() - pc);
      // A missing reply or any status other than 200 counts as failed; the size is taken from the
      // last reply that arrived.
      if (!res || res->status != 200) ++bad;
      if (res) http_bytes = res->body.size();
      a = Steady::now();
      res = conn.Do("GET", "/api/dashboard", session);
      t_dash.push_back(ms(Steady::now() - a));
      if (!res || res->status != 200) ++bad;
      // One node with its rules, one rule with its node: what a client
      // showing one of them asks for.
      a = Steady::now();
      // This node id matches seed's "nod_%012d" format for n = 50.
      res = conn.Do("GET", "/api/diagnostics?node=nod_000000000050", session);
      t_node.push_back(ms(Steady::now() - a));
      if (!res || res->status != 200) ++bad;
      a = Steady::now();
      res = conn.Do("GET", "/api/diagnostics?rule=rul_000000500003", session);
      t_rule.push_back(ms(Steady::now() - a));
      if (!res || res->status != 200) ++bad;
      a = Steady::now();
      // Health checks are sent without the session cookie.
      res = conn.Do("GET", "/healthz");
      t_health.push_back(ms(Steady::now() - a));
      if (!res || res->status != 200) ++bad;
    }
  }
  std::printf("over HTTP (loopback, keep-alive connection, %d failed replies):\n", bad);
  print("GET /api/diagnostics (goal < 50 ms)", stats(t_http));
  print("  the same, CPU time of server and client", stats(c_http));
  print("GET /api/dashboard", stats(t_dash));
  print("GET /api/diagnostics?node= (one node)", stats(t_node));
  print("GET /api/diagnostics?rule= (one rule)", stats(t_rule));
  print("reference: GET /healthz", stats(t_health));
  std::printf("  diagnostics reply: %zu bytes\n", http_bytes);

  server.Stop();
  serving.join();
  // The store is released before its directory is removed.
  opened->store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
