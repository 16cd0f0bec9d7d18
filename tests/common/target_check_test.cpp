/*
 * Tests TargetHostProblem, which returns an empty string for a usable forwarding target and
 * otherwise the reason text, and UnusableTargetKind. Address literals are refused by range
 * (loopback, unspecified, multicast, broadcast, link-local), and IPv4-mapped IPv6 forms are judged
 * as the IPv4 address they carry. Numeric spellings other than a plain dotted quad are refused
 * outright. Names are refused when they are localhost or a subdomain of it, or when they are
 * syntactically invalid.
 */
#include "common/target_check.h"

#include <gtest/gtest.h>

#include <string>

namespace fm {
namespace {

TEST(TargetCheckTest, HostProblems) {
  struct Case {
    std::string host;
    std::string want;  // "" when the host may be a target
  } cases[] = {
      {"10.0.0.1", ""},
      {"2001:db8::1", ""},
      {"example.com", ""},
      {"under_score.example.", ""},
      {"127.0.0.1", "target host must not be a loopback address"},
      {"127.255.0.3", "target host must not be a loopback address"},
      {"::1", "target host must not be a loopback address"},
      {"::ffff:127.0.0.2", "target host must not be a loopback address"},
      {"0.0.0.0", "target host must not be an unspecified address"},
      {"0.1.2.3", "target host must not be an unspecified address"},
      {"::", "target host must not be an unspecified address"},
      {"224.0.0.1", "target host must not be a multicast address"},
      {"239.255.255.250", "target host must not be a multicast address"},
      {"ff02::1", "target host must not be a multicast address"},
      {"::ffff:239.1.1.1", "target host must not be a multicast address"},
      {"255.255.255.255", "target host must not be a broadcast address"},
      {"240.0.0.1", ""},
      {"255.255.255.254", ""},
      {"169.254.169.254", "target host must not be a link-local address"},
      {"169.254.0.1", "target host must not be a link-local address"},
      {"::ffff:169.254.169.254", "target host must not be a link-local address"},
      {"fe80::1", "target host must not be a link-local address"},
      {"febf::1", "target host must not be a link-local address"},
      {"fec0::1", ""},
      {"169.253.255.255", ""},
      {"169.255.0.1", ""},
      // Text that other parsers read as an address, usually loopback.
      {"127.1", "target host 127.1 is not a dotted-quad IPv4 address"},
      {"0177.0.0.1", "target host 0177.0.0.1 is not a dotted-quad IPv4 address"},
      {"2130706433", "target host 2130706433 is not a dotted-quad IPv4 address"},
      {"0x7f.1", "target host 0x7f.1 is not a dotted-quad IPv4 address"},
      {"0x7F000001", "target host 0x7F000001 is not a dotted-quad IPv4 address"},
      {"10.0.0.1.", "target host 10.0.0.1. is not a dotted-quad IPv4 address"},
      {"010.0.0.1", "target host 010.0.0.1 is not a dotted-quad IPv4 address"},
      {"host.0x", "target host host.0x is not a dotted-quad IPv4 address"},
      {"1e100.net", ""},
      {"0x7f.example", ""},
      {"10.0.0.1.example", ""},
      {"localhost", "target host must not be localhost"},
      {"LocalHost.", "target host must not be localhost"},
      {"db.localhost", "target host must not be localhost"},
      {"notlocalhost", ""},
      {"bad host", "invalid target host bad host"},
      {"a..b", "invalid target host a..b"},
      {std::string(64, 'a') + ".example",
       "invalid target host " + std::string(64, 'a') + ".example"},
      {std::string(63, 'a') + ".example", ""},
      {std::string("10.0.0.1\0x", 10), "invalid target host " + std::string("10.0.0.1\0x", 10)},
      {"", "invalid target host "},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetHostProblem(c.host), c.want) << c.host;
}

// IPv6 targets are refused for what their IPv4 equivalents are refused
// for, in every spelling inet_pton reads, IPv4-mapped forms as the IPv4
// address they carry.
TEST(TargetCheckTest, IPv6Refusals) {
  struct Case {
    const char* host;
    const char* want;  // "" when the host may be a target
  } cases[] = {
      {"fd00::1", ""},
      {"2001:db8:0:1::20", ""},
      {"2606:4700::6810:84e5", ""},
      {"::ffff:10.0.0.1", ""},
      {"::1", "target host must not be a loopback address"},
      {"0:0:0:0:0:0:0:1", "target host must not be a loopback address"},
      {"::0:1", "target host must not be a loopback address"},
      {"::ffff:127.0.0.1", "target host must not be a loopback address"},
      {"::FFFF:7f00:1", "target host must not be a loopback address"},
      {"::", "target host must not be an unspecified address"},
      {"0:0:0:0:0:0:0:0", "target host must not be an unspecified address"},
      {"::ffff:0.0.0.0", "target host must not be an unspecified address"},
      {"ff02::1", "target host must not be a multicast address"},
      {"FF05::1:3", "target host must not be a multicast address"},
      {"ff0e::101", "target host must not be a multicast address"},
      {"::ffff:224.0.0.251", "target host must not be a multicast address"},
      {"::ffff:255.255.255.255", "target host must not be a broadcast address"},
      {"fe80::1", "target host must not be a link-local address"},
      {"FE80::a:b", "target host must not be a link-local address"},
      {"fe9f::1", "target host must not be a link-local address"},
      {"::ffff:169.254.169.254", "target host must not be a link-local address"},
      {"::ffff:a9fe:a9fe", "target host must not be a link-local address"},
      // Text no parser reads as one address.
      {"fe80::1%eth0", "invalid target host fe80::1%eth0"},
      {"[fd00::1]", "invalid target host [fd00::1]"},
      {"fd00::1::2", "invalid target host fd00::1::2"},
      {"fd00:::1", "invalid target host fd00:::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetHostProblem(c.host), c.want) << c.host;
}

TEST(TargetCheckTest, KindIsEmptyForNames) {
  EXPECT_EQ(UnusableTargetKind("example.com"), "");
  // UnusableTargetKind classifies only address literals; names, and text with a trailing NUL that
  // does not parse as an address, give an empty kind.
  EXPECT_EQ(UnusableTargetKind("localhost"), "") << "names are refused by TargetHostProblem";
  EXPECT_EQ(UnusableTargetKind(std::string("127.0.0.1\0", 10)), "");
}

}  // namespace
}  // namespace fm
