// The dashboard and diagnosis endpoints; both sit behind the session check,
// so any signed-in user may call them.
#pragma once

#include "common/records.h"
#include "panel/http/request.h"

namespace fm::panel {

class Store;

// Any method: 200 with the dashboard counts and the sorted findings.
Response handleDashboard(Store& s, const Request& r, const User& u);
// GET: 200 with the diagnosis report; other methods 405 "method not allowed".
Response handleDiagnostics(Store& s, const Request& r, const User& u);

}  // namespace fm::panel
