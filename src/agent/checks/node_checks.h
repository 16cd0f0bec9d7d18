// The kernel facts that decide whether a node can forward at all, read on
// every heartbeat and turned into findings:
//   node.forwarding_off   IPv4 (or, with IPv6 targets, IPv6) forwarding off
//   node.forward_blocked  another table's forward chain drops our traffic
//   conntrack.drops       conntrack drops or insert failures since the last look
//   rule.target_unreplied connections of a rule unanswered for over 10 s
//   rule.no_route         no route from the node to a rule's target
//   rule.return_path      like rule.target_unreplied, for a rule that keeps
//                         client addresses: the replies do not come back
//   node.rp_filter        strict reverse-path filtering on an interface that
//                         a rule keeping client addresses forwards through
// Each reads /proc or netlink only (no programs), bounded in time.
//
// Thread-safety: one caller at a time (the agent's heartbeat).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/checks/kernel_source.h"
#include "common/records.h"
#include "common/time.h"

namespace fm::agent::checks {

// One forwarding rule as the checks see it: its listen ports, protocol and
// resolved target.
struct CheckedRule {
  std::string rule_id;
  std::string protocol;  // "tcp", "udp" or "both"
  int listen_port = 0;
  int listen_port_end = 0;  // 0: one port
  std::string target_ip;    // empty when unresolved
  int target_port = 0;
  bool serves_ipv6 = false;  // IPv6 clients are forwarded (needs IPv6 forwarding)
  // Forwarded without masquerading: the target sees the client's address and
  // must send its replies back through this node.
  bool keep_client_ip = false;
};

struct NodeCheckOptions {
  std::string proc_root = "/proc";
  uint32_t conn_mark = 0;
  // An unanswered connection counts once it is older than this.
  std::chrono::seconds unreplied_after{10};
  // Longest conntrack walk; the count stays partial beyond it.
  std::chrono::milliseconds walk_limit{50};
  // The conntrack walk runs on every walk_every-th run (1: on each), and on
  // the first run after the rules change; the unanswered-connection
  // findings of the latest walk are given again in between.
  int walk_every = 3;
  // Tables of our own, never reported as blocking.
  std::vector<std::pair<uint8_t, std::string>> own_tables;
  // Steady time source, for tests.
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

// What a run measured, for logs and benchmarks.
struct CheckCosts {
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds walk{0};
  size_t walked = 0;
  bool walk_cut = false;
  bool walk_skipped = false;  // the latest walk's findings were given again
  bool chains_reread = false;
};

class NodeChecker {
 public:
  explicit NodeChecker(NodeCheckOptions options,
                       std::unique_ptr<KernelSource> kernel = std::make_unique<NetlinkKernel>());

  // The findings of the node and its rules now. created is the findings'
  // time. The first run also logs whether forwarding is on.
  std::vector<Finding> Run(const std::vector<CheckedRule>& rules, Time created);

  const CheckCosts& last_costs() const { return costs_; }

 private:
  void checkForwarding(bool ipv6_rules, Time created, std::vector<Finding>& out);
  void checkForwardChains(bool ipv6_rules, Time created, std::vector<Finding>& out);
  void checkConntrackStats(Time created, std::vector<Finding>& out);
  void checkUnreplied(const std::vector<CheckedRule>& rules, Time created,
                      std::vector<Finding>& out);
  void checkRoutes(const std::vector<CheckedRule>& rules, Time created, std::vector<Finding>& out);
  Finding returnPathFinding(const CheckedRule& r, const std::string& unreplied, Time created) const;
  void checkReversePathFilter(const std::vector<CheckedRule>& rules, Time created,
                              std::vector<Finding>& out);
  // Looks up the routes of addresses not yet known; false when the lookup
  // failed (they are asked again next time).
  bool lookUpRoutes(const std::vector<std::string>& addresses);

  NodeCheckOptions options_;
  std::unique_ptr<KernelSource> kernel_;
  CheckCosts costs_;

  std::optional<int> logged_ipv4_forwarding_;

  // Forward chains read at this ruleset generation, with their findings.
  std::optional<uint32_t> chains_generation_;
  bool chains_ipv6_ = false;
  std::vector<Finding> chain_findings_;

  std::optional<ConntrackStats> prev_stats_;
  SteadyTime prev_stats_at_{};

  // Unanswered connections by conntrack id, with when each was first seen.
  std::unordered_map<uint32_t, SteadyTime> unreplied_seen_;
  // The rules of the latest walk (as text), the runs since it, and its
  // findings.
  bool walked_ = false;
  std::string walked_rules_;
  int runs_since_walk_ = 0;
  std::vector<Finding> unreplied_findings_;
  uint32_t udp_timeout_ = 30;
  uint32_t syn_sent_timeout_ = 120;

  // Routes by address text (targets, and clients of rules that keep client
  // addresses); cleared when routes change.
  std::unordered_map<std::string, RouteInfo> routes_;
  // Client addresses of unanswered connections of rules that keep client
  // addresses, from the latest conntrack walk (a few at most).
  std::vector<std::string> client_addresses_;
};

}  // namespace fm::agent::checks
