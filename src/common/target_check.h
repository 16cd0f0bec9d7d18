// Which targets a rule may forward to, decided the same way (and refused in
// the same words) by the panel when a rule is saved and by the agent once it
// has resolved the target to an address.
#pragma once

#include <string>
#include <string_view>

namespace fm {

// What kind of address text is when it cannot be a forwarding target:
// "a loopback address" (127.0.0.0/8, ::1), "an unspecified address"
// (0.0.0.0/8, ::), "a multicast address" (224.0.0.0/4, ff00::/8) or "a
// broadcast address" (255.255.255.255); IPv4-mapped IPv6 addresses count as
// their IPv4 address. "" when text is a usable address or no address at
// all. DNAT to any of them either turns the node's traffic back on itself
// or forwards to no single host.
// Also "a link-local address" (169.254.0.0/16, where cloud metadata
// services answer, and fe80::/10): never a host beyond the node's own link.
std::string_view UnusableTargetKind(std::string_view text);

// Why host (an address or a host name, already trimmed) cannot be a rule's
// target, or "" when it can:
//   "target host must not be <UnusableTargetKind>",
//   "target host must not be localhost" (localhost and *.localhost),
//   "target host <host> is not a dotted-quad IPv4 address" (text that ends
//   in a number, such as "127.1", "0177.0.0.1", "2130706433" or "0x7f.1",
//   but is no address: other parsers read it as one, often loopback),
//   "invalid target host <host>" (neither an address nor a host name of
//   dot-separated labels of letters, digits, '-' and '_', 1 to 63 bytes
//   each, one trailing dot allowed).
std::string TargetHostProblem(std::string_view host);

// True when host ends in a number the way address parsers read one: its
// last label (one trailing dot aside) is all decimal digits, or "0x"
// followed by hexadecimal digits. inet_aton, browsers and curl turn such
// text ("127.1", "0177.0.0.1", "2130706433", "0x7f.1") into an address.
bool EndsInNumber(std::string_view host);

}  // namespace fm
