// GET /api/diagnostics at fleet size, full report against the summary view:
// N nodes x 10 rules (default 1,000) with every history at its cap, seeded
// through the store, served by a real server on loopback. Prints for each
// view the reply size, the wall time of the request and the CPU time of the
// process, and the time to build and encode the report in-process (growing
// the text as it is written, and into a buffer reserved up front); the
// reference in the same run is GET /healthz.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_http_client.h"
#include "common/json.h"
#include "fleet_fixture.h"
#include "panel/diag/diagnostics.h"
#include "panel/http/server.h"
#include "panel/store/accounts.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

using namespace fm;
using namespace fm::panel;

namespace {

using Steady = std::chrono::steady_clock;
// Root password given to OpenStore and reused in the login body below; the two must match for the
// HTTP requests to be authorised.
constexpr std::string_view kPassword = "bench-password-1";
constexpr int kRuns = 5;

// Converts any steady-clock duration to fractional milliseconds.
double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the whole process across all threads, so over HTTP it also counts the server's
// worker threads running in this process.
double processCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Sorts a copy and takes the element at size/2, the upper middle for even sizes; with kRuns = 5
// that is index 2 of the sorted times, and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Peak resident set size in kB, read from the VmHWM line of the Linux /proc/self/status; 0 if the
// file cannot be opened or the line is absent.
long peakRssKb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  // Clamped to at least 1, and atoi yields 0 for non-numeric text, so an argument like "abc" gives
  // a single node.
  const int nodes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  char tmpl[] = "/tmp/fm-diag-view-bench-XXXXXX";
  // mkdtemp rewrites the XXXXXX in tmpl in place, so dir holds the created directory's real name.
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  // One fixed clock for the store and the seeding, so every seeded history is dated from the same
  // instant.
  FakeClock clock(fm::Now());
  auto opened = OpenStore(dir + "/ferrymesh.db", "root", std::string(kPassword), clock);
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().message().c_str());
    return 1;
  }
  Store& store = *opened->store;
  const User root = ListUsers(store).at(0);

  auto seed_start = Steady::now();
  // Seeds 100 nodes per Mutate call: 1,000 nodes take 10 calls, and 250 take 3, the last covering
  // nodes 200 to 249.
  for (int from = 0; from < nodes; from += 100) {
    auto ok = Mutate(store, [&](Data& d) {
      for (int n = from; n < std::min(nodes, from + 100); ++n) {
        bench::Identity id;
        char buf[32];
        // Zero-padded ids: node 50 becomes nod_00000050, and its rule 3 becomes rul_0000005003,
        // the node and rule targeted over HTTP below.
        std::snprintf(buf, sizeof buf, "nod_%08d", n);
        id.node_id = buf;
        id.secret = std::string(48, 's');
        for (int r = 0; r < bench::kRulesPerNode; ++r) {
          std::snprintf(buf, sizeof buf, "rul_%08d%02d", n, r);
          id.rule_ids.push_back(buf);
        }
        bench::SeedNode(d, n, id, root.id, 1, clock.Now());
      }
    });
    if (!ok) {
      std::fprintf(stderr, "seeding failed\n");
      return 1;
    }
  }
  std::printf("diagnosis views: %d nodes x %d rules, histories at their caps; seeded in %.1f s\n",
              nodes, bench::kRulesPerNode, ms(Steady::now() - seed_start) / 1e3);

  // In-process: building and encoding each view.
  std::printf("\nin-process, median of %d:\n", kRuns);
  for (ReportDetail detail : {ReportDetail::Full, ReportDetail::Summary}) {
    std::vector<double> build, encode, reserved;
    size_t bytes = 0;
    for (int i = 0; i < kRuns; ++i) {
      auto a = Steady::now();
      auto rep = Diagnostics(store, root, {}, detail);
      auto b = Steady::now();
      {
        auto text = json::Encode(*rep);
        encode.push_back(ms(Steady::now() - b));
        // A failed encode leaves bytes at 0, so the reservation below is a single byte.
        bytes = text ? text->size() : 0;
      }
      build.push_back(ms(b - a));
      // The same text into a buffer reserved up front, as the reply writes it.
      auto c = Steady::now();
      json::Writer w;
      w.Reserve(bytes + 1);
      json::WriteValue(w, *rep);
      reserved.push_back(ms(Steady::now() - c));
    }
    std::printf(
        "  %-8s reads + build %8.1f ms   encode %8.1f ms (into a reserved buffer %8.1f ms)   "
        "%8.2f MB\n",
        detail == ReportDetail::Full ? "full" : "summary", median(build), median(encode),
        median(reserved), static_cast<double>(bytes) / 1e6);
  }

  ServerOptions o;
  // Port 0 lets the OS choose a free port, which Port() reports once Listen has bound it.
  o.addr = "127.0.0.1:0";
  o.web_dir = dir;
  o.threads = 2;
  o.log = [](std::string_view) {};
  Server server(&store, std::move(o));
  if (!server.Listen()) return 1;
  std::thread serving([&] { (void)server.Serve(); });
  const uint16_t port = server.Port();
  std::string body =
      R"({"username":"root","password":")" + std::string(kPassword) + R"(","totp_code":""})";
  auto login = test::HttpDo(port, "POST", "/api/auth/login", {}, body);
  std::string cookie = login.Header("Set-Cookie");
  // Keeps only name=value before the first ';', dropping the cookie's attributes.
  test::HeaderList session = {{"Cookie", cookie.substr(0, cookie.find(';'))}};

  const std::string node = "nod_00000050";
  const std::string rule = "rul_0000005003";
  struct Target {
    std::string label;
    std::string path;
  };
  const std::vector<Target> targets = {
      {"reference: GET /healthz", "/healthz"},
      {"full", "/api/diagnostics"},
      {"summary", "/api/diagnostics?view=summary"},
      {"summary, one node", "/api/diagnostics?view=summary&node=" + node},
      {"full, one node", "/api/diagnostics?node=" + node},
      {"full, one rule", "/api/diagnostics?rule=" + rule},
  };
  std::printf("\nover HTTP (loopback, keep-alive), median of %d:\n", kRuns);
  // One keep-alive connection serves every target, so connection setup is left out of the timings.
  test::HttpConnection conn(port);
  for (const Target& t : targets) {
    std::vector<double> wall, cpu;
    size_t bytes = 0;
    int bad = 0;
    for (int i = 0; i < kRuns; ++i) {
      double c = processCpuMs();
      auto a = Steady::now();
      auto res = conn.Do("GET", t.path, session);
      wall.push_back(ms(Steady::now() - a));
      cpu.push_back(processCpuMs() - c);
      // Missing or non-200 replies mark the target as failed; the printed size comes from the last
      // reply received.
      if (!res || res->status != 200) ++bad;
      if (res) bytes = res->body.size();
    }
    std::printf("  %-24s %8.1f ms   CPU %8.1f ms   %10.3f MB%s\n", t.label.c_str(), median(wall),
                median(cpu), static_cast<double>(bytes) / 1e6, bad ? "   (failed replies)" : "");
  }
  std::printf("peak RSS of the process %.0f MB\n", static_cast<double>(peakRssKb()) / 1024);

  // Stop must come before the join, since the serving thread only returns once Serve ends.
  server.Stop();
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
