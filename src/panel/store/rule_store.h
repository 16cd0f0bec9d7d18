// Forwarding rules in the store: saving, listing, the rules a node runs and
// removal, over the store core (store.h). The checks that need no stored
// data are in rules.h; quotas in quotas.h.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "panel/store/store.h"

namespace fm::panel {

// Which fields of several targets an update's body carried. A field left
// out keeps its stored value; targets left out keep the stored list with
// its first entry replaced by the body's target_host/target_port.
struct RuleKeysSent {
  bool targets = true;
  bool balance = true;
  bool health_check = true;
  bool keep_client_ip = true;
};

// Creates (no id) or updates a rule after NormalizeRuleTargets and
// validateRule, with the server-side
// fields set by the store; raises the rule version and records "rule.save".
// Bad request "node does not exist" / "owner user does not exist", the
// owner's limits (checkOwnerLimitsLocked, user_limits.h: an actor who is no
// administrator saves only rules of their own), and a
// Conflict (PortConflictMessage) when the rule would claim a port another
// rule of its node holds (ListenPortsCollide, enabled or not), leave
// everything unchanged. An update keeping its node, protocol and ports is
// never a conflict.
Result<ForwardRule> SaveRule(Store& store, const User& actor, ForwardRule rule,
                             const std::string& ip, const RuleKeysSent& sent = {});
// Whether a rule of that id exists.
bool RuleExists(Store& store, const std::string& id);
// "端口冲突：与规则 <name> (<id>) 重叠" naming holder.
std::string PortConflictMessage(const ForwardRule& holder);
// The oldest rule (created_at, then id) of rule's node other than rule
// itself whose listen ports collide with rule's; null when none. Looks only
// at the node's rules.
const ForwardRule* findPortConflictLocked(Store& store, const ForwardRule& rule)
    REQUIRES(store.mu());

// Every rule, newest created_at first.
std::vector<ForwardRule> ListRules(Store& store);
// The node's enabled, unexpired rules by listen port, without those over
// their quota or held back by their owner (user_limits.h); a present list
// even when empty.
List<ForwardRule> RulesForNode(Store& store, const std::string& node_id);
// Removes a rule and everything recorded about it, raises the rule version
// and records "rule.delete". Bare not found for an unknown id and, for an
// actor who is no administrator, for another user's rule.
Status DeleteRule(Store& store, const User& actor, const std::string& id, const std::string& ip);
// The global rule version.
int64_t RuleVersion(Store& store);

// The order of ListRules.
void OrderRuleListing(std::vector<ForwardRule>& rules);

// Removes a rule with its report, counters, counter history (samples of it
// under other keys too), target history and chart buckets. No event,
// version or commit.
void deleteRuleLocked(Store& store, DocTx& tx, const std::string& id) REQUIRES(store.mu());

}  // namespace fm::panel
