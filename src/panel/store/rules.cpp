#include "panel/store/rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "common/crypto.h"
#include "common/rule_ports.h"
#include "common/strings.h"
#include "common/target_check.h"

namespace fm::panel {

bool isCIDR(std::string_view text) {
  // The address parser reads a C string: a NUL inside would end it early.
  if (text.find('\0') != std::string_view::npos) return false;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // inet_pton is strict: dotted quads without leading zeros, IPv6 without a
  // zone, nothing around the address.
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return n <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n <= 128;
  return false;
}

namespace {

// Bounds on rule fields. They keep one rule's share of the document and of
// a heartbeat reply small (the agent refuses replies over 4 MiB) and every
// name within what nft and the browser show comfortably.
constexpr size_t kMaxRuleIDBytes = 64;  // generated ids are "rul_" and 12 characters
constexpr size_t kMaxRefIDBytes = 64;   // node_id, user_id
constexpr size_t kMaxRuleNameBytes = 128;
constexpr size_t kMaxDescriptionBytes = 4096;
constexpr size_t kMaxTags = 32;
constexpr size_t kMaxTagBytes = 64;
constexpr size_t kMaxSourceCIDRs = 256;
constexpr size_t kMaxCIDRBytes = 64;
constexpr size_t kMaxHostBytes = 253;  // a DNS name's limit
// One rule's listen range: the agent writes an element per port into each
// of its sets and maps.
constexpr int64_t kMaxListenPorts = 1000;
// Connection limits: far beyond what conntrack holds on one node.
constexpr int64_t kMaxConnectionLimit = 1000000;
// Bandwidth limits in bytes per second: the kernel keeps a policer's burst
// (one second of the rate) in 32 bits; below 8 KiB/s whole packets would
// hardly pass.
constexpr int64_t kMinBandwidthLimit = 8192;
constexpr int64_t kMaxBandwidthLimit = 4000000000;
// Targets of one rule: the agent checks each on its own schedule and keeps
// a map element per healthy one.
constexpr size_t kMaxTargets = 16;
constexpr int64_t kMaxTargetWeight = 100;

// Any byte below 0x20 or 0x7f; line feed and tab count too unless allowed.
bool hasControl(std::string_view s, bool allow_lines = false) {
  return std::any_of(s.begin(), s.end(), [&](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (allow_lines && (c == '\n' || c == '\t')) return false;
    return c < 0x20 || c == 0x7f;
  });
}

bool isIDText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

// Why host cannot be a rule's target (the checks of target_host), or "".
std::string targetHostProblem(const std::string& raw) {
  if (TrimSpace(raw).empty()) return "target host is required";
  if (hasControl(raw)) return "target host contains control characters";
  std::string_view host = TrimSpace(raw);
  if (host.size() > kMaxHostBytes) {
    return "target host is too long (at most " + std::to_string(kMaxHostBytes) + " bytes)";
  }
  return TargetHostProblem(host);
}

// The multi-target fields: the targets list, balance mode and checks.
std::string targetsProblem(const ForwardRule& rule) {
  if (rule.targets.size() > kMaxTargets) {
    return "too many targets (at most " + std::to_string(kMaxTargets) + ")";
  }
  std::set<std::pair<std::string, int64_t>> seen;
  for (size_t i = 0; i < rule.targets.size(); ++i) {
    const RuleTarget& t = rule.targets[i];
    std::string where = "targets[";
    where += std::to_string(i);
    where += "]: ";
    if (std::string why = targetHostProblem(t.host); !why.empty()) return where + why;
    if (t.port < 1 || t.port > 65535) return where + "port out of range";
    if (t.weight < 1 || t.weight > kMaxTargetWeight) {
      return where + "weight must be between 1 and " + std::to_string(kMaxTargetWeight);
    }
    std::string host(TrimSpace(t.host));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!seen.emplace(host, t.port).second) {
      std::string dup = "duplicate target ";
      dup += host;
      dup += ":";
      dup += std::to_string(t.port);
      return dup;
    }
  }
  if (rule.targets.size() > 1 && rule.listen_port_end > rule.listen_port) {
    return "a rule with several targets listens on one port, not a listen port range";
  }
  if (!rule.balance.empty() && rule.balance != kBalanceFailover &&
      rule.balance != kBalanceRoundRobin && rule.balance != kBalanceSourceHash) {
    return "balance must be failover, round_robin, or source_hash";
  }
  const HealthCheck& hc = rule.health_check;
  struct Bound {
    std::string_view name;
    int64_t value, lo, hi;
  };
  for (const Bound& b :
       {Bound{"interval_s", hc.interval_s, 1, 300}, Bound{"timeout_ms", hc.timeout_ms, 100, 10000},
        Bound{"rise", hc.rise, 1, 10}, Bound{"fall", hc.fall, 1, 10}}) {
    // Zero is a field left out: it reads as its default.
    if (b.value == 0 || (b.value >= b.lo && b.value <= b.hi)) continue;
    std::string why = "health check ";
    why += b.name;
    why += " must be between " + std::to_string(b.lo) + " and " + std::to_string(b.hi);
    return why;
  }
  return "";
}
}  // namespace

Status validateRule(const ForwardRule& rule) {
  auto bad = [](std::string_view detail) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, detail));
  };
  auto at_most = [](std::string_view what, size_t n, std::string_view unit) {
    return std::string(what) + " is too long (at most " + std::to_string(n) + " " +
           std::string(unit) + ")";
  };
  if (TrimSpace(rule.name).empty()) return bad("rule name is required");
  if (rule.protocol != "tcp" && rule.protocol != "udp" && rule.protocol != "both") {
    return bad("protocol must be tcp, udp, or both");
  }
  auto in_range = [](int64_t p) { return p >= 1 && p <= 65535; };
  if (!in_range(rule.listen_port) || !in_range(rule.target_port)) return bad("port out of range");
  if (rule.listen_port_end != 0) {
    if (rule.listen_port_end < rule.listen_port || rule.listen_port_end > 65535) {
      return bad("listen port end must be 0 or between the listen port and 65535");
    }
    const PortSpan span = ListenPortSpan(rule);
    if (span.Count() > kMaxListenPorts) {
      return bad("port range too long (at most " + std::to_string(kMaxListenPorts) + " ports)");
    }
    if (TargetPortFor(rule, span.last) > 65535) return bad("target port range beyond 65535");
  }
  if (TrimSpace(rule.target_host).empty()) return bad("target host is required");
  if (rule.source_cidrs.size() > kMaxSourceCIDRs) {
    return bad("too many source cidrs (at most " + std::to_string(kMaxSourceCIDRs) + ")");
  }
  for (const auto& cidr : rule.source_cidrs) {
    // Checked before the address parser, which would stop at a NUL byte.
    if (hasControl(cidr)) return bad("source cidr contains control characters");
    if (cidr.size() > kMaxCIDRBytes) return bad(at_most("source cidr", kMaxCIDRBytes, "bytes"));
    if (TrimSpace(cidr).empty()) continue;
    if (!isCIDR(cidr)) return bad("invalid source cidr " + cidr);
  }

  // Every other text field: no control bytes (the description may hold line
  // feeds and tabs), bounded lengths.
  // An id of dots alone would name "." or ".." in a path, which the router
  // cleans away before any handler could reach the rule.
  if (!rule.id.empty() && (rule.id.size() > kMaxRuleIDBytes || !isIDText(rule.id) ||
                           rule.id.find_first_not_of('.') == std::string::npos)) {
    return bad("invalid rule id: at most 64 letters, digits, '_', '-' or '.', not dots alone");
  }
  if (hasControl(rule.name)) return bad("rule name contains control characters");
  if (rule.name.size() > kMaxRuleNameBytes) {
    return bad(at_most("rule name", kMaxRuleNameBytes, "bytes"));
  }
  for (const auto& [what, value] :
       {std::pair<std::string_view, const std::string&>{"node id", rule.node_id},
        {"owner user id", rule.user_id}}) {
    if (hasControl(value)) return bad(std::string(what) + " contains control characters");
    if (value.size() > kMaxRefIDBytes) return bad(at_most(what, kMaxRefIDBytes, "bytes"));
  }
  if (hasControl(rule.description, true)) {
    return bad("description contains control characters");
  }
  if (rule.description.size() > kMaxDescriptionBytes) {
    return bad(at_most("description", kMaxDescriptionBytes, "bytes"));
  }
  if (rule.tags.size() > kMaxTags) {
    return bad("too many tags (at most " + std::to_string(kMaxTags) + ")");
  }
  for (const auto& tag : rule.tags) {
    if (hasControl(tag)) return bad("tag contains control characters");
    if (tag.size() > kMaxTagBytes) return bad(at_most("tag", kMaxTagBytes, "bytes"));
  }

  // The target: an address the node can forward to, or a host name.
  if (hasControl(rule.target_host)) return bad("target host contains control characters");
  std::string_view host = TrimSpace(rule.target_host);
  if (host.size() > kMaxHostBytes) return bad(at_most("target host", kMaxHostBytes, "bytes"));
  if (std::string why = TargetHostProblem(host); !why.empty()) return bad(why);
  if (std::string why = targetsProblem(rule); !why.empty()) return bad(why);
  if (rule.quota_reset_day < 0 || rule.quota_reset_day > 28) {
    return bad("quota reset day must be between 0 and 28");
  }
  if (rule.max_connections < 0 || rule.max_connections > kMaxConnectionLimit) {
    return bad("max connections must be between 0 and " + std::to_string(kMaxConnectionLimit));
  }
  if (rule.max_connections_per_ip < 0 || rule.max_connections_per_ip > kMaxConnectionLimit) {
    return bad("max connections per ip must be between 0 and " +
               std::to_string(kMaxConnectionLimit));
  }
  if (rule.bandwidth_limit != 0 &&
      (rule.bandwidth_limit < kMinBandwidthLimit || rule.bandwidth_limit > kMaxBandwidthLimit)) {
    return bad("bandwidth limit must be 0 or between " + std::to_string(kMinBandwidthLimit) +
               " and " + std::to_string(kMaxBandwidthLimit) + " bytes per second");
  }
  return {};
}

void NormalizeRuleTargets(ForwardRule& rule) {
  if (rule.targets.empty()) {
    rule.targets.push_back(RuleTarget{rule.target_host, rule.target_port, 1});
  } else {
    rule.target_host = rule.targets.front().host;
    rule.target_port = rule.targets.front().port;
  }
  for (RuleTarget& t : rule.targets) {
    if (t.weight == 0) t.weight = 1;
  }
  if (rule.targets.size() > 1) {
    HealthCheck& hc = rule.health_check;
    if (hc.interval_s == 0) hc.interval_s = kHealthCheckDefault.interval_s;
    if (hc.timeout_ms == 0) hc.timeout_ms = kHealthCheckDefault.timeout_ms;
    if (hc.rise == 0) hc.rise = kHealthCheckDefault.rise;
    if (hc.fall == 0) hc.fall = kHealthCheckDefault.fall;
  }
}

}  // namespace fm::panel
