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
  n.last_diagnostics.clear();
  n.last_error.clear();
}

}  // namespace fm::panel
