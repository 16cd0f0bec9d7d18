// The dashboard and diagnosis endpoints; both sit behind the session check,
// so any signed-in user may call them. An ordinary user's dashboard and
// diagnosis cover only their own rules and the nodes those rules run on
// (panel/diag/scope.h).
#pragma once

#include "common/records.h"
#include "panel/http/handler.h"

namespace fm::panel {

// Any method: 200 with the dashboard counts and the sorted findings.
Response handleDashboard(const Call& c);
// GET: 200 with the diagnosis report; other methods 405 "method not allowed".
// Optional filters ?node=ID and ?rule=ID narrow it to that node (with its
// rules) or that rule (with its node); a filter naming a node or rule the
// user cannot see answers 404 "node not found" / "rule not found".
Response handleDiagnostics(const Call& c);

}  // namespace fm::panel
