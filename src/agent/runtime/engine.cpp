/*
 * NFTEngine pairs one nft::NFTManager, to which every Engine call is forwarded, with a
 * checks::NodeChecker that inspects the kernel. The checker is set up once from the conntrack mark
 * in nft::kConnMark and the tables the agent owns. On each KernelFindings call, the rules from the
 * last Apply or RestoreCached are joined with the manager's current reports, and only the ones
 * reported as applied are passed to the checker.
 */
#include "agent/runtime/engine.h"

#include <linux/netfilter.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "agent/nft/types.h"

namespace fm::agent {
namespace {

// The mark is parsed as hexadecimal, with or without an "0x" prefix, and parsing stops at the
// first non-hex character. If the text has no leading hex digits, from_chars leaves v untouched,
// so the result is 0.
uint32_t connMarkValue() {
  std::string_view text = nft::kConnMark;
  if (text.starts_with("0x")) text.remove_prefix(2);
  uint32_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v, 16);
  return v;
}

checks::NodeCheckOptions checkOptions(const std::string& proc_root) {
  checks::NodeCheckOptions o;
  o.proc_root = proc_root;
  o.conn_mark = connMarkValue();
  // The forwarding table is inet; an ip table of the same name is what an
  // older agent left until the first apply replaces it.
  o.own_tables = {{NFPROTO_INET, std::string(nft::kForwardTable)},
                  {NFPROTO_IPV4, std::string(nft::kForwardTable)},
                  {NFPROTO_INET, std::string(nft::kGuardTable)}};
  return o;
}

}  // namespace

NFTEngine::NFTEngine(const nft::NFTManagerOptions& options, nft::NFTSeams seams,
                     const std::string& proc_root)
    : manager_(options, std::move(seams)),
      checker_(checkOptions(proc_root), std::make_unique<checks::NetlinkKernel>(proc_root)) {}

// Output follows the order of rules. A rule with no report, or whose report's state is anything
// but "applied", is dropped.
std::vector<checks::CheckedRule> CheckedRules(const std::vector<ForwardRule>& rules,
                                              const std::vector<RuleApplyReport>& reports) {
  // The keys view the reports' own strings, so the map is valid only while reports lives. If two
  // reports share an id, emplace keeps the first one.
  std::unordered_map<std::string_view, const RuleApplyReport*> by_id;
  for (const auto& r : reports) by_id.emplace(r.rule_id, &r);
  std::vector<checks::CheckedRule> out;
  out.reserve(rules.size());
  for (const ForwardRule& rule : rules) {
    auto it = by_id.find(rule.id);
    if (it == by_id.end() || it->second->state != "applied") continue;
    checks::CheckedRule c;
    c.rule_id = rule.id;
    c.protocol = rule.protocol;
    c.listen_port = static_cast<int>(rule.listen_port);
    c.listen_port_end = static_cast<int>(rule.listen_port_end);
    // The target comes from the report's resolved address, not from the rule.
    c.target_ip = it->second->target_ip;
    c.target_port = static_cast<int>(rule.target_port);
    const auto& families = it->second->families;
    // IPv6 is checked only when the report's families list contains "ipv6".
    c.serves_ipv6 = std::find(families.begin(), families.end(), "ipv6") != families.end();
    c.keep_client_ip = rule.keep_client_ip;
    out.push_back(std::move(c));
  }
  return out;
}

List<Finding> NFTEngine::KernelFindings(Time now) {
  // rules_ is set before the manager applies, so it may hold rules whose apply failed. The reports
  // decide which of them are checked.
  return List<Finding>(checker_.Run(CheckedRules(rules_, manager_.Reports()), now));
}

}  // namespace fm::agent
