/*
 * Defines the panel's single metrics set and the hooks that feed it from request handling, the
 * heartbeat and sign-in routes, and store commits. Every hook reaches the set through Process(),
 * which builds it on first use, so hooks may run on any thread and at any time. The constructor
 * registers each family in the order the scrape prints them and creates the known heartbeat and
 * sign-in series at zero, so they appear before anything is counted.
 */
#include "panel/metrics/panel_metrics.h"

#include <utility>

#include "panel/http/reply.h"

namespace fm::panel::metrics {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

PanelMetrics::PanelMetrics()
    : requests("ferrymesh_http_requests_total",
               "HTTP requests answered, by route pattern and status code.", {"route", "code"}),
      request_seconds("ferrymesh_http_request_duration_seconds",
                      "Time to answer an HTTP request, by route pattern.", {"route"},
                      LatencyBuckets()),
      heartbeats("ferrymesh_agent_heartbeats_total",
                 "Agent heartbeats, by result (accepted or refused) and reason.",
                 {"result", "reason"}),
      store_commit_seconds("ferrymesh_store_commit_duration_seconds",
                           "Time to save the panel document to the database.", {},
                           LatencyBuckets()),
      sign_ins("ferrymesh_sign_ins_total", "Sign-in attempts, by outcome.", {"outcome"}) {
  registry.Register(&requests);
  registry.Register(&request_seconds);
  registry.Register(&heartbeats);
  registry.Register(&store_commit_seconds);
  registry.Register(&sign_ins);
  // Adding 0 creates the series, so a scrape shows every listed reason, even one never seen, at 0.
  heartbeats.Add({"accepted", OutcomeName(Outcome::kOk)}, 0);
  for (Outcome o : kHeartbeatRefusals) heartbeats.Add({"refused", OutcomeName(o)}, 0);
  for (std::string_view o : {"success", "wrong_credentials", "wrong_code", "locked",
                             "too_many_checks", "invalid_request", "server_busy", "error"}) {
    sign_ins.Add({o}, 0);
  }
}

PanelMetrics& Process() {
  // A function-local static is initialised once, even when threads call this concurrently, and
  // lives until process exit, which outlives every route and observer that reports into it.
  static PanelMetrics m;
  return m;
}

Handler InstrumentRoute(std::string route, Handler next) {
  return [route = std::move(route), next = std::move(next)](const Request& r) {
    // Taken before next runs, so the duration covers the handler and any work whose reply comes
    // later.
    auto start = std::chrono::steady_clock::now();
    Response w = next(r);
    // Counted when the reply is ready (after work run off the event loop).
    then(w, [route, start](Response& done) {
      PanelMetrics& m = Process();
      m.request_seconds.Observe({route}, secondsSince(start));
      m.requests.Add({route, std::to_string(done.code())});
    });
    return w;
  };
}

void CountHeartbeat(Response& reply) {
  const bool ok = reply.outcome == Outcome::kOk;
  Process().heartbeats.Add({ok ? "accepted" : "refused", OutcomeName(reply.outcome)});
}

std::string_view SignInOutcome(Outcome o) {
  switch (o) {
    case Outcome::kOk:
      return "success";
    case Outcome::kWrongCredentials:
      return "wrong_credentials";
    case Outcome::kWrongCode:
      return "wrong_code";
    case Outcome::kLocked:
      return "locked";
    case Outcome::kTooManyChecks:
      return "too_many_checks";
    case Outcome::kServerBusy:
      return "server_busy";
    case Outcome::kMethodNotAllowed:
      // The empty label tells CountSignIn to skip the reply: a wrong-method request is not a
      // sign-in attempt.
      return "";
    case Outcome::kInternalError:
      return "error";
    // Every outcome not listed above is counted as invalid_request.
    default:
      return "invalid_request";
  }
}

void CountSignIn(Response& reply) {
  std::string_view outcome = SignInOutcome(reply.outcome);
  if (!outcome.empty()) Process().sign_ins.Add({outcome});
}

namespace {

class CommitSeconds final : public CommitObserver {
 public:
  void Committed(Duration took) override {
    // Converts the commit duration to fractional seconds to match the seconds-based latency
    // bounds.
    Process().store_commit_seconds.Observe({}, std::chrono::duration<double>(took).count());
  }
};

}  // namespace

CommitObserver& StoreCommits() {
  static CommitSeconds observer;
  return observer;
}

}  // namespace fm::panel::metrics
