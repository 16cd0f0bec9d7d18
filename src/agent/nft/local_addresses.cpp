/*
 * Lists the text form of every IPv4 and IPv6 address that getifaddrs returns, one entry per
 * interface address, so an address held by two interfaces appears twice.
 */
#include "agent/nft/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace fm::nft {

std::vector<std::string> interfaceAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::string> out;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    const int family = ifa->ifa_addr->sa_family;
    if (family == AF_INET) {
      addr = &reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      addr = &reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    // An address that inet_ntop cannot convert is left out; entries with no address or of another
    // family were skipped above.
    if (::inet_ntop(family, addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace fm::nft
