#include "agent/nft/apply_reports.h"

#include <map>

#include "agent/nft/resolver.h"
#include "agent/nft/ruleset_render.h"

namespace fm::nft {

namespace {

// The report's addresses: target_ip the IPv4 address (or the IPv6 one when
// the target has no IPv4 address), target_ip6 the IPv6 address; only what
// is in canonical form (a refused rule may hold anything).
void setAddresses(RuleApplyReport& rep, const resolvedRule& r) {
  if (isCanonicalIPv4(r.target_ip)) rep.target_ip = r.target_ip;
  if (isCanonicalIPv6(r.target_ip6)) {
    rep.target_ip6 = r.target_ip6;
    if (r.target_ip.empty()) rep.target_ip = r.target_ip6;
  }
}

std::string hostPort(const RuleTarget& t) {
  std::string out = t.host;
  // An IPv6 literal is bracketed before its port.
  if (out.find(':') != std::string::npos) out = "[" + out + "]";
  out.append(":").append(std::to_string(t.port));
  return out;
}

constexpr std::string_view kUnresolvedTarget = "target cannot resolve to an IPv4 or IPv6 address";

// One entry per target of a rule with several targets, in the rule's order.
List<TargetStatus> targetStatus(const ForwardRule& rule, const resolvedRule* r) {
  List<TargetStatus> out;
  for (size_t i = 0; i < rule.targets.size(); ++i) {
    TargetStatus st;
    st.host = rule.targets[i].host;
    st.port = rule.targets[i].port;
    if (r != nullptr && i < r->targets.size()) {
      const resolvedTarget& t = r->targets[i];
      st.ip = isCanonicalIPv4(t.ip) ? t.ip : isCanonicalIPv6(t.ip6) ? t.ip6 : "";
      st.healthy = t.healthy && t.resolved();
      if (!t.since.IsZero()) st.since = t.since;
      st.error = t.resolved() ? t.error : std::string(kUnresolvedTarget);
    } else {
      st.error = std::string(kUnresolvedTarget);
    }
    out.push_back(std::move(st));
  }
  out.SetPresent();
  return out;
}

// "" while some target is healthy; else the message of a rule all of whose
// targets are down (it keeps forwarding to all of them).
std::string allTargetsDown(const resolvedRule& r) {
  std::string names;
  for (const auto& t : r.targets) {
    if (t.healthy && t.resolved()) return "";
    if (!names.empty()) names.append(", ");
    names.append(hostPort(t.target));
    std::string_view why = t.resolved() ? std::string_view(t.error) : kUnresolvedTarget;
    if (!why.empty()) names.append(" (").append(why).append(")");
  }
  return "all targets down, forwarding to all of them: " + names;
}

}  // namespace

List<RuleApplyReport> buildApplyReports(const std::vector<ForwardRule>& rules,
                                        const std::vector<resolvedRule>& resolved,
                                        const ProbeMap& probes, std::string_view state,
                                        std::string_view message, Time checked_at) {
  std::map<std::string, const resolvedRule*> byID;
  for (const auto& r : resolved) byID[r.rule.id] = &r;

  const auto conflicts = portConflicts(resolved);

  List<RuleApplyReport> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    RuleApplyReport rep;
    rep.rule_id = rule.id;
    rep.checked_at = checked_at;
    if (auto it = probes.find(rule.id); it != probes.end()) rep.probes = List(it->second);
    auto found = byID.find(rule.id);
    if (hasSeveralTargets(rule) && rule.enabled) {
      rep.target_status = targetStatus(rule, found == byID.end() ? nullptr : found->second);
    }
    if (!rule.enabled) {
      rep.state = "skipped";
      rep.message = "rule disabled";
    } else if (found == byID.end()) {
      rep.state = "error";
      rep.message = "target cannot resolve to an IPv4 or IPv6 address";
    } else if (std::string why = renderRefusal(*found->second); !why.empty()) {
      // Left out of the script: nothing of it is loaded, whatever the outcome.
      setAddresses(rep, *found->second);
      rep.state = "error";
      rep.message = std::move(why);
    } else if (auto c = conflicts.find(rule.id); c != conflicts.end()) {
      // Another rule holds its ports: nothing of it forwards.
      setAddresses(rep, *found->second);
      rep.state = "error";
      rep.message = c->second;
    } else {
      setAddresses(rep, *found->second);
      if (auto families = servedFamilies(*found->second); !families.empty()) {
        rep.families = List(std::move(families));
      }
      std::vector<std::string> names;
      for (auto p : protocolsOf(rule.protocol)) names.push_back(counterName(rule.id, p));
      if (!names.empty()) rep.counters = List(std::move(names));
      std::string down = hasSeveralTargets(rule) && state != kStateError
                             ? allTargetsDown(*found->second)
                             : std::string();
      if (!down.empty()) {
        rep.state = "error";
        rep.message = std::move(down);
      } else if (state == kStateApplied) {
        rep.state = "applied";
        rep.message = "nftables ruleset applied";
      } else if (state == kStateDryRun) {
        rep.state = "dry_run";
        rep.message = "nftables ruleset generated but not applied";
      } else {
        rep.state = "error";
        rep.message = std::string(message);
      }
    }
    out.push_back(std::move(rep));
  }
  if (!rules.empty()) out.SetPresent();
  return out;
}

}  // namespace fm::nft
