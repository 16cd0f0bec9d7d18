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
      if (state == kStateApplied) {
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
