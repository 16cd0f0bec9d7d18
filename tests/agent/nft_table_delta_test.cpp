/*
 * Tests the delta path: two rule lists are rendered to nft scripts and parsed into TableModels,
 * and RenderTableDelta writes the commands that turn the first model into the second. Resolve
 * gives RenderNFTables both address families, so IPv4 and IPv6 maps are covered. The expected
 * texts fix the order of the delta. Element deletions come first, then new counters, then new
 * elements, and dropped counters come last. Changed chains are flushed and written again. A change
 * to the sets, maps or chains themselves gets no delta, and the output is left untouched. The last
 * test maps a script line or an nft error back to the rule that owns it.
 */
#include <gtest/gtest.h>

#include "agent/nft/manager.h"
#include "agent/nft/ruleset_render.h"
#include "agent/nft/table_delta.h"
#include "nft_test_util.h"

namespace fm::nft {
namespace {

using testing::MakeRule;

// Each rule's target host is its address, of the family its text says.
std::vector<resolvedRule> Resolve(const std::vector<ForwardRule>& rules) {
  // Fills resolvedRule by position: the second slot holds an IPv4 target and the fourth an IPv6
  // one.
  std::vector<resolvedRule> out;
  for (const auto& r : rules) {
    // A colon marks an IPv6 literal, such as fd00::2; the two IPv4-side slots before it stay
    // empty.
    if (r.target_host.find(':') != std::string::npos) {
      out.push_back({r, "", "", r.target_host});
    } else {
      out.push_back({r, r.target_host});
    }
  }
  return out;
}

// The model is parsed from a full rendered script, as the table would be after a whole load.
TableModel ModelOf(const std::vector<ForwardRule>& rules) {
  return TableModel::FromScript(RenderNFTables(Resolve(rules)));
}

std::string Delta(const std::vector<ForwardRule>& from, const std::vector<ForwardRule>& to) {
  // RenderTableDelta overwrites this only when it produces a delta, so a refused delta fails the
  // comparison with this text rather than passing as "".
  std::string out = "(no delta)";
  RenderTableDelta(ModelOf(from), ModelOf(to), &out);
  return out;
}

// kA and kB differ in name, port and target, so each one owns separate counters and elements.
const ForwardRule kA = MakeRule("a", "tcp", 1000, "10.0.0.1", 80);
const ForwardRule kB = MakeRule("b", "tcp", 2000, "10.0.0.2", 80);

TEST(TableDelta, OnlyTheChangedElementsAndCounters) {
  // Keeps kB's name and port 2000, so its counters fm_b_tcp and fm_b_tcp_conn stay and only the
  // dnat and target_ips elements change.
  ForwardRule moved = kB;
  moved.target_host = "10.0.0.3";
  moved.target_port = 90;
  ForwardRule udp = MakeRule("u", "udp", 2000, "10.0.0.1", 53);
  // k6 and k6b share name and port and differ only in target, which exercises the IPv6 maps alone.
  ForwardRule k6 = MakeRule("s", "tcp", 3000, "fd00::2", 80);
  ForwardRule k6b = MakeRule("s", "tcp", 3000, "fd00::3", 80);
  struct Case {
    const char* name;
    std::vector<ForwardRule> from, to;
    std::string want;
  } cases[] = {
      {"same rules", {kA, kB}, {kA, kB}, ""},
      {"rule added",
       {kA},
       {kA, kB},
       "add counter inet ferrymesh fm_b_tcp\n"
       "add counter inet ferrymesh fm_b_tcp_conn\n"
       "add element inet ferrymesh tcp_ports { 2000 }\n"
       "add element inet ferrymesh tcp_dnat { 2000 : 10.0.0.2 . 80 }\n"
       "add element inet ferrymesh tcp_counters { 2000 : fm_b_tcp }\n"
       "add element inet ferrymesh tcp_conn_counters { 2000 : fm_b_tcp_conn }\n"
       "add element inet ferrymesh target_ips { 10.0.0.2 }\n"},
      // A changed target replaces the map element; the counter stays.
      {"target changed",
       {kA, kB},
       {kA, moved},
       "delete element inet ferrymesh tcp_dnat { 2000 }\n"
       "delete element inet ferrymesh target_ips { 10.0.0.2 }\n"
       "add element inet ferrymesh tcp_dnat { 2000 : 10.0.0.3 . 90 }\n"
       "add element inet ferrymesh target_ips { 10.0.0.3 }\n"},
      // Counters go last, once nothing names them.
      {"rule deleted",
       {kA, kB},
       {kA},
       "delete element inet ferrymesh tcp_ports { 2000 }\n"
       "delete element inet ferrymesh tcp_dnat { 2000 }\n"
       "delete element inet ferrymesh tcp_counters { 2000 }\n"
       "delete element inet ferrymesh tcp_conn_counters { 2000 }\n"
       "delete element inet ferrymesh target_ips { 10.0.0.2 }\n"
       "delete counter inet ferrymesh fm_b_tcp\n"
       "delete counter inet ferrymesh fm_b_tcp_conn\n"},
      // Ports sort as numbers, so 999 comes before 1000 in both lists.
      {"protocol of a port swapped",
       {kA, kB},
       {kA, udp, MakeRule("n", "tcp", 999, "10.0.0.1", 9)},
       "delete element inet ferrymesh tcp_ports { 2000 }\n"
       "delete element inet ferrymesh tcp_dnat { 2000 }\n"
       "delete element inet ferrymesh tcp_counters { 2000 }\n"
       "delete element inet ferrymesh tcp_conn_counters { 2000 }\n"
       "delete element inet ferrymesh target_ips { 10.0.0.2 }\n"
       "add counter inet ferrymesh fm_n_tcp\n"
       "add counter inet ferrymesh fm_n_tcp_conn\n"
       "add counter inet ferrymesh fm_u_udp\n"
       "add counter inet ferrymesh fm_u_udp_conn\n"
       "add element inet ferrymesh tcp_ports { 999 }\n"
       "add element inet ferrymesh udp_ports { 2000 }\n"
       "add element inet ferrymesh tcp_dnat { 999 : 10.0.0.1 . 9 }\n"
       "add element inet ferrymesh udp_dnat { 2000 : 10.0.0.1 . 53 }\n"
       "add element inet ferrymesh tcp_counters { 999 : fm_n_tcp }\n"
       "add element inet ferrymesh udp_counters { 2000 : fm_u_udp }\n"
       "add element inet ferrymesh tcp_conn_counters { 999 : fm_n_tcp_conn }\n"
       "add element inet ferrymesh udp_conn_counters { 2000 : fm_u_udp_conn }\n"
       "delete counter inet ferrymesh fm_b_tcp\n"
       "delete counter inet ferrymesh fm_b_tcp_conn\n"},
      // The first target address brings the masquerade rule.
      {"first rule",
       {},
       {kA},
       "flush chain inet ferrymesh postrouting\n"
       "add counter inet ferrymesh fm_a_tcp\n"
       "add counter inet ferrymesh fm_a_tcp_conn\n"
       "add element inet ferrymesh tcp_ports { 1000 }\n"
       "add element inet ferrymesh tcp_dnat { 1000 : 10.0.0.1 . 80 }\n"
       "add element inet ferrymesh tcp_counters { 1000 : fm_a_tcp }\n"
       "add element inet ferrymesh tcp_conn_counters { 1000 : fm_a_tcp_conn }\n"
       "add element inet ferrymesh target_ips { 10.0.0.1 }\n"
       "add rule inet ferrymesh postrouting ct mark 0x00052435 ct status dnat ip daddr "
       "@target_ips counter masquerade\n"},
      // An IPv6 rule beside IPv4 ones is a change of elements too (and of
      // the masquerade for the first IPv6 target).
      {"IPv6 rule added",
       {kA},
       {kA, k6},
       "flush chain inet ferrymesh postrouting\n"
       "add counter inet ferrymesh fm_s_tcp\n"
       "add counter inet ferrymesh fm_s_tcp_conn\n"
       "add element inet ferrymesh tcp_ports6 { 3000 }\n"
       "add element inet ferrymesh tcp_dnat6 { 3000 : fd00::2 . 80 }\n"
       "add element inet ferrymesh tcp_counters { 3000 : fm_s_tcp }\n"
       "add element inet ferrymesh tcp_conn_counters { 3000 : fm_s_tcp_conn }\n"
       "add element inet ferrymesh target_ips6 { fd00::2 }\n"
       "add rule inet ferrymesh postrouting ct mark 0x00052435 ct status dnat ip daddr "
       "@target_ips counter masquerade\n"
       "add rule inet ferrymesh postrouting ct mark 0x00052435 ct status dnat ip6 daddr "
       "@target_ips6 counter masquerade\n"},
      {"IPv6 target changed",
       {kA, k6},
       {kA, k6b},
       "delete element inet ferrymesh tcp_dnat6 { 3000 }\n"
       "delete element inet ferrymesh target_ips6 { fd00::2 }\n"
       "add element inet ferrymesh tcp_dnat6 { 3000 : fd00::3 . 80 }\n"
       "add element inet ferrymesh target_ips6 { fd00::3 }\n"},
  };
  // Each failure message names its case.
  for (const auto& c : cases) EXPECT_EQ(Delta(c.from, c.to), c.want) << c.name;
}

// Source-restricted rules live in the chains: the chains they touch are
// flushed and written again in the same transaction.
TEST(TableDelta, ChangedChainsAreWrittenAgain) {
  // The last argument is a source CIDR list, which makes this a restricted rule.
  ForwardRule restricted = MakeRule("c", "tcp", 3000, "10.0.0.1", 30, {"192.0.2.0/24"});
  std::string d = Delta({kA}, {kA, restricted});
  EXPECT_TRUE(
      d.starts_with("flush chain inet ferrymesh prerouting\n"
                    "flush chain inet ferrymesh count_forward\n"
                    "flush chain inet ferrymesh count_input\n"
                    "flush chain inet ferrymesh count_output\n"
                    "add counter inet ferrymesh fm_c_tcp\n"))
      << d;
  EXPECT_NE(d.find("\nadd rule inet ferrymesh prerouting ip saddr { 192.0.2.0/24 } tcp dport 3000 "
                   "ct mark set 0x00052435 counter name fm_c_tcp_conn dnat ip to 10.0.0.1:30\n"),
            std::string::npos)
      << d;
  // The map rules come back too, ahead of it, as in a whole load.
  EXPECT_LT(d.find("add rule inet ferrymesh prerouting meta nfproto ipv4 tcp dport @tcp_ports"),
            d.find("add rule inet ferrymesh prerouting ip saddr"));
  // The restricted rule adds counters and chain rules but no map or set element, and kA's elements
  // are unchanged.
  EXPECT_EQ(d.find("element"), std::string::npos) << d;
  // Only the chains that the restricted rule touches are flushed; output is not one of them.
  EXPECT_EQ(d.find("chain inet ferrymesh output"), std::string::npos) << d;
}

TEST(TableDelta, ModelOfTheWorkedExample) {
  // FM_TESTDATA_DIR is supplied by the build.
  auto m = TableModel::FromScript(
      testing::ReadFile(std::string(FM_TESTDATA_DIR) + "/nft_worked_example.nft"));
  EXPECT_EQ(m.counters().size(), 8u);
  ASSERT_EQ(m.collections().size(), 14u);
  // Collections, their elements and chains are indexed in the order the script declares them.
  EXPECT_EQ(m.collections()[4].name, "tcp_dnat");
  ASSERT_EQ(m.collections()[4].elements.size(), 2u);
  EXPECT_EQ(m.collections()[4].elements[1].key, "8080");
  // A map value keeps the concatenated address and port as text, joined with " . ".
  EXPECT_EQ(m.collections()[4].elements[1].value, "10.0.0.5 . 80");
  EXPECT_EQ(m.collections()[6].name, "tcp_dnat6");
  EXPECT_TRUE(m.collections()[6].elements.empty());
  EXPECT_EQ(m.collections()[12].elements.size(), 3u);
  EXPECT_EQ(m.collections()[13].name, "target_ips6");
  ASSERT_EQ(m.chains().size(), 6u);
  EXPECT_EQ(m.chains()[0].rules.size(), 5u);  // prerouting: two maps per family, restricted
  EXPECT_EQ(m.chains()[4].rules.size(), 4u);  // count_input: loopback, restricted, two maps
  // table + 8 counters + 14 sets and maps + 6 chains + 20 rules
  EXPECT_EQ(m.ObjectCount(), 1 + 8 + 14 + 6 + 20);
  // Changed sets, maps or chains need a whole load.
  auto small = TableModel::FromScript("table inet ferrymesh {\n  set tcp_ports {\n  }\n}\n");
  std::string out = "untouched";
  // A false result tells the caller to load the whole table; out is not written.
  EXPECT_FALSE(RenderTableDelta(small, m, &out));
  EXPECT_EQ(out, "untouched");
}

TEST(TableDelta, ErrorsNameTheirRule) {
  // "r" uses protocol "both", so it has udp objects such as fm_r_udp_conn too. "late" takes kA's
  // port 1000.
  auto rules = Resolve({kA, kB, MakeRule("r", "both", 3000, "10.0.0.7", 30, {"192.0.2.0/24"}),
                        MakeRule("late", "tcp", 1000, "10.0.0.9", 80)});
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"add counter inet ferrymesh fm_b_tcp", "b"},
      {"delete counter inet ferrymesh fm_r_udp_conn", "r"},
      {"add element inet ferrymesh tcp_dnat { 2000 : 10.0.0.2 . 80 }", "b"},
      // The rule holding the port: "a" and "late" collide, and "a" is older
      // (same creation time, the smaller id).
      {"  delete element inet ferrymesh tcp_ports { 1000 }", "a"},
      {"add element inet ferrymesh udp_ports { 2000 }", ""},
      {"add element inet ferrymesh target_ips { 10.0.0.7 }", "r"},
      {"add element inet ferrymesh tcp_ports6 { 2000 }", "b"},
      {"add element inet ferrymesh target_ips6 { 10.0.0.7 }", ""},
      {"add rule inet ferrymesh prerouting ip saddr { 192.0.2.0/24 } udp dport 3000 ct mark set "
       "0x00052435 counter name fm_r_udp_conn dnat ip to 10.0.0.7:30",
       "r"},
      {"flush chain inet ferrymesh prerouting", ""},
      {"Error: Could not process rule: No such file or directory", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ownerOfScriptLine(c.line, rules), c.want) << c.line;
  // The script line sits below the location header in the nft error text; fm_a_tcp resolves to
  // "a".
  EXPECT_EQ(ruleNamedByError("x.nft:3:1-9: Error: Could not process rule: File exists\n"
                             "add counter inet ferrymesh fm_a_tcp\n^^^^\n",
                             rules),
            "a");
}

}  // namespace
}  // namespace fm::nft
