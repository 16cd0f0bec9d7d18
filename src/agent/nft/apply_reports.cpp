#include "agent/nft/apply_reports.h"

#include <map>

#include "agent/nft/resolver.h"
#include "agent/nft/ruleset_render.h"

namespace fm::nft {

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
      rep.message = "target cannot resolve to IPv4";
    } else if (std::string why = renderRefusal(*found->second); !why.empty()) {
      // Left out of the script: nothing of it is loaded, whatever the outcome.
      if (isCanonicalIPv4(found->second->target_ip)) rep.target_ip = found->second->target_ip;
      rep.state = "error";
      rep.message = std::move(why);
    } else if (auto c = conflicts.find(rule.id); c != conflicts.end()) {
      // Another rule holds its ports: nothing of it forwards.
      rep.target_ip = found->second->target_ip;
      rep.state = "error";
      rep.message = c->second;
    } else {
      rep.target_ip = found->second->target_ip;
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
