#include "agent/nft/ruleset_render.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <optional>

#include "agent/nft/resolver.h"
#include "common/rule_ports.h"
#include "common/strings.h"

namespace fm::nft {

std::vector<std::string_view> protocolsOf(std::string_view protocol) {
  if (protocol == "tcp") return {"tcp"};
  if (protocol == "udp") return {"udp"};
  if (protocol == "both") return {"tcp", "udp"};
  return {};
}

namespace {

// What differs between the two client families in the script.
struct Family {
  std::string_view name;    // "ipv4": as reports name it, and meta nfproto's word
  std::string_view l3;      // "ip": the payload and nat family word
  std::string_view addr;    // "ipv4_addr": the address type
  std::string_view suffix;  // "" or "6": set and map names of the family
  bool v6;
};
constexpr Family kFamilies[] = {
    {"ipv4", "ip", "ipv4_addr", "", false},
    {"ipv6", "ip6", "ipv6_addr", "6", true},
};

const std::string& addressOf(const resolvedRule& r, const Family& f) {
  return f.v6 ? r.target_ip6 : r.target_ip;
}

const std::string& addressOf(const resolvedTarget& t, const Family& f) {
  return f.v6 ? t.ip6 : t.ip;
}

// Whether some target of the rule has an address of the family: the first
// (and only) one, or any of several.
bool hasTargetOf(const resolvedRule& r, const Family& f) {
  if (r.targets.empty()) return !addressOf(r, f).empty();
  for (const auto& t : r.targets) {
    if (!addressOf(t, f).empty()) return true;
  }
  return false;
}

std::string named(std::string_view base, const Family& f) {
  std::string out(base);
  out.append(f.suffix);
  return out;
}

// Length of the UTF-8 sequence starting at s[i], or 1 when it is not a valid
// (shortest-form, non-surrogate) sequence: an invalid byte is one rune.
size_t runeWidth(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 1;
  }
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 1;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 1;
  return n;
}

bool isAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The prefix length: decimal digits without a leading zero, 0..max.
bool parsePrefixLen(std::string_view s, int max) {
  if (s.empty() || s.size() > 3) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  int n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() && n >= 0 && n <= max;
}

bool isIPv4Prefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(text.substr(0, slash));
  if (addr.find('\0') != std::string::npos) return false;  // inet_pton would stop there
  in_addr a{};
  return inet_pton(AF_INET, addr.c_str(), &a) == 1 && parsePrefixLen(text.substr(slash + 1), 32);
}

bool isIPv6Prefix(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(text.substr(0, slash));
  if (addr.find('\0') != std::string::npos) return false;
  in6_addr a{};
  return inet_pton(AF_INET6, addr.c_str(), &a) == 1 && parsePrefixLen(text.substr(slash + 1), 128);
}

void line(std::string& out, std::string_view indent, std::string_view text) {
  out.append(indent);
  out.append(text);
  out.push_back('\n');
}

void elements(std::string& out, const std::vector<std::string>& items) {
  if (items.empty()) return;
  out.append("    elements = { ");
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    out.append(items[i]);
  }
  out.append(" }\n");
}

void block(std::string& out, std::string_view kind, std::string_view name, std::string_view type,
           const std::vector<std::string>& items) {
  out.append("  ").append(kind).append(" ").append(name).append(" {\n");
  out.append("    ").append(type).append("\n");
  elements(out, items);
  out.append("  }\n");
}

// Listen port -> the rule forwarding it (pointing into the caller's list).
using PortTable = std::map<int, const resolvedRule*>;

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The prefixes of one family written for a source-restricted rule (a prefix
// of the other family in the same match would make nft reject the whole
// script), joined by ", "; "" when none is left.
std::string joinedPrefixes(const resolvedRule& r, const Family& f) {
  std::string joined;
  for (const auto& p : normalizeCIDRs(r.rule.source_cidrs)) {
    if (!(f.v6 ? isIPv6Prefix(p) : isIPv4Prefix(p))) continue;
    if (!joined.empty()) joined.append(", ");
    joined.append(p);
  }
  return joined;
}

void writeCounterObjects(std::string& out, const std::vector<resolvedRule>& rules) {
  std::vector<std::string> names;
  for (const auto& r : rules) {
    if (!renderRefusal(r).empty()) continue;
    for (auto p : protocolsOf(r.rule.protocol)) {
      names.push_back(counterName(r.rule.id, p));
      names.push_back(connCounterName(r.rule.id, p));
      if (hasConnectionLimits(r.rule)) names.push_back(refusedCounterName(r.rule.id, p));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& n : names) out.append("  counter ").append(n).append(" {}\n");
}

void writePortSet(std::string& out, std::string_view name, const PortTable& table) {
  std::vector<std::string> items;
  items.reserve(table.size());
  for (const auto& [port, _] : table) items.push_back(std::to_string(port));
  block(out, "set", name, "type inet_service", items);
}

void writeDNATMap(std::string& out, const Family& f, std::string_view name,
                  const PortTable& table) {
  std::vector<std::string> items;
  items.reserve(table.size());
  for (const auto& [port, r] : table) {
    std::string item = std::to_string(port);
    item.append(" : ").append(addressOf(*r, f)).append(" . ");
    item.append(std::to_string(TargetPortFor(r->rule, port)));
    items.push_back(std::move(item));
  }
  std::string type = "type inet_service : ";
  type.append(f.addr).append(" . inet_service");
  block(out, "map", name, type, items);
}

// naming is counterName or connCounterName.
void writeCounterMap(std::string& out, std::string_view name, std::string_view protocol,
                     const PortTable& table,
                     std::string (*naming)(std::string_view, std::string_view)) {
  std::vector<std::string> items;
  items.reserve(table.size());
  // A range's ports all name the same counter: made once per rule.
  const resolvedRule* last = nullptr;
  std::string counter;
  for (const auto& [port, r] : table) {
    if (r != last) counter = naming(r->rule.id, protocol);
    last = r;
    items.push_back(std::to_string(port) + " : " + counter);
  }
  block(out, "map", name, "type inet_service : counter", items);
}

void writeIPSet(std::string& out, const Family& f, const std::set<std::string>& addrs) {
  std::vector<std::string> items(addrs.begin(), addrs.end());
  std::string type = "type ";
  type.append(f.addr);
  block(out, "set", named("target_ips", f), type, items);
}

// The translation of the rules in the port sets and maps, for one family
// and protocol. The port sets are per family (a port is in a family's set
// when its rule serves that family); the counter maps hold the ports of
// both.
void writeDNATChain(std::string& out, const Family& f, std::string_view proto) {
  out.append("    meta nfproto ").append(f.name).append(" ");
  out.append(proto).append(" dport @").append(proto).append("_ports").append(f.suffix);
  out.append(" ct mark set ").append(kConnMark);
  out.append(" counter name ").append(proto).append(" dport map @").append(proto);
  out.append("_conn_counters dnat ").append(f.l3).append(" to ").append(proto);
  out.append(" dport map @").append(proto).append("_dnat").append(f.suffix).append("\n");
}

// The dynamic sets of the forwarded rules with connection limits: a
// per-client set for each family the rule serves, one set for the whole
// rule.
void writeLimitSets(std::string& out, const std::vector<resolvedRule>& forwarded) {
  for (const auto& r : forwarded) {
    if (r.rule.max_connections_per_ip > 0) {
      for (const auto& f : kFamilies) {
        if (!servesFamily(r, f.name)) continue;
        out.append("  set ").append(f.v6 ? perIP6SetName(r.rule) : perIPSetName(r.rule));
        out.append(" {\n    type ").append(f.addr).append("\n    size 65535\n");
        out.append("    flags dynamic\n  }\n");
      }
    }
    if (r.rule.max_connections > 0 && !servedFamilies(r).empty()) {
      out.append("  set ").append(allConnsSetName(r.rule)).append(" {\n");
      out.append("    type ct_dir\n    size 16\n    flags dynamic\n  }\n");
    }
  }
}

// "8080", or "5000-5004" for a range.
std::string spanText(const PortSpan& span) {
  std::string out = std::to_string(span.first);
  if (span.last != span.first) out.append("-").append(std::to_string(span.last));
  return out;
}

// The translation of a source-restricted rule: to the one target port, or
// for a range, port p to the same offset into the target range (the port
// stays as it is when the offsets are 0).
void writeLinearDNAT(std::string& out, const Family& f, std::string_view proto,
                     const resolvedRule& r) {
  PortSpan span = ListenPortSpan(r.rule);
  const std::string& addr = addressOf(r, f);
  out.append(" dnat ").append(f.l3).append(" to ");
  if (span.first == span.last) {
    // An IPv6 address is bracketed before its port.
    if (f.v6) {
      out.append("[").append(addr).append("]:");
    } else {
      out.append(addr).append(":");
    }
    out.append(std::to_string(r.rule.target_port));
    return;
  }
  if (r.rule.target_port == r.rule.listen_port) {
    out.append(addr);
    return;
  }
  out.append(proto).append(" dport map { ");
  for (int64_t p = span.first; p <= span.last; ++p) {
    if (p != span.first) out.append(", ");
    out.append(std::to_string(p)).append(" : ").append(addr).append(" . ");
    out.append(std::to_string(TargetPortFor(r.rule, p)));
  }
  out.append(" }");
}

// What a line of one family of a rule matches first: "ip saddr { ... } "
// (or ip6) for a source-restricted rule (only those sources reach it),
// "meta nfproto ipv4 " otherwise; nullopt when the rule does not serve
// the family (servesFamily).
std::optional<std::string> sourceMatch(const resolvedRule& r, const Family& f) {
  if (!servesFamily(r, f.name)) return std::nullopt;
  std::string out;
  if (r.rule.source_cidrs.empty()) {
    out.append("meta nfproto ").append(f.name).append(" ");
    return out;
  }
  out.append(f.l3).append(" saddr { ").append(joinedPrefixes(r, f)).append(" } ");
  return out;
}

// The connection-limit lines, first in the prerouting chain: the per-client
// limit, then the rule's own.
void writeLimitRules(std::string& out, const std::vector<resolvedRule>& forwarded) {
  for (const auto& r : forwarded) {
    if (!hasConnectionLimits(r.rule)) continue;
    std::string ports = spanText(ListenPortSpan(r.rule));
    for (const auto& f : kFamilies) {
      auto source = sourceMatch(r, f);
      if (!source) continue;
      for (auto proto : protocolsOf(r.rule.protocol)) {
        std::string verdict = proto == "tcp" ? "reject with tcp reset" : "drop";
        auto limit = [&](const std::string& set, std::string_view key, int64_t n) {
          out.append("    ").append(*source).append(proto).append(" dport ").append(ports);
          out.append(" add @").append(set).append(" { ").append(key).append(" ct count over ");
          out.append(std::to_string(n)).append(" } counter name ");
          out.append(refusedCounterName(r.rule.id, proto)).append(" ").append(verdict).append("\n");
        };
        if (r.rule.max_connections_per_ip > 0) {
          limit(f.v6 ? perIP6SetName(r.rule) : perIPSetName(r.rule),
                f.v6 ? "ip6 saddr" : "ip saddr", r.rule.max_connections_per_ip);
        }
        // Both families count in the one set, under its one key (every first
        // packet is in the original direction).
        if (r.rule.max_connections > 0) {
          limit(allConnsSetName(r.rule), "ct direction", r.rule.max_connections);
        }
      }
    }
  }
}

// The bandwidth-limit lines, first in each traffic-counting chain: one
// policer per direction and protocol of each limited rule, shared by both
// families (the connection mark and original port find the rule: forwarded
// rules never share a port).
void writeBandwidthRules(std::string& out, const std::vector<resolvedRule>& forwarded) {
  for (const auto& r : forwarded) {
    if (r.rule.bandwidth_limit <= 0) continue;
    std::string ports = spanText(ListenPortSpan(r.rule));
    std::string rate = std::to_string(r.rule.bandwidth_limit);
    std::string burst = std::to_string(bandwidthBurst(r.rule.bandwidth_limit));
    for (auto proto : protocolsOf(r.rule.protocol)) {
      for (std::string_view dir : {"original", "reply"}) {
        out.append("    ct mark ").append(kConnMark).append(" meta l4proto ").append(proto);
        out.append(" ct original proto-dst ").append(ports);
        out.append(" ct direction ").append(dir).append(" limit rate over ").append(rate);
        out.append(" bytes/second burst ").append(burst).append(" bytes drop\n");
      }
    }
  }
}

// The translation lines of the rules with lines of their own (ownLines);
// unrestricted_only leaves out those with source prefixes (the output
// chain's case: the node's own connections have no client source).
void writeLinearRules(std::string& out, const std::vector<const resolvedRule*>& rules,
                      bool unrestricted_only) {
  for (const resolvedRule* r : rules) {
    if (unrestricted_only && !r->rule.source_cidrs.empty()) continue;
    if (hasSeveralTargets(r->rule)) {
      // The choice among the targets is in the rule's own chain, so that a
      // change of a target's health rewrites that chain alone.
      for (auto proto : protocolsOf(r->rule.protocol)) {
        out.append("    ").append(proto).append(" dport ");
        out.append(std::to_string(r->rule.listen_port)).append(" jump ");
        out.append(targetChainName(r->rule.id)).append("\n");
      }
      continue;
    }
    for (const auto& f : kFamilies) {
      auto source = sourceMatch(*r, f);
      if (!source) continue;
      for (auto proto : protocolsOf(r->rule.protocol)) {
        out.append("    ").append(*source);
        out.append(proto).append(" dport ").append(spanText(ListenPortSpan(r->rule)));
        out.append(" ct mark set ").append(kConnMark);
        out.append(" counter name ").append(connCounterName(r->rule.id, proto));
        writeLinearDNAT(out, f, proto, *r);
        out.append("\n");
      }
    }
  }
}

// "ADDR:PORT" (an IPv6 address bracketed) or "ADDR . PORT" (in a map).
std::string targetText(const Family& f, const resolvedTarget& t, bool in_map) {
  const std::string& addr = addressOf(t, f);
  std::string out;
  if (in_map) {
    out.append(addr).append(" . ");
  } else if (f.v6) {
    out.append("[").append(addr).append("]:");
  } else {
    out.append(addr).append(":");
  }
  out.append(std::to_string(t.target.port));
  return out;
}

// The DNAT of one family of a rule with several targets, among the targets
// chosenTargets gives: failover the first; round_robin "numgen inc" over
// slots, each target taking as many as its weight (divided by the weights'
// greatest common divisor); source_hash "jhash" of the client address over
// the same slots, with a seed fixed per rule so that a client's slot stays
// the same across loads.
void writeTargetPick(std::string& out, const Family& f, const resolvedRule& r) {
  auto chosen = chosenTargets(r, f.name);
  out.append(" dnat ").append(f.l3).append(" to ");
  const std::string_view balance = r.rule.balance;
  if (chosen.size() == 1 || (balance != kBalanceRoundRobin && balance != kBalanceSourceHash)) {
    out.append(targetText(f, *chosen.front(), false));
    return;
  }
  int64_t divisor = 0;
  for (const auto* t : chosen) divisor = std::gcd(divisor, t->target.weight);
  int64_t slots = 0;
  for (const auto* t : chosen) slots += t->target.weight / divisor;
  if (balance == kBalanceRoundRobin) {
    out.append("numgen inc mod ").append(std::to_string(slots));
  } else {
    char seed[16];
    std::snprintf(seed, sizeof seed, "0x%08x", sourceHashSeed(r.rule.id));
    out.append("jhash ").append(f.l3).append(" saddr mod ").append(std::to_string(slots));
    out.append(" seed ").append(seed);
  }
  out.append(" map { ");
  int64_t slot = 0;
  for (const auto* t : chosen) {
    std::string target = targetText(f, *t, true);
    for (int64_t k = 0; k < t->target.weight / divisor; ++k, ++slot) {
      if (slot) out.append(", ");
      out.append(std::to_string(slot)).append(" : ").append(target);
    }
  }
  out.append(" }");
}

// The chain of each forwarded rule with several targets: per family it
// serves and protocol, the rule's translation (mark, connection counter,
// DNAT to the chosen target). The nat chains jump to it.
void writeTargetChains(std::string& out, const std::vector<const resolvedRule*>& linear) {
  for (const resolvedRule* r : linear) {
    if (!hasSeveralTargets(r->rule)) continue;
    out.append("  chain ").append(targetChainName(r->rule.id)).append(" {\n");
    for (const auto& f : kFamilies) {
      auto source = sourceMatch(*r, f);
      if (!source) continue;
      for (auto proto : protocolsOf(r->rule.protocol)) {
        out.append("    ").append(*source);
        out.append(proto).append(" dport ").append(std::to_string(r->rule.listen_port));
        out.append(" ct mark set ").append(kConnMark);
        out.append(" counter name ").append(connCounterName(r->rule.id, proto));
        writeTargetPick(out, f, *r);
        out.append("\n");
      }
    }
    out.append("  }\n");
  }
}

// One traffic-counting chain. Rules with lines of their own come first, each
// ending in accept so that a packet is counted once; a line serves both
// families (the connection mark and original port find the rule). Forwarded rules never
// share a port (portConflicts), so each connection matches one line at
// most. accept ends only this chain: other chains on the hook still decide.
void writeCountChain(std::string& out, std::string_view chain, std::string_view hook,
                     bool skip_loopback, const std::vector<const resolvedRule*>& linear,
                     const std::vector<resolvedRule>& forwarded) {
  out.append("  chain ").append(chain).append(" {\n");
  out.append("    type filter hook ").append(hook).append(" priority 0; policy accept;\n");
  if (skip_loopback) out.append("    meta iiftype loopback accept\n");
  writeBandwidthRules(out, forwarded);
  for (const resolvedRule* r : linear) {
    std::string ports = spanText(ListenPortSpan(r->rule));
    for (auto proto : protocolsOf(r->rule.protocol)) {
      out.append("    ct mark ").append(kConnMark).append(" meta l4proto ").append(proto);
      out.append(" ct original proto-dst ").append(ports);
      out.append(" counter name ").append(counterName(r->rule.id, proto)).append(" accept\n");
    }
  }
  for (std::string_view proto : {"tcp", "udp"}) {
    out.append("    ct mark ").append(kConnMark).append(" meta l4proto ").append(proto);
    out.append(" counter name ct original proto-dst map @").append(proto).append("_counters\n");
  }
  out.append("  }\n");
}

}  // namespace

std::string renderRefusal(const resolvedRule& r) {
  for (auto p : protocolsOf(r.rule.protocol)) {
    if (connCounterName(r.rule.id, p).size() > kMaxCounterNameLen) {
      return "rule id too long for an nftables counter name";
    }
  }
  if (hasConnectionLimits(r.rule)) {
    if (r.rule.max_connections < 0 || r.rule.max_connections > kMaxConnectionLimit ||
        r.rule.max_connections_per_ip < 0 || r.rule.max_connections_per_ip > kMaxConnectionLimit) {
      return "connection limit out of range";
    }
    for (auto p : protocolsOf(r.rule.protocol)) {
      if (refusedCounterName(r.rule.id, p).size() > kMaxCounterNameLen ||
          perIP6SetName(r.rule).size() > kMaxCounterNameLen ||
          allConnsSetName(r.rule).size() > kMaxCounterNameLen) {
        return "rule id too long for the nftables names of its connection limits";
      }
    }
  }
  if (r.rule.bandwidth_limit < 0 || r.rule.bandwidth_limit > kMaxBandwidthLimit) {
    return "bandwidth limit out of range";
  }
  if (!r.rule.enabled || !r.resolved()) return "";
  if (!r.refusal.empty()) return r.refusal;
  if (!r.target_ip.empty()) {
    if (std::string why = targetAddressRefusal(r.target_ip); !why.empty()) return why;
  }
  if (!r.target_ip6.empty()) {
    if (std::string why = targetAddress6Refusal(r.target_ip6); !why.empty()) return why;
  }
  auto inRange = [](int64_t port) { return port >= 1 && port <= 65535; };
  if (hasSeveralTargets(r.rule)) {
    if (targetChainName(r.rule.id).size() > kMaxCounterNameLen) {
      return "rule id too long for the nftables chain of its targets";
    }
    if (r.rule.listen_port_end != 0 && r.rule.listen_port_end != r.rule.listen_port) {
      return "a rule with several targets cannot forward a listen port range";
    }
    for (const auto& t : r.targets) {
      if (!t.ip.empty()) {
        if (std::string why = targetAddressRefusal(t.ip); !why.empty()) return why;
      }
      if (!t.ip6.empty()) {
        if (std::string why = targetAddress6Refusal(t.ip6); !why.empty()) return why;
      }
      if (!inRange(t.target.port)) return "target port out of range";
      if (t.target.weight < 1 || t.target.weight > kMaxTargetWeight) {
        return "target weight out of range";
      }
    }
  }
  if (!inRange(r.rule.listen_port)) return "listen port out of range";
  if (!inRange(r.rule.target_port)) return "target port out of range";
  if (r.rule.listen_port_end != 0) {
    PortSpan span = ListenPortSpan(r.rule);
    if (span.last < span.first || !inRange(span.last)) return "listen port range out of order";
    if (span.Count() > kMaxListenPorts) return "listen port range longer than 1000 ports";
    if (!inRange(TargetPortFor(r.rule, span.last))) return "target port range beyond 65535";
  }
  for (const auto& c : r.rule.source_cidrs) {
    if (hasControlByte(TrimSpace(c))) return "source CIDR contains a control character";
  }
  return "";
}

bool isActive(const resolvedRule& r) {
  return r.rule.enabled && r.resolved() && renderRefusal(r).empty();
}

bool servesFamily(const resolvedRule& r, std::string_view family) {
  const Family* f = family == "ipv6" ? &kFamilies[1] : family == "ipv4" ? &kFamilies[0] : nullptr;
  if (f == nullptr || !hasTargetOf(r, *f)) return false;
  return r.rule.source_cidrs.empty() || !joinedPrefixes(r, *f).empty();
}

std::vector<std::string> servedFamilies(const resolvedRule& r) {
  std::vector<std::string> out;
  for (const auto& f : kFamilies) {
    if (servesFamily(r, f.name)) out.emplace_back(f.name);
  }
  return out;
}

std::map<std::string, std::string> portConflicts(const std::vector<resolvedRule>& rules) {
  std::vector<const resolvedRule*> order;
  order.reserve(rules.size());
  for (const auto& r : rules) {
    if (isActive(r)) order.push_back(&r);
  }
  std::stable_sort(order.begin(), order.end(), [](const resolvedRule* a, const resolvedRule* b) {
    if (a->rule.created_at != b->rule.created_at) return a->rule.created_at < b->rule.created_at;
    return a->rule.id < b->rule.id;
  });
  // Per protocol, the spans held so far: first port -> (last port, holder).
  // Held spans never overlap, so the one starting last at or before a
  // span's end is the only one that can reach into it.
  struct Held {
    int64_t last;
    const ForwardRule* holder;
  };
  std::map<int64_t, Held> held[2];
  std::map<std::string, std::string> out;
  for (const resolvedRule* r : order) {
    PortSpan span = ListenPortSpan(r->rule);
    auto protocols = protocolsOf(r->rule.protocol);
    std::string why;
    for (auto p : protocols) {
      auto& spans = held[p == "tcp" ? 0 : 1];
      auto it = spans.upper_bound(span.last);
      if (it == spans.begin()) continue;
      --it;
      if (it->second.last < span.first) continue;
      int64_t port = std::max(span.first, it->first);
      why = "port conflict: " + std::string(p) + " port " + std::to_string(port) +
            " is held by rule " + it->second.holder->name + " (" + it->second.holder->id + ")";
      break;
    }
    if (!why.empty()) {
      out.emplace(r->rule.id, std::move(why));
      continue;
    }
    for (auto p : protocols) held[p == "tcp" ? 0 : 1][span.first] = Held{span.last, &r->rule};
  }
  return out;
}

std::vector<resolvedRule> forwardedRules(const std::vector<resolvedRule>& rules) {
  auto conflicts = portConflicts(rules);
  std::vector<resolvedRule> out;
  for (const auto& r : rules) {
    if (isActive(r) && !conflicts.contains(r.rule.id)) out.push_back(r);
  }
  return out;
}

std::vector<resolvedRule> renderableRules(const std::vector<resolvedRule>& rules) {
  std::vector<resolvedRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    if (renderRefusal(r).empty()) out.push_back(r);
  }
  return out;
}

std::string counterName(std::string_view rule_id, std::string_view protocol) {
  std::string out = "fm_";
  out.reserve(rule_id.size() + protocol.size() + 9);
  for (size_t i = 0; i < rule_id.size();) {
    size_t w = runeWidth(rule_id, i);
    out.push_back(w == 1 && isAlnum(rule_id[i]) ? rule_id[i] : '_');
    i += w;
  }
  out.push_back('_');
  out.append(protocol);
  return out;
}

std::string connCounterName(std::string_view rule_id, std::string_view protocol) {
  return counterName(rule_id, protocol) + "_conn";
}

std::string refusedCounterName(std::string_view rule_id, std::string_view protocol) {
  return counterName(rule_id, protocol) + "_refused";
}

namespace {
// "fm_" + the id as counterName writes it (without the protocol).
std::string ruleObjectName(std::string_view rule_id) {
  std::string name = counterName(rule_id, "");
  name.pop_back();  // the "_" before the protocol
  return name;
}
}  // namespace

std::string perIPSetName(const ForwardRule& rule) {
  return ruleObjectName(rule.id) + "_perip" + std::to_string(rule.max_connections_per_ip);
}

std::string perIP6SetName(const ForwardRule& rule) {
  return ruleObjectName(rule.id) + "_perip6_" + std::to_string(rule.max_connections_per_ip);
}

std::string allConnsSetName(const ForwardRule& rule) {
  return ruleObjectName(rule.id) + "_conns" + std::to_string(rule.max_connections);
}

bool ownLines(const ForwardRule& rule) {
  return !rule.source_cidrs.empty() || ListenPortSpan(rule).Count() > 1 || hasSeveralTargets(rule);
}

std::string targetChainName(std::string_view rule_id) {
  return ruleObjectName(rule_id) + "_targets";
}

uint32_t sourceHashSeed(std::string_view rule_id) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : rule_id) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

std::vector<const resolvedTarget*> chosenTargets(const resolvedRule& r, std::string_view family) {
  const bool v6 = family == "ipv6";
  std::vector<const resolvedTarget*> all, healthy;
  for (const auto& t : r.targets) {
    if ((v6 ? t.ip6 : t.ip).empty()) continue;
    all.push_back(&t);
    if (t.healthy) healthy.push_back(&t);
  }
  return healthy.empty() ? all : healthy;
}

bool hasConnectionLimits(const ForwardRule& rule) {
  return rule.max_connections != 0 || rule.max_connections_per_ip != 0;
}

int64_t bandwidthBurst(int64_t rate) { return std::max<int64_t>(rate, 65536); }

bool parseCIDR(std::string_view text) { return isIPv4Prefix(text) || isIPv6Prefix(text); }

std::vector<std::string> normalizeCIDRs(const std::vector<std::string>& cidrs) {
  std::vector<std::string> out;
  for (const auto& c : cidrs) {
    auto t = TrimSpace(c);
    if (t.empty() || !parseCIDR(t)) continue;
    out.emplace_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<int> sortedPorts(const std::map<int, resolvedRule>& table) {
  std::vector<int> out;
  out.reserve(table.size());
  for (const auto& [port, _] : table) out.push_back(port);
  return out;  // std::map keeps its keys ascending
}

std::vector<int> sortedPortSet(const std::set<int>& ports) {
  return std::vector<int>(ports.begin(), ports.end());
}

std::string joinPorts(const std::vector<int>& ports) {
  std::string out;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i) out.append(", ");
    out.append(std::to_string(ports[i]));
  }
  return out;
}

std::string RenderNFTables(const std::vector<resolvedRule>& rules) {
  const std::vector<resolvedRule> forwarded = forwardedRules(rules);
  // Per family: the port tables of the rules in the sets and maps, and the
  // target addresses. tcp and udp hold the ports of both families (the
  // counter maps).
  PortTable tcp, udp, fam_tcp[2], fam_udp[2];
  std::set<std::string> targets[2];
  std::vector<const resolvedRule*> linear;
  size_t ports = 0;
  for (const auto& r : forwarded) {
    bool served[2];
    for (int i = 0; i < 2; ++i) {
      served[i] = servesFamily(r, kFamilies[i].name);
      if (!served[i]) continue;
      if (r.targets.empty()) {
        targets[i].insert(addressOf(r, kFamilies[i]));
        continue;
      }
      for (const auto& t : r.targets) {
        if (!addressOf(t, kFamilies[i]).empty()) targets[i].insert(addressOf(t, kFamilies[i]));
      }
    }
    // Sources all of a family the target lacks: nothing can reach it.
    if (!served[0] && !served[1]) continue;
    if (ownLines(r.rule)) {
      linear.push_back(&r);
      ports += static_cast<size_t>(ListenPortSpan(r.rule).Count());
      continue;
    }
    for (auto p : protocolsOf(r.rule.protocol)) {
      int port = static_cast<int>(r.rule.listen_port);
      (p == "tcp" ? tcp : udp).emplace(port, &r);
      for (int i = 0; i < 2; ++i) {
        if (served[i]) (p == "tcp" ? fam_tcp[i] : fam_udp[i]).emplace(port, &r);
      }
    }
  }

  std::string out;
  out.reserve(4096 + rules.size() * 480 + ports * 48);
  line(out, "", "flush table inet ferrymesh");
  line(out, "", "table inet ferrymesh {");
  writeCounterObjects(out, rules);
  for (const auto& f : kFamilies) {
    writePortSet(out, named("tcp_ports", f), fam_tcp[f.v6]);
    writePortSet(out, named("udp_ports", f), fam_udp[f.v6]);
  }
  for (const auto& f : kFamilies) {
    writeDNATMap(out, f, named("tcp_dnat", f), fam_tcp[f.v6]);
    writeDNATMap(out, f, named("udp_dnat", f), fam_udp[f.v6]);
  }
  writeCounterMap(out, "tcp_counters", "tcp", tcp, counterName);
  writeCounterMap(out, "udp_counters", "udp", udp, counterName);
  writeCounterMap(out, "tcp_conn_counters", "tcp", tcp, connCounterName);
  writeCounterMap(out, "udp_conn_counters", "udp", udp, connCounterName);
  for (const auto& f : kFamilies) writeIPSet(out, f, targets[f.v6]);
  writeLimitSets(out, forwarded);
  writeTargetChains(out, linear);

  for (bool output : {false, true}) {
    line(out, "  ", output ? "chain output {" : "chain prerouting {");
    line(out, "    ",
         output ? "type nat hook output priority -100; policy accept;"
                : "type nat hook prerouting priority -100; policy accept;");
    if (!output) writeLimitRules(out, forwarded);
    for (const auto& f : kFamilies) {
      writeDNATChain(out, f, "tcp");
      writeDNATChain(out, f, "udp");
    }
    writeLinearRules(out, linear, output);
    line(out, "  ", "}");
  }

  line(out, "  ", "chain postrouting {");
  line(out, "    ", "type nat hook postrouting priority 100; policy accept;");
  // Rules that keep the client's address: their connections leave this
  // chain before the masquerade (forwarded rules never share a port).
  for (const auto& r : forwarded) {
    if (!r.rule.keep_client_ip) continue;
    std::string ports = spanText(ListenPortSpan(r.rule));
    for (auto proto : protocolsOf(r.rule.protocol)) {
      out.append("    ct mark ").append(kConnMark).append(" meta l4proto ").append(proto);
      out.append(" ct original proto-dst ").append(ports).append(" accept\n");
    }
  }
  for (const auto& f : kFamilies) {
    if (targets[f.v6].empty()) continue;
    out.append("    ct mark ").append(kConnMark).append(" ct status dnat ").append(f.l3);
    out.append(" daddr @target_ips").append(f.suffix).append(" counter masquerade\n");
  }
  line(out, "  ", "}");

  writeCountChain(out, "count_forward", "forward", false, linear, forwarded);
  writeCountChain(out, "count_input", "input", true, linear, forwarded);
  writeCountChain(out, "count_output", "output", false, linear, forwarded);
  line(out, "", "}");
  return out;
}

std::string RenderSetFlushPreamble() {
  struct Decl {
    const char* kind;
    const char* name;
    const char* type;
  };
  static constexpr Decl kDecls[] = {
      {"set", "tcp_ports", "inet_service"},
      {"set", "udp_ports", "inet_service"},
      {"set", "tcp_ports6", "inet_service"},
      {"set", "udp_ports6", "inet_service"},
      {"map", "tcp_dnat", "inet_service : ipv4_addr . inet_service"},
      {"map", "udp_dnat", "inet_service : ipv4_addr . inet_service"},
      {"map", "tcp_dnat6", "inet_service : ipv6_addr . inet_service"},
      {"map", "udp_dnat6", "inet_service : ipv6_addr . inet_service"},
      {"map", "tcp_counters", "inet_service : counter"},
      {"map", "udp_counters", "inet_service : counter"},
      {"map", "tcp_conn_counters", "inet_service : counter"},
      {"map", "udp_conn_counters", "inet_service : counter"},
      {"set", "target_ips", "ipv4_addr"},
      {"set", "target_ips6", "ipv6_addr"},
  };
  std::string out = "table inet ferrymesh {\n";
  for (const auto& d : kDecls) {
    out.append("  ").append(d.kind).append(" ").append(d.name).append(" {\n    type ");
    out.append(d.type).append("\n  }\n");
  }
  out += "}\n";
  for (const auto& d : kDecls) {
    out.append("flush ").append(d.kind).append(" inet ferrymesh ").append(d.name).append("\n");
  }
  return out;
}

}  // namespace fm::nft
