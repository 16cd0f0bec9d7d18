/*
 * Builds the bytes a heartbeat signature covers and signs or verifies them with HMAC-SHA256. The
 * agent sends AgentSignature, and the panel recomputes it in VerifyAgentSignature over the same
 * timestamp, nonce and body.
 */
#include "common/agent_wire.h"

#include "common/crypto.h"

namespace fm {

std::string AgentSignedMessage(std::string_view timestamp, std::string_view nonce,
                               std::string_view body) {
  std::string msg;
  // The +2 is the two line feeds, so the appends below never reallocate.
  msg.reserve(timestamp.size() + nonce.size() + body.size() + 2);
  msg.append(timestamp).push_back('\n');
  msg.append(nonce).push_back('\n');
  msg.append(body);
  return msg;
}

std::string AgentSignature(std::string_view secret, std::string_view timestamp,
                           std::string_view nonce, std::string_view body) {
  return HMACSHA256Hex(secret, AgentSignedMessage(timestamp, nonce, body));
}

bool VerifyAgentSignature(std::string_view secret, std::string_view timestamp,
                          std::string_view nonce, std::string_view body,
                          std::string_view signature) {
  return VerifyHMACSHA256Hex(secret, AgentSignedMessage(timestamp, nonce, body), signature);
}

}  // namespace fm
