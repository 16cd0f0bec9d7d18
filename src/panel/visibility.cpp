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

}  // namespace fm::panel
