// The agent API: registration with a one-time token and the signed
// heartbeat. Both are route handlers (handler.h) over the store; they take
// the store lock only through store operations.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/agent_wire.h"
#include "common/time.h"
#include "panel/http/handler.h"

namespace fm::panel {

// POST /api/agent/register: consumes the token in an AgentRegisterRequest
// and answers the new node's id and secret. Every token problem is 401
// "unauthorized"; a malformed installation id is 400.
Response handleAgentRegister(const Call& c);

// A nonce is 1 to kMaxNonceLength characters of the token alphabet.
bool validNonce(std::string_view nonce);

// How many heartbeats one node may send: a bucket of `burst` that refills
// at `burst` per `window`.
struct HeartbeatLimit {
  int burst = 10;
  Duration window = std::chrono::seconds(30);
};

// Per-node heartbeat budgets. Thread-safe. Only nodes whose signature
// checked out are tracked, so the map is bounded by the fleet; entries idle
// for a window are dropped now and then.
class HeartbeatLimiter {
 public:
  HeartbeatLimiter(const Clock& clock, HeartbeatLimit limit) : clock_(clock), limit_(limit) {}
  // Takes one heartbeat from the node's budget; false when it is spent.
  bool Allow(const std::string& node_id);
  size_t size() const;

 private:
  struct Bucket {
    double tokens = 0;
    Time updated;
  };
  const Clock& clock_;
  const HeartbeatLimit limit_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  uint64_t calls_ = 0;
};

// POST /api/agent/heartbeat: checks node, timestamp, signature, nonce form
// (401 "invalid nonce"), the node's heartbeat budget (429 "too many
// heartbeats"), nonce replay, body and node id in that order, then the
// report's bounds and forms (HeartbeatProblem: 400 "invalid report: <why>",
// nothing stored), stores the heartbeat and answers the rule version with
// the node's rules when the agent's version differs. Each refusal carries
// its own Outcome (the report's: the general bad request).
class AgentAPI {
 public:
  AgentAPI(const Clock& clock, HeartbeatLimit limit) : limiter_(clock, limit) {}
  Response heartbeat(const Call& c);

 private:
  HeartbeatLimiter limiter_;
};

}  // namespace fm::panel
