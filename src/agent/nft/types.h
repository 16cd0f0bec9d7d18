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

inline constexpr std::string_view kForwardFamily = "ip";
inline constexpr std::string_view kForwardTable = "ferrymesh";
inline constexpr std::string_view kGuardFamily = "inet";
inline constexpr std::string_view kGuardTable = "ferrymesh_guard";

inline constexpr std::string_view kModeManaged = "managed";
inline constexpr std::string_view kModeStrict = "strict";
inline constexpr std::string_view kModeStrictPending = "strict_pending";

// One rule ready for rendering: the rule and its target as dotted-quad IPv4
// text (empty means unresolved).
struct resolvedRule {
  ForwardRule rule;
  std::string target_ip;
  // Why resolution refused the target although it resolved ("" when it did
  // not): renderRefusal reports it and the rule is left out.
  std::string refusal;
};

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
