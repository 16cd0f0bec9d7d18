// Facts about the host the agent reports: its name and interface addresses.
#pragma once

#include <string>
#include <vector>

namespace fm::agent {

// The host name; empty when it cannot be read.
std::string hostName();

// Addresses of every interface that is up and not a loopback interface,
// interfaces in index order and each interface's addresses in the order the
// system lists them (IPv4 before IPv6), loopback addresses left out. IPv4 as
// a dotted quad, IPv6 in compressed form (link-local included, no zone).
// Empty when the interfaces cannot be listed.
std::vector<std::string> privateIPs();

}  // namespace fm::agent
