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

// A target's address of each family ("" for a family it has none of).
struct TargetAddresses {
  std::string ipv4;
  std::string ipv6;
};

// The addresses a rule's target serves: an IPv4 literal (or an IPv4-mapped
// IPv6 literal) its IPv4 address only, another IPv6 literal its IPv6
// address only (compressed), a host name the first IPv4 and the first IPv6
// address the resolver returns (mapped answers count as IPv4). Literals are
// never looked up. A lookup error gives none; a host holding a control
// character (a NUL included) has none: it is never looked up or read as a
// literal.
TargetAddresses resolveTargets(Resolver& resolver, const std::string& host);

// True when text is exactly the canonical dotted-quad form of an IPv4
// address (what resolveTargets returns): no NUL, no leading zeros, nothing
// after the fourth number.
bool isCanonicalIPv4(std::string_view text);

// Why a resolved IPv4 address cannot be a forwarding target, or "" when it
// can: the panel's own check and words (TargetHostProblem: "target host
// must not be a loopback address"), and "target address is not a
// dotted-quad IPv4 address" when text is not canonical (isCanonicalIPv4).
std::string targetAddressRefusal(std::string_view text);

// True when text is exactly the compressed form inet_ntop writes for an
// IPv6 address that is not IPv4-mapped.
bool isCanonicalIPv6(std::string_view text);

// targetAddressRefusal for an IPv6 address: the panel's check, and "target
// address is not a compressed IPv6 address" when text is not canonical.
std::string targetAddress6Refusal(std::string_view text);

}  // namespace fm::nft
