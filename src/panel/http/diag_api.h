// The dashboard and diagnosis endpoints; both sit behind the session check,
// so any signed-in user may call them.
#pragma once

#include "common/records.h"
#include "panel/http/handler.h"

namespace fm::panel {

// Any method: 200 with the dashboard counts and the sorted findings.
Response handleDashboard(const Call& c);
// GET: 200 with the diagnosis report; other methods 405 "method not allowed".
Response handleDiagnostics(const Call& c);

}  // namespace fm::panel
