/*
 * Validates and trims the heartbeat an agent sends. HeartbeatProblem runs one Checker over the
 * fields in a fixed order: node identity, free texts, words, then the private_ips, counters,
 * diagnostics and rule_reports lists. It returns the first failure's field path and reason, or an
 * empty string. Nested paths such as rule_reports[3].probes[1].error come from at(). Each list
 * loop stops once the checker has failed, so an oversized list is not walked. ClipHeartbeat works
 * from the agent's side with the same constants: clip cuts free texts, keepFirst truncates lists,
 * and form-checked fields are left untouched.
 */
#include "common/agent_report.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string_view>

namespace fm {
namespace {

// Plain ASCII range tests, independent of locale and safe for negative char values.
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return isLower(c) || (c >= 'A' && c <= 'Z'); }

template <typename Pred>
bool allOf(std::string_view s, Pred pred) {
  return std::all_of(s.begin(), s.end(), pred);
}

// Control characters other than line feed and tab (lines of an error
// output) have no place in a report.
bool textChar(char c) {
  // Bytes at 0x80 and above pass, so UTF-8 text is accepted. Only 0x00–0x1f (other than tab and
  // line feed) and 0x7f are refused.
  const auto u = static_cast<unsigned char>(c);
  return c == '\n' || c == '\t' || (u >= 0x20 && u != 0x7f);
}

bool isAddress(std::string_view s) {
  // Length and character checks run first, so inet_pton never sees an embedded NUL. A NUL would
  // end the C string early and let the bytes after it go unchecked.
  if (s.empty() || s.size() > kMaxReportAddressBytes || !allOf(s, textChar)) return false;
  const std::string text(s);
  // 16 bytes fit an IPv6 address, the larger output. The parsed value is discarded; only success
  // matters.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Collects the first problem; later checks are skipped once one is found.
class Checker {
 public:
  bool ok() const { return problem_.empty(); }
  const std::string& problem() const { return problem_; }

  // Only the first failure is recorded. Later calls leave the message unchanged, so callers can
  // keep checking without testing ok() after each step.
  void fail(const std::string& field, std::string_view why) {
    if (ok()) problem_ = field + ": " + std::string(why);
  }
  bool bounded(const std::string& field, std::string_view v, size_t max) {
    // Returns whether the value fits. Callers skip form checks on an overlong value, so the
    // reported reason is its length.
    if (v.size() <= max) return true;
    fail(field, "longer than " + std::to_string(max) + " bytes");
    return false;
  }
  void text(const std::string& field, std::string_view v, size_t max) {
    if (bounded(field, v, max) && !allOf(v, textChar)) fail(field, "holds control characters");
  }
  // Stricter than text: tab and line feed are refused as well.
  void ruleID(const std::string& field, std::string_view v) {
    if (bounded(field, v, kMaxReportIDBytes) &&
        !allOf(v, [](char c) { return textChar(c) && c != '\n' && c != '\t'; })) {
      fail(field, "holds control characters");
    }
  }
  // A lower-case word; empty allowed when optional.
  void word(const std::string& field, std::string_view v, bool optional) {
    // An overlong word is reported as too long rather than as malformed.
    if (!bounded(field, v, kMaxReportWordBytes)) return;
    // Example: "x86_64" passes; "Linux" fails for the capital letter, and an empty value fails
    // only when the field is not optional.
    if ((v.empty() && !optional) ||
        !allOf(v, [](char c) { return isLower(c) || isDigit(c) || c == '_'; })) {
      fail(field, "not a lower-case word");
    }
  }
  void oneOf(const std::string& field, std::string_view v,
             std::initializer_list<std::string_view> allowed) {
    if (std::find(allowed.begin(), allowed.end(), v) != allowed.end()) return;
    std::string list;
    // Builds the message from the allowed values, e.g. "must be one of tcp, udp".
    for (std::string_view a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
    fail(field, "must be one of " + list);
  }
  void count(const std::string& field, size_t n, size_t max) {
    if (n > max) fail(field, "more than " + std::to_string(max) + " entries");
  }

 private:
  std::string problem_;
};

// Builds field paths. at("rule_reports", 2, "target_ip") gives rule_reports[2].target_ip, and
// nesting at("rule_reports", 2, at("probes", 1)) gives rule_reports[2].probes[1].
std::string at(std::string_view list, size_t i, std::string_view field = "") {
  std::string out(list);
  out += '[';
  out += std::to_string(i);
  out += ']';
  if (!field.empty()) {
    out += '.';
    out += field;
  }
  return out;
}

void checkProbe(Checker& c, const std::string& p, const RuleProbeResult& r) {
  c.ruleID(p + ".rule_id", r.rule_id);
  c.oneOf(p + ".protocol", r.protocol, {"tcp", "udp"});
  c.text(p + ".target_host", r.target_host, kMaxReportHostBytes);
  // text allows line feeds and tabs, but a host must be a single line, so they are refused here
  // separately.
  if (r.target_host.find_first_of("\n\t") != std::string::npos) {
    c.fail(p + ".target_host", "holds control characters");
  }
  // Zero is accepted for port and latency, and both upper bounds are inclusive.
  if (r.target_port < 0 || r.target_port > 65535) c.fail(p + ".target_port", "out of range");
  if (r.latency_ms < 0 || r.latency_ms > 3'600'000) c.fail(p + ".latency_ms", "out of range");
  c.text(p + ".error", r.error, kMaxReportTextBytes);
}

void checkReport(Checker& c, size_t i, const RuleApplyReport& r) {
  c.ruleID(at("rule_reports", i, "rule_id"), r.rule_id);
  c.oneOf(at("rule_reports", i, "state"), r.state, {"applied", "dry_run", "error", "skipped"});
  c.text(at("rule_reports", i, "message"), r.message, kMaxReportTextBytes);
  // Empty addresses are allowed. A non-empty one may be IPv4 or IPv6 in either field, since
  // isAddress accepts both.
  if (!r.target_ip.empty() && !isAddress(r.target_ip)) {
    c.fail(at("rule_reports", i, "target_ip"), "not an IP address");
  }
  if (!r.target_ip6.empty() && !isAddress(r.target_ip6)) {
    c.fail(at("rule_reports", i, "target_ip6"), "not an IP address");
  }
  // More than two entries fail here, and the per-entry loop then does not run.
  c.count(at("rule_reports", i, "families"), r.families.size(), 2);
  for (size_t k = 0; c.ok() && k < r.families.size(); ++k) {
    c.oneOf(at("rule_reports", i, at("families", k)), r.families[k], {"ipv4", "ipv6"});
  }
  c.count(at("rule_reports", i, "counters"), r.counters.size(), kMaxReportRuleCounters);
  for (size_t k = 0; c.ok() && k < r.counters.size(); ++k) {
    const std::string& name = r.counters[k];
    const std::string field = at("rule_reports", i, at("counters", k));
    // An overlong name ends the loop at once, so the length is what gets reported.
    if (!c.bounded(field, name, kMaxReportCounterBytes)) break;
    // A name needs something after the fm_ prefix: fm_ alone is refused, fm_r1_tcp passes, and
    // fm-x fails for the hyphen.
    if (!name.starts_with("fm_") || name.size() == 3 ||
        !allOf(name, [](char ch) { return isLetter(ch) || isDigit(ch) || ch == '_'; })) {
      c.fail(field, "not a counter name");
    }
  }
  c.count(at("rule_reports", i, "probes"), r.probes.size(), kMaxReportRuleProbes);
  for (size_t k = 0; c.ok() && k < r.probes.size(); ++k) {
    checkProbe(c, at("rule_reports", i, at("probes", k)), r.probes[k]);
  }
}

// Cuts s to at most max bytes without splitting a UTF-8 sequence and
// replaces characters that textChar refuses (and, unless lines, line feeds
// and tabs) with '?'.
void clip(std::string& s, size_t max, bool lines = true) {
  if (s.size() > max) {
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
  }
  for (char& ch : s) {
    // Bytes are replaced one for one after the cut, so the length stays within max and bytes of
    // 0x80 and above are left alone.
    if (!textChar(ch) || (!lines && (ch == '\n' || ch == '\t'))) ch = '?';
  }
}

template <typename T>
void keepFirst(List<T>& list, size_t max) {
  if (list.size() > max) list.resize(max);
}

}  // namespace

std::string HeartbeatProblem(const AgentHeartbeatRequest& req) {
  Checker c;
  // An empty node id is refused as not an id even though it is within bounds.
  if (c.bounded("node_id", req.node_id, kMaxReportIDBytes) &&
      (req.node_id.empty() || !allOf(req.node_id, [](char ch) {
         return isLetter(ch) || isDigit(ch) || ch == '_' || ch == '-' || ch == '.';
       }))) {
    c.fail("node_id", "not an id");
  }
  if (c.bounded("agent_version", req.agent_version, kMaxReportVersionBytes) &&
      !allOf(req.agent_version, [](char ch) { return ch > 0x20 && ch < 0x7f; })) {
    c.fail("agent_version", "not printable ASCII without blanks");
  }
  c.text("hostname", req.hostname, kMaxReportHostBytes);
  if (req.hostname.find_first_of("\n\t") != std::string::npos) {
    c.fail("hostname", "holds control characters");
  }
  // All four words are optional here, so an agent that leaves them empty still passes.
  c.word("os", req.os, true);
  c.word("arch", req.arch, true);
  c.word("forwarding_mode", req.forwarding_mode, true);
  c.word("firewall_mode", req.firewall_mode, true);
  c.text("last_error", req.last_error, kMaxReportTextBytes);
  c.text("ruleset_preview", req.ruleset_preview, kMaxReportPreviewBytes);

  c.count("private_ips", req.private_ips.size(), kMaxReportAddresses);
  for (size_t i = 0; c.ok() && i < req.private_ips.size(); ++i) {
    if (!isAddress(req.private_ips[i])) c.fail(at("private_ips", i), "not an IP address");
  }

  c.count("counters", req.counters.size(), 2 * kMaxReportRules);
  for (size_t i = 0; c.ok() && i < req.counters.size(); ++i) {
    c.ruleID(at("counters", i, "rule_id"), req.counters[i].rule_id);
    c.oneOf(at("counters", i, "protocol"), req.counters[i].protocol, {"tcp", "udp"});
  }

  c.count("diagnostics", req.diagnostics.size(), kMaxReportFindings);
  for (size_t i = 0; c.ok() && i < req.diagnostics.size(); ++i) {
    const Finding& f = req.diagnostics[i];
    c.word(at("diagnostics", i, "severity"), f.severity, false);
    // As with node_id, an empty code is refused. Codes also allow '.', so a dotted code such as
    // net.forward passes.
    if (c.bounded(at("diagnostics", i, "code"), f.code, kMaxReportCodeBytes) &&
        (f.code.empty() || !allOf(f.code, [](char ch) {
           return isLower(ch) || isDigit(ch) || ch == '_' || ch == '.';
         }))) {
      c.fail(at("diagnostics", i, "code"), "not a code");
    }
    c.text(at("diagnostics", i, "title"), f.title, kMaxReportTitleBytes);
    c.text(at("diagnostics", i, "detail"), f.detail, kMaxReportTextBytes);
    // A finding without a rule is allowed; only a non-empty rule_id is checked.
    if (!f.rule_id.empty()) c.ruleID(at("diagnostics", i, "rule_id"), f.rule_id);
    c.text(at("diagnostics", i, "title_en"), f.title_en, kMaxReportTitleBytes);
    c.text(at("diagnostics", i, "fix"), f.fix, kMaxReportFixBytes);
  }

  // Each rule report is checked only while the checker is still clean, and checkReport's inner
  // loops follow the same rule.
  c.count("rule_reports", req.rule_reports.size(), kMaxReportRules);
  for (size_t i = 0; c.ok() && i < req.rule_reports.size(); ++i) {
    checkReport(c, i, req.rule_reports[i]);
  }
  return c.problem();
}

void ClipHeartbeat(AgentHeartbeatRequest& req) {
  // Host names are clipped with lines off, turning tabs and line feeds into '?'. This matches the
  // single-line form HeartbeatProblem requires of them.
  clip(req.hostname, kMaxReportHostBytes, /*lines=*/false);
  clip(req.last_error, kMaxReportTextBytes);
  clip(req.ruleset_preview, kMaxReportPreviewBytes);
  // Only private_ips and diagnostics are truncated here. rule_reports, their probes and counters
  // keep their lengths.
  keepFirst(req.private_ips, kMaxReportAddresses);
  keepFirst(req.diagnostics, kMaxReportFindings);
  for (Finding& f : req.diagnostics) {
    clip(f.title, kMaxReportTitleBytes);
    clip(f.detail, kMaxReportTextBytes);
    clip(f.title_en, kMaxReportTitleBytes);
    clip(f.fix, kMaxReportFixBytes);
  }
  for (RuleApplyReport& r : req.rule_reports) {
    clip(r.message, kMaxReportTextBytes);
    for (RuleProbeResult& p : r.probes) {
      clip(p.target_host, kMaxReportHostBytes, /*lines=*/false);
      clip(p.error, kMaxReportTextBytes);
    }
  }
}

}  // namespace fm
