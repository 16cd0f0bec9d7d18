// CPU cost of the agent's kernel checks per heartbeat, in a network
// namespace of its own (needs root): 1,000 rules, 50,000 conntrack entries,
// an iptables-nft forward chain, and legacy iptables when loaded.
//
// Figures: CPU time (user + system of the calling thread) of one full run
// of every check, steady (nothing changed since the previous heartbeat) and
// cold (ruleset generation and routes changed), and the wall time of the
// longest conntrack walk; with 1,000 of the entries ours and unanswered,
// and with all 50,000 ours and unanswered (the walk's worst case).
// Reference in the same run: the heartbeat's /proc metrics collection.
//
// Usage: kernel_checks_bench [runs]   (default 30)
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/checks/node_checks.h"
#include "agent/runtime/metrics.h"

namespace {

using namespace fm::agent::checks;
using namespace std::chrono_literals;

constexpr uint32_t kMark = 0x00052435;
constexpr int kRules = 1000;
constexpr int kEntries = 50000;

// CPU time of the calling thread, kernel work on its behalf included (a
// conntrack dump runs in the kernel while the thread reads it).
double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "setup step failed: %s\n", cmd.c_str());
}

void putTuple(NetlinkRequest& req, uint16_t type, uint32_t src, uint32_t dst, uint16_t sport,
              uint16_t dport) {
  size_t t = req.BeginNest(type);
  size_t ip = req.BeginNest(CTA_TUPLE_IP);
  uint32_t s = htobe32(src), d = htobe32(dst);
  req.PutBytes(CTA_IP_V4_SRC, &s, 4);
  req.PutBytes(CTA_IP_V4_DST, &d, 4);
  req.EndNest(ip);
  size_t p = req.BeginNest(CTA_TUPLE_PROTO);
  req.PutU8(CTA_PROTO_NUM, IPPROTO_UDP);
  uint16_t sp = htobe16(sport), dp = htobe16(dport);
  req.PutBytes(CTA_PROTO_SRC_PORT, &sp, 2);
  req.PutBytes(CTA_PROTO_DST_PORT, &dp, 2);
  req.EndNest(p);
  req.EndNest(t);
}

// Creates n UDP conntrack entries from client port 1024.. to listen ports
// 10000 + i % 1000; those with i < ours carry our mark and no reply.
void fillConntrack(int n, int ours) {
  auto s = NetlinkSocket::Open(NETLINK_NETFILTER);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().message().c_str());
    std::exit(1);
  }
  const uint32_t node = 0x0a000001, client_base = 0x0b000000;
  int failed = 0;
  for (int first = 0; first < n; first += 200) {
    NetlinkRequest req;
    for (int i = first; i < std::min(n, first + 200); ++i) {
      auto* g = static_cast<nfgenmsg*>(req.Begin((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW,
                                                 NLM_F_REQUEST | NLM_F_CREATE | NLM_F_ACK,
                                                 sizeof(nfgenmsg)));
      g->nfgen_family = AF_INET;
      g->version = NFNETLINK_V0;
      uint32_t client = client_base + static_cast<uint32_t>(i / 50000);
      uint16_t cport = static_cast<uint16_t>(1024 + i % 50000);
      uint16_t lport = static_cast<uint16_t>(10000 + i % kRules);
      uint32_t target = 0x0a010000 + static_cast<uint32_t>(i % kRules);
      putTuple(req, CTA_TUPLE_ORIG, client, node, cport, lport);
      putTuple(req, CTA_TUPLE_REPLY, target, client, 80, cport);
      req.PutU32BE(CTA_TIMEOUT, 600);
      req.PutU32BE(CTA_MARK, i < ours ? kMark : 0x1);
      if (i >= ours) req.PutU32BE(CTA_STATUS, IPS_SEEN_REPLY);
    }
    auto st = s->Exchange(
        req,
        [&](const nlmsghdr* h) {
          if (h->nlmsg_type == NLMSG_ERROR) {
            int err;
            std::memcpy(&err, reinterpret_cast<const uint8_t*>(h) + NLMSG_HDRLEN, sizeof err);
            if (err != 0 && failed++ < 3) std::fprintf(stderr, "create: %s\n", strerror(-err));
          }
          return Next::Continue;
        },
        std::chrono::steady_clock::now() + 5s);
    if (!st) std::fprintf(stderr, "create: %s\n", st.error().message().c_str());
  }
}

struct Figures {
  double steady_ms_avg = 0, steady_ms_max = 0, cold_ms = 0, walk_ms_max = 0;
  size_t walked = 0;
  bool cut = false;
};

// walk_every as in NodeCheckOptions (the default unless given); keep: every
// rule keeps client addresses (adds the reverse-path filter checks).
Figures measure(int runs, int walk_every = NodeCheckOptions{}.walk_every, bool keep = false) {
  std::vector<CheckedRule> rules;
  for (int i = 0; i < kRules; ++i) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "10.1.%d.%d", i / 256, i % 256);
    rules.push_back({"rul_" + std::to_string(i), "udp", 10000 + i, 0, ip, 80});
    rules.back().keep_client_ip = keep;
  }
  NodeCheckOptions o;
  o.conn_mark = kMark;
  o.walk_every = walk_every;
  NodeChecker checker(o);
  Figures f;
  double t0 = threadCPUms();
  checker.Run(rules, fm::Time{});  // cold: every route, every chain
  f.cold_ms = threadCPUms() - t0;
  double sum = 0;
  for (int i = 0; i < runs; ++i) {
    double a = threadCPUms();
    checker.Run(rules, fm::Time{});
    double ms = threadCPUms() - a;
    sum += ms;
    f.steady_ms_max = std::max(f.steady_ms_max, ms);
    const auto& c = checker.last_costs();
    f.walk_ms_max =
        std::max(f.walk_ms_max, std::chrono::duration<double, std::milli>(c.walk).count());
    if (!c.walk_skipped) f.walked = c.walked;
    f.cut = f.cut || c.walk_cut;
  }
  f.steady_ms_avg = sum / runs;
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf(
      "%-44s cold %7.3f ms  steady avg %7.3f ms  max %7.3f ms  walk max %7.3f ms (%zu entries%s)\n",
      what, f.cold_ms, f.steady_ms_avg, f.steady_ms_max, f.walk_ms_max, f.walked,
      f.cut ? ", cut at the limit" : "");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 30;
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::printf("kernel_checks_bench: needs root (a network namespace of its own); skipped\n");
    return 0;
  }
  sh("ip link set lo up");
  sh("ip route add 10.0.0.0/8 dev lo");
  sh("iptables-nft -P FORWARD DROP");
  for (int i = 0; i < 20; ++i) {
    sh("iptables-nft -A FORWARD -p tcp --dport " + std::to_string(2000 + i) + " -j ACCEPT");
  }
  sh("iptables-nft -A FORWARD -m connmark --mark 0x00052435 -j ACCEPT");

  // Reference: the heartbeat's metrics collection.
  fm::agent::MetricsCollector metrics;
  metrics.CollectMetrics(0);
  double m0 = threadCPUms();
  for (int i = 0; i < runs; ++i) metrics.CollectMetrics(kRules);
  double metrics_ms = (threadCPUms() - m0) / runs;

  std::printf(
      "kernel checks per heartbeat, %d rules (goal: < 2 ms CPU; walk < 50 ms); "
      "conntrack hash buckets: %s",
      kRules,
      fm::agent::readWholeFile("/proc/sys/net/netfilter/nf_conntrack_buckets", 32)
          .value_or("?")
          .c_str());
  std::printf("%-44s %7.3f ms CPU\n", "reference: /proc metrics collection", metrics_ms);
  std::printf("(the conntrack walk runs on every %d. heartbeat and when the rules change)\n",
              NodeCheckOptions{}.walk_every);
  print("no conntrack entries", measure(runs));
  fillConntrack(kEntries, 1000);
  print("50,000 entries, 1,000 ours, walk on every run", measure(runs, 1));
  print("50,000 entries, 1,000 ours unanswered", measure(runs));
  print("the same, every rule keeping client addresses",
        measure(runs, NodeCheckOptions{}.walk_every, true));
  // Replace the namespace's table: a fresh namespace starts empty.
  if (unshare(CLONE_NEWNET) != 0) return 1;
  sh("ip link set lo up");
  sh("ip route add 10.0.0.0/8 dev lo");
  fillConntrack(kEntries, kEntries);
  print("50,000 entries, all ours unanswered", measure(runs));
  return 0;
}
