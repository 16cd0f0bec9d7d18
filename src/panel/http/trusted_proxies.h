// The reverse proxies whose forwarding headers the panel believes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace fm::panel {

// The default list: proxies on the same host.
inline constexpr std::string_view kDefaultTrustedProxies = "127.0.0.0/8,::1";

// A set of IPv4 and IPv6 networks. Immutable after Parse, so safe to share
// between threads.
class TrustedProxies {
 public:
  // Trusts nobody.
  TrustedProxies() = default;

  // Parses comma-separated CIDRs ("10.0.0.0/8") or bare addresses ("::1",
  // meaning a single host). Blank elements are skipped; an empty text trusts
  // nobody. Fails on the first element that is neither.
  static Result<TrustedProxies> Parse(std::string_view list);

  // Whether ip (an address text, IPv6 possibly with a zone; IPv4-mapped IPv6
  // counts as its IPv4 address) lies in one of the networks. A text that is
  // not an address is never contained.
  bool Contains(std::string_view ip) const;

  bool empty() const { return nets_.empty(); }

 private:
  struct Net {
    bool v6 = false;
    std::array<uint8_t, 16> addr{};
    int bits = 0;
  };
  static bool parseAddr(std::string_view text, Net& out);

  std::vector<Net> nets_;
};

}  // namespace fm::panel
