#include "panel/http/metrics_api.h"

#include "common/crypto.h"
#include "common/records.h"
#include "common/strings.h"
#include "panel/http/gzip.h"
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

// zlib's fastest level: a 10,000-node scrape compresses about 15 to 1 in a
// fraction of the time the default level takes, and Prometheus scrapes every
// few seconds to minutes.
constexpr int kGzipLevel = 1;

}  // namespace

RouteHandler metricsHandler(Store* store, std::string token, MetricsOptions options) {
  const bool enabled = !token.empty();
  std::string token_hash = HashToken(token);
  return [store, enabled, token_hash = std::move(token_hash), options](const Call& c) {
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
    if (store) {
      metrics::SeriesOptions series;
      series.rule_series = options.rule_series;
      metrics::WriteStoreSeries(*store, out, nullptr, series);
    }
    Response w;
    w.headers.Set("Content-Type", metrics::kExpositionContentType);
    w.headers.Set("Vary", "Accept-Encoding");
    w.body = out.Take();
    if (AcceptsGzip(r.Header("Accept-Encoding"))) {
      // Out of memory in zlib leaves the reply as it is, uncompressed.
      if (auto gz = Gzip(w.body, kGzipLevel)) {
        w.body = std::move(*gz);
        w.headers.Set("Content-Encoding", "gzip");
      }
    }
    return w;
  };
}

}  // namespace fm::panel
