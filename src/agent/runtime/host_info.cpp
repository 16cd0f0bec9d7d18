/*
 * Reads the host name and lists the addresses of interfaces that are up and not loopback, using
 * getifaddrs. Addresses are sorted by interface index, and the stable sort keeps each interface's
 * addresses in system order.
 */
#include "agent/runtime/host_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace fm::agent {

std::string hostName() {
  // The buffer is one byte longer than HOST_NAME_MAX and zeroed, and gethostname is given one byte
  // less, so a truncated name still ends in NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::vector<std::string> privateIPs() {
  struct ifaddrs* list = nullptr;
  // If the list cannot be fetched, the result is empty and there is nothing to free.
  if (::getifaddrs(&list) != 0) return {};

  struct Entry {
    unsigned index;
    std::string text;
  };
  std::vector<Entry> entries;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // Entries without an address are skipped.
    if (ifa->ifa_addr == nullptr) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int family = ifa->ifa_addr->sa_family;
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
    } else if (family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) continue;
      // For an IPv4-mapped address (::ffff:a.b.c.d), byte 12 is the first IPv4 byte, so mapped
      // 127.x.x.x addresses are dropped as well.
      if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr) && sin6->sin6_addr.s6_addr[12] == 127) continue;
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) == nullptr) continue;
    } else {
      continue;
    }
    // IPv4 alias labels ("eth0:1") belong to their interface.
    std::string name = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
    // "eth0:1" becomes "eth0". A name without ':' stays whole, because find returns npos.
    name = name.substr(0, name.find(':'));
    unsigned index = ::if_nametoindex(name.c_str());
    // Index 0 means the name is unknown. UINT_MAX sorts such entries after every known interface.
    if (index == 0) index = UINT_MAX;
    entries.push_back({index, text});
  }
  ::freeifaddrs(list);

  // Stable: each interface's addresses keep the system's order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.index < b.index; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.text));
  return out;
}

}  // namespace fm::agent
