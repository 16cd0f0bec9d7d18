#include "panel/visibility.h"

#include <algorithm>

namespace fm::panel {

bool isAdministrator(const User& u) { return u.role == kRoleAdmin || u.role == kRoleSuperAdmin; }

bool mayViewRule(const User& viewer, const ForwardRule& rule) {
  return isAdministrator(viewer) || rule.user_id == viewer.id;
}

bool mayViewNode(const User& viewer, std::span<const ForwardRule* const> rules_on_node) {
  return isAdministrator(viewer) ||
         std::any_of(rules_on_node.begin(), rules_on_node.end(),
                     [&](const ForwardRule* r) { return mayViewRule(viewer, *r); });
}

bool mayListNode(const User& viewer, std::string_view node_id) {
  return isAdministrator(viewer) ||
         std::find(viewer.allowed_nodes.begin(), viewer.allowed_nodes.end(), node_id) !=
             viewer.allowed_nodes.end();
}

Node nodeForUser(const Node& n) {
  Node out;
  out.id = n.id;
  out.name = n.name;
  out.status = n.status;
  out.public_ip = n.public_ip;
  out.last_seen_at = n.last_seen_at;
  out.created_at = n.created_at;
  out.updated_at = n.updated_at;
  return out;
}

void hideRulesetReports(Node& n) {
  n.last_ruleset.clear();
  // The kernel checks' findings about the node as a whole name no rule and
  // no target of anyone: they stay, so that a user's rules on a node that
  // cannot forward never look healthy. Per-rule findings stay too; the
  // report shows each only with its rule, which the viewer sees or not.
  std::erase_if(n.last_diagnostics, [](const Finding& f) {
    if (!f.rule_id.empty()) return false;
    return f.code != "node.forwarding_off" && f.code != "node.forward_blocked" &&
           f.code != "conntrack.drops";
  });
  n.last_error.clear();
}

}  // namespace fm::panel
