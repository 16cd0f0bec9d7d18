// The management endpoints: nodes, node registration tokens, forwarding
// rules, users and the audit log. Each runs behind the session check and
// gets the signed-in user; administrators are "admin" and "super_admin".
#pragma once

#include "common/records.h"
#include "panel/http/request.h"

namespace fm::panel {

class Store;

// Exactly "admin" or "super_admin".
bool isAdministrator(const User& u);

// GET "/api/nodes": every node.
Response handleNodes(Store& s, const Request& r, const User& u);
// PUT (rename) and DELETE "/api/nodes/<id>"; administrators only.
Response handleNodeByID(Store& s, const Request& r, const User& u);
// GET (list) and POST (create, with the agent's install command)
// "/api/node-tokens"; administrators only.
Response handleNodeTokens(Store& s, const Request& r, const User& u);
// GET "/api/rules" (ordinary users see only their own rules with their
// counters and reports) and POST (administrators) to create.
Response handleRules(Store& s, const Request& r, const User& u);
// PUT (whole rule) and DELETE "/api/rules/<id>"; administrators only.
Response handleRuleByID(Store& s, const Request& r, const User& u);
// GET (list) and POST (create) "/api/users"; administrators only.
Response handleUsers(Store& s, const Request& r, const User& u);
// PUT "/api/users/<id>" (role, disabled) and POST
// "/api/users/<id>/reset-password"; administrators only.
Response handleUserByID(Store& s, const Request& r, const User& u);
// Any method "/api/events": the newest 100 events; administrators only.
Response handleEvents(Store& s, const Request& r, const User& u);

}  // namespace fm::panel
