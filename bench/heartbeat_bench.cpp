// Agent load on the panel: N nodes with R rules each, every history at its
// cap, send correctly signed heartbeats over loopback as fast as the panel
// answers. Prints heartbeats per second, latency percentiles, the size of
// the whole document (per node and per rule), and what writing the whole
// document once would cost (the former design) beside one heartbeat in
// process. bench/fleet_bench measures fleets of 100 to 10,000 nodes against
// a panel process.
//
// Usage: heartbeat_bench [heartbeats=40] [client_threads=2]
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_http_client.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/records.h"
#include "fleet_fixture.h"
#include "panel/http/server.h"
#include "panel/store/data.h"
#include "panel/store/heartbeat.h"
#include "panel/store/rule_store.h"
#include "panel/store/sqlite_db.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

using namespace fm;
using namespace fm::panel;
using namespace fm::bench;

namespace {

// Seeds one store with kNodes fleet nodes, then measures in sequence: the encoded size of the
// whole snapshot and of its parts, the cost of one whole-document save (encode, store-layer
// commit, raw SQLite write) beside one in-process UpdateHeartbeat, and signed heartbeats posted by
// client threads to a live Server. Each call is timed by Measure for wall and calling-thread CPU
// time, and Median summarises interleaved rounds. The seed, the in-process updates and the server
// share one store, so each phase runs on the state the earlier ones left.
constexpr int kNodes = 100;
constexpr int kNoncesPerNode = 30;  // 900 s of retention at one heartbeat per 30 s

using Steady = std::chrono::steady_clock;

// Converts any steady-clock duration to fractional milliseconds.
double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Expects d.users to hold at least one entry: its first key owns every seeded rule and event.
std::vector<Identity> Seed(Data& d, int64_t rule_version) {
  std::vector<Identity> ids;
  Time now = fm::Now();
  for (int n = 0; n < kNodes; ++n) {
    Identity id;
    id.node_id = RandomID("nod");
    id.secret = *RandomToken(48);
    for (int r = 0; r < kRulesPerNode; ++r) id.rule_ids.push_back(RandomID("rul"));
    SeedNode(d, n, id, d.users.begin()->first, rule_version, now);
    // Nonce keys are "<node id>|<token>", stamped 0, 30, …, 870 s before now for k = 0 to 29.
    for (int k = 0; k < kNoncesPerNode; ++k) {
      d.seen_nonces[id.node_id + "|" + *RandomToken(18)] = now.Add(-std::chrono::seconds(30) * k);
    }
    ids.push_back(std::move(id));
  }
  // Tops events up to kMaxEvents starting from however many already exist; event e points at the
  // first rule of node e % kNodes.
  for (size_t e = d.events.size(); e < kMaxEvents; ++e) {
    d.events.push_back(Event{RandomID("evt"), d.users.begin()->first, "rule.save",
                             "rule:" + ids[e % ids.size()].rule_ids[0], "203.0.113.200",
                             "saved forwarding rule", now});
  }
  d.events.SetPresent(true);
  return ids;
}

// Wall time and the calling thread's CPU time of one call, in milliseconds.
struct Timing {
  double wall = 0;
  double cpu = 0;
};

// Only the calling thread's CPU time is counted, so work done on other threads is invisible here.
double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU time is read outside the wall clock pair, so both figures cover the whole call.
Timing Measure(const std::function<void()>& fn) {
  double c0 = ThreadCpuMs();
  auto s = Steady::now();
  fn();
  return {Ms(Steady::now() - s), ThreadCpuMs() - c0};
}

// Medians of wall and CPU time over the rounds.
Timing Median(std::vector<Timing> t) {
  Timing out;
  std::sort(t.begin(), t.end(), [](auto& a, auto& b) { return a.wall < b.wall; });
  out.wall = t[t.size() / 2].wall;
  std::sort(t.begin(), t.end(), [](auto& a, auto& b) { return a.cpu < b.cpu; });
  out.cpu = t[t.size() / 2].cpu;
  return out;
}

// Indented output, as the saved document is written, starting from a 64 KiB reservation.
std::string EncodeIndented(const Data& d) {
  json::Writer w(true);
  w.Reserve(64 * 1024);
  json::WriteValue(w, d);
  return w.Take();
}

template <class T>
size_t EncodedSize(const T& v) {
  return json::Encode(v, true)->size();
}

// A write through the SQLite C API alone: same schema, pragmas and statement.
struct RawSqlite {
  sqlite3* db = nullptr;
  explicit RawSqlite(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE IF NOT EXISTS "
                 "kv (k TEXT PRIMARY KEY, v TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT "
                 "CURRENT_TIMESTAMP);",
                 nullptr, nullptr, nullptr);
  }
  ~RawSqlite() { sqlite3_close(db); }
  bool Put(const std::string& v) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO kv(k, v, updated_at) VALUES(?, ?, CURRENT_TIMESTAMP) ON "
                       "CONFLICT(k) DO UPDATE SET v=excluded.v, updated_at=CURRENT_TIMESTAMP",
                       -1, &st, nullptr);
    // SQLITE_STATIC means SQLite does not copy the text, so v must stay alive until sqlite3_step
    // returns.
    sqlite3_bind_text(st, 1, "data", 4, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_finalize(st);
    return ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Both arguments go through atoi, so text that is not a number becomes 0.
  const int total = argc > 1 ? std::atoi(argv[1]) : 40;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 2;
  char tmpl[] = "/tmp/fm-hb-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;

  auto opened = OpenStore(dir + "/ferrymesh.db", "admin", "bench-password");
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().message().c_str());
    return 1;
  }
  Store& store = *opened->store;
  std::vector<Identity> ids;
  // Read before seeding so that the seeded rules and every heartbeat body carry the store's
  // current rule version.
  const int64_t version = RuleVersion(store);
  auto seed_start = Steady::now();
  // Seeding runs inside one Mutate, so all nodes, histories, nonces and events are committed
  // together.
  if (auto st = Mutate(store, [&](Data& d) { ids = Seed(d, version); }); !st) {
    std::fprintf(stderr, "seed: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("seeded %d nodes x %d rules in %.0f ms\n", kNodes, kRulesPerNode,
              Ms(Steady::now() - seed_start));

  // ---- Document size ------------------------------------------------------
  Data snap = Snapshot(store);
  const std::string doc = EncodeIndented(snap);
  size_t node_part =
      EncodedSize(snap.nodes) + EncodedSize(snap.metric_history) + EncodedSize(snap.seen_nonces);
  size_t rule_part = EncodedSize(snap.rules) + EncodedSize(snap.counters) +
                     EncodedSize(snap.rule_reports) + EncodedSize(snap.counter_history) +
                     EncodedSize(snap.target_history);
  std::printf("\nsaved document: %.2f MB\n", doc.size() / 1e6);
  std::printf("  per node (node, metric history, nonces):             %.1f kB\n",
              node_part / 1e3 / kNodes);
  std::printf("  per rule (rule, counter, report, counter/target hist): %.1f kB\n",
              rule_part / 1e3 / (kNodes * kRulesPerNode));
  std::printf(
      "    metric history %.2f MB, counter history %.2f MB, target history %.2f MB, "
      "events %.2f MB\n",
      EncodedSize(snap.metric_history) / 1e6, EncodedSize(snap.counter_history) / 1e6,
      EncodedSize(snap.target_history) / 1e6, EncodedSize(snap.events) / 1e6);

  // ---- One save, split ------------------------------------------------------
  // The parts run interleaved, round after round, so that a change in the
  // machine's load hits all of them alike.
  const int runs = 7;
  // A separate database with a bare kv table, so the store-layer commit is timed apart from the
  // main store.
  auto layer = SqliteDB::Open(dir + "/layer.db");
  (void)layer->ExecRaw("CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL)");
  ChangeSet whole;
  // Every Commit rewrites the same "data" row with the whole encoded document.
  whole.Put("kv", "data", doc);
  RawSqlite raw(dir + "/raw.db");
  AgentHeartbeatRequest direct;
  (void)json::Decode(HeartbeatBody(ids[0], version, 1), direct);
  std::vector<Timing> enc, lay, rw, upd;
  for (int i = 0; i < runs; ++i) {
    enc.push_back(Measure([&] { (void)EncodeIndented(snap); }));
    lay.push_back(Measure([&] { (void)layer->Commit({&whole}); }));
    rw.push_back(Measure([&] { raw.Put(doc); }));
    upd.push_back(Measure([&] { (void)UpdateHeartbeat(store, "203.0.113.1", direct); }));
  }
  Timing e = Median(enc), l = Median(lay), r = Median(rw), u = Median(upd);
  std::printf("\none save of the document (median of %d; wall ms / this thread's CPU ms):\n", runs);
  std::printf("  encode (indented, as saved)     %8.1f / %8.1f  (%.0f MB/s of CPU)\n", e.wall,
              e.cpu, doc.size() / 1e3 / e.cpu);
  std::printf("  SQLite write, store layer       %8.1f / %8.1f\n", l.wall, l.cpu);
  std::printf("  SQLite write, raw C API (floor) %8.1f / %8.1f\n", r.wall, r.cpu);
  std::printf("  UpdateHeartbeat in process      %8.1f / %8.1f  (%.2fx / %.2fx the raw write)\n",
              u.wall, u.cpu, u.wall / r.wall, u.cpu / r.cpu);
  // Below 0.5, encoding costs less than half of the raw write it feeds.
  std::printf("  encode / raw write              %8.2f / %8.2f  (goal < 0.5)\n", e.wall / r.wall,
              e.cpu / r.cpu);

  // Where encoding time goes: each part of the document on its own.
  std::printf("\nencode by part (CPU ms, MB/s):\n");
  // Three rounds per part, median CPU time, in the same MB/s arithmetic as the whole-document
  // line.
  auto part = [&](const char* name, auto& v) {
    std::vector<Timing> t;
    size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
      t.push_back(Measure([&] { bytes = json::Encode(v, true)->size(); }));
    }
    Timing m = Median(t);
    std::printf("  %-16s %7.1f ms %7.2f MB %6.0f MB/s\n", name, m.cpu, bytes / 1e6,
                bytes / 1e3 / m.cpu);
  };
  part("metric_history", snap.metric_history);
  part("counter_history", snap.counter_history);
  part("target_history", snap.target_history);
  part("rule_reports", snap.rule_reports);
  part("rules", snap.rules);
  part("events", snap.events);
  part("seen_nonces", snap.seen_nonces);
  part("nodes", snap.nodes);

  // The same document into a buffer that already holds its size and has
  // been written once (no growth, no fresh pages), and the cost of the
  // document's time values and integers on their own.
  {
    std::string warm;
    warm.reserve(doc.size() + 1024);
    std::fill_n(warm.data(), warm.capacity(), ' ');
    std::vector<Timing> t;
    for (int i = 0; i < 3; ++i) {
      t.push_back(Measure([&] {
        json::Writer w(true);
        // warm is moved into the writer and cleared, which keeps its capacity, so encoding starts
        // with room for the whole document.
        w.str() = std::move(warm);
        w.str().clear();
        json::WriteValue(w, snap);
        warm = w.Take();
      }));
    }
    Timing m = Median(t);
    std::printf("  %-16s %7.1f ms  (whole document, warm buffer of full size)\n", "warm buffer",
                m.cpu);

    size_t times = 0, uints = 0;
    // Each metric sample counts one time value and 12 integers, the integer fields SampleMetrics
    // sets besides load1 and cpu_percent; each counter sample counts one time value and its 2
    // counter values.
    for (const auto& [k, v] : snap.metric_history) times += v.size(), uints += 12 * v.size();
    for (const auto& [k, v] : snap.counter_history) times += v.size(), uints += 2 * v.size();
    for (const auto& [k, v] : snap.target_history) times += v.size();
    Time sample = fm::Now();
    std::string out;
    // About 40 bytes per formatted time and 24 per integer, so appending never has to grow the
    // buffer.
    out.reserve(times * 40 + uints * 24);
    // Three identical rounds that format the same time value, times over, into the cleared buffer.
    Timing tt = Median({Measure([&] {
                          out.clear();
                          for (size_t i = 0; i < times; ++i) sample.AppendFormat(out);
                        }),
                        Measure([&] {
                          out.clear();
                          for (size_t i = 0; i < times; ++i) sample.AppendFormat(out);
                        }),
                        Measure([&] {
                          out.clear();
                          for (size_t i = 0; i < times; ++i) sample.AppendFormat(out);
                        })});
    json::Writer uw;
    uw.Reserve(uints * 24);
    uw.BeginArray();
    // One round only, so this figure is a single measurement rather than a median.
    Timing ut = Measure([&] {
      for (size_t i = 0; i < uints; ++i) uw.Uint(123456789ULL * i);
    });
    std::printf("  %-16s %7.1f ms  (%zu time values formatted alone)\n", "time values", tt.cpu,
                times);
    std::printf("  %-16s %7.1f ms  (%zu whole numbers written alone)\n", "whole numbers", ut.cpu,
                uints);
  }

  // ---- Signed heartbeats over loopback --------------------------------------
  ServerOptions o;
  // Port 0 lets the system pick a free port, which is read with Port() after Listen succeeds.
  o.addr = "127.0.0.1:0";
  o.web_dir = dir;
  o.log = [](std::string_view) {};
  Server server(&store, std::move(o));
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });
  const uint16_t port = server.Port();

  std::vector<std::string> bodies;
  // Bodies are built once per node with seq 2; only the timestamp, nonce and signature change per
  // request.
  for (size_t i = 0; i < ids.size(); ++i) bodies.push_back(HeartbeatBody(ids[i], version, 2));
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> lat(clients);
  auto start = Steady::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      test::HttpConnection conn(port);
      // next hands out request indices across all clients, so exactly total requests are sent;
      // request i goes to node i % kNodes.
      for (int i; (i = next.fetch_add(1)) < total;) {
        const Identity& id = ids[i % ids.size()];
        const std::string& body = bodies[i % ids.size()];
        std::string ts = std::to_string(fm::Now().Unix());
        std::string nonce = *RandomToken(18);
        // The HMAC covers timestamp, nonce and body joined by newlines, keyed by the node's
        // secret; a fresh nonce per request keeps repeats of one body distinct.
        std::string sig = HMACSHA256Hex(id.secret, ts + "\n" + nonce + "\n" + body);
        test::HeaderList h = {{"Content-Type", "application/json"},
                              {"X-Node-ID", id.node_id},
                              {"X-Timestamp", ts},
                              {"X-Nonce", nonce},
                              {"X-Signature", sig}};
        auto s = Steady::now();
        auto res = conn.Do("POST", "/api/agent/heartbeat", h, body);
        // Each client writes only its own latency list, so no lock is needed; the lists are merged
        // after join.
        lat[c].push_back(Ms(Steady::now() - s));
        if (!res || res->status != 200) failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  double wall_s = std::chrono::duration<double>(Steady::now() - start).count();
  server.Stop();
  serving.join();

  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Takes index floor(p × n), capped at n − 1; with 40 samples, p50 is index 20 and p99 is index
  // 39, the slowest.
  auto pct = [&](double p) { return all[std::min(all.size() - 1, size_t(p * all.size()))]; };
  std::printf("\nsigned heartbeats over loopback: %d from %d clients, %d failed\n", total, clients,
              failures.load());
  std::printf("  throughput %.1f heartbeats/s, latency p50 %.1f ms, p99 %.1f ms\n", total / wall_s,
              pct(0.50), pct(0.99));
  std::printf("  each accepted heartbeat commits its changed rows and nonce in one transaction\n");

  // The store is closed before its directory is deleted.
  opened->store.reset();
  std::filesystem::remove_all(dir);
  // The exit status is 1 if any heartbeat failed or got a non-200 reply.
  return failures.load() == 0 ? 0 : 1;
}
