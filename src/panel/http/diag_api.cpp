#include "panel/http/diag_api.h"

#include "common/json.h"
#include "panel/diag/diagnostics.h"
#include "panel/http/helpers.h"

namespace fm::panel {
namespace {

// As writeJSON, but the encoded text becomes the body without being copied:
// a diagnosis report of a large fleet runs to megabytes.
template <class T>
Response jsonReply(const T& v) {
  Response res;
  res.headers.Set("Content-Type", kJSONContentType);
  json::Writer w;
  w.Reserve(64 * 1024);
  json::WriteValue(w, v);
  if (w.failed()) return res;  // 200 with an empty body, as writeJSON answers
  res.body = w.Take();
  res.body.push_back('\n');
  return res;
}

}  // namespace

Response handleDashboard(Store& s, const Request&, const User& u) {
  return jsonReply(Dashboard(s, u));
}

Response handleDiagnostics(Store& s, const Request& r, const User& u) {
  if (r.method != "GET") {
    Response res;
    writeError(res, 405, "method not allowed");
    return res;
  }
  DiagnosisScope scope{r.Query("node"), r.Query("rule")};
  auto report = Diagnostics(s, u, scope);
  if (!report) {
    Response res;
    writeError(res, 404,
               report.error() == ScopeResult::NodeNotFound ? "node not found" : "rule not found");
    return res;
  }
  return jsonReply(*report);
}

}  // namespace fm::panel
