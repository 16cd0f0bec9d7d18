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
  // Heartbeats by result ("accepted", "refused") and reason: the reply's
  // Outcome ("ok" when accepted). Every reason the heartbeat route gives
  // is present from the start, at 0.
  CounterVec heartbeats;
  HistogramVec store_commit_seconds;
  // Sign-in attempts by outcome (SignInOutcome), each present from the
  // start.
  CounterVec sign_ins;

  Registry registry;  // all of the above, in this order
};

// The process's metrics.
PanelMetrics& Process();

// Hook for the route table: counts and times every request the handler of
// route (the route's pattern) answers.
Handler InstrumentRoute(std::string route, Handler next);

// Observer of the heartbeat route (Router::Observe): counts the reply as
// accepted or refused by its Outcome.
void CountHeartbeat(Response& reply);

// Observer of the sign-in route: counts the reply by SignInOutcome.
void CountSignIn(Response& reply);

// The store's commit observer: times every commit into
// ferrymesh_store_commit_duration_seconds. The panel's server hands it to the
// store before serving.
CommitObserver& StoreCommits();

// The refusals the heartbeat route gives, in the order of its checks.
// (A node deleted between its secret lookup and the update counts as
// unknown_node; a failed save as internal_error.)
inline constexpr Outcome kHeartbeatRefusals[] = {
    Outcome::kMethodNotAllowed,  Outcome::kUnknownNode,  Outcome::kInvalidTimestamp,
    Outcome::kInvalidSignature,  Outcome::kInvalidNonce, Outcome::kTooManyHeartbeats,
    Outcome::kReplayedOrExpired, Outcome::kInvalidJSON,  Outcome::kNodeIDMismatch,
    Outcome::kInternalError,
};

// The sign-in label of an outcome: "success", "wrong_credentials",
// "wrong_code", "locked", "too_many_checks", "invalid_request",
// "server_busy" or "error"; "" for a reply that is no sign-in attempt (wrong
// method).
std::string_view SignInOutcome(Outcome o);

}  // namespace fm::panel::metrics
