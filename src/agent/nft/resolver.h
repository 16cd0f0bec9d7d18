// Host name resolution for rule targets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace fm::nft {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of host in the resolver's order, as IPv4 or IPv6 text.
  virtual Result<std::vector<std::string>> LookupIP(const std::string& host) = 0;
};

// getaddrinfo of the C library; no timeout beyond its own.
class SystemResolver : public Resolver {
 public:
  Result<std::vector<std::string>> LookupIP(const std::string& host) override;
};

// The dotted-quad text of host's IPv4 address, or "" when it has none. An
// IPv4 literal or IPv4-mapped IPv6 literal is converted without a lookup;
// another IPv6 literal gives "". Otherwise the first IPv4 (or mapped) address
// the resolver returns; a lookup error gives "". A host holding a control
// character (a NUL included) has none: it is never looked up or read as a
// literal.
std::string resolveIPv4(Resolver& resolver, const std::string& host);

// True when text is exactly the canonical dotted-quad form of an IPv4
// address (what resolveIPv4 returns): no NUL, no leading zeros, nothing
// after the fourth number.
bool isCanonicalIPv4(std::string_view text);

// Why a resolved IPv4 address cannot be a forwarding target, or "" when it
// can: the panel's own check and words (TargetHostProblem: "target host
// must not be a loopback address"), and "target address is not a
// dotted-quad IPv4 address" when text is not canonical (isCanonicalIPv4).
std::string targetAddressRefusal(std::string_view text);

}  // namespace fm::nft
