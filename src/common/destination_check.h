// Which hosts the panel's own outgoing deliveries (alert webhooks, the
// Telegram API base) may reach: never the panel's host itself nor its link
// (loopback, link-local such as the cloud metadata service at
// 169.254.169.254, the unspecified address), and never a host written in a
// numeric form other parsers read differently ("127.1", "2130706433").
// Private ranges stay allowed: internal receivers are normal.
#pragma once

#include <string>
#include <string_view>

namespace fm {

// Why a resolved address (IPv4 or IPv6 text, no zone) may not be reached,
// or "" when it may: "destination must not be <UnusableTargetKind>
// (<address>)". Text that is no address gives "destination <text> is not
// an IP address".
std::string DestinationAddressProblem(std::string_view address);

// Why a URL's host, as written in the URL (an IPv6 literal in brackets,
// with or without a zone), may not be reached, or "" when it may (a host
// name is checked again once resolved): "destination must not be
// localhost" (localhost and *.localhost), "destination host <host> is not a
// dotted-quad IPv4 address" (EndsInNumber but no address), or
// DestinationAddressProblem for an address literal.
std::string DestinationHostProblem(std::string_view host);

}  // namespace fm
