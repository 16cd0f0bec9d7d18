// Rendering of the forwarding ruleset (table inet ferrymesh): pure functions,
// same input, same bytes.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/nft/types.h"

namespace fm::nft {

// The whole script; always ends in a newline. The script flushes the table
// first, so the table must exist before nft reads it.
//
// One inet table serves both client families, each forwarded to the
// target's address of its own family and never across: the port sets,
// DNAT maps and target sets come in twins (tcp_ports and tcp_ports6,
// tcp_dnat and tcp_dnat6, target_ips and target_ips6), while the counter
// objects and the counter maps serve both, so a rule's counters add up its
// IPv4 and IPv6 connections. A rule is written for the families it serves
// (servesFamily).
//
// A rule with a listen range forwards each port p of it to the target port
// at the same offset (target_port + p - listen_port). Such a rule gets lines
// of its own, as source-restricted rules do (ownLines): a port range with an
// anonymous map of the offsets (none when the offsets are 0), rather than an
// element per port in each set and map (100,000 elements take the kernel
// tens of seconds to load). Unrestricted ones are also translated in the
// output chain.
//
// Connection limits (max_connections, max_connections_per_ip) are checked
// at the top of the prerouting chain, on the first packet of a connection:
// "ct count over N" over the rule's dynamic sets; a connection over a limit
// is refused (TCP with a reset, UDP dropped) and counted on the rule's
// refused counter. Bandwidth limits (bytes per second) police each
// direction at the top of the traffic-counting chains: packets over the
// rate are dropped before they are counted.
//
// Translation happens in the nat chains (prerouting, output), which see only
// the first packet of a connection: they set the connection mark, count the
// connection on the rule's "_conn" counter and DNAT it. Traffic is counted in
// three filter chains (count_forward, count_input, count_output; policy
// accept, no drop): every packet of a marked connection, both directions, is
// counted on the rule's traffic counter, found by the connection's original
// destination port (and original source address for source-restricted
// rules). A packet passes exactly one of the forward, input and output hooks
// unless it travels over loopback, where it passes output and then input; the
// input chain skips loopback packets, so each packet counts once. Forwarded
// connections are counted on the forward hook; connections the node itself
// opens to a listen port (DNATed in the output chain) and connections DNATed
// to one of the node's own addresses are counted on output and input.
//
// Masquerading applies only to connections this ruleset DNATed (connection
// mark and conntrack DNAT status), never to the node's own traffic towards
// an address that happens to be a target, and not to the connections of a
// rule that keeps the client's address (keep_client_ip): a line per such
// rule and protocol, matching its original destination port, accepts them
// first in the postrouting chain, so the target sees the client's address
// (and must route its replies back through the node).
std::string RenderNFTables(const std::vector<resolvedRule>& rules);

// Script lines loaded in front of the ruleset. "flush table" empties the
// chains but keeps the elements of sets and maps, so a changed target for a
// port would fail with "File exists" and a removed rule would keep
// forwarding. This declares the table's sets and maps (a no-op when they
// exist) and flushes each, in the same transaction as the ruleset.
std::string RenderSetFlushPreamble();

// Why a rule cannot be written into a script, or "" when it can. Nothing of
// a refused rule is written (no counter, element or line), so one bad rule
// never makes nft reject the whole script; its apply report says "error"
// with this text. Checked: every counter name of the rule fits nft's limit;
// and for an enabled rule with a target: each address of the target is in
// canonical form (a dotted quad, compressed IPv6) and passes the target
// checks (targetAddressRefusal, targetAddress6Refusal), both ports are in
// 1..65535, a listen range (listen_port_end) is in order, at most
// kMaxListenPorts long and maps onto target ports within 65535, and no
// source prefix holds a control character.
std::string renderRefusal(const resolvedRule& r);

// True for an enabled rule with a target that renderRefusal accepts: only
// such rules are forwarded.
bool isActive(const resolvedRule& r);

// Whether the rule serves clients of family ("ipv4" or "ipv6"): its target
// has an address of that family and, for a source-restricted rule, some of
// its source prefixes are of that family.
bool servesFamily(const resolvedRule& r, std::string_view family);

// The families the rule serves, "ipv4" before "ipv6".
std::vector<std::string> servedFamilies(const resolvedRule& r);

// Rules of the input that lose a port collision (ListenPortsCollide, in
// rule_ports.h): rule id -> "port conflict: ..." naming the rule that holds
// the port. Among the active rules (isActive), the oldest by created_at,
// then id, keeps each port; every later one that claims a port already held
// is left out whole.
std::map<std::string, std::string> portConflicts(const std::vector<resolvedRule>& rules);

// The active rules that hold their ports: what the ruleset forwards, in
// input order.
std::vector<resolvedRule> forwardedRules(const std::vector<resolvedRule>& rules);

// The rules of the input that renderRefusal accepts, in input order.
std::vector<resolvedRule> renderableRules(const std::vector<resolvedRule>& rules);

// Bounds on a rule's limits, as the panel checks them.
inline constexpr int64_t kMaxConnectionLimit = 1000000;
inline constexpr int64_t kMaxBandwidthLimit = 4000000000;  // a burst must fit in 32 bits

// The most ports one rule's listen range may hold.
inline constexpr int64_t kMaxListenPorts = 1000;

// nft refuses object names longer than this many bytes.
inline constexpr size_t kMaxCounterNameLen = 255;

// "fm_" + the id with every rune other than [0-9A-Za-z] written as "_" +
// "_" + protocol. Counts the traffic of one rule and protocol: every packet
// of its connections, both directions.
std::string counterName(std::string_view rule_id, std::string_view protocol);

// counterName + "_conn": counts the new connections of one rule and
// protocol (one packet per connection, in the nat chains). It never equals a
// traffic counter's name, which ends in "_tcp" or "_udp".
std::string connCounterName(std::string_view rule_id, std::string_view protocol);

// counterName + "_refused": the new connections of one rule and protocol
// that its connection limits refused. Declared only for a rule with limits.
std::string refusedCounterName(std::string_view rule_id, std::string_view protocol);

// The dynamic sets behind a rule's connection limits, shared by its tcp and
// udp connections: "fm_" + id + "_perip" + limit (one element per IPv4
// client address), "fm_" + id + "_perip6_" + limit (per IPv6 client
// address) and "fm_" + id + "_conns" + limit (one element for the whole
// rule, both families). The limit is part of the name, so that a changed
// limit starts a fresh set rather than keep elements made under the old one.
std::string perIPSetName(const ForwardRule& rule);
std::string perIP6SetName(const ForwardRule& rule);
std::string allConnsSetName(const ForwardRule& rule);

// Whether a rule is written as lines of its own rather than as elements of
// the port sets and maps: it has source prefixes, a listen range or
// several targets.
bool ownLines(const ForwardRule& rule);

// A rule with several targets is translated in a chain of its own, named
// "fm_" + the id (as counterName writes it) + "_targets": the nat chains
// jump to it for the rule's port, and it holds, per family and protocol,
// the DNAT to the target the balance mode chooses among chosenTargets. A
// change in the targets' health rewrites only this chain (one flush and
// its lines again, in one transaction); the rule's counters, the
// target_ips sets and the traffic-counting lines stay as they are, so
// connections already made keep their translation.
std::string targetChainName(std::string_view rule_id);

// The targets the rule forwards clients of family ("ipv4" or "ipv6") to:
// those with an address of the family that are healthy or, when none is
// (fail open), all of those with an address of the family; in the rule's
// order.
std::vector<const resolvedTarget*> chosenTargets(const resolvedRule& r, std::string_view family);

// The jhash seed of a source_hash rule: a hash of its id, the same in
// every load.
uint32_t sourceHashSeed(std::string_view rule_id);

// The largest weight of one target.
inline constexpr int64_t kMaxTargetWeight = 100;

// Whether a rule has connection limits (and so refused counters and sets).
bool hasConnectionLimits(const ForwardRule& rule);

// The burst of a bandwidth limit: one second of the rate, but never below
// 64 KiB, so that a low rate still passes whole packets.
int64_t bandwidthBurst(int64_t rate);

// Trimmed entries that parse as IPv4 or IPv6 prefixes, as written, sorted
// byte-wise, repeats kept.
std::vector<std::string> normalizeCIDRs(const std::vector<std::string>& cidrs);

// True when text is an IPv4 or IPv6 prefix "ADDR/LEN" in strict syntax.
bool parseCIDR(std::string_view text);

std::vector<int> sortedPorts(const std::map<int, resolvedRule>& table);
std::vector<int> sortedPortSet(const std::set<int>& ports);
// Decimal ports joined by ", ".
std::string joinPorts(const std::vector<int>& ports);

}  // namespace fm::nft
