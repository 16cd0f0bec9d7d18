#include "panel/http/metrics_api.h"

#include "common/crypto.h"
#include "common/records.h"
#include "common/strings.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/metrics/store_series.h"

namespace fm::panel {

namespace {

// Whether the Authorization header carries the token. Both sides are hashed
// first, so the comparison takes the same time whatever the length of the
// guess.
bool bearerMatches(std::string_view header, const std::string& token_hash) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  std::string_view given = TrimSpace(header.substr(kScheme.size()));
  return ConstantTimeEqual(HashToken(given), token_hash);
}

}  // namespace

RouteHandler metricsHandler(Store* store, std::string token) {
  const bool enabled = !token.empty();
  std::string token_hash = HashToken(token);
  return [store, enabled, token_hash = std::move(token_hash)](const Call& c) {
    const Request& r = c.req;
    if (!enabled) return errorReply(HttpStatus::kNotFound, "not found");
    if (!bearerMatches(r.Header("Authorization"), token_hash)) {
      Response w = errorReply(HttpStatus::kUnauthorized, "unauthorized");
      w.headers.Set("WWW-Authenticate", "Bearer realm=\"ferrymesh\"");
      return w;
    }
    if (r.method != "GET" && r.method != "HEAD") return methodNotAllowed();
    metrics::ExpositionWriter out;
    metrics::Process().registry.Write(out);
    if (out.Family("ferrymesh_build_info", "The panel's version; always 1.",
                   metrics::MetricType::Gauge)) {
      out.Sample("", {{"version", kVersion}}, 1);
    }
    if (store) metrics::WriteStoreSeries(*store, out);
    Response w;
    w.headers.Set("Content-Type", metrics::kExpositionContentType);
    w.body = out.Take();
    return w;
  };
}

}  // namespace fm::panel
