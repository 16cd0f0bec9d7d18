// The node's own addresses: a rule whose target is one of them would turn
// the node's forwarded traffic back onto the node itself.
#pragma once

#include <string>
#include <vector>

namespace fm::nft {

// Every address of every interface (up or down, loopback included), IPv4 as
// a dotted quad and IPv6 in compressed form without a zone. Empty when the
// interfaces cannot be listed.
std::vector<std::string> interfaceAddresses();

}  // namespace fm::nft
