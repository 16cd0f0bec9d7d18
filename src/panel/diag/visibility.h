// Who may read what about rules and nodes: the rule listing's ownership
// rule, shared by the diagnosis, the dashboard and the chart history.
// Administrators ("admin", "super_admin") see every rule and node; any
// other user sees only the rules they own and the nodes those rules run on.
#pragma once

#include <string_view>

#include "common/records.h"

namespace fm::panel {

inline bool SeesEverything(const User& viewer) {
  return viewer.role == kRoleAdmin || viewer.role == kRoleSuperAdmin;
}

inline bool MayViewRule(const User& viewer, const ForwardRule& rule) {
  return SeesEverything(viewer) || rule.user_id == viewer.id;
}

}  // namespace fm::panel
