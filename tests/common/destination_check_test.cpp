/*
 * Table-driven checks of the destination rules. DestinationHostProblem takes a host as written in
 * a URL, brackets and zone included, and DestinationAddressProblem takes an address as a resolver
 * prints it. Each returns an empty string when the destination is allowed and otherwise the exact
 * refusal text, so the tests compare whole messages.
 */
#include "common/destination_check.h"

#include <gtest/gtest.h>

#include <string>

namespace fm {
namespace {

// Private ranges such as 10/8, 192.168/16 and fd00::/8 pass. Loopback, unspecified and link-local
// addresses, localhost names and IPv4 forms other than a dotted quad are refused. Brackets are
// dropped in the message and a zone such as %25eth0 is left out, and the IPv4-mapped loopback
// counts as loopback.
TEST(DestinationCheckTest, Hosts) {
  struct Case {
    std::string host;  // as written in a URL
    std::string want;  // "" when the host may be reached
  } cases[] = {
      {"hooks.example.com", ""},
      {"10.0.0.5", ""},
      {"192.168.1.20", ""},
      {"172.16.0.1", ""},
      {"[2001:db8::1]", ""},
      {"[fd00::1]", ""},
      {"127.0.0.1", "destination must not be a loopback address (127.0.0.1)"},
      {"127.9.9.9", "destination must not be a loopback address (127.9.9.9)"},
      {"[::1]", "destination must not be a loopback address (::1)"},
      {"[::ffff:127.0.0.1]", "destination must not be a loopback address (::ffff:127.0.0.1)"},
      {"0.0.0.0", "destination must not be an unspecified address (0.0.0.0)"},
      {"[::]", "destination must not be an unspecified address (::)"},
      {"169.254.169.254", "destination must not be a link-local address (169.254.169.254)"},
      {"[fe80::1]", "destination must not be a link-local address (fe80::1)"},
      {"[fe80::1%25eth0]", "destination must not be a link-local address (fe80::1)"},
      {"localhost", "destination must not be localhost"},
      {"LOCALHOST.", "destination must not be localhost"},
      {"hooks.localhost", "destination must not be localhost"},
      {"127.1", "destination host 127.1 is not a dotted-quad IPv4 address"},
      {"2130706433", "destination host 2130706433 is not a dotted-quad IPv4 address"},
      {"0x7f.1", "destination host 0x7f.1 is not a dotted-quad IPv4 address"},
      {"0177.0.0.1", "destination host 0177.0.0.1 is not a dotted-quad IPv4 address"},
      {"0xa9fea9fe", "destination host 0xa9fea9fe is not a dotted-quad IPv4 address"},
      {"[not-an-address]", "destination not-an-address is not an IP address"},
  };
  // The streamed host labels a failing case, since every case shares this one test.
  for (const auto& c : cases) EXPECT_EQ(DestinationHostProblem(c.host), c.want) << c.host;
}

// Resolved addresses carry no brackets, and a name given here is refused as not an IP address
// rather than checked against localhost.
TEST(DestinationCheckTest, ResolvedAddresses) {
  EXPECT_EQ(DestinationAddressProblem("203.0.113.9"), "");
  EXPECT_EQ(DestinationAddressProblem("10.1.2.3"), "");
  EXPECT_EQ(DestinationAddressProblem("127.0.0.53"),
            "destination must not be a loopback address (127.0.0.53)");
  EXPECT_EQ(DestinationAddressProblem("fe80::a:b"),
            "destination must not be a link-local address (fe80::a:b)");
  EXPECT_EQ(DestinationAddressProblem("example.com"),
            "destination example.com is not an IP address");
}

}  // namespace
}  // namespace fm
