#include "panel/store/rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <string>

#include "common/crypto.h"
#include "common/strings.h"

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

// A host name: dot-separated labels of letters, digits, '-' and '_', each
// 1 to 63 bytes; one trailing dot allowed.
bool isHostName(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty()) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// Why an address cannot be a forwarding target, or "" when it can: the
// node would forward to itself (loopback, unspecified: "this host") or to
// no single host (multicast, broadcast).
std::string_view badTargetAddress(std::string_view host) {
  std::string text(host);
  unsigned char a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) {
    if (a[0] == 127) return "a loopback address";
    if (a[0] == 0) return "an unspecified address";
    if (a[0] >= 224 && a[0] <= 239) return "a multicast address";
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return "a broadcast address";
    return "";
  }
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return "";
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a, a + 12, kMapped)) {
    char v4[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, a + 12, v4, sizeof v4) == nullptr) return "";
    return badTargetAddress(v4);
  }
  bool zero_prefix = std::all_of(a, a + 15, [](unsigned char b) { return b == 0; });
  if (zero_prefix && a[15] == 1) return "a loopback address";
  if (zero_prefix && a[15] == 0) return "an unspecified address";
  if (a[0] == 0xff) return "a multicast address";
  return "";
}

bool isLocalhostName(std::string_view host) {
  std::string h = ToLower(std::string(host));
  if (h.ends_with('.')) h.pop_back();
  return h == "localhost" || h.ends_with(".localhost");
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
  if (!rule.id.empty() && (rule.id.size() > kMaxRuleIDBytes || !isIDText(rule.id))) {
    return bad("invalid rule id: at most 64 letters, digits, '_', '-' or '.'");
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
  std::string_view why = badTargetAddress(host);
  if (!why.empty()) return bad("target host must not be " + std::string(why));
  if (isLocalhostName(host)) return bad("target host must not be localhost");
  unsigned char buf[16];
  const std::string h(host);
  bool is_address =
      inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
  if (!is_address && !isHostName(host)) return bad("invalid target host " + h);
  if (rule.quota_reset_day < 0 || rule.quota_reset_day > 28) {
    return bad("quota reset day must be between 0 and 28");
  }
  return {};
}

}  // namespace fm::panel
