/*
 * Splits at the last colon so a bracketed IPv6 host keeps its inner colons: "[::1]:0" gives host
 * "::1" and port 0, ":8080" gives an empty host, and "::1:80" fails.
 */
#include "panel/http/listen_address.h"

#include "common/strings.h"

namespace fm::panel {

Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail("too many colons in address");
  }
  auto port = ParseInt64(port_text);
  // port_text keeps its spelling because Listener hands it to the resolver.
  if (!port || *port < 0 || *port > 65535 || port_text.empty() || port_text[0] == '+' ||
      port_text[0] == '-') {
    return Fail("unknown port");
  }
  return ListenAddress{std::string(host), std::string(port_text), static_cast<uint16_t>(*port)};
}

}  // namespace fm::panel
