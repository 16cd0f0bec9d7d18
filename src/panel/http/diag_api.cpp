#include "panel/http/diag_api.h"

#include "panel/diag/diagnostics.h"
#include "panel/http/reply.h"

namespace fm::panel {

Response handleDashboard(const Call& c) { return jsonReply(Dashboard(c.store())); }

Response handleDiagnostics(const Call& c) {
  if (c.req.method != "GET") return methodNotAllowed();
  return jsonReply(Diagnostics(c.store()));
}

}  // namespace fm::panel
