// The listen address the panel is given ("127.0.0.1:10028", "[::1]:0",
// ":8080"), parsed as the server reads it before it binds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace fm::panel {

struct ListenAddress {
  std::string host;  // without brackets; "" listens on every address
  std::string port_text;
  uint16_t port = 0;
};

// Splits "host:port" at its last colon. A host with a colon must be in
// brackets. Fails with "missing port in address", "too many colons in
// address" or "unknown port" (not a number 0..65535, or signed).
Result<ListenAddress> ParseListenAddress(std::string_view addr);

}  // namespace fm::panel
