// One Prometheus scrape of a fleet of 10,000 nodes x 10 rules (tcp and udp
// counters each; FM_BENCH_NODES sets another node count) beside GET
// /api/dashboard on the same data: time, size and gzip size over loopback
// HTTP, and how long the store lock is held by each one's reads. Reference
// measured in the same run: the dashboard, and the diagnosis reads it makes.
// Goals: a scrape under 10 MB (under 1 MB gzipped) served in under 300 ms;
// it costs no more than a dashboard request, and holds the lock no longer
// than a diagnosis read.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_http_client.h"
#include "panel/diag/diagnostics.h"
#include "panel/http/gzip.h"
#include "panel/http/server.h"
#include "panel/metrics/exposition.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/metrics/store_series.h"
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

// Not constexpr because main may replace it from FM_BENCH_NODES before seeding; at the default,
// seed makes 100,000 rules and 200,000 counter history lists.
int kNodes = 10000;
constexpr int kRulesPerNode = 10;
// Ten minutes of heartbeats per history list: enough for trends and rates,
// small enough to seed a 10,000-rule fleet quickly on a shared machine.
constexpr int kSamples = 20;
// An odd count, so the median that stats picks at v[9 / 2] = v[4] is the true middle of the nine
// sorted values.
constexpr int kRuns = 9;
// Opens the store as "root" and is sent again in the login body of each HTTP round, so both must
// stay the same value.
constexpr std::string_view kPassword = "bench-password-1";
// Given to each server as metrics_token and sent back as the Bearer header of every /metrics
// request.
constexpr std::string_view kToken = "bench-metrics-token";

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// CPU time of the calling thread only, in milliseconds, so it can be set beside the wall time of
// the same scrape in s_write.
double threadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Stats {
  double median = 0, min = 0, max = 0;
};
// Takes its vector by value and sorts the copy; it needs at least one value, and every caller
// passes kRuns or three. For an even count the median is the upper middle value.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}
void print(const char* what, const Stats& s) {
  std::printf("  %-52s median %8.2f ms  min %8.2f  max %8.2f\n", what, s.median, s.min, s.max);
}

// Fills one Data in place for every node: node record, metric history, rules, apply reports, tcp
// and udp counters with their histories, and one target history entry per rule.
void seed(Data& d, Time now) {
  char id[32];
  for (int n = 0; n < kNodes; ++n) {
    // Twelve digits keep every node id the same length, e.g. node 7 gives "nod_000000000007", well
    // inside the 32-byte buffer.
    std::snprintf(id, sizeof id, "nod_%012d", n);
    Node node;
    node.id = id;
    node.name = "edge-" + std::to_string(n);
    node.secret = std::string(48, 's');
    node.status = "online";
    // Nodes 0, 10, 20 and so on were last seen 200 s ago, all others 10 s ago.
    node.last_seen_at = now.Add(-std::chrono::seconds(n % 10 == 0 ? 200 : 10));
    auto& mh = d.metric_history[node.id];
    for (int i = 0; i < kSamples; ++i) {
      NodeMetricSample s;
      // Samples are 30 s apart and the last is at now: i = 0 is 570 s old, i = 19 is 0 s old.
      s.at = now.Add(-std::chrono::seconds(30 * (kSamples - 1 - i)));
      s.metrics.load1 = 0.1 * (n % 20);
      s.metrics.cpu_percent = n % 100;
      s.metrics.memory_total = 8ULL << 30;
      s.metrics.memory_used = 3ULL << 30;
      s.metrics.disk_total = 100ULL << 30;
      s.metrics.disk_used = 40ULL << 30;
      s.metrics.conntrack_max = 262144;
      // Rising across the samples so rates come out non-zero, except conntrack for n % 3 == 0 and
      // retransmits for n % 5 == 0, which stay flat.
      s.metrics.conntrack_count = 1000 + 100ULL * static_cast<uint64_t>(i) * (n % 3);
      s.metrics.tcp_out_segments = 1000000ULL * static_cast<uint64_t>(i + 1);
      s.metrics.tcp_retrans_segments = 1000ULL * static_cast<uint64_t>(i + 1) * (n % 5);
      mh.push_back(s);
    }
    // The current metrics are the newest history sample.
    node.last_metrics = mh.back().metrics;
    d.nodes[node.id] = node;

    for (int k = 0; k < kRulesPerNode; ++k) {
      // Node index in eight digits, rule index in four: node 7, rule 3 gives "rul_000000070003".
      std::snprintf(id, sizeof id, "rul_%08d%04d", n, k);
      ForwardRule r;
      r.id = id;
      // The name holds literal double quotes, e.g. rule "7-3", which the Prometheus text format
      // escapes inside any label value.
      r.name = "rule \"" + std::to_string(n) + "-" + std::to_string(k) + "\"";
      r.node_id = node.id;
      r.protocol = "both";
      r.listen_port = 10000 + k;
      r.target_host = "svc-" + std::to_string(k) + ".backend.example.com";
      r.target_port = 443;
      // Rule 9 of each node is disabled and rule 3 is in the error state with its own report
      // message.
      r.enabled = k != 9;
      r.created_at = now.Add(-std::chrono::seconds(n * kRulesPerNode + k));
      r.last_apply_state = k == 3 ? "error" : "applied";
      d.rules[r.id] = r;

      RuleApplyReport rep;
      rep.rule_id = r.id;
      rep.state = r.last_apply_state;
      rep.message = k == 3 ? "nft: syntax error" : "ok";
      rep.target_ip = "192.0.2." + std::to_string(k);
      rep.checked_at = now.Add(-std::chrono::seconds(20));
      d.rule_reports[r.id] = rep;

      for (const char* proto : {"tcp", "udp"}) {
        // The same "rule_id|proto" key indexes both the counter history and the current counters.
        std::string key = r.id + "|" + proto;
        auto& ch = d.counter_history[key];
        for (int i = 0; i < kSamples; ++i) {
          // Packets grow by 1000 × (k % 4) per sample at 800 bytes each: rule 2 ends at 38,000
          // packets and 30,400,000 bytes, while rules 0, 4 and 8 stay at zero.
          uint64_t p = 1000ULL * static_cast<uint64_t>(i) * static_cast<uint64_t>(k % 4);
          ch.push_back(
              {now.Add(-std::chrono::seconds(30 * (kSamples - 1 - i))), r.id, proto, p, p * 800});
        }
        // The current counter repeats the newest history sample, stamped now.
        d.counters[key] = {r.id, proto, ch.back().packets, ch.back().bytes, now};
      }
      d.target_history[r.id].push_back({now.Add(-std::chrono::hours(2)), r.id, r.target_host,
                                        "198.51.100." + std::to_string(k)});
    }
  }
}

}  // namespace

int main() {
  // A missing, zero, negative or non-numeric value leaves the node count at 10,000.
  if (const char* n = std::getenv("FM_BENCH_NODES"); n && std::atoi(n) > 0) kNodes = std::atoi(n);
  char tmpl[] = "/tmp/fm-metrics-bench-XXXXXX";
  // mkdtemp replaces the X characters of tmpl in place, so dir holds the real path.
  if (mkdtemp(tmpl) == nullptr) return 1;
  std::string dir = tmpl;
  auto opened = OpenStore(dir + "/ferrymesh.db", "root", std::string(kPassword));
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().message().c_str());
    return 1;
  }
  Store& store = *opened->store;
  auto seeded = Steady::now();
  Time now = store.clock().Now();
  // Seeding runs inside one Mutate, so the printed time covers both filling and saving; now comes
  // from the store's clock so sample times line up with it.
  if (!Mutate(store, [&](Data& d) { seed(d, now); })) return 1;
  std::printf(
      "scrape of %d nodes x %d rules (tcp and udp counters), %d samples per history list; "
      "seeding and saving took %.0f ms\n",
      kNodes, kRulesPerNode, kSamples, ms(Steady::now() - seeded));

  // In process: the store reads of one scrape against those of one diagnosis.
  std::vector<double> s_nodes, s_rules, s_counters, s_longest, s_total, s_write, s_cpu;
  std::vector<double> d_nodes, d_rules, d_counters, d_reports, d_hist, d_longest, d_total;
  size_t scrape_bytes = 0;
  std::string last_text;
  for (int run = 0; run < kRuns; ++run) {
    // WriteStoreSeries fills this with the wall time of each of its store reads; Longest and Total
    // are read from it after the scrape.
    metrics::StoreReadTimes t;
    double c0 = threadCpuMs();
    auto a = Steady::now();
    metrics::ExpositionWriter w;
    metrics::Process().registry.Write(w);
    metrics::WriteStoreSeries(store, w, &t);
    std::string text = w.Take();
    s_write.push_back(ms(Steady::now() - a));
    s_cpu.push_back(threadCpuMs() - c0);
    scrape_bytes = text.size();
    // Only the last run's text is kept; it is the one gzipped below.
    if (run + 1 == kRuns) last_text = std::move(text);
    s_nodes.push_back(ms(t.nodes));
    s_rules.push_back(ms(t.rules));
    s_counters.push_back(ms(t.counters));
    s_longest.push_back(ms(t.Longest()));
    s_total.push_back(ms(t.Total()));

    // The diagnosis reads (what the dashboard makes, besides two more list
    // reads): four whole calls, and the lock time the history read reports.
    auto b0 = Steady::now();
    // Each diagnosis read is timed by the timestamps around it, whole call included.
    auto nodes = ListNodes(store);
    auto b1 = Steady::now();
    auto rules = ListRules(store);
    auto b2 = Steady::now();
    auto counters = Counters(store);
    auto b3 = Steady::now();
    auto reports = RuleReports(store);
    auto b4 = Steady::now();
    LockedTime locked;
    // The ten-minute window reaches back past the oldest sample (570 s); this call reports its own
    // lock-held time in locked, which is used instead of its whole call time.
    auto hist = recentHistorySnapshots(store, now.Add(-std::chrono::minutes(10)), &locked);
    d_nodes.push_back(ms(b1 - b0));
    d_rules.push_back(ms(b2 - b1));
    d_counters.push_back(ms(b3 - b2));
    d_reports.push_back(ms(b4 - b3));
    d_hist.push_back(ms(locked.wall));
    d_longest.push_back(
        std::max({ms(b1 - b0), ms(b2 - b1), ms(b3 - b2), ms(b4 - b3), ms(locked.wall)}));
    // Four whole-call times plus only the lock-held part of the history read.
    d_total.push_back(ms(b4 - b0) + ms(locked.wall));
  }
  std::printf("store reads of one scrape (each takes the lock on its own; with sorting):\n");
  print("nodes (the fields of the node series)", stats(s_nodes));
  print("rules (counts; id, name, node with rule series)", stats(s_rules));
  print("counters", stats(s_counters));
  print("longest single lock hold (goal: <= diagnosis)", stats(s_longest));
  print("all reads", stats(s_total));
  print("whole scrape text in process", stats(s_write));
  print("  the same, thread CPU time", stats(s_cpu));
  std::printf("  scrape size: %zu bytes (%.2f MB; goal < 10 MB)\n", scrape_bytes,
              static_cast<double>(scrape_bytes) / 1e6);
  std::vector<double> o_write;
  std::string off_text;
  // The same scrape with rule series switched off; no read times are gathered, so nullptr is
  // passed.
  for (int run = 0; run < kRuns; ++run) {
    auto a = Steady::now();
    metrics::ExpositionWriter w;
    metrics::Process().registry.Write(w);
    metrics::SeriesOptions off;
    off.rule_series = false;
    metrics::WriteStoreSeries(store, w, nullptr, off);
    off_text = w.Take();
    o_write.push_back(ms(Steady::now() - a));
  }
  print("the same without rule series (-metrics-rule-series=false)", stats(o_write));
  std::printf("  scrape size without rule series: %zu bytes (%.2f MB)\n", off_text.size(),
              static_cast<double>(off_text.size()) / 1e6);
  // Both kept texts at gzip levels 1 and 6, three runs each; a failed Gzip is reported as 0 bytes.
  for (const std::string* text : {&last_text, &off_text}) {
    for (int level : {1, 6}) {
      std::vector<double> t_gz;
      size_t gz_bytes = 0;
      for (int run = 0; run < 3; ++run) {
        auto a = Steady::now();
        auto gz = Gzip(*text, level);
        t_gz.push_back(ms(Steady::now() - a));
        gz_bytes = gz ? gz->size() : 0;
      }
      char what[96];
      std::snprintf(what, sizeof what, "gzip level %d of the scrape%s", level,
                    text == &off_text ? " without rule series" : "");
      print(what, stats(t_gz));
      std::printf("  gzipped: %zu bytes (%.2f MB; goal < 1 MB)\n", gz_bytes,
                  static_cast<double>(gz_bytes) / 1e6);
    }
  }
  std::printf("reference: store reads of one diagnosis (as the dashboard makes them):\n");
  print("ListNodes", stats(d_nodes));
  print("ListRules", stats(d_rules));
  print("Counters", stats(d_counters));
  print("RuleReports", stats(d_reports));
  print("recentHistorySnapshots, lock held", stats(d_hist));
  print("longest single lock hold", stats(d_longest));
  print("all reads", stats(d_total));

  // Over HTTP: a real server on loopback, with and without rule series.
  for (bool rule_series : {true, false}) {
    ServerOptions o;
    o.metrics_rule_series = rule_series;
    // Port 0 lets the system choose a free port, read back with Port() after Listen.
    o.addr = "127.0.0.1:0";
    o.web_dir = dir;
    o.threads = 2;
    // Server log lines are dropped so they do not mix with the printed figures.
    o.log = [](std::string_view) {};
    o.metrics_token = std::string(kToken);
    Server server(&store, std::move(o));
    if (!server.Listen()) return 1;
    // Serve blocks on its own thread until Stop is called below.
    std::thread serving([&] { (void)server.Serve(); });
    uint16_t port = server.Port();
    std::string body =
        R"({"username":"root","password":")" + std::string(kPassword) + R"(","totp_code":""})";
    auto login = test::HttpDo(port, "POST", "/api/auth/login", {}, body);
    std::string cookie = login.Header("Set-Cookie");
    // Only the cookie's name=value pair, the part before the first ';', is sent back.
    test::HeaderList session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
    test::HeaderList bearer = {{"Authorization", "Bearer " + std::string(kToken)}};

    std::vector<double> t_scrape, t_gzip, t_dash, t_health;
    size_t scrape_http = 0, gzip_http = 0, dash_http = 0;
    std::string gzip_coding;
    int bad = 0;
    {
      // A failed reply (the client's time limit on a loaded machine) leaves
      // the connection out of step: the next request then starts afresh.
      auto conn = std::make_unique<test::HttpConnection>(port);
      test::HeaderList bearer_gzip = bearer;
      bearer_gzip.push_back({"Accept-Encoding", "gzip"});
      for (int run = 0; run < kRuns; ++run) {
        // Rotate the order so no request always runs on a warmer cache.
        for (int i = 0; i < 3; ++i) {
          // Run 0 goes scrape, gzip, dashboard; run 1 goes gzip, dashboard, scrape; run 2 goes
          // dashboard, scrape, gzip.
          int which = (i + run) % 3;
          auto a = Steady::now();
          auto res = which == 0   ? conn->Do("GET", "/metrics", bearer)
                     : which == 1 ? conn->Do("GET", "/metrics", bearer_gzip)
                                  : conn->Do("GET", "/api/dashboard", session);
          std::vector<double>& times = which == 0 ? t_scrape : which == 1 ? t_gzip : t_dash;
          // The time is recorded even for a failed reply, so every list ends with kRuns entries
          // for stats.
          times.push_back(ms(Steady::now() - a));
          if (!res || res->status != 200) {
            ++bad;
            conn = std::make_unique<test::HttpConnection>(port);
            continue;
          }
          size_t& size = which == 0 ? scrape_http : which == 1 ? gzip_http : dash_http;
          // Each successful reply overwrites the size, so the printed size is from the last
          // successful one.
          size = res->body.size();
          if (which == 1) gzip_coding = res->Header("Content-Encoding");
        }
        auto a = Steady::now();
        // One health check after each rotation of the three requests.
        auto res = conn->Do("GET", "/healthz");
        t_health.push_back(ms(Steady::now() - a));
        if (!res || res->status != 200) {
          ++bad;
          conn = std::make_unique<test::HttpConnection>(port);
        }
      }
    }
    std::printf("over HTTP (loopback, keep-alive connection, %s, %d failed replies):\n",
                rule_series ? "rule series on" : "-metrics-rule-series=false", bad);
    print("GET /metrics (goal: < 300 ms, <= GET /api/dashboard)", stats(t_scrape));
    print("GET /metrics, Accept-Encoding: gzip (goal: < 300 ms)", stats(t_gzip));
    print("reference: GET /api/dashboard", stats(t_dash));
    print("reference: GET /healthz", stats(t_health));
    std::printf(
        "  /metrics reply: %zu bytes; with Accept-Encoding gzip: %zu bytes (Content-Encoding "
        "\"%s\"); /api/dashboard reply: %zu bytes\n",
        scrape_http, gzip_http, gzip_coding.c_str(), dash_http);

    // Stop must come before join, or the serving thread would never return.
    server.Stop();
    serving.join();
  }

  // The store is destroyed before its directory and database file are removed.
  opened->store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
