// Load on "/healthz" with and without thousands of idle keep-alive
// connections held open: requests per second, latency percentiles and the
// panel's memory. Each case runs a fresh panel (real store in a temporary
// directory, real request log sent to /dev/null) in a fresh child process,
// so its RSS is the panel's alone.
//
//   http_idle_bench [--idle N] [--seconds S] [--conns C]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_http_client.h"
#include "panel/http/server.h"
#include "panel/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

void raiseOpenFileLimit() {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    // Raises the soft limit on open descriptors to the hard limit so thousands of idle sockets
    // plus the load connections fit in this process; if either call fails, the limit stays as it
    // was and later connects may fail.
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long procStatusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // `rfind(field, 0) == 0` is a prefix test, and the colon check keeps "VmRSS" from matching a
    // longer field name that merely starts with it.
    if (line.rfind(field, 0) == 0 && line[std::strlen(field)] == ':') {
      // `stol` skips the tab and spaces after the colon and stops at " kB", so "VmRSS:\t  12345
      // kB" yields 12345.
      return std::stol(line.substr(std::strlen(field) + 1));
    }
  }
  // Returned when the file cannot be read or the field is absent.
  return -1;
}

// A running child panel: its process id, the port it listens on and the temporary directory
// holding its store.
struct Panel {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string dir;
};

// The child's side: serves a panel on 127.0.0.1:0, writes the port to
// port_fd and runs until SIGTERM.
[[noreturn]] void servePanel(const std::string& dir, int port_fd) {
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 2);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // SIGTERM is blocked before the server exists, so any thread started afterwards inherits the
  // mask and the signal reaches only the sigwait below instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto opened = fm::panel::OpenStore(dir + "/ferrymesh.db", "admin", "bench-password-123");
  // Each failing step exits with its own status code.
  if (!opened) _exit(3);
  fm::panel::ServerOptions o;
  // Port 0 lets the kernel pick a free port, which Port() reports after Listen.
  o.addr = "127.0.0.1:0";
  o.web_dir = dir;
  auto tp = fm::panel::TrustedProxies::Parse(fm::panel::kDefaultTrustedProxies);
  o.trusted_proxies = *tp;
  fm::panel::Server server(opened->store.get(), std::move(o));
  if (!server.Listen()) _exit(4);
  uint16_t port = server.Port();
  // The port goes to the parent as the raw two bytes of a uint16_t, matching the parent's read of
  // sizeof port.
  if (::write(port_fd, &port, sizeof port) != sizeof port) _exit(5);
  ::close(port_fd);
  std::thread signals([&] {
    int sig;
    sigwait(&set, &sig);
    // Stop makes Serve return, so the join below completes and the child exits.
    server.Stop();
  });
  auto st = server.Serve();
  signals.join();
  // `_exit` ends the child without running this process's exit handlers.
  _exit(st ? 0 : 6);
}

// Starts a panel in a fresh process (this program run again with --serve,
// so the panel's memory holds nothing of the load driver's) and returns once
// it listens.
Panel startPanel() {
  Panel p;
  std::string tmpl = (std::filesystem::temp_directory_path() / "fm-bench-XXXXXX").string();
  p.dir = ::mkdtemp(tmpl.data());
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  p.pid = ::fork();
  if (p.pid == 0) {
    ::close(fds[0]);
    // The pipe's write end survives exec because pipe() does not set close-on-exec, so its number
    // can be passed as text.
    std::string fd = std::to_string(fds[1]);
    ::execl("/proc/self/exe", "http_idle_bench", "--serve", p.dir.c_str(), fd.c_str(),
            static_cast<char*>(nullptr));
    // Reached only if exec fails; the parent's read then sees end of file.
    _exit(127);
  }
  ::close(fds[1]);
  // The parent closed its write end first, so if the child dies before writing, read returns 0
  // instead of blocking forever.
  if (::read(fds[0], &p.port, sizeof p.port) != sizeof p.port) {
    std::fprintf(stderr, "panel did not start\n");
    std::exit(1);
  }
  ::close(fds[0]);
  return p;
}

void stopPanel(Panel& p) {
  ::kill(p.pid, SIGTERM);
  int st;
  ::waitpid(p.pid, &st, 0);
  std::error_code ec;
  // The error_code overload reports failure instead of throwing.
  std::filesystem::remove_all(p.dir, ec);
}

struct Result {
  std::string name;
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  long rss_before_kib = 0;
  long rss_idle_kib = 0;
  long peak_kib = 0;
  int idle = 0;
  long errors = 0;
};

Result runCase(const std::string& name, int idle_count, int conns, int seconds) {
  Result r;
  r.name = name;
  r.idle = idle_count;
  Panel panel = startPanel();
  // Warm up: a few requests so lazily made state exists in both cases.
  for (int i = 0; i < 50; ++i) fm::test::HttpDo(panel.port, "GET", "/healthz");
  r.rss_before_kib = procStatusKiB(panel.pid, "VmRSS");

  // Idle connections: each makes one request and then stays open, idle.
  std::vector<fm::test::HttpConnection> idle;
  idle.reserve(static_cast<size_t>(idle_count));
  for (int i = 0; i < idle_count; ++i) {
    // Each idle connection makes one request to prove the panel accepted it; the first failure
    // ends the loop, and `r.idle` records how many actually opened.
    fm::test::HttpConnection c(panel.port);
    auto res = c.connected() ? c.Do("GET", "/healthz") : std::nullopt;
    if (!res || res->status != 200) {
      std::fprintf(stderr, "idle connection %d failed\n", i);
      break;
    }
    idle.push_back(std::move(c));
  }
  r.idle = static_cast<int>(idle.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.rss_idle_kib = procStatusKiB(panel.pid, "VmRSS");

  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  // One latency vector per thread, so threads never share a container while timing.
  std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(conns));
  std::vector<std::thread> threads;
  const std::string req = fm::test::BuildRequest("GET", "/healthz");
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      auto& mine = lat[static_cast<size_t>(t)];
      // 1 << 20 entries (4 MiB) per thread, reserved up front so push_back does not reallocate
      // inside the timed loop.
      mine.reserve(1 << 20);
      fm::test::HttpConnection c(panel.port);
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        bool ok = c.Send(req);
        auto res = ok ? c.ReadResponse() : std::nullopt;
        auto t1 = Clock::now();
        // A failed request is counted, reconnected and left out of the latencies and the request
        // rate.
        if (!res || res->status != 200) {
          errors++;
          c.Connect(panel.port);
          continue;
        }
        mine.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
      }
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Only successful requests count; `elapsed` also includes the time to join the threads.
  r.rps = static_cast<double>(all.size()) / elapsed;
  if (!all.empty()) {
    r.p50_us = all[all.size() / 2];
    // Index size*99/100, clamped to the last element; with 1000 samples this is index 990.
    r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  r.errors = errors;
  // VmHWM is the child's peak RSS over its whole life, startup and the load included.
  r.peak_kib = procStatusKiB(panel.pid, "VmHWM");
  idle.clear();
  stopPanel(panel);
  return r;
}

}  // namespace

// Takes the vector by value so sorting leaves the caller's copy alone; with an even count it takes
// the upper middle, and with none it returns 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char** argv) {
  // Child mode: servePanel never returns, so the load driver below runs only in the parent.
  if (argc == 4 && std::string(argv[1]) == "--serve") servePanel(argv[2], std::atoi(argv[3]));
  int idle = 5000, seconds = 4, conns = 32, rounds = 3;
  // Flags are read in pairs; an unknown flag or a trailing flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--idle") idle = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--conns") conns = std::atoi(argv[i + 1]);
    if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  raiseOpenFileLimit();
  // A write to a connection the panel closed then fails with EPIPE instead of killing the driver.
  signal(SIGPIPE, SIG_IGN);

  std::printf(
      "load: %d keep-alive connections, %d s per case, GET /healthz; %u cores; "
      "%d alternating rounds\n",
      conns, seconds, std::thread::hardware_concurrency(), rounds);
  std::printf("%-24s %10s %9s %9s %12s %12s %8s\n", "case", "req/s", "p50 us", "p99 us",
              "RSS idle KiB", "peak KiB", "errors");
  // The two cases alternate so that load from elsewhere on the host falls on
  // both alike; medians are compared.
  std::vector<double> base_rps, held_rps, base_p99, held_p99, per_conn;
  long base_peak = 0, held_peak = 0;
  int held_idle = 0;
  for (int round = 0; round < rounds; ++round) {
    Result base = runCase("no idle connections", 0, conns, seconds);
    Result held = runCase(std::to_string(idle) + " idle connections", idle, conns, seconds);
    for (const Result& r : {base, held}) {
      std::printf("%-24s %10.0f %9.0f %9.0f %12ld %12ld %8ld\n", r.name.c_str(), r.rps, r.p50_us,
                  r.p99_us, r.rss_idle_kib, r.peak_kib, r.errors);
    }
    base_rps.push_back(base.rps);
    held_rps.push_back(held.rps);
    base_p99.push_back(base.p99_us);
    held_p99.push_back(held.p99_us);
    // Peaks are the maximum over rounds, not a median.
    base_peak = std::max(base_peak, base.peak_kib);
    held_peak = std::max(held_peak, held.peak_kib);
    // The count printed below comes from the last round.
    held_idle = held.idle;
    if (held.idle > 0) {
      // Growth in RSS from before to after opening the idle connections, divided by their count:
      // 20000 to 70000 KiB over 5000 connections gives 10 KiB each.
      per_conn.push_back(static_cast<double>(held.rss_idle_kib - held.rss_before_kib) / held.idle);
    }
  }
  double b = median(base_rps), h = median(held_rps);
  std::printf(
      "median req/s: %.0f without, %.0f with %d idle connections: %+.1f%% "
      "(goal: within 10%%)\n",
      b, h, held_idle, b > 0 ? (h - b) / b * 100 : 0);
  std::printf("median p99: %.0f us without, %.0f us with idle connections\n", median(base_p99),
              median(held_p99));
  std::printf("peak RSS: %ld KiB without, %ld KiB with idle connections\n", base_peak, held_peak);
  std::printf("memory per idle connection: %.2f KiB (goal: under 20 KiB)\n", median(per_conn));
  return 0;
}
