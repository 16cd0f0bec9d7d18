#include "panel/metrics/panel_metrics.h"

#include <utility>

#include "common/json.h"
#include "common/records.h"
#include "panel/http/reply.h"

namespace fm::panel::metrics {

namespace {

// The "error" text of a JSON error reply; "" when there is none.
std::string errorText(const Response& r) {
  APIError body;
  if (r.body.empty() || !json::Decode(r.body, body)) return {};
  return body.error;
}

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
}

PanelMetrics& Process() {
  static PanelMetrics m;
  return m;
}

Handler InstrumentRoute(std::string route, Handler next) {
  return [route = std::move(route), next = std::move(next)](const Request& r) {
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

std::string HeartbeatReason(int status, std::string_view error) {
  if (status == 200) return "ok";
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"unknown node", "unknown_node"},
      {"invalid timestamp", "invalid_timestamp"},
      {"invalid signature", "invalid_signature"},
      {"replayed or expired request", "replayed_or_expired"},
      {"invalid json", "invalid_json"},
      {"node id mismatch", "node_id_mismatch"},
      {"method not allowed", "method_not_allowed"},
  };
  for (const auto& [text, reason] : kReasons) {
    if (error == text) return std::string(reason);
  }
  // A node deleted between the signature check and the update.
  if (status == 404) return "unknown_node";
  if (status >= 500) return "internal_error";
  return "other";
}

Response CountHeartbeat(Response reply) {
  const bool ok = reply.code() == 200;
  Process().heartbeats.Add(
      {ok ? "accepted" : "refused", HeartbeatReason(reply.code(), ok ? "" : errorText(reply))});
  return reply;
}

std::string SignInOutcome(int status, std::string_view error) {
  switch (status) {
    case 200:
      return "success";
    case 401:
      if (error == "两步验证码错误" || error == "两步验证码已使用，请等待下一组验证码") {
        return "wrong_code";
      }
      return "wrong_credentials";
    case 429:
      return "locked";
    case 405:
      return "";
    default:
      return status >= 500 ? "error" : "invalid_request";
  }
}

Handler CountSignIns(Handler next) {
  return [next = std::move(next)](const Request& r) {
    Response w = next(r);
    then(w, [](Response& done) {
      std::string outcome = SignInOutcome(done.code(), done.code() == 401 ? errorText(done) : "");
      if (!outcome.empty()) Process().sign_ins.Add({outcome});
    });
    return w;
  };
}

namespace {

class CommitSeconds final : public CommitObserver {
 public:
  void Committed(Duration took) override {
    Process().store_commit_seconds.Observe({}, std::chrono::duration<double>(took).count());
  }
};

}  // namespace

CommitObserver& StoreCommits() {
  static CommitSeconds observer;
  return observer;
}

}  // namespace fm::panel::metrics
