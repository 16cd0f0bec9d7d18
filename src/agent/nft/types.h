// Shared vocabulary of the nftables engine: resolved rules, firewall options,
// table names and the connection mark.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/time.h"

namespace fm::nft {

// The conntrack mark put on every forwarded connection, written exactly so.
inline constexpr std::string_view kConnMark = "0x00052435";

// One inet table serves both client families: its named counters count the
// connections and traffic of both, and one transaction changes both.
inline constexpr std::string_view kForwardFamily = "inet";
inline constexpr std::string_view kForwardTable = "ferrymesh";
// The IPv4-only table of earlier versions: removed in the transaction of a
// whole load, so that nothing is forwarded twice after an upgrade.
inline constexpr std::string_view kLegacyForwardFamily = "ip";
inline constexpr std::string_view kGuardFamily = "inet";
inline constexpr std::string_view kGuardTable = "ferrymesh_guard";

inline constexpr std::string_view kModeManaged = "managed";
inline constexpr std::string_view kModeStrict = "strict";
inline constexpr std::string_view kModeStrictPending = "strict_pending";

// One target of a rule with several targets, resolved: its addresses of
// each family (as resolvedRule holds them) and its health as the checks
// last found it. A target is healthy until its checks say otherwise.
struct resolvedTarget {
  RuleTarget target;
  std::string ip;
  std::string ip6;
  bool healthy = true;
  Time since;         // when the checks last found it changed (or began)
  std::string error;  // the last failed check's text while down

  bool resolved() const { return !ip.empty() || !ip6.empty(); }
};

// One rule ready for rendering: the rule and its target's address of each
// family, IPv4 as a dotted quad and IPv6 in compressed form (empty: the
// target has none of that family, and clients of it are not served).
struct resolvedRule {
  ForwardRule rule;
  std::string target_ip;
  // Why resolution refused the target although it resolved ("" when it did
  // not): renderRefusal reports it and the rule is left out.
  std::string refusal;
  std::string target_ip6;
  // Every target of a rule with several targets (hasSeveralTargets), in the
  // rule's order; target_ip and target_ip6 then hold the first resolved
  // target's addresses. Empty for a rule with one target.
  std::vector<resolvedTarget> targets;

  bool resolved() const { return !target_ip.empty() || !target_ip6.empty(); }
};

// Whether the rule forwards to more than one target, chosen in the kernel
// by its balance mode.
inline bool hasSeveralTargets(const ForwardRule& rule) { return rule.targets.size() > 1; }

// Firewall settings after normalisation: mode "managed" or "strict", SSH
// ports kept open in strict mode, and the rollback delay of a fresh guard.
struct FirewallOptions {
  std::string mode = std::string(kModeManaged);
  std::vector<int> ssh_ports = {22};
  Duration rollback_delay = std::chrono::seconds(60);
};

// A table's state before a change: whether it existed and its full listing.
struct firewallSnapshot {
  bool exists = false;
  std::string ruleset;
};

// The protocols a rule's protocol word stands for: "tcp", "udp", "both"
// (tcp then udp); any other word (compared exactly) stands for none.
std::vector<std::string_view> protocolsOf(std::string_view protocol);

}  // namespace fm::nft
