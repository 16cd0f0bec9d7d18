// Who may see what about rules and nodes, in one place for the HTTP API, the
// diagnosis, the dashboard and the chart history. Administrators ("admin",
// "super_admin") see every rule and node; any other user sees only the rules
// they own and the nodes those rules run on, and lists only the nodes of
// their allowed_nodes.
#pragma once

#include <span>
#include <string_view>

#include "common/records.h"

namespace fm::panel {

// Whether u is an administrator ("admin" or "super_admin").
bool isAdministrator(const User& u);

// Whether viewer may see rule: administrators every rule, others their own.
bool mayViewRule(const User& viewer, const ForwardRule& rule);

// Whether viewer may see a node that runs rules_on_node: administrators any
// node, others a node that runs one of their rules.
bool mayViewNode(const User& viewer, std::span<const ForwardRule* const> rules_on_node);

// Whether viewer lists the node node_id among the nodes (GET /api/nodes):
// administrators every node, others the nodes of their allowed_nodes.
bool mayListNode(const User& viewer, std::string_view node_id);

// A node as an ordinary user sees it in the node list: its id, name,
// status, public address and when it was last seen; nothing of its host,
// its secret, its metrics or the rules it runs.
Node nodeForUser(const Node& n);

// What a node reports about its whole ruleset speaks of every rule on it,
// whoever owns them: the ruleset text names each rule's listen port and
// target, the agent's findings name rules and targets, and an apply error
// may quote the script. Someone who may only see their own rules gets the
// node without these (health and metrics stay); each of their rules carries
// its own apply state. Kept: the agent's node-wide kernel findings
// ("node.forwarding_off", "node.forward_blocked", "conntrack.drops") and its
// per-rule findings, which the report shows only with their own rule.
void hideRulesetReports(Node& n);

}  // namespace fm::panel
