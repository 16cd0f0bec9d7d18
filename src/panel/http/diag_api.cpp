#include "panel/http/diag_api.h"

#include "panel/diag/diagnostics.h"
#include "panel/http/reply.h"

namespace fm::panel {

Response handleDashboard(const Call& c) { return jsonReply(Dashboard(c.store(), c.user())); }

Response handleDiagnostics(const Call& c) {
  if (c.req.method != "GET") return methodNotAllowed();
  DiagnosisScope scope{c.req.Query("node"), c.req.Query("rule")};
  auto report = Diagnostics(c.store(), c.user(), scope);
  if (!report) {
    return errorReply(HttpStatus::kNotFound, report.error() == ScopeResult::NodeNotFound
                                                 ? "node not found"
                                                 : "rule not found");
  }
  return jsonReply(*report);
}

}  // namespace fm::panel
