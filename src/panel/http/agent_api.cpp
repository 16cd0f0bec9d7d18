#include "panel/http/agent_api.h"

#include "common/crypto.h"
#include "common/json.h"
#include "common/records.h"
#include "common/strings.h"
#include "panel/http/helpers.h"
#include "panel/store/store.h"

namespace fm::panel {

std::string agentSignedMessage(std::string_view timestamp, std::string_view nonce,
                               std::string_view body) {
  std::string msg;
  msg.reserve(timestamp.size() + nonce.size() + body.size() + 2);
  msg.append(timestamp).push_back('\n');
  msg.append(nonce).push_back('\n');
  msg.append(body);
  return msg;
}

Response handleAgentRegister(Store& store, const Request& r) {
  Response w;
  if (r.method != "POST") {
    writeError(w, 405, "method not allowed");
    return w;
  }
  AgentRegisterRequest req;
  if (!decodeJSON(w, r, req)) return w;
  auto reg = store.RegisterNode(realIP(r), req);
  if (!reg) {
    writeStoreError(w, reg.error());
    return w;
  }
  writeJSON(w, *reg);
  return w;
}

Response handleAgentHeartbeat(Store& store, const Request& r) {
  Response w;
  if (r.method != "POST") {
    writeError(w, 405, "method not allowed");
    return w;
  }
  // The server has read the whole body already; only the first 2 MiB count.
  std::string_view body = r.body;
  if (body.size() > kMaxAgentBody) body = body.substr(0, kMaxAgentBody);

  const std::string node_id(r.Header("X-Node-ID"));
  const std::string_view timestamp = r.Header("X-Timestamp");
  const std::string nonce(r.Header("X-Nonce"));
  const std::string_view signature = r.Header("X-Signature");

  auto secret = store.NodeSecret(node_id);
  if (!secret) {
    writeError(w, 401, "unknown node");
    return w;
  }
  auto ts = ParseInt64(timestamp);
  if (!ts) {
    writeError(w, 401, "invalid timestamp");
    return w;
  }
  if (!VerifyHMACSHA256Hex(*secret, agentSignedMessage(timestamp, nonce, body), signature)) {
    writeError(w, 401, "invalid signature");
    return w;
  }
  if (!store.AcceptNonce(node_id, nonce, *ts)) {
    writeError(w, 401, "replayed or expired request");
    return w;
  }
  AgentHeartbeatRequest req;
  if (!json::Decode(body, req)) {
    writeError(w, 400, "invalid json");
    return w;
  }
  if (req.node_id != node_id) {
    writeError(w, 401, "node id mismatch");
    return w;
  }
  auto version = store.UpdateHeartbeat(realIP(r), req);
  if (!version) {
    writeStoreError(w, version.error());
    return w;
  }

  AgentHeartbeatResponse resp;
  resp.server_time = store.clock().Now();
  resp.rule_version = *version;
  if (*version != req.rule_version) {
    resp.rules = store.RulesForNode(node_id);
    resp.message = "rules updated";
  }
  writeJSON(w, resp);
  return w;
}

}  // namespace fm::panel
