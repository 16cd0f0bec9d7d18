#include "agent/nft/ruleset_render.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "agent/nft/resolver.h"
#include "common/strings.h"

namespace fm::nft {

std::vector<std::string_view> protocolsOf(std::string_view protocol) {
  if (protocol == "tcp") return {"tcp"};
  if (protocol == "udp") return {"udp"};
  if (protocol == "both") return {"tcp", "udp"};
  return {};
}

namespace {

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

using PortTable = std::map<int, resolvedRule>;

bool hasControlByte(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The prefixes written for a source-restricted rule: only IPv4 prefixes can
// match in an ip-family table (an IPv6 prefix would make nft reject the whole
// script), joined by ", "; "" when none is left.
std::string joinedIPv4Prefixes(const resolvedRule& r) {
  std::string joined;
  for (const auto& p : normalizeCIDRs(r.rule.source_cidrs)) {
    if (!isIPv4Prefix(p)) continue;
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
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& n : names) out.append("  counter ").append(n).append(" {}\n");
}

void writePortSet(std::string& out, std::string_view name, const PortTable& table) {
  std::vector<std::string> items;
  for (int port : sortedPorts(table)) items.push_back(std::to_string(port));
  block(out, "set", name, "type inet_service", items);
}

void writeDNATMap(std::string& out, std::string_view name, const PortTable& table) {
  std::vector<std::string> items;
  for (int port : sortedPorts(table)) {
    const auto& r = table.at(port);
    items.push_back(std::to_string(port) + " : " + r.target_ip + " . " +
                    std::to_string(r.rule.target_port));
  }
  block(out, "map", name, "type inet_service : ipv4_addr . inet_service", items);
}

// naming is counterName or connCounterName.
void writeCounterMap(std::string& out, std::string_view name, std::string_view protocol,
                     const PortTable& table,
                     std::string (*naming)(std::string_view, std::string_view)) {
  std::vector<std::string> items;
  for (int port : sortedPorts(table)) {
    items.push_back(std::to_string(port) + " : " + naming(table.at(port).rule.id, protocol));
  }
  block(out, "map", name, "type inet_service : counter", items);
}

void writeIPSet(std::string& out, std::string_view name, const std::set<std::string>& addrs) {
  std::vector<std::string> items(addrs.begin(), addrs.end());
  block(out, "set", name, "type ipv4_addr", items);
}

void writeDNATChain(std::string& out, std::string_view proto, std::string_view port_set,
                    std::string_view counter_map, std::string_view dnat_map) {
  out.append("    ").append(proto).append(" dport @").append(port_set);
  out.append(" ct mark set ").append(kConnMark);
  out.append(" counter name ").append(proto).append(" dport map @").append(counter_map);
  out.append(" dnat ip to ").append(proto).append(" dport map @").append(dnat_map).append("\n");
}

void writeLinearRules(std::string& out, const std::vector<resolvedRule>& rules) {
  for (const auto& r : rules) {
    std::string joined = joinedIPv4Prefixes(r);
    if (joined.empty()) continue;
    for (auto proto : protocolsOf(r.rule.protocol)) {
      out.append("    ip saddr { ").append(joined).append(" } ");
      out.append(proto).append(" dport ").append(std::to_string(r.rule.listen_port));
      out.append(" ct mark set ").append(kConnMark);
      out.append(" counter name ").append(connCounterName(r.rule.id, proto));
      out.append(" dnat ip to ").append(r.target_ip).append(":");
      out.append(std::to_string(r.rule.target_port)).append("\n");
    }
  }
}

// One traffic-counting chain. Source-restricted rules come first, each
// ending in accept so that a packet is counted once even where two such
// rules overlap (the first one in input order took the connection in the nat
// chain, and it is the first one here). A source-restricted rule whose port
// a map-mode rule of the same protocol also holds never receives a
// connection (the map rule comes first in the nat chain), so it gets no line
// here. accept ends only this chain: other chains on the hook still decide.
void writeCountChain(std::string& out, std::string_view chain, std::string_view hook,
                     bool skip_loopback, const std::vector<resolvedRule>& linear,
                     const PortTable& tcp, const PortTable& udp) {
  out.append("  chain ").append(chain).append(" {\n");
  out.append("    type filter hook ").append(hook).append(" priority 0; policy accept;\n");
  if (skip_loopback) out.append("    meta iiftype loopback accept\n");
  for (const auto& r : linear) {
    std::string joined = joinedIPv4Prefixes(r);
    if (joined.empty()) continue;
    int port = static_cast<int>(r.rule.listen_port);
    for (auto proto : protocolsOf(r.rule.protocol)) {
      if ((proto == "tcp" ? tcp : udp).contains(port)) continue;
      out.append("    ct mark ").append(kConnMark).append(" meta l4proto ").append(proto);
      out.append(" ct original ip saddr { ").append(joined).append(" }");
      out.append(" ct original proto-dst ").append(std::to_string(port));
      out.append(" counter name ").append(counterName(r.rule.id, proto)).append(" accept\n");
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
  if (!r.rule.enabled || r.target_ip.empty()) return "";
  if (!r.refusal.empty()) return r.refusal;
  if (std::string why = targetAddressRefusal(r.target_ip); !why.empty()) return why;
  auto inRange = [](int64_t port) { return port >= 1 && port <= 65535; };
  if (!inRange(r.rule.listen_port)) return "listen port out of range";
  if (!inRange(r.rule.target_port)) return "target port out of range";
  for (const auto& c : r.rule.source_cidrs) {
    if (hasControlByte(TrimSpace(c))) return "source CIDR contains a control character";
  }
  return "";
}

bool isActive(const resolvedRule& r) {
  return r.rule.enabled && !r.target_ip.empty() && renderRefusal(r).empty();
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
  PortTable tcp, udp;
  std::set<std::string> targets;
  std::vector<resolvedRule> linear;
  for (const auto& r : rules) {
    if (!isActive(r)) continue;
    targets.insert(r.target_ip);
    if (!r.rule.source_cidrs.empty()) {
      linear.push_back(r);
      continue;
    }
    int port = static_cast<int>(r.rule.listen_port);
    for (auto p : protocolsOf(r.rule.protocol)) {
      (p == "tcp" ? tcp : udp).insert_or_assign(port, r);
    }
  }

  std::string out;
  out.reserve(4096 + rules.size() * 320);
  line(out, "", "flush table ip ferrymesh");
  line(out, "", "table ip ferrymesh {");
  writeCounterObjects(out, rules);
  writePortSet(out, "tcp_ports", tcp);
  writePortSet(out, "udp_ports", udp);
  writeDNATMap(out, "tcp_dnat", tcp);
  writeDNATMap(out, "udp_dnat", udp);
  writeCounterMap(out, "tcp_counters", "tcp", tcp, counterName);
  writeCounterMap(out, "udp_counters", "udp", udp, counterName);
  writeCounterMap(out, "tcp_conn_counters", "tcp", tcp, connCounterName);
  writeCounterMap(out, "udp_conn_counters", "udp", udp, connCounterName);
  writeIPSet(out, "target_ips", targets);

  line(out, "  ", "chain prerouting {");
  line(out, "    ", "type nat hook prerouting priority -100; policy accept;");
  writeDNATChain(out, "tcp", "tcp_ports", "tcp_conn_counters", "tcp_dnat");
  writeDNATChain(out, "udp", "udp_ports", "udp_conn_counters", "udp_dnat");
  writeLinearRules(out, linear);
  line(out, "  ", "}");

  line(out, "  ", "chain output {");
  line(out, "    ", "type nat hook output priority -100; policy accept;");
  writeDNATChain(out, "tcp", "tcp_ports", "tcp_conn_counters", "tcp_dnat");
  writeDNATChain(out, "udp", "udp_ports", "udp_conn_counters", "udp_dnat");
  line(out, "  ", "}");

  line(out, "  ", "chain postrouting {");
  line(out, "    ", "type nat hook postrouting priority 100; policy accept;");
  if (!targets.empty()) {
    out.append("    ct mark ").append(kConnMark);
    out.append(" ct status dnat ip daddr @target_ips counter masquerade\n");
  }
  line(out, "  ", "}");

  writeCountChain(out, "count_forward", "forward", false, linear, tcp, udp);
  writeCountChain(out, "count_input", "input", true, linear, tcp, udp);
  writeCountChain(out, "count_output", "output", false, linear, tcp, udp);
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
      {"map", "tcp_dnat", "inet_service : ipv4_addr . inet_service"},
      {"map", "udp_dnat", "inet_service : ipv4_addr . inet_service"},
      {"map", "tcp_counters", "inet_service : counter"},
      {"map", "udp_counters", "inet_service : counter"},
      {"map", "tcp_conn_counters", "inet_service : counter"},
      {"map", "udp_conn_counters", "inet_service : counter"},
      {"set", "target_ips", "ipv4_addr"},
  };
  std::string out = "table ip ferrymesh {\n";
  for (const auto& d : kDecls) {
    out += std::string("  ") + d.kind + " " + d.name + " {\n    type " + d.type + "\n  }\n";
  }
  out += "}\n";
  for (const auto& d : kDecls) {
    out += std::string("flush ") + d.kind + " ip ferrymesh " + d.name + "\n";
  }
  return out;
}

}  // namespace fm::nft
