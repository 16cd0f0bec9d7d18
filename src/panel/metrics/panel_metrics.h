// The panel's own process metrics and the one-line hooks that feed them.
// There is one set per process (Process()), as every part of the panel
// reports into the same scrape; each family is thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "panel/http/request.h"
#include "panel/metrics/registry.h"
#include "panel/store/commit_observer.h"

namespace fm::panel::metrics {

struct PanelMetrics {
  PanelMetrics();
  PanelMetrics(const PanelMetrics&) = delete;
  PanelMetrics& operator=(const PanelMetrics&) = delete;

  // Requests by route pattern (never the raw path, so the series stay few)
  // and status code.
  CounterVec requests;
  HistogramVec request_seconds;  // by route
  // Heartbeats by result ("accepted", "refused") and reason ("ok" when
  // accepted).
  CounterVec heartbeats;
  HistogramVec store_commit_seconds;
  // Sign-in attempts by outcome: "success", "wrong_credentials",
  // "wrong_code", "locked", "invalid_request", "error".
  CounterVec sign_ins;

  Registry registry;  // all of the above, in this order
};

// The process's metrics.
PanelMetrics& Process();

// Hook for the route table: counts and times every request the handler of
// route (the route's pattern) answers.
Handler InstrumentRoute(std::string route, Handler next);

// Hook for the heartbeat route: counts the reply as accepted or refused by
// reason and returns it unchanged.
Response CountHeartbeat(Response reply);

// Hook for the sign-in route: counts each reply by outcome.
Handler CountSignIns(Handler next);

// The store's commit observer: times every commit into
// ferrymesh_store_commit_duration_seconds. The panel's server hands it to the
// store before serving.
CommitObserver& StoreCommits();

// The heartbeat refusal reason for an error reply (status and its "error"
// text); "ok" for a 200 reply.
std::string HeartbeatReason(int status, std::string_view error);
// The sign-in outcome for a reply; "" when the reply is no sign-in attempt
// (wrong method).
std::string SignInOutcome(int status, std::string_view error);

}  // namespace fm::panel::metrics
