// Who may see what about rules and nodes, in one place for the HTTP API, the
// diagnosis, the dashboard and the chart history. Administrators ("admin",
// "super_admin") see every rule and node; any other user sees only the rules
// they own and the nodes those rules run on.
#pragma once

#include <span>

#include "common/records.h"

namespace fm::panel {

// Whether u is an administrator ("admin" or "super_admin").
bool isAdministrator(const User& u);

// Whether viewer may see rule: administrators every rule, others their own.
bool mayViewRule(const User& viewer, const ForwardRule& rule);

// Whether viewer may see a node that runs rules_on_node: administrators any
// node, others a node that runs one of their rules.
bool mayViewNode(const User& viewer, std::span<const ForwardRule* const> rules_on_node);

}  // namespace fm::panel
