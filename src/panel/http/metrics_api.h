// GET /metrics: the panel's Prometheus scrape, behind a bearer token.
#pragma once

#include <string>

#include "panel/http/handler.h"

namespace fm::panel {

struct MetricsOptions {
  // Per-rule counters and ferrymesh_rule_info (see WriteStoreSeries).
  bool rule_series = true;
};

// The scrape handler. With an empty token the endpoint is disabled and
// answers 404 "not found"; otherwise a request must carry
// "Authorization: Bearer <token>" (compared in constant time) or gets 401
// "unauthorized". GET and HEAD only (else 405). The reply is the process
// metrics, ferrymesh_build_info and, when store is given, the fleet, node and
// (unless options turn them off) rule series, in the text format version
// 0.0.4; gzip-coded when the request's Accept-Encoding accepts gzip.
RouteHandler metricsHandler(Store* store, std::string token, MetricsOptions options = {});

}  // namespace fm::panel
