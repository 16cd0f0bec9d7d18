// Heartbeat cost with alerting on: the same stream of heartbeats, each one
// raising a rule-error alert, through the store with no alert sink (the
// reference) and with the alert service delivering to a webhook that
// accepts connections and never answers. Prints per-heartbeat latency
// percentiles for both, measured in the same run, and how many alerts the
// bounded queue dropped.
//
// Usage: alerts_bench [heartbeats=2000]
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "panel/alerts/service.h"
#include "panel/store/accounts.h"
#include "panel/store/heartbeat.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

using namespace fm;
using namespace fm::panel;

namespace {

constexpr int kNodes = 20;
constexpr int kRulesPerNode = 5;

struct Figures {
  double p50_us = 0, p99_us = 0, max_us = 0;
};

Figures percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  return {at(0.5), at(0.99), v.back()};
}

// A listener that never accepts: connections complete in the backlog and
// requests are never answered.
int silentListener(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1024);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

Figures drive(Store& store, const std::vector<std::pair<std::string, std::string>>& rules,
              int heartbeats, int round) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(heartbeats));
  for (int i = 0; i < heartbeats; ++i) {
    const auto& [node, rule] = rules[static_cast<size_t>(i) % rules.size()];
    AgentHeartbeatRequest req;
    req.node_id = node;
    RuleApplyReport rep;
    rep.rule_id = rule;
    rep.state = "error";
    rep.message = "round " + std::to_string(round) + " failure " + std::to_string(i);
    req.rule_reports.push_back(rep);
    auto t0 = std::chrono::steady_clock::now();
    (void)UpdateHeartbeat(store, "127.0.0.1", req);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return percentiles(std::move(us));
}

}  // namespace

int main(int argc, char** argv) {
  const int heartbeats = argc > 1 ? std::max(10, atoi(argv[1])) : 2000;
  char tmpl[] = "/tmp/fm-alerts-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  auto opened = OpenStore(dir + "/ferrymesh.db", "admin", "bench-password-1");
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().message().c_str());
    return 1;
  }
  Store& store = *opened->store;
  const User admin = ListUsers(store).at(0);
  std::vector<std::pair<std::string, std::string>> rules;
  for (int n = 0; n < kNodes; ++n) {
    Node node;
    node.id = "nod_bench" + std::to_string(n);
    node.name = "bench-" + std::to_string(n);
    node.last_seen_at = Now();
    (void)Mutate(store, [&](Data& d) { d.nodes[node.id] = node; });
    for (int r = 0; r < kRulesPerNode; ++r) {
      ForwardRule rule;
      rule.name = "r" + std::to_string(r);
      rule.node_id = node.id;
      rule.protocol = "tcp";
      rule.listen_port = 10000 + r;
      rule.target_host = "10.0.0.1";
      rule.target_port = 80;
      auto saved = SaveRule(store, admin, rule, "");
      if (saved) rules.emplace_back(node.id, saved->id);
    }
  }

  uint16_t port = 0;
  const int listener = silentListener(port);
  std::printf("alerts_bench: %d heartbeats, %d nodes x %d rules, each heartbeat raises an alert\n",
              heartbeats, kNodes, kRulesPerNode);

  // Alternate the two modes so that drift on a shared machine hits both.
  std::vector<Figures> off, on;
  std::atomic<int> dropped{0};
  for (int round = 0; round < 2; ++round) {
    off.push_back(drive(store, rules, heartbeats, 2 * round));
    {
      alerts::ServiceOptions o;
      o.dispatcher.log = [&](std::string_view line) {
        if (line.find("dropped") != std::string_view::npos) ++dropped;
      };
      alerts::AlertService service(store, SystemClock::Instance(), o);
      alerts::AlertSettings s;
      s.webhook_enabled = true;
      s.webhook_url = "http://127.0.0.1:" + std::to_string(port) + "/hook";
      s.webhook_secret = "bench-secret";
      service.dispatcher().SetSettings(s);
      service.dispatcher().Start();
      on.push_back(drive(store, rules, heartbeats, 2 * round + 1));
      // Stopping waits for the one attempt in flight (at most 10 s).
    }
  }
  auto print = [](const char* name, const std::vector<Figures>& f) {
    for (size_t i = 0; i < f.size(); ++i) {
      std::printf("  %-34s round %zu: p50 %8.1f us  p99 %8.1f us  max %9.1f us\n", name, i + 1,
                  f[i].p50_us, f[i].p99_us, f[i].max_us);
    }
  };
  print("no alert sink (reference)", off);
  print("alerts on, receiver never answers", on);
  std::printf("  alerts dropped by the bounded queue: %d\n", dropped.load());
  ::close(listener);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
