// The agent API: registration with a one-time token and the signed
// heartbeat. Both are plain functions from a request to a reply over the
// store; they take the store lock only through store operations.
#pragma once

#include <string>
#include <string_view>

#include "panel/http/request.h"

namespace fm::panel {

class Store;

// Heartbeat bodies beyond this many bytes are cut (and then fail the
// signature check).
inline constexpr size_t kMaxAgentBody = 2 * 1024 * 1024;

// The bytes a heartbeat signature covers: timestamp, line feed, nonce, line
// feed, body.
std::string agentSignedMessage(std::string_view timestamp, std::string_view nonce,
                               std::string_view body);

// POST /api/agent/register: consumes the token in an AgentRegisterRequest
// and answers the new node's id and secret. Every token problem is 401
// "unauthorized".
Response handleAgentRegister(Store& store, const Request& r);

// POST /api/agent/heartbeat: checks method, node, timestamp, signature,
// nonce, body and node id in that order, stores the heartbeat and answers
// the rule version with the node's rules when the agent's version differs.
Response handleAgentHeartbeat(Store& store, const Request& r);

}  // namespace fm::panel
