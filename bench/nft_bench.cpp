// Figures for the nftables engine, each beside a reference measured in the
// same run, inside network namespaces this program creates and deletes:
//   1. a whole load of 1,000, 10,000 and 50,000 map-mode rules by the engine
//      (NFTManager::Apply: render, one in-process libnftables transaction),
//      beside the former way (render, `nft -c` and `nft -f` programs) and
//      loading the equivalent per-rule iptables DNAT rules with one
//      iptables-restore call; then one rule added, changed and removed at
//      10,000 rules (one delta transaction each), and the counter objects
//      left behind by 1,000 rules created and deleted, the former way and now;
//   2. new TCP connections per second from a client namespace through the
//      node with 10,000 rules loaded: nft maps against a 10,000-rule iptables
//      DNAT chain (the connected port is the chain's last rule);
//   3. forwarded bulk TCP throughput (one stream, client -> node -> target)
//      with the ruleset's traffic-counting chains against the same ruleset
//      without them, in alternating rounds; the median of each is reported;
//   4. a whole load of 100 rules of 1,000 listen ports each beside 100 rules
//      of one port, and one range moved; new TCP connections per second
//      through a rule with connection limits (never reached) against the
//      same rule without them, in alternating rounds;
//   5. both families in one table: forwarded bulk TCP throughput and new TCP
//      connections per second through an IPv6 rule beside the same through
//      an IPv4 rule, in alternating rounds (medians).
// Needs root and the nft, iptables-restore and ip programs. With the
// argument "limits" only part 4 runs, with "families" only part 5.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/nft/counters.h"
#include "agent/nft/manager.h"
#include "agent/nft/process_runner.h"
#include "agent/nft/ruleset_render.h"
#include "agent/nft/table_ops.h"

using namespace fm;
using namespace fm::nft;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kNodeIP = "10.202.1.1";
constexpr const char* kClientIP = "10.202.1.2";
constexpr const char* kTargetIP = "10.202.2.2";
constexpr const char* kNodeIP6 = "fd00:202:1::1";
constexpr const char* kClientIP6 = "fd00:202:1::2";
constexpr const char* kTargetIP6 = "fd00:202:2::2";
constexpr int kFirstPort = 20000;
constexpr int kTargetPort = 80;

PosixProcessRunner runner;
std::string client_ns, node_ns, target_ns;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool run(const std::vector<std::string>& args) {
  auto r = runner.Run(args[0], std::vector<std::string>(args.begin() + 1, args.end()),
                      Capture::Combined);
  if (!r.status) {
    std::fprintf(stderr, "%s: %s %s\n", args[0].c_str(), r.status.error().message().c_str(),
                 r.output.c_str());
  }
  return static_cast<bool>(r.status);
}

void enter(const std::string& ns) {
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::perror("setns");
    std::exit(1);
  }
  close(fd);
}

bool setupLab() {
  std::string tag = std::to_string(getpid());
  client_ns = "fmbc" + tag;
  node_ns = "fmbn" + tag;
  target_ns = "fmbt" + tag;
  bool ok = true;
  for (const auto& ns : {client_ns, node_ns, target_ns}) ok &= run({"ip", "netns", "add", ns});
  ok &= run({"ip", "link", "add", "bc0", "netns", client_ns, "type", "veth", "peer", "name", "bn0",
             "netns", node_ns});
  ok &= run({"ip", "link", "add", "bn1", "netns", node_ns, "type", "veth", "peer", "name", "bt0",
             "netns", target_ns});
  ok &= run({"ip", "-n", client_ns, "addr", "add", std::string(kClientIP) + "/24", "dev", "bc0"});
  ok &= run({"ip", "-n", node_ns, "addr", "add", std::string(kNodeIP) + "/24", "dev", "bn0"});
  ok &= run({"ip", "-n", node_ns, "addr", "add", "10.202.2.1/24", "dev", "bn1"});
  ok &= run({"ip", "-n", target_ns, "addr", "add", std::string(kTargetIP) + "/24", "dev", "bt0"});
  for (auto [ns, dev] : std::vector<std::pair<std::string, std::string>>{
           {client_ns, "bc0"}, {node_ns, "bn0"}, {node_ns, "bn1"}, {target_ns, "bt0"}}) {
    ok &= run({"ip", "-n", ns, "link", "set", dev, "up"});
    ok &= run({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
  ok &= run({"ip", "-n", client_ns, "addr", "add", std::string(kClientIP6) + "/64", "dev", "bc0",
             "nodad"});
  ok &= run(
      {"ip", "-n", node_ns, "addr", "add", std::string(kNodeIP6) + "/64", "dev", "bn0", "nodad"});
  ok &= run({"ip", "-n", node_ns, "addr", "add", "fd00:202:2::1/64", "dev", "bn1", "nodad"});
  ok &= run({"ip", "-n", target_ns, "addr", "add", std::string(kTargetIP6) + "/64", "dev", "bt0",
             "nodad"});
  ok &= run({"ip", "-n", client_ns, "route", "add", "default", "via", kNodeIP});
  ok &= run({"ip", "-n", client_ns, "-6", "route", "add", "default", "via", kNodeIP6});
  ok &= run({"ip", "netns", "exec", node_ns, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
  ok &=
      run({"ip", "netns", "exec", node_ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"});
  return ok;
}

void teardownLab() {
  for (const auto& ns : {client_ns, node_ns, target_ns}) {
    runner.Run("ip", {"netns", "del", ns}, Capture::None);
  }
}

// Listen ports start at kFirstPort, or lower where n rules would not fit.
int firstPort(int n) { return n > 65535 - kFirstPort ? 10000 : kFirstPort; }

std::vector<resolvedRule> mapRules(int n) {
  std::vector<resolvedRule> rules;
  rules.reserve(n);
  for (int i = 0; i < n; ++i) {
    ForwardRule r;
    r.id = "rul_" + std::to_string(100000000000 + i);
    r.protocol = "tcp";
    r.listen_port = firstPort(n) + i;
    r.target_host = kTargetIP;
    r.target_port = kTargetPort;
    r.enabled = true;
    rules.push_back({r, kTargetIP, "", "", {}});
  }
  return rules;
}

// The same forwarding as per-rule iptables rules: DNAT with the mark, plus
// the masquerade towards the target.
std::string iptablesRules(int n) {
  std::string s =
      "*nat\n:PREROUTING ACCEPT [0:0]\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n"
      ":POSTROUTING ACCEPT [0:0]\n:FM_DNAT - [0:0]\n-A PREROUTING -j FM_DNAT\n";
  for (int i = 0; i < n; ++i) {
    s += "-A FM_DNAT -p tcp -m tcp --dport " + std::to_string(firstPort(n) + i) +
         " -j DNAT --to-destination " + kTargetIP + ":" + std::to_string(kTargetPort) + "\n";
  }
  s += "-A POSTROUTING -d " + std::string(kTargetIP) + "/32 -j MASQUERADE\nCOMMIT\n";
  s += "*mangle\n:PREROUTING ACCEPT [0:0]\n-A PREROUTING -m conntrack --ctstate DNAT -j CONNMARK "
       "--set-mark 0x00052435\nCOMMIT\n";
  return s;
}

// A socket address of either family.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};
SockAddr sockAddr(const char* ip, int port) {
  SockAddr out;
  if (std::string_view(ip).find(':') != std::string_view::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    out.len = sizeof *a;
    out.family = AF_INET6;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    out.len = sizeof *a;
  }
  return out;
}

// A listening TCP socket on every address of both families (IPv4 clients
// arrive as IPv4-mapped addresses).
int listenDualStack(int port, int backlog) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_any;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  return fd;
}

// A TCP responder in the target namespace that accepts and closes.
std::atomic<bool> stop_server{false};
void serveTarget() {
  enter(target_ns);
  int fd = listenDualStack(kTargetPort, 1024);
  while (!stop_server) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) close(c);
  }
  close(fd);
}

// Sequential connects from the client namespace to the node's port (at the
// node's address node_ip, IPv4 or IPv6): at most max_conns connections or
// max_time, whichever ends first. Returns conn/s.
double connectRate(int port, int max_conns, std::chrono::milliseconds max_time, int* failures,
                   const char* node_ip = kNodeIP) {
  double rate = 0;
  std::thread t([&] {
    enter(client_ns);
    SockAddr a = sockAddr(node_ip, port);
    int done = 0;
    *failures = 0;
    auto start = Steady::now();
    while (done < max_conns && Steady::now() - start < max_time) {
      int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      linger lg{1, 0};  // reset on close: no TIME_WAIT pile-up
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      if (connect(fd, a.get(), a.len) == 0) {
        char b;
        (void)!read(fd, &b, 1);  // until the target closes
      } else {
        ++*failures;
      }
      close(fd);
      ++done;
    }
    rate = done / std::chrono::duration<double>(Steady::now() - start).count();
  });
  t.join();
  return rate;
}

constexpr int kBulkListenPort = 15001;
constexpr int kBulkTargetPort = 5001;

// A sink in the target namespace: reads each connection to its end, then
// closes it (which tells the sender that everything arrived).
std::atomic<bool> stop_sink{false};
void serveSink() {
  enter(target_ns);
  int fd = listenDualStack(kBulkTargetPort, 16);
  std::vector<char> buf(1 << 20);
  while (!stop_sink) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    while (read(c, buf.data(), buf.size()) > 0) {
    }
    close(c);
  }
  close(fd);
}

// One bulk stream from the client namespace through the node (to port at
// node_ip) for about `seconds`: bytes until the sink has read them all, in
// Gbit/s.
double bulkThroughput(double seconds, uint64_t* bytes = nullptr, int port = kBulkListenPort,
                      const char* node_ip = kNodeIP) {
  double gbps = 0;
  std::thread t([&] {
    enter(client_ns);
    SockAddr a = sockAddr(node_ip, port);
    int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, a.get(), a.len) != 0) {
      std::perror("bulk connect");
      close(fd);
      return;
    }
    std::vector<char> chunk(1 << 18, 'x');
    uint64_t sent = 0;
    auto start = Steady::now();
    auto until = start + std::chrono::duration<double>(seconds);
    while (Steady::now() < until) {
      ssize_t n = write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      sent += static_cast<uint64_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char b;
    (void)!read(fd, &b, 1);  // EOF once the sink has read everything
    double secs = std::chrono::duration<double>(Steady::now() - start).count();
    gbps = sent * 8.0 / secs / 1e9;
    if (bytes) *bytes = sent;
    close(fd);
  });
  t.join();
  return gbps;
}

// The script without its count_* chains: the same forwarding and connection
// counters, no per-packet traffic counting.
std::string withoutCountChains(const std::string& script) {
  std::string out;
  bool skipping = false;
  size_t pos = 0;
  while (pos < script.size()) {
    size_t nl = script.find('\n', pos);
    std::string line = script.substr(pos, nl - pos + 1);
    pos = nl + 1;
    if (line.starts_with("  chain count_")) skipping = true;
    if (!skipping) out += line;
    if (skipping && line == "  }\n") skipping = false;
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string writeTemp(const std::string& text) {
  char path[] = "/tmp/ferrymesh-bench-XXXXXX";
  int fd = mkstemp(path);
  (void)!write(fd, text.data(), text.size());
  close(fd);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  // "nft_bench limits" runs only part 4, "nft_bench families" only part 5.
  const bool only_limits = argc > 1 && std::string(argv[1]) == "limits";
  const bool only_families = argc > 1 && std::string(argv[1]) == "families";
  if (geteuid() != 0) {
    std::printf("nft_bench: skipped: needs root (network namespaces)\n");
    return 0;
  }
  if (!runner.LookPath("nft") || !runner.LookPath("iptables-restore")) {
    std::printf("nft_bench: skipped: nft or iptables-restore is not installed\n");
    return 0;
  }
  if (!setupLab()) {
    teardownLab();
    return 1;
  }
  enter(node_ns);  // the main thread now acts as the node; nft runs there
  FilterPrograms programs(runner);
  std::thread server(serveTarget);

  if (!only_limits && !only_families) {
    std::printf("%-7s %10s %20s %15s %17s %8s\n", "rules", "render ms", "before: -c + -f ms",
                "engine load ms", "iptables-restore", "ratio");
    double rate_nft = 0, rate_ipt = 0;
    int fail_nft = 0, fail_ipt = 0;
    const int last_port = kFirstPort + 10000 - 1;
    for (int n : {1000, 10000, 50000}) {
      auto rules = mapRules(n);
      std::vector<ForwardRule> forward;
      for (const auto& r : rules) forward.push_back(r.rule);
      // Before: the whole script checked and loaded by the nft program.
      auto t0 = Steady::now();
      std::string script = RenderNFTables(rules);
      auto t1 = Steady::now();
      programs.deleteNFTTableIfExists("inet", "ferrymesh");
      programs.ensureNFTTable("inet", "ferrymesh");
      auto t2 = Steady::now();
      auto c = programs.runNFTFile("-c", RenderSetFlushPreamble() + script);
      auto f = programs.runNFTFile("", RenderSetFlushPreamble() + script);
      auto t3 = Steady::now();
      programs.deleteNFTTableIfExists("inet", "ferrymesh");
      if (!c || !f) {
        std::fprintf(stderr, "nft failed: %s\n", (!c ? c.error() : f.error()).message().c_str());
        break;
      }
      // Now: the engine's first apply (a whole load in one transaction).
      NFTManager engine(NFTManagerOptions{});
      auto t4 = Steady::now();
      Status applied = engine.Apply(forward);
      auto t5 = Steady::now();
      if (!applied) {
        std::fprintf(stderr, "apply failed: %s\n", applied.error().message().c_str());
        break;
      }
      if (n == 10000) {
        rate_nft = connectRate(last_port, 3000, std::chrono::seconds(4), &fail_nft);
        // One rule added, changed, removed: a delta each.
        auto edited = forward;
        ForwardRule extra = forward.back();
        extra.id = "rul_extra";
        extra.listen_port = kFirstPort + n;
        edited.push_back(extra);
        std::vector<std::pair<const char*, std::vector<ForwardRule>>> edits;
        edits.push_back({"add", edited});
        edited.back().target_port = kTargetPort + 1;
        edits.push_back({"change target", edited});
        edits.push_back({"remove", forward});
        std::printf("\none rule at %d rules (engine Apply, one delta transaction):\n", n);
        for (const auto& [what, list] : edits) {
          auto e0 = Steady::now();
          Status st = engine.Apply(list);
          double edit_ms = ms(Steady::now() - e0);
          std::printf("  %-14s %8.2f ms  (%.0fx faster than the whole load)%s\n", what, edit_ms,
                      ms(t5 - t4) / edit_ms, st ? "" : " FAILED");
        }
        // Only the delta transaction, without resolution, probes and reports.
        std::string delta =
            "add element inet ferrymesh tcp_ports { 65000 }\n"
            "delete element inet ferrymesh tcp_ports { 65000 }\n";
        LibNftables lib;
        auto d0 = Steady::now();
        Status ds = lib.Script(delta, false);
        std::printf("  bare two-element transaction %.2f ms%s\n\n", ms(Steady::now() - d0),
                    ds ? "" : " FAILED");
      }
      programs.deleteNFTTableIfExists("inet", "ferrymesh");

      std::string file = writeTemp(iptablesRules(n));
      auto t6 = Steady::now();
      bool ipt_ok = run({"iptables-restore", file});
      auto t7 = Steady::now();
      unlink(file.c_str());
      if (n == 10000 && ipt_ok) {
        rate_ipt = connectRate(last_port, 3000, std::chrono::seconds(4), &fail_ipt);
      }
      run({"iptables-restore", writeTemp("*nat\nCOMMIT\n*mangle\nCOMMIT\n")});

      std::printf("%-7d %10.2f %20.1f %15.1f %14.1f ms %7.2fx\n", n, ms(t1 - t0),
                  ms(t1 - t0) + ms(t3 - t2), ms(t5 - t4), ms(t7 - t6),
                  ipt_ok ? ms(t7 - t6) / ms(t5 - t4) : 0.0);
    }
    std::printf(
        "ratio = iptables-restore time / engine load time (engine load: the whole Apply, render "
        "included)\n\n");

    // Counter objects of deleted rules: 1,000 rules created and deleted ten at
    // a time, by whole-table reloads (before) and by the engine (now).
    {
      auto counters = [&] {
        auto r =
            runner.Run("nft", {"list", "counters", "table", "inet", "ferrymesh"}, Capture::Stdout);
        return parseNFTCounterOutput(r.output).size();
      };
      auto batch = [](int round) {
        std::vector<resolvedRule> rules = mapRules(1);
        for (int i = 0; i < 10; ++i) {
          ForwardRule r = rules[0].rule;
          r.id = "rul_churn" + std::to_string(round * 10 + i);
          r.listen_port = 40000 + round * 10 + i;
          rules.push_back({r, kTargetIP, "", "", {}});
        }
        return rules;
      };
      programs.deleteNFTTableIfExists("inet", "ferrymesh");
      programs.ensureNFTTable("inet", "ferrymesh");
      for (int round = 0; round < 100; ++round) {
        programs.runNFTFile("", RenderSetFlushPreamble() + RenderNFTables(batch(round)));
      }
      programs.runNFTFile("", RenderSetFlushPreamble() + RenderNFTables(mapRules(1)));
      size_t before = counters();
      programs.deleteNFTTableIfExists("inet", "ferrymesh");
      NFTManager engine(NFTManagerOptions{});
      for (int round = 0; round < 100; ++round) {
        std::vector<ForwardRule> list;
        for (const auto& r : batch(round)) list.push_back(r.rule);
        engine.Apply(list);
      }
      engine.Apply({mapRules(1)[0].rule});
      size_t now = counters();
      std::printf(
          "counter objects after 1,000 rules created and deleted (1 rule left, 2 counters "
          "wanted):\n  whole-table reloads (before) %zu, engine (now) %zu\n\n",
          before, now);
      programs.deleteNFTTableIfExists("inet", "ferrymesh");
    }

    std::printf("new TCP connections through the node, 10000 rules, port %d (last rule):\n",
                last_port);
    std::printf("  nft maps        %10.0f conn/s (%d failed)\n", rate_nft, fail_nft);
    std::printf("  iptables chain  %10.0f conn/s (%d failed)\n", rate_ipt, fail_ipt);
    if (rate_ipt > 0) std::printf("  ratio nft/iptables %.2fx\n", rate_nft / rate_ipt);

    // 3. Bulk throughput with and without the traffic-counting chains.
    {
      auto rules = mapRules(1000);
      ForwardRule bulk;
      bulk.id = "rul_bulk";
      bulk.protocol = "tcp";
      bulk.listen_port = kBulkListenPort;
      bulk.target_port = kBulkTargetPort;
      bulk.enabled = true;
      rules.push_back({bulk, kTargetIP});
      const std::string counting = RenderNFTables(rules);
      const std::string plain = withoutCountChains(counting);
      std::thread sink(serveSink);
      auto load = [&](const std::string& script) {
        programs.deleteNFTTableIfExists("inet", "ferrymesh");
        programs.ensureNFTTable("inet", "ferrymesh");
        auto st = programs.runNFTFile("", script);
        if (!st) std::fprintf(stderr, "nft failed: %s\n", st.error().message().c_str());
        return static_cast<bool>(st);
      };
      // Alternating rounds, so that load from elsewhere on the machine hits
      // both variants alike; the medians are compared.
      constexpr int kRounds = 15;
      constexpr double kRoundSeconds = 1.0;
      std::vector<double> with, without;
      bool ok = load(plain);
      if (ok) bulkThroughput(1.0);  // warm-up
      uint64_t last_sent = 0;
      for (int round = 0; ok && round < kRounds; ++round) {
        ok = load(plain);
        if (ok) without.push_back(bulkThroughput(kRoundSeconds));
        ok = ok && load(counting);
        if (ok) with.push_back(bulkThroughput(kRoundSeconds, &last_sent));
      }
      if (ok) {
        // The counting ruleset of the last round is still loaded.
        RunResult r = runner.Run("nft", {"list", "counter", "inet", "ferrymesh", "fm_rul_bulk_tcp"},
                                 Capture::Stdout);
        std::printf(
            "\nforwarded bulk TCP throughput, 1 stream, 1001 rules, %d alternating rounds of "
            "%.1f s:\n",
            kRounds, kRoundSeconds);
        std::printf("  without counting chains  %7.2f Gbit/s (median)\n", median(without));
        std::printf("  with counting chains     %7.2f Gbit/s (median)\n", median(with));
        std::vector<double> pair_cost;  // each round's with/without pair, run back to back
        for (size_t i = 0; i < with.size(); ++i) pair_cost.push_back(1.0 - with[i] / without[i]);
        std::printf(
            "  cost of counting         %7.2f %% (medians), %.2f %% (median of the rounds' "
            "pairs)\n",
            100.0 * (1.0 - median(with) / median(without)), 100.0 * median(pair_cost));
        std::printf("  rounds without:");
        for (double g : without) std::printf(" %.2f", g);
        std::printf("\n  rounds with:   ");
        for (double g : with) std::printf(" %.2f", g);
        auto counted = parseNFTCounterOutput(r.output)["fm_rul_bulk_tcp"];
        std::printf(
            "\n  last round: %llu payload bytes sent; fm_rul_bulk_tcp counted %llu packets, "
            "%llu bytes (both directions, headers included)\n",
            static_cast<unsigned long long>(last_sent),
            static_cast<unsigned long long>(counted.packets),
            static_cast<unsigned long long>(counted.bytes));
      }
      programs.deleteNFTTableIfExists("inet", "ferrymesh");
      stop_sink = true;
      sink.join();
    }

  }  // parts 1 to 3

  // 4. Listen ranges and connection limits.
  if (!only_families) {
    // 100 rules of 1,000 ports each (100,000 ports, 50 tcp and 50 udp rules:
    // one element per port in each set and map) beside 100 one-port rules,
    // whole loads by the engine.
    auto ranged = [](int n, int ports) {
      std::vector<ForwardRule> out;
      for (int i = 0; i < n; ++i) {
        ForwardRule r;
        // One node has 65,535 ports per protocol: half the rules are udp.
        r.id = "rul_range" + std::to_string(i);
        r.protocol = i < n / 2 ? "tcp" : "udp";
        r.listen_port = 1000 + (i % (n / 2)) * ports;
        r.listen_port_end = ports > 1 ? r.listen_port + ports - 1 : 0;
        r.target_host = kTargetIP;
        r.target_port = r.listen_port + 1;
        r.enabled = true;
        out.push_back(r);
      }
      return out;
    };
    std::printf("\nlisten ranges, whole load by the engine (fresh table each):\n");
    for (int ports : {1, 1000}) {
      programs.deleteNFTTableIfExists("inet", "ferrymesh");
      NFTManager engine(NFTManagerOptions{});
      auto rules = ranged(100, ports);
      auto r0 = Steady::now();
      Status st = engine.Apply(rules);
      double load_ms = ms(Steady::now() - r0);
      // One rule's range moved by one port: a delta of its elements.
      rules.back().listen_port += 1;
      if (rules.back().listen_port_end) rules.back().listen_port_end += 1;
      rules.back().target_port += 1;
      auto r1 = Steady::now();
      Status moved = engine.Apply(rules);
      double move_ms = ms(Steady::now() - r1);
      std::printf("  100 rules x %4d ports  load %9.1f ms%s, one rule's range moved %8.1f ms%s\n",
                  ports, load_ms, st ? "" : " FAILED", move_ms, moved ? "" : " FAILED");
    }
    programs.deleteNFTTableIfExists("inet", "ferrymesh");

    // New TCP connections per second through one rule with a per-address
    // connection limit that is never reached, against the same rule without
    // it, in alternating rounds (medians).
    constexpr int kLimitPort = 16001;
    ForwardRule plain_rule;
    plain_rule.id = "rul_connrate";
    plain_rule.protocol = "tcp";
    plain_rule.listen_port = kLimitPort;
    plain_rule.target_host = kTargetIP;
    plain_rule.target_port = kTargetPort;
    plain_rule.enabled = true;
    ForwardRule limited_rule = plain_rule;
    limited_rule.max_connections_per_ip = 1000000;
    limited_rule.max_connections = 1000000;
    NFTManager engine(NFTManagerOptions{});
    std::vector<double> with, without;
    int failures = 0, failed = 0;
    for (int round = 0; round < 7; ++round) {
      engine.Apply({plain_rule});
      without.push_back(connectRate(kLimitPort, 2000, std::chrono::seconds(1), &failures));
      failed += failures;
      engine.Apply({limited_rule});
      with.push_back(connectRate(kLimitPort, 2000, std::chrono::seconds(1), &failures));
      failed += failures;
    }
    std::printf("\nnew TCP connections through one rule, 7 alternating rounds of 1 s:\n");
    std::printf("  no connection limits              %8.0f conn/s (median)\n", median(without));
    std::printf("  max_connections(_per_ip) 1000000  %8.0f conn/s (median)\n", median(with));
    std::printf("  cost of the limits                %8.2f %% (%d failed connects)\n",
                100.0 * (1.0 - median(with) / median(without)), failed);
    programs.deleteNFTTableIfExists("inet", "ferrymesh");
  }

  // 5. Both families in one table: an IPv6 rule beside an IPv4 rule, with
  // 1,000 other rules of each family loaded, the same ports and target
  // (a listener on both families), measured in alternating rounds.
  {
    std::vector<ForwardRule> rules;
    auto add = [&](std::string id, int listen, const char* target, int target_port) {
      ForwardRule r;
      r.id = std::move(id);
      r.protocol = "tcp";
      r.listen_port = listen;
      r.target_host = target;
      r.target_port = target_port;
      r.enabled = true;
      rules.push_back(r);
    };
    for (int i = 0; i < 1000; ++i) {
      add("rul_f4_" + std::to_string(i), 30000 + i, kTargetIP, kTargetPort);
      add("rul_f6_" + std::to_string(i), 31000 + i, kTargetIP6, kTargetPort);
    }
    add("rul_bulk4", 15001, kTargetIP, kBulkTargetPort);
    add("rul_bulk6", 15002, kTargetIP6, kBulkTargetPort);
    add("rul_conn4", 16001, kTargetIP, kTargetPort);
    add("rul_conn6", 16002, kTargetIP6, kTargetPort);
    programs.deleteNFTTableIfExists("inet", "ferrymesh");
    stop_sink = false;
    std::thread sink(serveSink);
    NFTManager engine(NFTManagerOptions{});
    Status st = engine.Apply(rules);
    if (!st) {
      std::fprintf(stderr, "apply failed: %s\n", st.error().message().c_str());
    } else {
      constexpr int kRounds = 9;
      std::vector<double> bulk4, bulk6, conn4, conn6;
      int failures = 0, failed = 0;
      bulkThroughput(1.0, nullptr, 15001, kNodeIP);  // warm-up
      bulkThroughput(1.0, nullptr, 15002, kNodeIP6);
      for (int round = 0; round < kRounds; ++round) {
        // Which family goes first alternates too.
        bool six_first = round % 2 == 1;
        for (int k = 0; k < 2; ++k) {
          if ((k == 0) == six_first) {
            bulk6.push_back(bulkThroughput(1.0, nullptr, 15002, kNodeIP6));
            conn6.push_back(connectRate(16002, 2000, std::chrono::seconds(1), &failures, kNodeIP6));
          } else {
            bulk4.push_back(bulkThroughput(1.0, nullptr, 15001, kNodeIP));
            conn4.push_back(connectRate(16001, 2000, std::chrono::seconds(1), &failures, kNodeIP));
          }
          failed += failures;
        }
      }
      std::printf(
          "\nboth families in one table (2,004 rules), %d alternating rounds of 1 s each:\n",
          kRounds);
      std::printf(
          "  forwarded bulk TCP, 1 stream   IPv4 %7.2f Gbit/s   IPv6 %7.2f Gbit/s   "
          "IPv6/IPv4 %.3f\n",
          median(bulk4), median(bulk6), median(bulk6) / median(bulk4));
      std::printf(
          "  new TCP connections            IPv4 %7.0f conn/s   IPv6 %7.0f conn/s   "
          "IPv6/IPv4 %.3f (%d failed connects)\n",
          median(conn4), median(conn6), median(conn6) / median(conn4), failed);
      auto counters = engine.Counters();
      for (const auto& c : counters) {
        if (c.rule_id == "rul_bulk6" || c.rule_id == "rul_conn6") {
          std::printf("  %s counted %llu packets\n", c.rule_id.c_str(),
                      static_cast<unsigned long long>(c.packets));
        }
      }
    }
    programs.deleteNFTTableIfExists("inet", "ferrymesh");
    stop_sink = true;
    sink.join();
  }

  stop_server = true;
  server.join();
  teardownLab();
  return 0;
}
