#include "panel/http/diag_api.h"

#include "panel/diag/diagnostics.h"
#include "panel/http/helpers.h"

namespace fm::panel {

Response handleDashboard(Store& s, const Request&, const User&) {
  Response res;
  writeJSON(res, Dashboard(s));
  return res;
}

Response handleDiagnostics(Store& s, const Request& r, const User&) {
  Response res;
  if (r.method != "GET") {
    writeError(res, 405, "method not allowed");
    return res;
  }
  writeJSON(res, Diagnostics(s));
  return res;
}

}  // namespace fm::panel
