// Rendering of the forwarding ruleset (table ip ferrymesh): pure functions,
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
std::string RenderNFTables(const std::vector<resolvedRule>& rules);

// Script lines loaded in front of the ruleset. "flush table" empties the
// chains but keeps the elements of sets and maps, so a changed target for a
// port would fail with "File exists" and a removed rule would keep
// forwarding. This declares the table's sets and maps (a no-op when they
// exist) and flushes each, in the same transaction as the ruleset.
std::string RenderSetFlushPreamble();

// True for an enabled rule with a dotted-quad target and ports in 1..65535:
// only such rules are written into a script. (Rules from the panel always
// have valid ports; anything else is refused rather than written.)
bool isActive(const resolvedRule& r);

// "fm_" + the id with every rune other than [0-9A-Za-z] written as "_" +
// "_" + protocol.
std::string counterName(std::string_view rule_id, std::string_view protocol);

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
