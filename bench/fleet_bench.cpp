// A fleet against a real panel process: N nodes x 10 rules with every
// history at its cap are written into a fresh data directory (as rows, the
// way import writes them), `ferrymesh-panel` is started on it, and client
// threads send signed heartbeats over loopback. Printed: heartbeats/s at
// full speed and at the fleet's own rate (one per node per 30 s), p50/p99
// latency, panel CPU ms per heartbeat, the panel's peak RSS, database size,
// open time, GET /api/dashboard and /api/diagnostics time, one rule change,
// pages of the node, rule, event and diagnosis lists beside the whole lists
// (PagedReads), and in the same run the floor: a raw SQLite transaction inserting as many
// rows of the same sizes as one heartbeat changes (once without and once
// with its chart bucket rows). After the rule changes
// every node is behind the panel's rule version: heartbeats at full speed
// then get the node's rules in each reply, measured beside heartbeats of
// nodes in step. Last, with the panel stopped, the bench opens the store
// itself and times what runs under the store lock: a node's rules, the
// periodic billing and liveness sweeps, and a copy of every rule (what the
// billing sweep used to make).
//
// Then three browsers poll the dashboard, which the panel keeps up to date
// as heartbeats arrive; in this process the bench compares the kept
// dashboard with one computed afresh (the way every read computed it
// before) for time, bytes and equality.
//
// Usage: fleet_bench [--skip-diagnostics|--store-only] [nodes=100] [seconds=8] [clients=4]
//                    [panel=<dir>/ferrymesh-panel]
// --skip-diagnostics leaves out the unfiltered GET /api/diagnostics (a huge
// reply at 10,000 nodes) and times the one filtered to a node instead.
// --store-only seeds the database, prints its tables' sizes and the time
// to open it in this process, and stops.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_http_client.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/records.h"
#include "fleet_fixture.h"
#include "panel/diag/dashboard_cache.h"
#include "panel/diag/diagnostics.h"
#include "panel/store/data.h"
#include "panel/store/heartbeat.h"
#include "panel/store/persist.h"
#include "panel/store/quotas.h"
#include "panel/store/rule_store.h"
#include "panel/store/settings.h"
#include "panel/store/sqlite_db.h"
#include "panel/store/store.h"

using namespace fm;
using namespace fm::panel;
using namespace fm::bench;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr const char* kPassword = "bench-password-1";
using Steady = std::chrono::steady_clock;

double Ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nodes [from, to) with their rules, every history at its cap.
Data NodeChunk(const Data& base, int from, int to, Time now, std::vector<Identity>& ids) {
  Data d;
  d.rule_version = base.rule_version;
  d.initialized_at = base.initialized_at;
  d.events.SetPresent(true);
  const std::string owner = base.users.begin()->first;
  for (int n = from; n < to; ++n) {
    Identity id;
    id.node_id = "nod_" + std::to_string(100000 + n);
    id.secret = *RandomToken(48);
    for (int r = 0; r < kRulesPerNode; ++r) {
      id.rule_ids.push_back("rul_" + std::to_string(100000 + n) + "_" + std::to_string(r));
    }
    SeedNode(d, n, id, owner, base.rule_version, now);
    ids.push_back(std::move(id));
  }
  return d;
}

double ProcCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream rest(s.substr(p + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

long ProcKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

struct LoadResult {
  int sent = 0;
  int failed = 0;
  double seconds = 0;
  std::vector<double> lat;
};

// Heartbeats from clients threads for seconds; rate 0 means as fast as the
// panel answers, else that many per second in all (paced per thread).
LoadResult Drive(uint16_t port, const std::vector<Identity>& ids,
                 const std::vector<std::string>& bodies, int clients, double seconds, double rate,
                 std::atomic<int>& cursor) {
  std::vector<LoadResult> per(clients);
  auto start = Steady::now();
  auto end =
      start + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      test::HttpConnection conn(port);
      auto next_at = start;
      const auto gap = rate > 0 ? std::chrono::duration_cast<Steady::duration>(
                                      std::chrono::duration<double>(clients / rate))
                                : Steady::duration::zero();
      while (Steady::now() < end) {
        if (rate > 0) {
          next_at += gap;
          std::this_thread::sleep_until(next_at);
        }
        int i = cursor.fetch_add(1) % static_cast<int>(ids.size());
        const Identity& id = ids[i];
        const std::string& body = bodies[i];
        std::string ts = std::to_string(fm::Now().Unix());
        std::string nonce = *RandomToken(18);
        std::string sig = HMACSHA256Hex(id.secret, ts + "\n" + nonce + "\n" + body);
        test::HeaderList h = {{"Content-Type", "application/json"},
                              {"X-Node-ID", id.node_id},
                              {"X-Timestamp", ts},
                              {"X-Nonce", nonce},
                              {"X-Signature", sig}};
        // Latency counts from when the heartbeat was due, so a panel that
        // falls behind the rate shows it.
        auto s = rate > 0 ? next_at : Steady::now();
        auto res = conn.Do("POST", "/api/agent/heartbeat", h, body);
        per[c].lat.push_back(Ms(Steady::now() - s));
        ++per[c].sent;
        if (!res || res->status != 200) {
          ++per[c].failed;
          if (!res) conn = test::HttpConnection(port);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  LoadResult out;
  out.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  for (auto& p : per) {
    out.sent += p.sent;
    out.failed += p.failed;
    out.lat.insert(out.lat.end(), p.lat.begin(), p.lat.end());
  }
  return out;
}

// CPU ms of one transaction inserting rows of the given sizes with the
// SQLite C API alone (same pragmas, tables of (k, v) rows): the floor.
double RawInsertCpuMs(const std::string& path, const std::vector<size_t>& sizes, int rounds) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (k TEXT "
               "PRIMARY KEY, v TEXT NOT NULL);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t (k, v) VALUES (?1, ?2)", -1, &ins, nullptr);
  std::string payload(*std::max_element(sizes.begin(), sizes.end()), 'x');
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  for (int r = 0; r < rounds; ++r) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string key = "k" + std::to_string(r % 1000) + "_" + std::to_string(i);
      sqlite3_bind_text(ins, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, payload.data(), static_cast<int>(sizes[i]), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  sqlite3_finalize(ins);
  sqlite3_close(db);
  return ((b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6) / rounds;
}

// ---- The dashboard kept up to date ------------------------------------------
// Three browsers on the dashboard (each every 10 s, staggered, asking for
// the whole reply and for the first 20 findings with counts) while
// heartbeats arrive at the fleet's rate: heartbeat latency, poll times and
// the panel's peak RSS.
void PollDashboards(uint16_t port, const std::string& cookie, pid_t pid,
                    const std::vector<Identity>& ids, const std::vector<std::string>& bodies,
                    int clients, double seconds, std::atomic<int>& cursor) {
  constexpr int kPollers = 3;
  const char* screen[] = {"/api/dashboard?limit=20", "/api/dashboard"};
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> ms(kPollers);
  std::vector<size_t> bytes(kPollers);
  std::vector<std::thread> pollers;
  for (int p = 0; p < kPollers; ++p) {
    pollers.emplace_back([&, p] {
      test::HttpConnection b(port);
      auto next = Steady::now() + std::chrono::milliseconds(3333 * p);
      while (!stop.load()) {
        if (Steady::now() < next) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        next += std::chrono::seconds(10);
        for (const char* path : screen) {
          auto s = Steady::now();
          auto r = b.Do("GET", path, {{"Cookie", cookie}});
          ms[p].push_back(Ms(Steady::now() - s));
          if (!r || r->status != 200) {
            std::fprintf(stderr, "%s: %d\n", path, r ? r->status : 0);
            if (!r) b = test::HttpConnection(port);
          } else {
            bytes[p] += r->body.size();
          }
        }
      }
    });
  }
  const double rate = ids.size() / 30.0;
  LoadResult res = Drive(port, ids, bodies, clients, std::max(seconds, 30.0), rate, cursor);
  stop = true;
  for (auto& t : pollers) t.join();
  std::vector<double> all;
  for (auto& v : ms) all.insert(all.end(), v.begin(), v.end());
  std::printf(
      "fleet rate %.1f/s with %d dashboard pollers (every 10 s: ?limit=20, then whole): %.1f "
      "heartbeats/s, p50 %.2f ms, p99 %.2f ms, max %.1f ms (%d failed)\n",
      rate, kPollers, res.sent / res.seconds, Pct(res.lat, 0.5), Pct(res.lat, 0.99),
      Pct(res.lat, 1.0), res.failed);
  std::printf(
      "  dashboard reads: median %.1f ms, max %.1f ms (%zu reads); panel peak RSS %.0f MB\n",
      Pct(all, 0.5), Pct(all, 1.0), all.size(), ProcKb(pid, "VmHWM") / 1024.0);
}

// In this process, on the opened store: the dashboard computed afresh from
// a whole diagnosis (the reference: how every read computed it before) and
// read from the dashboard kept up to date, and what keeping it costs.
void DashboardFigures(Store& store) {
  auto timed = [](auto&& fn) {
    auto s = Steady::now();
    fn();
    return Ms(Steady::now() - s);
  };
  DashboardView fresh;
  double afresh_ms = timed([&] { fresh = DashboardAfresh(store); });
  const size_t fresh_bytes = json::Encode(fresh)->size();
  double build_ms = timed([&] {
    MutexLock lock(store.mu());
    (void)dashboardCacheLocked(store);
  });
  std::vector<double> whole, page;
  DashboardView kept, first;
  for (int i = 0; i < 5; ++i) {
    whole.push_back(timed([&] { kept = Dashboard(store); }));
    page.push_back(timed([&] { first = Dashboard(store, size_t{20}); }));
  }
  // Read at another instant: findings dated at the read differ in that time
  // alone, so the times are left out of the comparison.
  auto undated = [](DashboardView v) {
    for (Finding& f : v.findings) f.created_at = Time();
    return *json::Encode(v);
  };
  const bool same = undated(kept) == undated(DashboardAfresh(store));
  std::printf("\ndashboard (%lld findings):\n", static_cast<long long>(fresh.findings.size()));
  std::printf("  reference: computed afresh (DashboardAfresh)  %.1f ms, %.1f kB\n", afresh_ms,
              fresh_bytes / 1e3);
  std::printf(
      "  kept up to date: built once in %.1f ms; a read %.2f ms whole (%.1f kB), %.3f ms "
      "with ?limit=20 (%.1f kB); same as afresh: %s\n",
      build_ms, Pct(whole, 0.5), json::Encode(kept)->size() / 1e3, Pct(page, 0.5),
      json::Encode(first)->size() / 1e3, same ? "yes" : "NO");

  // A page of 50 of the administrator's diagnosis summary, by severity:
  // chosen from the kept findings, against the whole report paged (how it
  // was read before).
  User admin;
  {
    MutexLock lock(store.mu());
    admin = store.dataLocked().users.begin()->second;
  }
  ReportPageQuery q;
  q.sort = ListSort{"severity", true};
  q.window = ListWindow{0, 50};
  std::pair<DiagnosisReport, size_t> kept_page;
  std::vector<double> page_ms;
  for (int i = 0; i < 3; ++i) {
    page_ms.push_back(timed([&] {
      kept_page = *DiagnosisPage(store, admin, DiagnosisScope{}, ReportDetail::Summary, q);
    }));
  }
  DiagnosisReport whole_page;
  size_t whole_total = 0;
  const double whole_ms = timed([&] {
    whole_page = *Diagnostics(store, admin, DiagnosisScope{}, ReportDetail::Summary);
    whole_total = PageReport(whole_page, q);
  });
  auto undated_report = [](DiagnosisReport r) {
    for (Finding& f : r.findings) f.created_at = Time();
    for (RuleDiagnosis& d : r.rules) {
      for (Finding& f : d.findings) f.created_at = Time();
    }
    r.generated_at = Time();
    return *json::Encode(r);
  };
  std::printf(
      "  diagnosis summary page of 50 by severity: reference (whole report paged) %.1f ms; "
      "from the kept findings %.2f ms; same: %s\n",
      whole_ms, Pct(page_ms, 0.5),
      undated_report(kept_page.first) == undated_report(whole_page) &&
              kept_page.second == whole_total
          ? "yes"
          : "NO");
}

// ---- Paged reads --------------------------------------------------------
// One page of 50 nodes and rules (plain, with a search, with a filter, deep
// in the list) beside the whole lists they page, as the administrator; then
// an ordinary user with 10 rules of their own: their page of rules, their
// diagnosis summary and dashboard, which read through the owner index.
void PagedReads(uint16_t port, const std::string& admin_cookie, const std::vector<Identity>& ids,
                bool skip_whole_diagnosis) {
  test::HttpConnection web(port);
  auto timed = [&](const std::string& path, const std::string& cookie, size_t& bytes) {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
      auto s = Steady::now();
      auto r = web.Do("GET", path, {{"Cookie", cookie}});
      t.push_back(Ms(Steady::now() - s));
      bytes = r ? r->body.size() : 0;
      if (!r || r->status != 200) {
        std::fprintf(stderr, "%s: %d\n", path.c_str(), r ? r->status : 0);
        web = test::HttpConnection(port);
      }
    }
    return Pct(t, 0.5);
  };
  auto row = [&](const std::string& path, const std::string& cookie) {
    size_t bytes = 0;
    double ms = timed(path, cookie, bytes);
    std::printf("  GET %-62s %9.1f ms %10.1f kB\n", path.c_str(), ms, bytes / 1e3);
  };
  const std::string mid = std::to_string(ids.size() * 5);  // the middle of the rule list
  std::printf("\npaged reads (administrator), median of 3:\n");
  row("/api/nodes", admin_cookie);
  row("/api/nodes?limit=50", admin_cookie);
  row("/api/nodes?limit=50&q=node-12", admin_cookie);
  row("/api/nodes?limit=50&status=online&sort=-last_seen_at", admin_cookie);
  row("/api/nodes?limit=50&offset=" + std::to_string(ids.size() / 2), admin_cookie);
  row("/api/rules", admin_cookie);
  row("/api/rules?limit=50", admin_cookie);
  row("/api/rules?limit=50&q=backend-3", admin_cookie);
  row("/api/rules?limit=50&node=" + ids[ids.size() / 2].node_id, admin_cookie);
  row("/api/rules?limit=50&offset=" + mid, admin_cookie);
  row("/api/rules?limit=50&sort=name&q=service", admin_cookie);
  row("/api/events?limit=50", admin_cookie);
  if (!skip_whole_diagnosis) row("/api/diagnostics?view=summary", admin_cookie);
  row("/api/diagnostics?view=summary&limit=50", admin_cookie);

  // An ordinary user owning 10 rules of one node.
  std::string user = R"({"username":"tenant","password":"tenant-password-1","role":"user",)";
  user += R"("allowed_nodes":[")";
  user += ids[1].node_id;
  user += R"("]})";
  auto made = web.Do("POST", "/api/users",
                     {{"Cookie", admin_cookie}, {"Content-Type", "application/json"}}, user);
  if (!made || made->status != 200) {
    std::fprintf(stderr, "user: %d\n", made ? made->status : 0);
    return;
  }
  const std::string body = made->body;
  const size_t at = body.find("\"id\":\"") + 6;
  const std::string user_id = body.substr(at, body.find('"', at) - at);
  for (int i = 0; i < 10; ++i) {
    std::string rule = R"({"name":"tenant rule","protocol":"tcp","target_host":"10.0.0.9",)";
    rule += R"("target_port":80,"node_id":")";
    rule += ids[1].node_id;
    rule += R"(","user_id":")";
    rule += user_id;
    rule += R"(","listen_port":)";
    rule += std::to_string(30000 + i);
    rule += "}";
    auto r = web.Do("POST", "/api/rules",
                    {{"Cookie", admin_cookie}, {"Content-Type", "application/json"}}, rule);
    if (!r || r->status != 200) std::fprintf(stderr, "tenant rule: %d\n", r ? r->status : 0);
  }
  auto login = web.Do("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                      R"({"username":"tenant","password":"tenant-password-1"})");
  if (!login || login->status != 200) {
    std::fprintf(stderr, "tenant login: %d\n", login ? login->status : 0);
    return;
  }
  std::string sc = login->Header("Set-Cookie");
  const std::string cookie = sc.substr(0, sc.find(';'));
  std::printf("an ordinary user with 10 rules, median of 3:\n");
  row("/api/rules", cookie);
  row("/api/rules?limit=50", cookie);
  row("/api/diagnostics?view=summary", cookie);
  row("/api/diagnostics?view=summary&limit=50", cookie);
  row("/api/dashboard", cookie);
}

}  // namespace

// The bytes each table and index of the database takes (SQLite's dbstat),
// largest first.
void PrintTableSizes(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return;
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT name, sum(pgsize), sum(ncell), sum(payload) FROM dbstat GROUP BY name "
      "ORDER BY 2 DESC LIMIT 8";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::printf("  %-28s %9.1f MB  %10lld rows  %9.1f MB payload\n",
                  reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                  sqlite3_column_int64(st, 1) / 1e6,
                  static_cast<long long>(sqlite3_column_int64(st, 2)),
                  sqlite3_column_int64(st, 3) / 1e6);
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

int main(int argc, char** argv) {
  bool skip_diagnostics = false;
  bool store_only = false;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--skip-diagnostics") {
      skip_diagnostics = true;
    } else if (std::string_view(argv[i]) == "--store-only") {
      store_only = true;
    } else {
      pos.emplace_back(argv[i]);
    }
  }
  const int nodes = pos.size() > 0 ? std::atoi(pos[0].c_str()) : 100;
  const double seconds = pos.size() > 1 ? std::atof(pos[1].c_str()) : 8;
  const int clients = pos.size() > 2 ? std::atoi(pos[2].c_str()) : 4;
  const std::string panel =
      pos.size() > 3 ? pos[3] : (fs::path(argv[0]).parent_path() / "ferrymesh-panel").string();
  char tmpl[] = "/tmp/fm-fleet-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string data_dir = dir + "/data";
  fs::create_directory(data_dir);
  // With --store-only, FLEET_BENCH_DB names a database to keep: seeded when
  // missing, else opened as it is (profiling the open alone).
  const char* kept_db = store_only ? std::getenv("FLEET_BENCH_DB") : nullptr;
  const std::string db_path = kept_db ? kept_db : data_dir + "/ferrymesh.db";
  const bool reuse = kept_db != nullptr && fs::exists(db_path);
  std::printf("fleet: %d nodes x %d rules, histories at their caps (%zu/%zu/%zu)\n", nodes,
              kRulesPerNode, kMetricHistoryCap, kCounterHistoryCap, kTargetHistoryCap);

  // ---- Seed ---------------------------------------------------------------
  const Time now = fm::Now();
  Data base;
  base.initialized_at = now.Add(-std::chrono::hours(24 * 30));
  base.rule_version = 1;
  User admin;
  admin.id = "usr_admin";
  admin.username = "admin";
  admin.password_hash = *HashPassword(kPassword);
  admin.role = std::string(kRoleSuperAdmin);
  admin.created_at = base.initialized_at;
  admin.updated_at = base.initialized_at;
  base.users[admin.id] = admin;
  for (size_t e = 0; e < kMaxEvents; ++e) {
    base.events.push_back(Event{"evt_" + std::to_string(e), admin.id, "rule.save", "rule:x",
                                "203.0.113.200", "saved forwarding rule", now});
  }
  std::vector<Identity> ids;
  auto seed_start = Steady::now();
  if (!reuse) {
    auto db = SqliteDB::Open(db_path);
    if (!db) {
      std::fprintf(stderr, "seed: %s\n", db.error().message().c_str());
      return 1;
    }
    (void)db->EnableWAL();
    ChangeSet rows;
    AppendSchema(rows);
    (void)AppendDocumentRows(base, rows);
    if (auto st = db->Commit({&rows}); !st) {
      std::fprintf(stderr, "seed: %s\n", st.error().message().c_str());
      return 1;
    }
    for (int from = 0; from < nodes; from += 100) {
      Data chunk = NodeChunk(base, from, std::min(nodes, from + 100), now, ids);
      ChangeSet c;
      (void)AppendDocumentRows(chunk, c);
      if (auto st = db->Commit({&c}); !st) {
        std::fprintf(stderr, "seed: %s\n", st.error().message().c_str());
        return 1;
      }
    }
    (void)db->ExecRaw("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  auto file_size = [&] {
    std::error_code ec;
    uintmax_t total = 0;
    for (const char* s : {"", "-wal", "-shm"}) {
      auto n = fs::file_size(db_path + s, ec);
      if (!ec) total += n;
    }
    return total;
  };
  std::printf("seeded in %.1f s; database %.1f MB\n", Ms(Steady::now() - seed_start) / 1e3,
              file_size() / 1e6);
  if (!reuse) PrintTableSizes(db_path);
  if (store_only) {
    // The database alone: its tables and the time to open it in process.
    auto open_at = Steady::now();
    auto opened = OpenStore(db_path, "admin", kPassword);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      return 1;
    }
    std::printf("store opened in this process in %.0f ms, RSS %.0f MB\n",
                Ms(Steady::now() - open_at), ProcKb(getpid(), "VmRSS") / 1024.0);
    opened->store.reset();
    fs::remove_all(dir);
    return 0;
  }

  // ---- Reference: raw SQLite inserts -------------------------------------
  // The rows one heartbeat changes: node, metric sample, nonce, and per rule
  // its counter, counter sample, rule and report.
  std::vector<size_t> sizes;
  {
    const Identity& id = ids[0];
    AgentHeartbeatRequest hb;
    (void)json::Decode(HeartbeatBody(id, 1, 1), hb);
    Node n;
    n.id = id.node_id;
    n.last_ruleset = hb.ruleset_preview;
    n.last_metrics = hb.metrics;
    n.private_ips = hb.private_ips;
    sizes.push_back(json::Encode(n)->size() + 200);
    sizes.push_back(json::Encode(NodeMetricSample{now, hb.metrics})->size());
    sizes.push_back(40);
    for (const auto& r : id.rule_ids) {
      sizes.push_back(json::Encode(RuleCounter{r, "tcp", 1, 2, now})->size());
      sizes.push_back(json::Encode(RuleCounterSample{now, r, "tcp", 1, 2})->size());
      sizes.push_back(700);  // a rule's record
      sizes.push_back(json::Encode(Report(r, now))->size());
    }
  }
  const double floor_ms = RawInsertCpuMs(dir + "/raw.db", sizes, 2000);
  std::printf(
      "reference: raw SQLite transaction of %zu rows (%zu bytes): %.3f ms CPU\n", sizes.size(),
      [&] {
        size_t t = 0;
        for (size_t s : sizes) t += s;
        return t;
      }(),
      floor_ms);
  // The same with the chart bucket rows a heartbeat also writes: for each of
  // the two bucket spans one row of the node's metrics and one per rule.
  std::vector<size_t> with_buckets = sizes;
  for (int span = 0; span < 2; ++span) {
    with_buckets.push_back(160);
    for (size_t r = 0; r < ids[0].rule_ids.size(); ++r) with_buckets.push_back(72);
  }
  const double floor_buckets_ms = RawInsertCpuMs(dir + "/raw-buckets.db", with_buckets, 2000);
  std::printf("reference with the %zu bucket rows too (%zu rows): %.3f ms CPU\n",
              with_buckets.size() - sizes.size(), with_buckets.size(), floor_buckets_ms);

  // ---- Start the panel ------------------------------------------------------
  const uint16_t port = test::FreeLoopbackPort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> args = {panel, "-addr", addr, "-data", data_dir, "-web", dir};
  std::vector<char*> argvp;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/panel.log").c_str(), O_WRONLY | O_CREAT, 0600);
  // Full speed sends each node many heartbeats within the panel's per-node
  // window: lift that limit so every heartbeat is ingested.
  setenv("FERRYMESH_HEARTBEAT_BURST", "1000000", 1);
  pid_t pid = 0;
  auto open_start = Steady::now();
  if (posix_spawn(&pid, panel.c_str(), &fa, nullptr, argvp.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", panel.c_str());
    return 1;
  }
  bool up = false;
  for (int i = 0; i < 6000 && !up; ++i) {
    test::HttpConnection c(port);
    if (c.connected()) {
      auto r = c.Do("GET", "/healthz");
      up = r && r->status == 200;
    }
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    std::fprintf(stderr, "panel did not come up; see %s/panel.log\n", dir.c_str());
    kill(pid, SIGKILL);
    return 1;
  }
  std::printf("panel open (load + listen): %.0f ms, RSS after open %.0f MB\n",
              Ms(Steady::now() - open_start), ProcKb(pid, "VmRSS") / 1024.0);

  std::vector<std::string> bodies;
  bodies.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) bodies.push_back(HeartbeatBody(ids[i], 1, 2));
  std::atomic<int> cursor{0};

  // Full speed.
  double cpu0 = ProcCpuMs(pid);
  LoadResult fast = Drive(port, ids, bodies, clients, seconds, 0, cursor);
  double cpu1 = ProcCpuMs(pid);
  const double per_hb = (cpu1 - cpu0) / std::max(1, fast.sent);
  std::printf("\nfull speed, %d clients: %.0f heartbeats/s (%d in %.1f s, %d failed)\n", clients,
              fast.sent / fast.seconds, fast.sent, fast.seconds, fast.failed);
  std::printf("  latency p50 %.2f ms, p99 %.2f ms\n", Pct(fast.lat, 0.5), Pct(fast.lat, 0.99));
  std::printf("  panel CPU %.3f ms per heartbeat = %.1fx the raw-insert floor (%.3f ms)\n", per_hb,
              per_hb / floor_ms, floor_ms);
  std::printf("    = %.1fx the floor with the bucket rows (%.3f ms)\n", per_hb / floor_buckets_ms,
              floor_buckets_ms);

  // The fleet's own rate: one heartbeat per node per 30 s.
  const double rate = nodes / 30.0;
  LoadResult paced = Drive(port, ids, bodies, clients, seconds, rate, cursor);
  std::printf("fleet rate %.1f/s, %d clients: sustained %.1f heartbeats/s (%d failed)\n", rate,
              clients, paced.sent / paced.seconds, paced.failed);
  std::printf("  latency from due time p50 %.2f ms, p99 %.2f ms\n", Pct(paced.lat, 0.5),
              Pct(paced.lat, 0.99));

  std::printf("panel peak RSS while serving heartbeats %.0f MB\n", ProcKb(pid, "VmHWM") / 1024.0);

  // ---- Reads and one rule change as the administrator ----------------------
  test::HttpConnection web(port);
  auto login = web.Do("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                      std::string("{\"username\":\"admin\",\"password\":\"") + kPassword + "\"}");
  std::string cookie;
  if (login && login->status == 200) {
    std::string sc = login->Header("Set-Cookie");
    cookie = sc.substr(0, sc.find(';'));
  } else {
    std::fprintf(stderr, "login failed: %d\n", login ? login->status : 0);
  }
  auto timed_get = [&](const char* path, size_t& bytes) {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
      auto s = Steady::now();
      auto r = web.Do("GET", path, {{"Cookie", cookie}});
      t.push_back(Ms(Steady::now() - s));
      bytes = r ? r->body.size() : 0;
      if (!r || r->status != 200) std::fprintf(stderr, "%s: %d\n", path, r ? r->status : 0);
    }
    return Pct(t, 0.5);
  };
  size_t dash_bytes = 0, diag_bytes = 0;
  double dash = timed_get("/api/dashboard", dash_bytes);
  std::printf("\nGET /api/dashboard   %.1f ms (%.1f kB)\n", dash, dash_bytes / 1e3);
  if (skip_diagnostics) {
    const std::string path = "/api/diagnostics?node=" + ids[0].node_id;
    double diag = timed_get(path.c_str(), diag_bytes);
    std::printf("GET /api/diagnostics?node=ID %.1f ms (%.1f kB); unfiltered skipped\n", diag,
                diag_bytes / 1e3);
  } else {
    double diag = timed_get("/api/diagnostics", diag_bytes);
    std::printf("GET /api/diagnostics %.1f ms (%.1f MB)\n", diag, diag_bytes / 1e6);
  }
  PagedReads(port, cookie, ids, skip_diagnostics);
  // ---- The fleet's rate with a browser on the Dashboard screen --------------
  // The screen asks for these four every 30 s; here they are asked for at
  // the start and every 10 s (three browsers, staggered), while heartbeats
  // arrive at the fleet's rate. What the reads hold the store lock for shows
  // in the heartbeats' latency.
  {
    const char* screen[] = {"/api/dashboard", "/api/diagnostics?view=summary", "/api/nodes",
                            "/api/rules"};
    std::atomic<bool> stop{false};
    std::vector<double> poll_ms;
    size_t poll_bytes = 0;
    std::thread browser([&] {
      test::HttpConnection b(port);
      auto next = Steady::now();
      while (!stop.load()) {
        if (Steady::now() < next) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        next += std::chrono::seconds(10);
        auto s = Steady::now();
        size_t bytes = 0;
        for (const char* path : screen) {
          auto r = b.Do("GET", path, {{"Cookie", cookie}});
          if (!r || r->status != 200) {
            std::fprintf(stderr, "%s: %d\n", path, r ? r->status : 0);
            if (!r) b = test::HttpConnection(port);
          } else {
            bytes += r->body.size();
          }
        }
        poll_ms.push_back(Ms(Steady::now() - s));
        poll_bytes = bytes;
      }
    });
    const double rate = nodes / 30.0;
    LoadResult open = Drive(port, ids, bodies, clients, std::max(seconds, 20.0), rate, cursor);
    stop = true;
    browser.join();
    std::printf(
        "fleet rate %.1f/s with the Dashboard screen polled every 10 s: %.1f heartbeats/s, "
        "p50 %.2f ms, p99 %.2f ms, max %.1f ms (%d failed)\n",
        rate, open.sent / open.seconds, Pct(open.lat, 0.5), Pct(open.lat, 0.99), Pct(open.lat, 1.0),
        open.failed);
    std::printf("  one poll of the screen's four reads: median %.0f ms (%zu polls, %.1f MB)\n",
                Pct(poll_ms, 0.5), poll_ms.size(), poll_bytes / 1e6);
  }

  std::printf("panel peak RSS so far %.0f MB\n", ProcKb(pid, "VmHWM") / 1024.0);
  PollDashboards(port, cookie, pid, ids, bodies, clients, seconds, cursor);

  std::vector<double> rule_ms;
  int changes = 0;
  for (int i = 0; i < 5; ++i) {
    std::string body = "{\"name\":\"bench\",\"node_id\":\"" + ids[i % ids.size()].node_id +
                       "\",\"protocol\":\"tcp\",\"listen_port\":" + std::to_string(20000 + i) +
                       ",\"target_host\":\"10.0.0.1\",\"target_port\":80}";
    auto s = Steady::now();
    auto r = web.Do("POST", "/api/rules",
                    {{"Cookie", cookie}, {"Content-Type", "application/json"}}, body);
    rule_ms.push_back(Ms(Steady::now() - s));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "rule: %d %s\n", r ? r->status : 0, r ? r->body.c_str() : "");
    } else {
      ++changes;
    }
  }
  std::printf("rule change (POST /api/rules) with %d rules stored: median %.2f ms\n",
              nodes * kRulesPerNode, Pct(rule_ms, 0.5));

  // ---- Every node behind the rule version ----------------------------------
  // Each rule change raised the version by one: heartbeats sending the
  // seeded version are now behind, and each reply lists the node's rules.
  // Heartbeats in step (the current version) run just before, as the
  // reference.
  const int64_t current_version = 1 + changes;
  std::vector<std::string> in_step;
  in_step.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    in_step.push_back(HeartbeatBody(ids[i], current_version, 3));
  {
    test::HttpConnection probe(port);
    const Identity& id = ids[1 % ids.size()];
    std::string ts = std::to_string(fm::Now().Unix());
    std::string nonce = *RandomToken(18);
    auto res = probe.Do("POST", "/api/agent/heartbeat",
                        {{"Content-Type", "application/json"},
                         {"X-Node-ID", id.node_id},
                         {"X-Timestamp", ts},
                         {"X-Nonce", nonce},
                         {"X-Signature", HMACSHA256Hex(id.secret, ts + "\n" + nonce + "\n" +
                                                                      bodies[1 % ids.size()])}},
                        bodies[1 % ids.size()]);
    if (!res || res->body.find("rules updated") == std::string::npos) {
      std::fprintf(stderr, "a heartbeat behind got no rules: %s\n", res ? res->body.c_str() : "");
    }
  }
  const double short_seconds = std::min(seconds, 5.0);
  double in_step_cpu = 0;  // CPU ms per heartbeat of nodes in step
  auto run = [&](const char* what, const std::vector<std::string>& b) {
    double c0 = ProcCpuMs(pid);
    LoadResult res = Drive(port, ids, b, clients, short_seconds, 0, cursor);
    double c1 = ProcCpuMs(pid);
    if (&b == &in_step) in_step_cpu = (c1 - c0) / std::max(1, res.sent);
    std::printf(
        "  %-34s %6.0f heartbeats/s, p50 %.2f ms, p99 %.2f ms, CPU %.3f ms each (%d failed)\n",
        what, res.sent / res.seconds, Pct(res.lat, 0.5), Pct(res.lat, 0.99),
        (c1 - c0) / std::max(1, res.sent), res.failed);
    return res.failed;
  };
  std::printf("\nafter the rule changes, full speed, %d clients, %.0f s each:\n", clients,
              short_seconds);
  int behind_failed = run("nodes in step (no rules in reply)", in_step);
  behind_failed += run("every node behind (rules in reply)", bodies);

  std::printf("\npanel peak RSS (with the reads above) %.0f MB; database %.1f MB\n",
              ProcKb(pid, "VmHWM") / 1024.0, file_size() / 1e6);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);

  // ---- Under the store lock, in this process ----------------------------
  {
    auto open_at = Steady::now();
    auto opened = OpenStore(db_path, "admin", kPassword);
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
      fs::remove_all(dir);
      return 1;
    }
    Store& store = *opened->store;
    std::printf("\nstore opened in this process in %.0f ms; under its lock:\n",
                Ms(Steady::now() - open_at));
    auto each = [](int n, auto&& fn) {
      auto s = Steady::now();
      for (int i = 0; i < n; ++i) fn(i);
      return Ms(Steady::now() - s) / n;
    };
    const int lookups = std::min<int>(1000, static_cast<int>(ids.size()));
    size_t found = 0;
    double per_node =
        each(lookups, [&](int i) { found += RulesForNode(store, ids[i].node_id).size(); });
    std::printf("  a node's rules (RulesForNode)        %.4f ms (%zu rules in %d lookups)\n",
                per_node, found, lookups);
    double quotas = each(3, [&](int) { (void)ResetDueQuotas(store); });
    std::printf("  billing sweep (ResetDueQuotas)       %.3f ms\n", quotas);
    const Time watch = fm::Now();
    double liveness =
        each(3, [&](int) { (void)CheckNodeLiveness(store, watch, std::chrono::seconds(90)); });
    std::printf("  liveness sweep (CheckNodeLiveness)   %.3f ms\n", liveness);
    double copy_all = each(3, [&](int) { (void)ListRules(store); });
    std::printf("  reference: copying and sorting every rule (ListRules) %.3f ms\n", copy_all);

    // What a heartbeat costs the store alone (nonce, ingestion, commit and
    // the background checkpoints, all threads): the rest of the panel's CPU
    // per heartbeat is HTTP, the signature check, JSON and the reply. The
    // first round over the nodes (each node's first heartbeat after the
    // open) is not counted.
    const int count = static_cast<int>(ids.size());
    std::vector<AgentHeartbeatRequest> reqs(count);
    for (int i = 0; i < count; ++i) (void)json::Decode(HeartbeatBody(ids[i], 1, 4), reqs[i]);
    // This process's CPU time, finer than the clock ticks of ProcCpuMs.
    auto self_cpu_ms = [] {
      timespec ts{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
    };
    // CPU ms per heartbeat over two rounds of every node, after one not counted.
    auto store_heartbeats = [&](int& stored) {
      stored = 0;
      double c0 = 0;
      for (int round = 0; round < 3; ++round) {
        if (round == 1) c0 = self_cpu_ms();
        for (int i = 0; i < count; ++i) {
          if (!AcceptNonce(store, ids[i].node_id, *RandomToken(18), fm::Now().Unix())) continue;
          const bool ok = static_cast<bool>(UpdateHeartbeat(store, "127.0.0.1", reqs[i]));
          if (ok && round > 0) ++stored;  // the first round is not counted
        }
      }
      return (self_cpu_ms() - c0) / std::max(1, stored);
    };
    int stored = 0;
    const double store_ms = store_heartbeats(stored);
    std::printf(
        "  a heartbeat in the store alone (AcceptNonce + UpdateHeartbeat, %d counted): %.3f ms "
        "CPU\n    = %.1fx the floor, %.1fx the floor with the bucket rows\n",
        stored, store_ms, store_ms / floor_ms, store_ms / floor_buckets_ms);
    std::printf(
        "  the panel's CPU per heartbeat of nodes in step (%.3f ms) beyond that: %.3f ms = %.1fx "
        "the floor\n",
        in_step_cpu, in_step_cpu - store_ms, (in_step_cpu - store_ms) / floor_ms);

    DashboardFigures(store);
    const double kept_ms = store_heartbeats(stored);
    std::printf(
        "  a heartbeat in the store alone while the dashboard is kept up to date: %.3f ms CPU "
        "(%+.3f ms)\n",
        kept_ms, kept_ms - store_ms);
  }
  fs::remove_all(dir);
  return fast.failed == 0 && paced.failed == 0 && behind_failed == 0 ? 0 : 1;
}
