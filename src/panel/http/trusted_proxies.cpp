#include "panel/http/trusted_proxies.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/strings.h"

namespace fm::panel {

bool TrustedProxies::parseAddr(std::string_view text, Net& out) {
  size_t zone = text.find('%');
  // A zone suffix such as "%eth0" is dropped before parsing.
  if (zone != std::string_view::npos) text = text.substr(0, zone);
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  uint8_t buf[16];
  // Text with no colon is parsed as IPv4 into the first 4 bytes, and the rest stay zero.
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return false;
    out.v6 = false;
    out.addr = {};
    std::memcpy(out.addr.data(), buf, 4);
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  out.addr = {};
  if (std::memcmp(buf, kMapped, 12) == 0) {
    out.v6 = false;
    std::memcpy(out.addr.data(), buf + 12, 4);
  } else {
    out.v6 = true;
    std::memcpy(out.addr.data(), buf, 16);
  }
  return true;
}

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  for (const std::string& piece : Split(list, ",")) {
    std::string_view item = TrimSpace(piece);
    if (item.empty()) continue;
    std::string_view addr = item;
    int bits = -1;
    size_t slash = item.find('/');
    if (slash != std::string_view::npos) {
      addr = item.substr(0, slash);
      auto n = ParseInt64(item.substr(slash + 1));
      std::string_view digits = item.substr(slash + 1);
      // Leading signs are rejected here, so "/+8" or "/-0" fails whatever the number parses to.
      if (!n || digits.empty() || digits[0] == '+' || digits[0] == '-' || *n < 0) {
        return Fail("invalid CIDR address: " + std::string(item));
      }
      // Huge prefixes are capped before the cast, so they fail the max_bits check instead of
      // overflowing int.
      bits = static_cast<int>(std::min<int64_t>(*n, 1000));
    }
    Net net;
    // A prefix on an IPv4-mapped address would be ambiguous; only plain
    // forms take one.
    if (!parseAddr(addr, net) || (bits >= 0 && addr.find('.') != std::string_view::npos &&
                                  addr.find(':') != std::string_view::npos)) {
      return Fail("invalid CIDR address: " + std::string(item));
    }
    int max_bits = net.v6 ? 128 : 32;
    // A bare address is a single host: /32 or /128.
    if (bits < 0) bits = max_bits;
    if (bits > max_bits) return Fail("invalid CIDR address: " + std::string(item));
    net.bits = bits;
    out.nets_.push_back(net);
  }
  return out;
}

bool TrustedProxies::Contains(std::string_view ip) const {
  Net a;
  if (!parseAddr(ip, a)) return false;
  for (const Net& n : nets_) {
    // Families never match each other, and an unparsable ip matches nothing.
    if (n.v6 != a.v6) continue;
    int full = n.bits / 8;
    int rest = n.bits % 8;
    if (std::memcmp(n.addr.data(), a.addr.data(), full) != 0) continue;
    if (rest != 0) {
      uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
      if ((n.addr[full] & mask) != (a.addr[full] & mask)) continue;
    }
    return true;
  }
  return false;
}

}  // namespace fm::panel
