#include "panel/http/diag_api.h"

#include <algorithm>
#include <optional>

#include "common/strings.h"
#include "panel/diag/diagnostics.h"
#include "panel/http/reply.h"

namespace fm::panel {
namespace {

constexpr int64_t kMaxDashboardFindings = 500;

// The "view" query parameter: "full" (the default, also when empty) or
// "summary".
std::optional<ReportDetail> detailOf(const Request& r) {
  std::string view = r.Query("view");
  if (view.empty() || view == "full") return ReportDetail::Full;
  if (view == "summary") return ReportDetail::Summary;
  return std::nullopt;
}

// Bytes of the encoded list: the mean of up to kSamples entries spread over
// it, times its length.
template <class T>
size_t estimatedBytes(const List<T>& list) {
  constexpr size_t kSamples = 16;
  if (list.empty()) return 0;
  size_t step = std::max<size_t>(1, list.size() / kSamples);
  size_t seen = 0, bytes = 0;
  for (size_t i = 0; i < list.size(); i += step, ++seen) {
    if (auto text = json::Encode(list[i])) bytes += text->size() + 1;
  }
  return bytes / seen * list.size();
}

// The report as JSON and a line feed, written into a buffer reserved from
// an estimate of its size: a fleet's full report runs to many megabytes,
// and growing the text step by step as it is written copies it again and
// again.
Response reportReply(const DiagnosisReport& report) {
  size_t estimate =
      estimatedBytes(report.findings) + estimatedBytes(report.nodes) + estimatedBytes(report.rules);
  Response res;
  res.headers.Set("Content-Type", kJSONContentType);
  json::Writer w;
  w.Reserve(estimate + estimate / 16 + 256);
  json::WriteValue(w, report);
  if (w.failed()) return res;
  res.body = w.Take();
  res.body.push_back('\n');
  return res;
}

}  // namespace

Response handleDashboard(const Call& c) {
  // "limit" (0 to 500): only the first findings, with the count of each
  // severity; without it every finding, as before.
  std::optional<size_t> limit;
  if (std::string text = c.req.Query("limit"); !text.empty()) {
    auto n = ParseInt64(text);
    if (!n || *n < 0 || *n > kMaxDashboardFindings) {
      return errorReply(HttpStatus::kBadRequest, "invalid limit: use 0 to 500");
    }
    limit = static_cast<size_t>(*n);
  }
  return jsonReply(Dashboard(c.store(), c.user(), limit));
}

Response handleDiagnostics(const Call& c) {
  auto detail = detailOf(c.req);
  if (!detail) return errorReply(HttpStatus::kBadRequest, "invalid view: use full or summary");
  DiagnosisScope scope{c.req.Query("node"), c.req.Query("rule")};
  auto report = Diagnostics(c.store(), c.user(), scope, *detail);
  if (!report) {
    return errorReply(HttpStatus::kNotFound, report.error() == ScopeResult::NodeNotFound
                                                 ? "node not found"
                                                 : "rule not found");
  }
  return reportReply(*report);
}

}  // namespace fm::panel
