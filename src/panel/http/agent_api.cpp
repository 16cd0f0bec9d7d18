/*
 * Serves the two agent endpoints: registration, which decodes the request and hands it to
 * RegisterNode, and the heartbeat, which authenticates a signed report before storing it. The
 * heartbeat path is a fixed chain: the node's secret, the timestamp parse, the signature over
 * timestamp, nonce and at most kMaxAgentBody of the body, the nonce form, the per-node token
 * bucket, replay acceptance, then decoding and validating the report. HeartbeatLimiter keeps one
 * bucket per node id under its mutex and sweeps idle buckets every 1024th call. The reply carries
 * the stored rule version, and the node's rules when the agent's version differs.
 */
#include "panel/http/agent_api.h"

#include <algorithm>

#include "common/agent_report.h"
#include "common/agent_wire.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/records.h"
#include "common/strings.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/store/heartbeat.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"

namespace fm::panel {

Response handleAgentRegister(const Call& c) {
  const Request& r = c.req;
  auto req = decodeJSON<AgentRegisterRequest>(r);
  if (!req) return invalidJSON();
  auto reg = RegisterNode(c.store(), realIP(r), *req);
  if (!reg) return storeErrorReply(reg.error());
  return jsonReply(*reg);
}

bool validNonce(std::string_view nonce) {
  // An empty nonce or one longer than kMaxNonceLength fails before any character is looked at;
  // after that, every character must appear in kTokenAlphabet.
  if (nonce.empty() || nonce.size() > kMaxNonceLength) return false;
  return std::all_of(nonce.begin(), nonce.end(),
                     [](char c) { return kTokenAlphabet.find(c) != std::string_view::npos; });
}

bool HeartbeatLimiter::Allow(const std::string& node_id) {
  const Time now = clock_.Now();
  const double burst = limit_.burst;
  // Refill rate per unit of the window's Duration count; with the defaults of 10 tokens over 30
  // seconds, a spent bucket gains one token every 3 seconds.
  const double per_ns = burst / static_cast<double>(limit_.window.count());
  std::lock_guard lock(mu_);
  // Every 1024th call drops buckets untouched for longer than a window; such a bucket would have
  // refilled to full anyway, and a fresh one also starts full, so the sweep changes no answer.
  if (++calls_ % 1024 == 0) {
    std::erase_if(buckets_,
                  [&](const auto& kv) { return now.Sub(kv.second.updated) > limit_.window; });
  }
  auto [it, fresh] = buckets_.try_emplace(node_id);
  Bucket& b = it->second;
  // A node seen for the first time, or again after its bucket was swept, starts with a full burst.
  if (fresh) {
    b.tokens = burst;
  } else {
    // Elapsed time is clamped at zero so a clock stepping backwards never drains tokens, and the
    // sum is capped at burst.
    double refill = static_cast<double>(std::max<int64_t>(0, now.Sub(b.updated).count())) * per_ns;
    b.tokens = std::min(burst, b.tokens + refill);
  }
  b.updated = now;
  // Refill is already folded into tokens, so moving updated to now loses nothing whether the call
  // is refused or allowed.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

size_t HeartbeatLimiter::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

Response AgentAPI::heartbeat(const Call& c) {
  const Request& r = c.req;
  Store& store = c.store();
  // The server has read the whole body already; only the first 2 MiB count.
  std::string_view body = r.body;
  if (body.size() > kMaxAgentBody) body = body.substr(0, kMaxAgentBody);

  const std::string node_id(r.Header(kNodeIDHeader));
  const std::string_view timestamp = r.Header(kTimestampHeader);
  const std::string nonce(r.Header(kNonceHeader));
  const std::string_view signature = r.Header(kSignatureHeader);

  // The secret is looked up first because the signature cannot be checked without it.
  auto secret = NodeSecret(store, node_id);
  if (!secret) return errorReply(HttpStatus::kUnauthorized, Outcome::kUnknownNode, "unknown node");
  // Here the timestamp only has to parse; its freshness is judged by AcceptNonce, which receives
  // the parsed value later.
  auto ts = ParseInt64(timestamp);
  if (!ts) {
    return errorReply(HttpStatus::kUnauthorized, Outcome::kInvalidTimestamp, "invalid timestamp");
  }
  if (!VerifyAgentSignature(*secret, timestamp, nonce, body, signature)) {
    return errorReply(HttpStatus::kUnauthorized, Outcome::kInvalidSignature, "invalid signature");
  }
  if (!validNonce(nonce)) {
    return errorReply(HttpStatus::kUnauthorized, Outcome::kInvalidNonce, "invalid nonce");
  }
  // Counted only for requests the node really signed, so nobody else can
  // spend a node's budget.
  if (!limiter_.Allow(node_id)) {
    return errorReply(HttpStatus::kTooManyRequests, Outcome::kTooManyHeartbeats,
                      "too many heartbeats");
  }
  // AcceptNonce gets node, nonce and parsed timestamp; a seen nonce and an out-of-range time both
  // end as this one 401.
  if (!AcceptNonce(store, node_id, nonce, *ts)) {
    return errorReply(HttpStatus::kUnauthorized, Outcome::kReplayedOrExpired,
                      "replayed or expired request");
  }
  AgentHeartbeatRequest req;
  // Decodes the same cut view that the signature covered.
  if (!json::Decode(body, req)) return invalidJSON();
  // The node id inside the signed body must match the header id that chose the secret.
  if (req.node_id != node_id) {
    return errorReply(HttpStatus::kUnauthorized, Outcome::kNodeIDMismatch, "node id mismatch");
  }
  // Refused whole: a report is either kept as sent or not at all.
  if (std::string why = HeartbeatProblem(req); !why.empty()) {
    return errorReply(HttpStatus::kBadRequest, "invalid report: " + why);
  }
  // Stores the report with the client address and answers the node's current rule version.
  auto version = UpdateHeartbeat(store, realIP(r), req);
  if (!version) {
    Response refused = storeErrorReply(version.error());
    // The node was deleted since its secret was looked up.
    if (version.error().Is(ErrorKind::NotFound)) refused.outcome = Outcome::kUnknownNode;
    return refused;
  }

  AgentHeartbeatResponse resp;
  resp.server_time = store.clock().Now();
  resp.rule_version = *version;
  // Rules are sent only on a version mismatch; an agent already current gets just the version and
  // the server time.
  if (*version != req.rule_version) {
    resp.rules = RulesForNode(store, node_id);
    resp.message = "rules updated";
  }
  return jsonReply(resp);
}

}  // namespace fm::panel
