// Parsers of what the node checks read from the kernel: the per-CPU
// conntrack statistics of /proc, and netlink replies (conntrack entries,
// nftables chains, rules and generation, route lookups). Each takes bytes
// as the kernel gives them and never reads past them; malformed input gives
// nullopt (or is skipped), never a crash.
#pragma once

// Before any kernel header, which then leaves out its own copies.
#include <linux/netlink.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fm::agent::checks {

// Sums over all CPUs of /proc/net/stat/nf_conntrack.
struct ConntrackStats {
  uint64_t drop = 0;           // new connections dropped (table full, no early drop possible)
  uint64_t early_drop = 0;     // entries evicted to make room
  uint64_t insert_failed = 0;  // entries that could not be inserted (races, clashes)
};
// The table has a header line naming the columns and one line of
// hexadecimal values per CPU; columns are found by name. nullopt when the
// header names none of drop, early_drop and insert_failed or a value is
// not hexadecimal.
std::optional<ConntrackStats> ParseConntrackStats(std::string_view text);

// An IPv4 or IPv6 address in network byte order.
struct IPAddress {
  uint8_t family = 0;  // AF_INET, AF_INET6, 0 when absent
  std::array<uint8_t, 16> bytes{};
  std::string ToString() const;
  friend bool operator==(const IPAddress&, const IPAddress&) = default;
};
// Parses dotted-quad or IPv6 text; nullopt otherwise.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// What one conntrack dump message says about its connection.
struct ConntrackEntry {
  uint32_t id = 0;
  uint32_t status = 0;   // IPS_* bits
  uint32_t timeout = 0;  // seconds left
  uint32_t mark = 0;
  bool has_mark = false;
  uint8_t l4proto = 0;          // IPPROTO_TCP, IPPROTO_UDP
  uint16_t orig_dst_port = 0;   // the port the client connected to
  IPAddress orig_src;           // the client
  IPAddress reply_src;          // the address that should answer (the target after DNAT)
  uint16_t reply_src_port = 0;  // its port
  bool SeenReply() const;
};
// A IPCTNL_MSG_CT_NEW message of a dump; nullopt for other messages or
// when its tuples are missing or malformed.
std::optional<ConntrackEntry> ParseConntrackMessage(const nlmsghdr* msg);

// A base chain of nftables as a chain dump lists it.
struct ChainInfo {
  uint8_t family = 0;  // NFPROTO_*
  std::string table;
  std::string name;
  bool base = false;  // has a hook
  uint32_t hook = 0;
  int32_t priority = 0;
  bool policy_drop = false;
  std::string type;  // "filter", "nat", "route"
};
std::optional<ChainInfo> ParseChainMessage(const nlmsghdr* msg);

// What a rule of a forward chain does to our connections.
enum class RuleEffect {
  Other,           // matches something, or does something else
  AcceptsOurMark,  // accepts connections carrying our connection mark
  DropsAll,        // drops or rejects every packet (no match before the verdict)
};
struct RuleInfo {
  uint8_t family = 0;
  std::string table;
  std::string chain;
  RuleEffect effect = RuleEffect::Other;
};
// mark is our connection mark.
std::optional<RuleInfo> ParseRuleMessage(const nlmsghdr* msg, uint32_t mark);

// The ruleset generation of a NFT_MSG_NEWGEN reply.
std::optional<uint32_t> ParseGenerationMessage(const nlmsghdr* msg);

// The outcome of one route lookup (RTM_GETROUTE) reply.
enum class RouteOutcome { Reachable, NoRoute, Unknown };
RouteOutcome ParseRouteReply(const nlmsghdr* msg);

// A route lookup's outcome with, for a usable route, the interface it leaves
// by (RTA_OIF, 0 when absent) and the source address the node would use
// (RTA_PREFSRC, family 0 when absent).
struct RouteInfo {
  RouteOutcome outcome = RouteOutcome::Unknown;
  int oif = 0;
  IPAddress prefsrc;
  friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};
RouteInfo ParseRouteInfo(const nlmsghdr* msg);

}  // namespace fm::agent::checks
