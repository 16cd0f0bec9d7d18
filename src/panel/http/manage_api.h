// The management endpoints: nodes, node registration tokens, forwarding
// rules, users and the audit log. Each runs behind the session check and
// gets the signed-in user; administrators are "admin" and "super_admin".
#pragma once

#include "common/records.h"
#include "panel/http/handler.h"
#include "panel/visibility.h"

namespace fm::panel {

// GET "/api/nodes": every node for administrators; an ordinary user gets the
// nodes of their allowed_nodes, each with its name, status and public
// address only (nodeForUser).
Response handleNodes(const Call& c);
// PUT "/api/nodes/{id}" {"name"}: renames; DELETE removes. Administrators.
Response handleRenameNode(const Call& c);
Response handleDeleteNode(const Call& c);
// GET "/api/node-tokens" lists; POST creates one and answers it with the
// agent's install command. Administrators.
Response handleNodeTokens(const Call& c);
Response handleCreateNodeToken(const Call& c);
// GET "/api/rules" (ordinary users see only their own rules with their
// counters and reports); POST creates one. Ordinary users create, edit and
// delete only rules of their own, within their limits (user_limits.h);
// another user's rule is not found.
Response handleRules(const Call& c);
Response handleCreateRule(const Call& c);
// PUT "/api/rules/{id}" saves the whole rule; DELETE removes it.
Response handleSaveRule(const Call& c);
Response handleDeleteRule(const Call& c);
// GET "/api/users" lists; POST creates one. Administrators.
Response handleUsers(const Call& c);
Response handleCreateUser(const Call& c);
// PUT "/api/users/{id}" {"role", "disabled", limits...}, POST
// "/api/users/{id}/reset-password" and POST "/api/users/{id}/reset-traffic"
// (a new period of the user-wide traffic allowance). Administrators.
Response handleUpdateUser(const Call& c);
Response handleResetUserPassword(const Call& c);
Response handleResetUserTraffic(const Call& c);
// "/api/events", any method: the newest 100 events; administrators only.
Response handleEvents(const Call& c);

}  // namespace fm::panel
