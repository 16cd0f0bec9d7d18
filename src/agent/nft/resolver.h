// Host name resolution for rule targets.
#pragma once

#include <string>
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
// the resolver returns; a lookup error gives "".
std::string resolveIPv4(Resolver& resolver, const std::string& host);

}  // namespace fm::nft
