/*
 * Turns a rule's target host into at most one IPv4 and one IPv6 address text, and checks such
 * texts for canonical form. resolveTargets rejects control bytes, converts literals directly
 * through ipv4Of and ipv6Of, and otherwise asks the Resolver, keeping the first answer of each
 * family; SystemResolver wraps getaddrinfo. The canonical checks parse with inet_pton, re-print
 * with inet_ntop and compare. The refusal functions run the canonical check before the panel's
 * TargetHostProblem.
 */
#include "agent/nft/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "common/target_check.h"

namespace fm::nft {

namespace {

// Dotted-quad text of an IPv4 or IPv4-mapped IPv6 address text, or "".
std::string ipv4Of(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a4, buf, sizeof buf) ? buf : "";
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    in_addr v4{};
    std::memcpy(&v4, &a6.s6_addr[12], 4);
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, buf, sizeof buf) ? buf : "";
  }
  return "";
}

bool isIPLiteral(const std::string& text) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

}  // namespace

Result<std::vector<std::string>> SystemResolver::LookupIP(const std::string& host) {
  // c_str() would stop at an embedded NUL and look up a different, shorter name, so such a host
  // fails instead.
  if (host.empty() || host.find('\0') != std::string::npos) {
    return Fail("lookup " + host + ": no such host");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricting to one socket type keeps getaddrinfo from returning each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail("lookup " + host + ": " + gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      if (inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      if (inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf)) out.emplace_back(buf);
    }
  }
  // The list is freed only after every address has been copied out; the result may be empty when
  // no answer is IPv4 or IPv6.
  freeaddrinfo(res);
  return out;
}

namespace {

// Compressed text of a non-mapped IPv6 address text, or "".
std::string ipv6Of(const std::string& text) {
  in6_addr a6{};
  // Mapped addresses are left to ipv4Of, so they are reported as IPv4 and never as IPv6.
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1 || IN6_IS_ADDR_V4MAPPED(&a6)) return "";
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(AF_INET6, &a6, buf, sizeof buf) ? buf : "";
}

}  // namespace

TargetAddresses resolveTargets(Resolver& resolver, const std::string& host) {
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
  }
  if (isIPLiteral(host)) {
    TargetAddresses out{ipv4Of(host), ""};
    // ipv4Of is empty only for a non-mapped IPv6 literal, so at most one family is filled for a
    // literal.
    if (out.ipv4.empty()) out.ipv6 = ipv6Of(host);
    return out;
  }
  auto addrs = resolver.LookupIP(host);
  if (!addrs) return {};
  TargetAddresses out;
  for (const auto& a : *addrs) {
    // A mapped answer fills only ipv4, since ipv6Of rejects it; later answers of an already filled
    // family are ignored.
    if (out.ipv4.empty()) out.ipv4 = ipv4Of(a);
    if (out.ipv6.empty()) out.ipv6 = ipv6Of(a);
  }
  return out;
}

bool isCanonicalIPv6(std::string_view text) {
  // inet_ntop output always fits with its NUL in INET6_ADDRSTRLEN, so longer text cannot match.
  // "0:0::1" re-prints as "::1" and "2001:DB8::1" as "2001:db8::1", so both fail.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  std::string s(text);
  if (s.find('\0') != std::string::npos) return false;
  return ipv6Of(s) == s;
}

std::string targetAddress6Refusal(std::string_view text) {
  if (!isCanonicalIPv6(text)) return "target address is not a compressed IPv6 address";
  return TargetHostProblem(text);
}

bool isCanonicalIPv4(std::string_view text) {
  if (text.empty() || text.size() >= INET_ADDRSTRLEN) return false;
  std::string s(text);
  if (s.find('\0') != std::string::npos) return false;
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  char buf[INET_ADDRSTRLEN];
  // Any text that differs from what inet_ntop writes for the parsed address fails, even when
  // inet_pton accepted it.
  return inet_ntop(AF_INET, &a, buf, sizeof buf) && s == buf;
}

std::string targetAddressRefusal(std::string_view text) {
  // The canonical check comes first, so TargetHostProblem only ever sees canonical text.
  if (!isCanonicalIPv4(text)) return "target address is not a dotted-quad IPv4 address";
  return TargetHostProblem(text);
}

}  // namespace fm::nft
