/*
 * Turns a delivery URL's host, or an address it resolved to, into a refusal message; the empty
 * string means the destination may be reached. DestinationHostProblem normalises the written host
 * and hands any address literal to DestinationAddressProblem, which parses it and asks
 * UnusableTargetKind for its class.
 */
#include "common/destination_check.h"

#include <arpa/inet.h>

#include "common/strings.h"
#include "common/target_check.h"

namespace fm {
namespace {

bool isAddress(const std::string& text) {
  unsigned char buf[16];
  return text.find('\0') == std::string::npos && (inet_pton(AF_INET, text.c_str(), buf) == 1 ||
                                                  inet_pton(AF_INET6, text.c_str(), buf) == 1);
}

}  // namespace

std::string DestinationAddressProblem(std::string_view address) {
  const std::string text(address);
  if (!isAddress(text)) return "destination " + text + " is not an IP address";
  if (std::string_view kind = UnusableTargetKind(text); !kind.empty()) {
    return "destination must not be " + std::string(kind) + " (" + text + ")";
  }
  return "";
}

std::string DestinationHostProblem(std::string_view host) {
  if (host.starts_with('[')) {
    host.remove_prefix(1);
    // "[fe80::1%25eth0]" is reduced to "fe80::1" here and below.
    if (host.ends_with(']')) host.remove_suffix(1);
    // A zone ("%25eth0" in a URL) names the link, not the address.
    host = host.substr(0, host.find('%'));
    return DestinationAddressProblem(host);
  }
  std::string h = ToLower(host);
  // One trailing dot is dropped, so "LocalHost." matches "localhost".
  if (h.ends_with('.')) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost")) return "destination must not be localhost";
  if (isAddress(h)) return DestinationAddressProblem(h);
  if (EndsInNumber(h))
    return "destination host " + std::string(host) + " is not a dotted-quad IPv4 address";
  return "";
}

}  // namespace fm
