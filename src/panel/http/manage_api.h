// The management endpoints: nodes, node registration tokens, forwarding
// rules, users and the audit log. Each runs behind the session check and
// gets the signed-in user; administrators are "admin" and "super_admin".
#pragma once

#include "common/records.h"
#include "panel/http/handler.h"
#include "panel/visibility.h"

namespace fm::panel {

// GET "/api/nodes": every node.
Response handleNodes(const Call& c);
// PUT (rename) and DELETE "/api/nodes/<id>"; administrators only.
Response handleNodeByID(const Call& c);
// GET (list) and POST (create, with the agent's install command)
// "/api/node-tokens"; administrators only.
Response handleNodeTokens(const Call& c);
// GET "/api/rules" (ordinary users see only their own rules with their
// counters and reports) and POST (administrators) to create.
Response handleRules(const Call& c);
// PUT (whole rule) and DELETE "/api/rules/<id>"; administrators only.
Response handleRuleByID(const Call& c);
// GET (list) and POST (create) "/api/users"; administrators only.
Response handleUsers(const Call& c);
// PUT "/api/users/<id>" (role, disabled) and POST
// "/api/users/<id>/reset-password"; administrators only.
Response handleUserByID(const Call& c);
// Any method "/api/events": the newest 100 events; administrators only.
Response handleEvents(const Call& c);

}  // namespace fm::panel
