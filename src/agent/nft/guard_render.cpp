/*
 * Builds the nft script for the strict guard table and normalises the firewall options around it.
 * RenderFirewallGuard sorts the listen ports of forwarded rules into per-family TCP and UDP sets,
 * or into range lines for multi-port listens. It then writes a flush followed by the table: four
 * port sets, an input chain that drops by default and a forward chain that accepts. The output is
 * deterministic, because ports and ranges live in ordered sets.
 */
#include "agent/nft/guard_render.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "agent/nft/ruleset_render.h"
#include "common/rule_ports.h"
#include "common/strings.h"

namespace fm::nft {

namespace {

void writeInetServiceSet(std::string& out, std::string_view name, const std::vector<int>& ports) {
  out.append("  set ").append(name).append(" {\n");
  out.append("    type inet_service\n");
  // An empty set is declared without an elements line.
  if (!ports.empty()) out.append("    elements = { ").append(joinPorts(ports)).append(" }\n");
  out.append("  }\n");
}

}  // namespace

std::vector<int> normalizePorts(const std::vector<int>& ports) {
  // std::set drops duplicates and sorts: {443, 22, 0, 443, 70000} gives {22, 443}.
  std::set<int> seen;
  for (int p : ports) {
    if (p >= 1 && p <= 65535) seen.insert(p);
  }
  // With no valid port left SSH falls back to 22, so the guard always opens at least one SSH port.
  if (seen.empty()) return {22};
  return std::vector<int>(seen.begin(), seen.end());
}

FirewallOptions normalizeFirewallOptions(std::string_view mode, const std::vector<int>& ssh_ports,
                                         Duration rollback_delay) {
  FirewallOptions o;
  // Only a trimmed, case-insensitive match selects strict: " Strict " does, while anything else,
  // the empty string included, is managed.
  o.mode = ToLower(TrimSpace(mode)) == kModeStrict ? std::string(kModeStrict)
                                                   : std::string(kModeManaged);
  o.ssh_ports = normalizePorts(ssh_ports);
  Duration d = rollback_delay;
  // Zero or negative means 60 s; after that 5 s becomes 15 s, an hour becomes 600 s, and 30 s
  // stays.
  if (d <= Duration::zero()) d = std::chrono::seconds(60);
  if (d < std::chrono::seconds(15)) d = std::chrono::seconds(15);
  if (d > std::chrono::seconds(600)) d = std::chrono::seconds(600);
  o.rollback_delay = d;
  return o;
}

std::string RenderFirewallGuard(const std::vector<resolvedRule>& rules,
                                const std::vector<int>& ssh_ports) {
  // Per family (IPv4, IPv6): a listen port is opened for the families its
  // rule serves only.
  std::set<int> tcp[2], udp[2];
  // Listen ranges are opened by a line each: an element per port would make
  // the sets large and slow to load.
  std::set<std::tuple<int, std::string, std::string>> ranges;  // family, protocol, "first-last"
  for (const auto& r : forwardedRules(rules)) {
    PortSpan span = ListenPortSpan(r.rule);
    for (int f = 0; f < 2; ++f) {
      if (!servesFamily(r, f == 0 ? "ipv4" : "ipv6")) continue;
      for (auto p : protocolsOf(r.rule.protocol)) {
        // A listen span over several ports becomes one range line per family and protocol, e.g.
        // 1000 to 1002 over TCP for IPv4 gives (0, "tcp", "1000-1002"); a single port goes into
        // the family's set.
        if (span.Count() > 1) {
          ranges.emplace(f, std::string(p),
                         std::to_string(span.first) + "-" + std::to_string(span.last));
        } else {
          (p == "tcp" ? tcp : udp)[f].insert(static_cast<int>(span.first));
        }
      }
    }
  }
  std::vector<int> ssh = normalizePorts(ssh_ports);

  std::string out;
  // The flush empties the table before the definition, so loading the script again replaces the
  // rules instead of adding to them.
  out.append("flush table inet ferrymesh_guard\n");
  out.append("table inet ferrymesh_guard {\n");
  writeInetServiceSet(out, "tcp_public_ports", sortedPortSet(tcp[0]));
  writeInetServiceSet(out, "udp_public_ports", sortedPortSet(udp[0]));
  writeInetServiceSet(out, "tcp_public_ports6", sortedPortSet(tcp[1]));
  writeInetServiceSet(out, "udp_public_ports6", sortedPortSet(udp[1]));
  out.append("  chain input {\n");
  out.append("    type filter hook input priority filter; policy drop;\n");
  out.append("    iifname \"lo\" accept\n");
  // Established traffic is accepted before invalid packets are dropped, and marked connections are
  // accepted before any port test.
  out.append("    ct state established,related accept\n");
  out.append("    ct state invalid drop\n");
  out.append("    ct mark ").append(kConnMark).append(" accept\n");
  out.append("    ip protocol icmp accept\n");
  // meta l4proto looks past extension headers (multicast listener reports
  // carry a hop-by-hop header): IPv6 needs its neighbour discovery.
  out.append("    meta l4proto ipv6-icmp accept\n");
  // SSH ports are opened for both families, listed inline rather than through a set.
  out.append("    tcp dport { ").append(joinPorts(ssh)).append(" } accept\n");
  static constexpr std::string_view kNfproto[] = {"ipv4", "ipv6"};
  static constexpr std::string_view kSuffix[] = {"", "6"};
  for (int f = 0; f < 2; ++f) {
    for (std::string_view proto : {"tcp", "udp"}) {
      // A family and protocol with no single ports gets no set reference.
      if ((proto == "tcp" ? tcp : udp)[f].empty()) continue;
      out.append("    meta nfproto ").append(kNfproto[f]).append(" ").append(proto);
      out.append(" dport @").append(proto).append("_public_ports").append(kSuffix[f]);
      out.append(" accept\n");
    }
  }
  // Ranges come out in tuple order: family, then protocol, then text.
  for (const auto& [f, proto, span] : ranges) {
    out.append("    meta nfproto ").append(kNfproto[f]).append(" ").append(proto);
    out.append(" dport ").append(span).append(" accept\n");
  }
  // The counter counts what the input policy would drop anyway.
  out.append("    counter drop\n");
  out.append("  }\n");
  out.append("  chain forward {\n");
  // The forward chain accepts everything; the guard filters only input.
  out.append("    type filter hook forward priority filter; policy accept;\n");
  out.append("  }\n");
  out.append("}\n");
  return out;
}

}  // namespace fm::nft
