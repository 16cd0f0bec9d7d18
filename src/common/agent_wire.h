// What the agent and the panel agree on for the agent's two calls: the
// paths, the headers of a signed heartbeat, the bytes the signature covers
// and the size limits. Both programs take these from here only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fm {

inline constexpr std::string_view kAgentRegisterPath = "/api/agent/register";
inline constexpr std::string_view kAgentHeartbeatPath = "/api/agent/heartbeat";

// Headers of a signed heartbeat.
inline constexpr std::string_view kNodeIDHeader = "X-Node-ID";
inline constexpr std::string_view kTimestampHeader = "X-Timestamp";  // Unix seconds
inline constexpr std::string_view kNonceHeader = "X-Nonce";
inline constexpr std::string_view kSignatureHeader = "X-Signature";

// The agent sends nonces of this many token-alphabet characters; the panel
// takes 1 to kMaxNonceLength of them.
inline constexpr size_t kAgentNonceLength = 18;
inline constexpr size_t kMaxNonceLength = 64;

// An installation id is 16 to 64 token-alphabet characters; the agent makes
// kInstallationIDLength of them.
inline constexpr size_t kInstallationIDLength = 32;
inline constexpr size_t kMinInstallationID = 16;
inline constexpr size_t kMaxInstallationID = 64;

// The panel reads at most this much of an agent's request body: a longer
// heartbeat is cut there (and then fails the signature check).
inline constexpr size_t kMaxAgentBody = 2 * 1024 * 1024;
// The agent reads at most this much of the panel's reply (the rules of a
// large node fit many times over).
inline constexpr size_t kMaxAgentReply = 4 * 1024 * 1024;

// The bytes a heartbeat signature covers: timestamp, line feed, nonce, line
// feed, body.
std::string AgentSignedMessage(std::string_view timestamp, std::string_view nonce,
                               std::string_view body);

// The X-Signature value: lower-case hex HMAC-SHA256 of AgentSignedMessage
// under the node secret.
std::string AgentSignature(std::string_view secret, std::string_view timestamp,
                           std::string_view nonce, std::string_view body);

// True when signature is AgentSignature(...) exactly (compared in constant
// time).
bool VerifyAgentSignature(std::string_view secret, std::string_view timestamp,
                          std::string_view nonce, std::string_view body,
                          std::string_view signature);

}  // namespace fm
