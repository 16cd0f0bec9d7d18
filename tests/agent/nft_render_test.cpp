#include <gtest/gtest.h>

#include "agent/nft/apply_reports.h"
#include "agent/nft/guard_render.h"
#include "agent/nft/ruleset_render.h"
#include "common/strings.h"
#include "nft_test_util.h"

namespace fm::nft {
namespace {

using testing::ExpectGolden;
using testing::MakeRule;
using testing::Resolved;
using testing::ResolvedBoth;

std::vector<resolvedRule> WorkedExample() {
  return {
      Resolved(MakeRule("rul_a1", "tcp", 8080, "a.example", 80), "10.0.0.5"),
      Resolved(MakeRule("rul_b2", "both", 5353, "b.example", 53), "10.0.0.10"),
      Resolved(
          MakeRule("rul_c3", "tcp", 2222, "c.example", 22, {" 203.0.113.0/24", "198.51.100.7/32"}),
          "192.168.1.20"),
  };
}

TEST(RenderNFTables, WorkedExample) {
  ExpectGolden("nft_worked_example.nft", RenderNFTables(WorkedExample()));
}

// Both client families in one table: an IPv4 literal target serves IPv4
// clients only, an IPv6 literal IPv6 clients only, a host name with both
// records each family to the address of its own family; mixed source
// prefixes split into a line per family; a rule whose sources are all of a
// family its target lacks serves nothing; a port range and connection
// limits per family.
std::vector<resolvedRule> DualFamilyExample() {
  auto limited = [](ForwardRule r) {
    r.max_connections = 10;
    r.max_connections_per_ip = 2;
    r.bandwidth_limit = 1000000;
    return r;
  };
  auto range = [](ForwardRule r, int64_t end) {
    r.listen_port_end = end;
    return r;
  };
  return {
      ResolvedBoth(MakeRule("rul_v4", "tcp", 8080, "10.0.0.5", 80), "10.0.0.5", ""),
      ResolvedBoth(MakeRule("rul_v6", "udp", 5353, "fd00:1::5", 53), "", "fd00:1::5"),
      ResolvedBoth(MakeRule("rul_dual", "both", 8443, "dual.example", 443), "10.0.0.6",
                   "fd00:1::6"),
      ResolvedBoth(limited(MakeRule("rul_mix", "tcp", 2222, "dual.example", 22,
                                    {"203.0.113.0/24", "2001:db8:1::/48"})),
                   "10.0.0.7", "fd00:1::7"),
      ResolvedBoth(range(MakeRule("rul_rng", "tcp", 5000, "fd00:1::8", 6000), 5002), "",
                   "fd00:1::8"),
      // Only IPv6 sources, only an IPv4 target: no client can reach it.
      ResolvedBoth(MakeRule("rul_none", "tcp", 7000, "10.0.0.9", 7, {"2001:db8:2::/48"}),
                   "10.0.0.9", ""),
  };
}

TEST(RenderNFTables, DualFamily) {
  std::vector<resolvedRule> rules = DualFamilyExample();
  std::string text = RenderNFTables(rules);
  ExpectGolden("nft_dual_family.nft", text);
  // No cross-family translation: an IPv4 address never follows "dnat ip6"
  // and an IPv6 address never "dnat ip ".
  for (const auto& line : Split(text, "\n")) {
    if (line.find("dnat ip6 to") != std::string::npos) {
      EXPECT_EQ(line.find("10.0.0."), std::string::npos) << line;
    }
    if (line.find("dnat ip to") != std::string::npos) {
      EXPECT_EQ(line.find("fd00:"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(text.find("10.0.0.9"), std::string::npos) << "a rule serving no family is not written";

  struct Case {
    const char* id;
    std::vector<std::string> families;
  };
  const Case cases[] = {
      {"rul_v4", {"ipv4"}},          {"rul_v6", {"ipv6"}},  {"rul_dual", {"ipv4", "ipv6"}},
      {"rul_mix", {"ipv4", "ipv6"}}, {"rul_rng", {"ipv6"}}, {"rul_none", {}},
  };
  std::vector<ForwardRule> plain;
  for (const auto& r : rules) plain.push_back(r.rule);
  auto reports = buildApplyReports(plain, rules, {}, kStateApplied, "", Time::FromUnix(1000));
  ASSERT_EQ(reports.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(reports[i].rule_id, cases[i].id);
    EXPECT_EQ(servedFamilies(rules[i]), cases[i].families) << cases[i].id;
    EXPECT_EQ(std::vector<std::string>(reports[i].families.begin(), reports[i].families.end()),
              cases[i].families)
        << cases[i].id;
  }
  EXPECT_EQ(reports[1].target_ip, "fd00:1::5") << "an IPv6-only target is its target_ip";
  EXPECT_EQ(reports[1].target_ip6, "fd00:1::5");
  EXPECT_EQ(reports[2].target_ip, "10.0.0.6");
  EXPECT_EQ(reports[2].target_ip6, "fd00:1::6");
  EXPECT_EQ(reports[0].target_ip6, "");

  // The strict guard opens each listen port to the families its rule
  // serves only.
  std::string guard = RenderFirewallGuard(rules, {22});
  for (const char* want :
       {"  set tcp_public_ports {\n    type inet_service\n    elements = { 2222, 8080, 8443 }",
        "  set udp_public_ports6 {\n    type inet_service\n    elements = { 5353, 8443 }",
        "    meta nfproto ipv6 tcp dport 5000-5002 accept\n",
        "    meta nfproto ipv4 tcp dport @tcp_public_ports accept\n",
        "    meta nfproto ipv6 udp dport @udp_public_ports6 accept\n"}) {
    EXPECT_NE(guard.find(want), std::string::npos) << want << "\n" << guard;
  }
  EXPECT_EQ(guard.find("ipv4 tcp dport 5000-5002"), std::string::npos) << guard;
  EXPECT_EQ(guard.find("7000"), std::string::npos) << guard;
}

// An IPv6 address of a rule's target passes the same checks as an IPv4 one.
TEST(RenderNFTables, RefusesUnusableIPv6Targets) {
  struct Case {
    const char* ip6;
    const char* want;
  };
  const Case cases[] = {
      {"fd00::1", ""},
      {"::1", "target host must not be a loopback address"},
      {"::", "target host must not be an unspecified address"},
      {"ff02::1", "target host must not be a multicast address"},
      {"fe80::1", "target host must not be a link-local address"},
      {"::ffff:10.0.0.1", "target address is not a compressed IPv6 address"},
      {"FD00::1", "target address is not a compressed IPv6 address"},
      {"fd00:0::1", "target address is not a compressed IPv6 address"},
  };
  for (const auto& c : cases) {
    auto r = ResolvedBoth(MakeRule("rul_x", "tcp", 80, "h", 80), "10.0.0.1", c.ip6);
    EXPECT_EQ(renderRefusal(r), c.want) << c.ip6;
    if (*c.want) EXPECT_EQ(RenderNFTables({r}).find("10.0.0.1"), std::string::npos) << c.ip6;
  }
}

TEST(RenderNFTables, EmptyInput) { ExpectGolden("nft_empty.nft", RenderNFTables({})); }

TEST(RenderNFTables, EdgeCases) {
  // Covers: duplicate port (the older rule holds it, here by id; both
  // counters declared), a both rule,
  // all-invalid prefixes (counter and target only), an unknown protocol
  // (target only), disabled and unresolved rules (counter only), prefixes
  // kept as written with repeats, IPv6 prefixes left out of the ip table.
  std::vector<resolvedRule> rules = {
      Resolved(MakeRule("rul_dup1", "tcp", 9000, "h", 1000), "10.1.0.1"),
      Resolved(MakeRule("rul_dup2", "tcp", 9000, "h", 2000), "10.1.0.2"),
      Resolved(MakeRule("rul_both", "both", 53, "h", 5353), "10.1.0.3"),
      Resolved(MakeRule("rul_bad", "udp", 7000, "h", 7, {" ", "nonsense", "10.0.0.1"}), "10.1.0.4"),
      Resolved(MakeRule("rul_proto", "sctp", 7100, "h", 7), "10.1.0.5"),
      Resolved(MakeRule("rul_off", "tcp", 7200, "h", 7, {}, false), "10.1.0.6"),
      Resolved(MakeRule("rul_unres", "udp", 7300, "h", 7), ""),
      Resolved(MakeRule("rul_src", "both", 7400, "h", 74,
                        {"10.9.0.0/16", " 10.9.0.0/16 ", "2001:db8::/32", "10.8.0.0/16"}),
               "10.1.0.7"),
  };
  std::string text = RenderNFTables(rules);
  ExpectGolden("nft_edge_cases.nft", text);
  EXPECT_EQ(text.find("\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\n}\n"));
  EXPECT_EQ(text.find("10.1.0.6"), std::string::npos);
  EXPECT_EQ(text.find("2001:db8"), std::string::npos);
}

// Rules sent with colliding listen ports (stored by an older panel): the
// oldest by created_at, then id, forwards; every later one that claims a
// held port is left out whole, whatever the input order, and its report
// names the holder. Rules that are not active hold nothing.
TEST(RenderNFTables, PortConflictsKeepTheOldestRule) {
  auto at = [](ForwardRule r, int64_t unix, int64_t end = 0) {
    r.created_at = Time::FromUnix(unix);
    r.listen_port_end = end;
    return r;
  };
  std::vector<resolvedRule> rules = {
      Resolved(at(MakeRule("rul_new", "tcp", 8080, "h", 1), 300), "10.2.0.3"),
      Resolved(at(MakeRule("rul_mid", "both", 8080, "h", 2), 200), "10.2.0.2"),
      Resolved(at(MakeRule("rul_old", "tcp", 8080, "h", 3), 100), "10.2.0.1"),
      // Same time as rul_mid: the id decides; its udp side collides.
      Resolved(at(MakeRule("rul_mia", "udp", 8080, "h", 4), 200), "10.2.0.4"),
      // A range reaching the held port at its upper end.
      Resolved(at(MakeRule("rul_range", "tcp", 8070, "h", 5), 50, 8080), "10.2.0.5"),
      // Disabled and unresolved rules hold nothing.
      Resolved(at(MakeRule("rul_off", "udp", 9000, "h", 6, {}, false), 1), "10.2.0.6"),
      Resolved(at(MakeRule("rul_unres", "udp", 9000, "h", 7), 2), ""),
      Resolved(at(MakeRule("rul_free", "udp", 9000, "h", 8), 400), "10.2.0.8"),
      // Source prefixes do not make room on a held port.
      Resolved(at(MakeRule("rul_src", "tcp", 8075, "h", 9, {"10.0.0.0/8"}), 60), "10.2.0.9"),
  };
  auto conflicts = portConflicts(rules);
  EXPECT_EQ(
      conflicts,
      (std::map<std::string, std::string>{
          {"rul_new", "port conflict: tcp port 8080 is held by rule name-rul_range (rul_range)"},
          {"rul_mid", "port conflict: tcp port 8080 is held by rule name-rul_range (rul_range)"},
          {"rul_old", "port conflict: tcp port 8080 is held by rule name-rul_range (rul_range)"},
          {"rul_src", "port conflict: tcp port 8075 is held by rule name-rul_range (rul_range)"},
      }));
  std::string text = RenderNFTables(rules);
  for (const char* gone : {"10.2.0.1", "10.2.0.2", "10.2.0.3", "10.2.0.9"}) {
    EXPECT_EQ(text.find(gone), std::string::npos) << gone;
  }
  EXPECT_NE(text.find("tcp dport 8070-8080 ct mark set 0x00052435 counter name "
                      "fm_rul_range_tcp_conn dnat ip to tcp dport map { 8070 : 10.2.0.5 . 5,"),
            std::string::npos);
  EXPECT_NE(text.find("8080 : 10.2.0.5 . 15 }"), std::string::npos);
  EXPECT_NE(text.find("9000 : 10.2.0.8 . 8"), std::string::npos);
  EXPECT_NE(text.find("8080 : 10.2.0.4 . 4"), std::string::npos) << "udp was free for rul_mia";

  // The order of the input changes nothing.
  std::vector<resolvedRule> reversed(rules.rbegin(), rules.rend());
  EXPECT_EQ(portConflicts(reversed), conflicts);

  auto reports = buildApplyReports(
      [&] {
        std::vector<ForwardRule> out;
        for (const auto& r : rules) out.push_back(r.rule);
        return out;
      }(),
      rules, {}, kStateApplied, "", Time::FromUnix(1000));
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& rep : reports) got[rep.rule_id] = {rep.state, rep.message};
  EXPECT_EQ(got["rul_old"].first, "error");
  EXPECT_EQ(got["rul_old"].second, conflicts["rul_old"]);
  EXPECT_EQ(got["rul_range"].first, "applied");
  EXPECT_EQ(got["rul_mia"].first, "applied");
  EXPECT_EQ(got["rul_free"].first, "applied");
  EXPECT_EQ(got["rul_src"].first, "error");
}

// A listen range forwards port p to target_port + (p - listen_port), as
// lines of its own (never an element per port): a port range with the
// offsets in an anonymous map, or no port map at all when the offsets are
// 0; unrestricted ones in the output chain too; traffic on the rule's one
// counter.
TEST(RenderNFTables, ListenRanges) {
  auto range = [](ForwardRule r, int64_t end) {
    r.listen_port_end = end;
    return r;
  };
  std::vector<resolvedRule> rules = {
      Resolved(range(MakeRule("rul_r", "tcp", 5000, "h", 6000), 5002), "10.3.0.1"),
      Resolved(range(MakeRule("rul_s", "udp", 7000, "h", 7100, {"10.0.0.0/8"}), 7001), "10.3.0.2"),
      Resolved(range(MakeRule("rul_z", "tcp", 7000, "h", 7000, {"10.0.0.0/8"}), 7002), "10.3.0.3"),
  };
  std::string text = RenderNFTables(rules);
  auto has = [&](const std::string& line) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  };
  for (const char* port : {"{ 5000", "{ 7000"}) {
    EXPECT_EQ(text.find(std::string("elements = ") + port), std::string::npos)
        << "no element per port";
  }
  const std::string own =
      "    meta nfproto ipv4 tcp dport 5000-5002 ct mark set 0x00052435 counter name "
      "fm_rul_r_tcp_conn dnat ip to "
      "tcp dport map { 5000 : 10.3.0.1 . 6000, 5001 : 10.3.0.1 . 6001, 5002 : 10.3.0.1 . 6002 }\n";
  size_t first = text.find(own);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(own, first + 1), std::string::npos) << "and in the output chain";
  EXPECT_LT(text.find("chain prerouting"), first);
  has("    ct mark 0x00052435 meta l4proto tcp ct original proto-dst 5000-5002 counter name "
      "fm_rul_r_tcp accept");
  has("    ip saddr { 10.0.0.0/8 } udp dport 7000-7001 ct mark set 0x00052435 counter name "
      "fm_rul_s_udp_conn dnat ip to udp dport map { 7000 : 10.3.0.2 . 7100, 7001 : 10.3.0.2 . "
      "7101 }");
  has("    ip saddr { 10.0.0.0/8 } tcp dport 7000-7002 ct mark set 0x00052435 counter name "
      "fm_rul_z_tcp_conn dnat ip to 10.3.0.3");
  has("    ct mark 0x00052435 meta l4proto udp ct original proto-dst 7000-7001 counter name "
      "fm_rul_s_udp accept");
  // One counter per rule and protocol, however many ports.
  EXPECT_EQ(text.find("counter fm_rul_r_tcp {}"), text.rfind("counter fm_rul_r_tcp {}"));

  // The guard opens every port of a range.
  std::string guard = RenderFirewallGuard(rules, {22});
  EXPECT_NE(guard.find("    meta nfproto ipv4 tcp dport 5000-5002 accept\n"
                       "    meta nfproto ipv4 tcp dport 7000-7002 accept\n"
                       "    meta nfproto ipv4 udp dport 7000-7001 accept\n"),
            std::string::npos)
      << guard;
}

// Ranges the panel would refuse are left out whole by the agent too.
TEST(RenderNFTables, BadListenRangesAreRefused) {
  struct Case {
    const char* name;
    int64_t listen, end, target;
    const char* why;  // "" when accepted
  } cases[] = {
      {"one port", 80, 80, 8080, ""},
      {"1000 ports", 1000, 1999, 1000, ""},
      {"1001 ports", 1000, 2000, 1000, "listen port range longer than 1000 ports"},
      {"backwards", 1000, 999, 1000, "listen port range out of order"},
      {"beyond 65535", 65000, 65536, 100, "listen port range out of order"},
      {"target beyond 65535", 100, 110, 65530, "target port range beyond 65535"},
      {"target up to 65535", 100, 110, 65525, ""},
  };
  for (const auto& c : cases) {
    ForwardRule r = MakeRule("rul_x", "tcp", c.listen, "h", c.target);
    r.listen_port_end = c.end;
    EXPECT_EQ(renderRefusal(Resolved(r, "10.0.0.1")), c.why) << c.name;
  }
}

// Connection limits: dynamic sets named with their limit, refusal lines at
// the top of prerouting (reset for tcp, drop for udp) counting on the
// rule's refused counters; bandwidth limits: a policer per direction and
// protocol at the top of each traffic-counting chain.
TEST(RenderNFTables, ConnectionAndBandwidthLimits) {
  ForwardRule limited = MakeRule("rul_l", "both", 6000, "h", 60);
  limited.max_connections = 100;
  limited.max_connections_per_ip = 2;
  ForwardRule src = MakeRule("rul_s", "tcp", 6100, "h", 61, {"10.0.0.0/8"});
  src.listen_port_end = 6101;
  src.max_connections_per_ip = 3;
  src.bandwidth_limit = 1000000;
  ForwardRule slow = MakeRule("rul_b", "udp", 6200, "h", 62);
  slow.bandwidth_limit = 10000;
  std::vector<resolvedRule> rules = {Resolved(limited, "10.4.0.1"), Resolved(src, "10.4.0.2"),
                                     Resolved(slow, "10.4.0.3"),
                                     Resolved(MakeRule("rul_p", "tcp", 6300, "h", 63), "10.4.0.4")};
  std::string text = RenderNFTables(rules);
  auto has = [&](const std::string& line) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  };
  has("  counter fm_rul_l_tcp_refused {}");
  has("  counter fm_rul_l_udp_refused {}");
  has("  counter fm_rul_s_tcp_refused {}");
  EXPECT_EQ(text.find("fm_rul_b_udp_refused"), std::string::npos) << "no connection limit";
  EXPECT_EQ(text.find("fm_rul_p_tcp_refused"), std::string::npos);
  has("  set fm_rul_l_perip2 {\n    type ipv4_addr\n    size 65535\n    flags dynamic\n  }");
  has("  set fm_rul_l_conns100 {\n    type ct_dir\n    size 16\n    flags dynamic\n  }");
  has("    type nat hook prerouting priority -100; policy accept;\n"
      "    meta nfproto ipv4 tcp dport 6000 add @fm_rul_l_perip2 { ip saddr ct count over 2 } "
      "counter name fm_rul_l_tcp_refused reject with tcp reset\n"
      "    meta nfproto ipv4 tcp dport 6000 add @fm_rul_l_conns100 { ct direction ct count over "
      "100 } counter name fm_rul_l_tcp_refused reject with tcp reset\n"
      "    meta nfproto ipv4 udp dport 6000 add @fm_rul_l_perip2 { ip saddr ct count over 2 } "
      "counter name fm_rul_l_udp_refused drop\n"
      "    meta nfproto ipv4 udp dport 6000 add @fm_rul_l_conns100 { ct direction ct count over "
      "100 } counter name fm_rul_l_udp_refused drop\n"
      "    ip saddr { 10.0.0.0/8 } tcp dport 6100-6101 add @fm_rul_s_perip3 { ip saddr ct count "
      "over 3 } counter name fm_rul_s_tcp_refused reject with tcp reset");
  has("    type filter hook forward priority 0; policy accept;\n"
      "    ct mark 0x00052435 meta l4proto tcp ct original proto-dst 6100-6101 ct direction "
      "original limit rate over 1000000 bytes/second burst 1000000 bytes drop\n"
      "    ct mark 0x00052435 meta l4proto tcp ct original proto-dst 6100-6101 ct direction "
      "reply limit rate over 1000000 bytes/second burst "
      "1000000 bytes drop\n"
      "    ct mark 0x00052435 meta l4proto udp ct original proto-dst 6200 ct direction original "
      "limit rate over 10000 bytes/second burst 65536 bytes drop");
  EXPECT_NE(text.find("    meta iiftype loopback accept\n    ct mark 0x00052435 meta l4proto tcp "
                      "ct original proto-dst 6100-6101 ct direction original limit"),
            std::string::npos)
      << "policers come first in the input chain too";

  // A changed limit is a new set; limits out of range leave the rule out.
  limited.max_connections_per_ip = 5;
  EXPECT_NE(RenderNFTables({Resolved(limited, "10.4.0.1")}).find("set fm_rul_l_perip5 {"),
            std::string::npos);
  for (auto edit : {+[](ForwardRule& r) { r.max_connections = -1; },
                    +[](ForwardRule& r) { r.max_connections_per_ip = 1000001; },
                    +[](ForwardRule& r) { r.bandwidth_limit = 4000000001; }}) {
    ForwardRule bad = MakeRule("rul_x", "tcp", 80, "h", 80);
    edit(bad);
    EXPECT_NE(renderRefusal(Resolved(bad, "10.0.0.1")), "");
  }
}

TEST(RenderNFTables, SameInputSameBytes) {
  EXPECT_EQ(RenderNFTables(WorkedExample()), RenderNFTables(WorkedExample()));
}

TEST(RenderNFTables, HostileFieldsNeverReachTheScript) {
  const std::string evil = "x\" }; flush ruleset; table ip evil {\n#";
  std::vector<resolvedRule> rules = {
      Resolved(MakeRule(evil + std::string(150, 'A'), "tcp", 80, evil, 80), "10.0.0.1"),
      Resolved(MakeRule("r2", "udp", 81, "h", 81, {"10.0.0.0/8 } ; flush ruleset", evil + "/8"}),
               "10.0.0.2"),
      // An unchecked address text is refused rather than written.
      Resolved(MakeRule("r3", "tcp", 82, "h", 82), "10.0.0.3; flush ruleset"),
      // Ports outside 1..65535 (and wide values that would wrap) are refused.
      Resolved(MakeRule("r4", "tcp", 4294967376LL, "h", 80), "10.0.0.4"),
      Resolved(MakeRule("r5", "tcp", 83, "h", -1), "10.0.0.5"),
  };
  std::string text = RenderNFTables(rules);
  EXPECT_EQ(text.find("flush ruleset"), std::string::npos);
  EXPECT_EQ(text.find("table ip evil"), std::string::npos);
  EXPECT_EQ(text.find('"'), std::string::npos);
  EXPECT_EQ(text.find("10.0.0.3"), std::string::npos);
  EXPECT_EQ(text.find("10.0.0.4"), std::string::npos);
  EXPECT_EQ(text.find("10.0.0.5"), std::string::npos);
  EXPECT_EQ(text.find("2001:"), std::string::npos);
  EXPECT_NE(text.find("counter fm_x_____flush_ruleset__table_ip_evil____AAAA"), std::string::npos);
}

// One bad rule among good ones: it is refused with a reason and nothing of
// it reaches the script, while the good rules render as if it were absent.
TEST(RenderNFTables, RefusedRuleIsLeftOutWhole) {
  const std::string long_id(244, 'L');  // "fm_" + 244 + "_tcp_conn" = 256 bytes
  struct Case {
    const char* name;
    resolvedRule rule;
    std::string want;       // refusal text
    std::string forbidden;  // must not appear in the script
  } cases[] = {
      {"NUL inside a source prefix",
       Resolved(MakeRule("bad", "tcp", 90, "h", 90, {std::string("10.9.0.1\0x/8", 12)}),
                "10.0.0.9"),
       "source CIDR contains a control character", std::string("\0", 1)},
      {"control byte inside a source prefix",
       Resolved(MakeRule("bad", "udp", 90, "h", 90, {"10.9.0.0/16", "10.8.0.0\x01/16"}),
                "10.0.0.9"),
       "source CIDR contains a control character", "10.9.0.0/16"},
      {"NUL inside the target address",
       Resolved(MakeRule("bad", "tcp", 90, "h", 90), std::string("10.0.0.9\0; flush ruleset", 23)),
       "target address is not a dotted-quad IPv4 address", "flush ruleset"},
      {"id too long for a counter name",
       Resolved(MakeRule(long_id, "tcp", 90, "h", 90), "10.0.0.9"),
       "rule id too long for an nftables counter name", long_id},
      {"disabled rule with a too long id still declares nothing",
       Resolved(MakeRule(long_id, "udp", 90, "h", 90, {}, false), "10.0.0.9"),
       "rule id too long for an nftables counter name", long_id},
      {"loopback target", Resolved(MakeRule("bad", "tcp", 90, "localhost", 90), "127.0.0.1"),
       "target host must not be a loopback address", "127.0.0.1"},
      {"loopback network", Resolved(MakeRule("bad", "both", 90, "h", 90), "127.255.0.3"),
       "target host must not be a loopback address", "127.255"},
      {"unspecified", Resolved(MakeRule("bad", "tcp", 90, "h", 90), "0.0.0.0"),
       "target host must not be an unspecified address", "0.0.0.0"},
      {"this network", Resolved(MakeRule("bad", "tcp", 90, "h", 90), "0.1.2.3"),
       "target host must not be an unspecified address", "0.1.2.3"},
      {"multicast low", Resolved(MakeRule("bad", "udp", 90, "h", 90), "224.0.0.1"),
       "target host must not be a multicast address", "224.0.0.1"},
      {"multicast high", Resolved(MakeRule("bad", "udp", 90, "h", 90), "239.255.255.250"),
       "target host must not be a multicast address", "239.255"},
      {"broadcast", Resolved(MakeRule("bad", "udp", 90, "h", 90), "255.255.255.255"),
       "target host must not be a broadcast address", "255.255.255.255"},
      {"listen port", Resolved(MakeRule("bad", "tcp", 0, "h", 90), "10.0.0.9"),
       "listen port out of range", "10.0.0.9"},
      {"target port", Resolved(MakeRule("bad", "tcp", 90, "h", 65536), "10.0.0.9"),
       "target port out of range", "10.0.0.9"},
  };
  const resolvedRule good = Resolved(MakeRule("good", "tcp", 80, "h", 8080), "10.0.0.1");
  const std::string alone = RenderNFTables({good});
  for (const auto& c : cases) {
    EXPECT_EQ(renderRefusal(c.rule), c.want) << c.name;
    EXPECT_FALSE(isActive(c.rule)) << c.name;
    std::string text = RenderNFTables({c.rule, good});
    EXPECT_EQ(text, alone) << c.name;
    EXPECT_EQ(text.find(c.forbidden), std::string::npos) << c.name;
    EXPECT_TRUE(renderableRules({c.rule, good}).size() == 1) << c.name;
  }
}

TEST(RenderNFTables, AcceptedEdgesOfTheRefusals) {
  struct Case {
    const char* name;
    resolvedRule rule;
  } cases[] = {
      {"longest id that fits",
       Resolved(MakeRule(std::string(243, 'L'), "udp", 90, "h", 90), "10.0.0.9")},
      {"a multi-byte rune is one character of the name", Resolved(MakeRule(
                                                                      [] {
                                                                        std::string id;
                                                                        for (int i = 0; i < 243;
                                                                             ++i)
                                                                          id += "\xE4\xB8\xAD";
                                                                        return id;
                                                                      }(),
                                                                      "tcp", 90, "h", 90),
                                                                  "10.0.0.9")},
      {"just below loopback", Resolved(MakeRule("ok", "tcp", 90, "h", 90), "126.255.255.255")},
      {"just above loopback", Resolved(MakeRule("ok", "tcp", 90, "h", 90), "128.0.0.0")},
      {"just below multicast", Resolved(MakeRule("ok", "tcp", 90, "h", 90), "223.255.255.255")},
      {"just above multicast", Resolved(MakeRule("ok", "tcp", 90, "h", 90), "240.0.0.1")},
      {"a subnet broadcast address", Resolved(MakeRule("ok", "udp", 90, "h", 90), "10.0.0.255")},
      {"tab and newline around a prefix are white space",
       Resolved(MakeRule("ok", "tcp", 90, "h", 90, {"\t10.0.0.0/8\n"}), "10.0.0.9")},
      {"unresolved rule with a loopback host",
       Resolved(MakeRule("ok", "tcp", 90, "127.0.0.1", 90), "")},
  };
  for (const auto& c : cases) EXPECT_EQ(renderRefusal(c.rule), "") << c.name;
}

// Traffic lines and connection lines name their own counters: the
// source-restricted rule a line in each counting chain per protocol, the
// map-mode rules through the counter maps. (A source-restricted rule on a
// port a map rule holds is a port conflict and is left out whole.)
TEST(RenderNFTables, CountingLines) {
  std::string text = RenderNFTables({
      Resolved(MakeRule("map", "tcp", 443, "h", 443), "10.0.0.1"),
      Resolved(MakeRule("src", "both", 444, "h", 8443, {"10.5.0.0/16"}), "10.0.0.2"),
  });
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  };
  // The counting lines serve both families (the connection mark and the
  // original port name the rule), so no source prefix is repeated there.
  EXPECT_EQ(count("ct mark 0x00052435 meta l4proto tcp ct original proto-dst 444 counter name "
                  "fm_src_tcp accept\n"),
            3u);
  EXPECT_EQ(count("ct mark 0x00052435 meta l4proto udp ct original proto-dst 444 counter name "
                  "fm_src_udp accept\n"),
            3u);
  EXPECT_EQ(count("counter name fm_src_tcp_conn dnat ip to 10.0.0.2:8443\n"), 1u);
  EXPECT_EQ(count("counter name fm_src_udp_conn dnat ip to 10.0.0.2:8443\n"), 1u);
  EXPECT_EQ(count("counter name ct original proto-dst map @tcp_counters\n"), 3u);
  // Prerouting and output, each for both families.
  EXPECT_EQ(count("counter name tcp dport map @tcp_conn_counters"), 4u);
  EXPECT_EQ(count(" drop"), 0u);
  EXPECT_EQ(count("    meta iiftype loopback accept\n"), 1u);
}

TEST(CounterName, Sanitises) {
  struct Case {
    const char* name;
    std::string id;
    std::string proto;
    std::string want;
  } cases[] = {
      {"plain", "rul_7kq2m9x0ab3c", "tcp", "fm_rul_7kq2m9x0ab3c_tcp"},
      {"punctuation", "a-b.c d", "udp", "fm_a_b_c_d_udp"},
      {"multibyte rune is one", "r\xE4\xB8\xADx", "tcp", "fm_r_x_tcp"},
      {"invalid bytes one each", "r\xFF\xC3x", "tcp", "fm_r__x_tcp"},
      {"overlong is invalid", "\xC0\xAF", "tcp", "fm____tcp"},
      {"empty id", "", "tcp", "fm__tcp"},
      {"quote brace newline", "\"}\n;", "udp", "fm______udp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(counterName(c.id, c.proto), c.want) << c.name;
    EXPECT_EQ(connCounterName(c.id, c.proto), c.want + "_conn") << c.name;
  }
  EXPECT_EQ(counterName(std::string(10000, 'z'), "tcp").size(), 10000u + 7);
}

TEST(NormalizeCIDRs, FiltersTrimsSorts) {
  std::vector<std::string> in = {" 203.0.113.0/24",
                                 "198.51.100.7/32",
                                 "",
                                 "  ",
                                 "10.0.0.1",
                                 "10.0.0.0/33",
                                 "2001:db8::/32",
                                 "fe80::1%eth0/64",
                                 "10.0.0.0/8",
                                 "10.0.0.0/8",
                                 "10.0.0.0/08",
                                 "1.2.3.4/-1",
                                 "1.2.3/8",
                                 "10.0.0.0/8x"};
  std::vector<std::string> want = {"10.0.0.0/8", "10.0.0.0/8", "198.51.100.7/32", "2001:db8::/32",
                                   "203.0.113.0/24"};
  EXPECT_EQ(normalizeCIDRs(in), want);
}

TEST(Ports, SortAndJoin) {
  EXPECT_EQ(joinPorts({}), "");
  EXPECT_EQ(joinPorts({22, 2222}), "22, 2222");
  EXPECT_EQ(sortedPortSet({443, 80, 8080}), (std::vector<int>{80, 443, 8080}));
}

TEST(RenderFirewallGuard, WorkedExample) {
  std::vector<resolvedRule> rules = {
      Resolved(MakeRule("r1", "tcp", 8080, "h", 80), "10.0.0.5"),
      Resolved(MakeRule("r2", "tcp", 443, "h", 443), "10.0.0.6"),
  };
  ExpectGolden("guard_worked_example.nft", RenderFirewallGuard(rules, {2222, 22, 0, 22}));
}

TEST(RenderFirewallGuard, NoActiveRules) {
  std::vector<resolvedRule> rules = {
      Resolved(MakeRule("off", "tcp", 8080, "h", 80, {}, false), "10.0.0.5"),
      Resolved(MakeRule("unres", "udp", 53, "h", 53), ""),
      Resolved(MakeRule("proto", "icmp", 99, "h", 99), "10.0.0.7"),
  };
  ExpectGolden("guard_empty.nft", RenderFirewallGuard(rules, {0, 70000}));
}

TEST(RenderFirewallGuard, BothAndSourceRestricted) {
  std::vector<resolvedRule> rules = {
      Resolved(MakeRule("b", "both", 53, "h", 53), "10.0.0.5"),
      Resolved(MakeRule("s", "udp", 500, "h", 500, {"10.0.0.0/8"}), "10.0.0.6"),
  };
  std::string text = RenderFirewallGuard(rules, {});
  EXPECT_NE(text.find("  set tcp_public_ports {\n    type inet_service\n    elements = { 53 }\n"),
            std::string::npos);
  EXPECT_NE(
      text.find("  set udp_public_ports {\n    type inet_service\n    elements = { 53, 500 }\n"),
      std::string::npos);
  EXPECT_NE(text.find("    tcp dport { 22 } accept\n"), std::string::npos);
  EXPECT_NE(text.find("    meta nfproto ipv4 udp dport @udp_public_ports accept\n"),
            std::string::npos);
}

TEST(NormalizeFirewallOptions, Table) {
  struct Case {
    const char* name;
    std::string mode;
    std::string want_mode;
    int64_t secs;
    int64_t want_secs;
  } cases[] = {
      {"strict with blanks", "  Strict ", "strict", 5, 15},
      {"upper", "STRICT", "strict", 0, 60},
      {"hyphenated", "strict-mode", "managed", 3600, 600},
      {"empty", "", "managed", 120, 120},
      {"negative", "managed", "managed", -5, 60},
      {"bounds", "strict", "strict", 600, 600},
  };
  for (const auto& c : cases) {
    auto o = normalizeFirewallOptions(c.mode, {}, std::chrono::seconds(c.secs));
    EXPECT_EQ(o.mode, c.want_mode) << c.name;
    EXPECT_EQ(o.rollback_delay, std::chrono::seconds(c.want_secs)) << c.name;
  }
  EXPECT_EQ(normalizePorts({2222, 22, 0, 22, 65536, 65535}), (std::vector<int>{22, 2222, 65535}));
  EXPECT_EQ(normalizePorts({}), (std::vector<int>{22}));
  EXPECT_EQ(normalizePorts({-1, 0, 70000}), (std::vector<int>{22}));
}

}  // namespace
}  // namespace fm::nft

namespace fm::nft {
namespace {

// A rule that keeps the client's address leaves the postrouting chain
// before the masquerade, per protocol and over its whole listen range;
// other rules are masqueraded as before, and without such rules the chain
// is unchanged.
TEST(RenderNFTables, KeepClientAddressSkipsMasquerade) {
  auto keep = testing::MakeRule("rul_keep", "both", 8080, "10.0.0.5", 80);
  keep.keep_client_ip = true;
  auto range = testing::MakeRule("rul_krng", "tcp", 5000, "fd00::5", 80);
  range.listen_port_end = 5004;
  range.keep_client_ip = true;
  auto plain = testing::MakeRule("rul_plain", "tcp", 9090, "10.0.0.6", 80);
  std::string script = RenderNFTables({testing::Resolved(keep, "10.0.0.5"),
                                       testing::ResolvedBoth(range, "", "fd00::5"),
                                       testing::Resolved(plain, "10.0.0.6")});
  const std::string chain = script.substr(script.find("  chain postrouting {"));
  EXPECT_TRUE(chain.starts_with(
      "  chain postrouting {\n"
      "    type nat hook postrouting priority 100; policy accept;\n"
      "    ct mark 0x00052435 meta l4proto tcp ct original proto-dst 8080 accept\n"
      "    ct mark 0x00052435 meta l4proto udp ct original proto-dst 8080 accept\n"
      "    ct mark 0x00052435 meta l4proto tcp ct original proto-dst 5000-5004 accept\n"
      "    ct mark 0x00052435 ct status dnat ip daddr @target_ips counter masquerade\n"
      "    ct mark 0x00052435 ct status dnat ip6 daddr @target_ips6 counter masquerade\n"
      "  }\n"))
      << chain;
  EXPECT_EQ(script.find("9090 accept"), std::string::npos);
}

}  // namespace
}  // namespace fm::nft
