#include "panel/http/diag_api.h"

#include <optional>

#include "panel/diag/diagnostics.h"
#include "panel/http/reply.h"

namespace fm::panel {
namespace {

// The "view" query parameter: "full" (the default, also when empty) or
// "summary".
std::optional<ReportDetail> detailOf(const Request& r) {
  std::string view = r.Query("view");
  if (view.empty() || view == "full") return ReportDetail::Full;
  if (view == "summary") return ReportDetail::Summary;
  return std::nullopt;
}

}  // namespace

Response handleDashboard(const Call& c) { return jsonReply(Dashboard(c.store(), c.user())); }

Response handleDiagnostics(const Call& c) {
  if (c.req.method != "GET") return methodNotAllowed();
  auto detail = detailOf(c.req);
  if (!detail) return errorReply(HttpStatus::kBadRequest, "invalid view: use full or summary");
  DiagnosisScope scope{c.req.Query("node"), c.req.Query("rule")};
  auto report = Diagnostics(c.store(), c.user(), scope, *detail);
  if (!report) {
    return errorReply(HttpStatus::kNotFound, report.error() == ScopeResult::NodeNotFound
                                                 ? "node not found"
                                                 : "rule not found");
  }
  return jsonReply(*report);
}

}  // namespace fm::panel
