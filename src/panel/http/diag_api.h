// The dashboard and diagnosis endpoints; both sit behind the session check,
// so any signed-in user may call them. An ordinary user's dashboard and
// diagnosis cover only their own rules and the nodes those rules run on
// (panel/diag/scope.h).
#pragma once

#include "common/records.h"
#include "panel/http/request.h"

namespace fm::panel {

class Store;

// Any method: 200 with the dashboard counts and the sorted findings.
Response handleDashboard(Store& s, const Request& r, const User& u);
// GET: 200 with the diagnosis report; other methods 405 "method not allowed".
// Optional filters ?node=ID and ?rule=ID narrow it to that node (with its
// rules) or that rule (with its node); a filter naming a node or rule the
// user cannot see answers 404 "node not found" / "rule not found".
Response handleDiagnostics(Store& s, const Request& r, const User& u);

}  // namespace fm::panel
