// The parsers of the node checks on bytes captured from a real kernel (a
// namespace with iptables-nft, legacy iptables, an inet table of its own,
// marked conntrack entries and a blackhole route), and on every truncation
// of them.
#include "agent/checks/kernel_parse.h"

#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "agent/checks/kernel_source.h"
#include "agent/checks/netlink.h"

namespace fm::agent::checks {
namespace {

// The mark treated as ours: rule parsers are given it to classify accepts, and conntrack entries
// are counted when their mark equals it.
constexpr uint32_t kMark = 0x00052435;

// A missing capture is recorded as a failure but returns an empty vector, so the caller's later
// size checks fail instead of the test crashing.
std::vector<uint8_t> captured(const std::string& name) {
  std::ifstream in(std::string(FM_TESTDATA_DIR) + "/kernel/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Walks every netlink message to the end and keeps only the values the parser produces, so
// messages of other kinds are skipped silently.
template <class T, class F>
std::vector<T> parseAll(const std::vector<uint8_t>& bytes, F parse) {
  std::vector<T> out;
  ForEachMessage(bytes, [&](const nlmsghdr* h) {
    if (auto v = parse(h)) out.push_back(*v);
    return Next::Continue;
  });
  return out;
}

TEST(ConntrackStatsTest, Table) {
  const std::string header =
      "entries  clashres found new invalid ignore delete chainlength insert insert_failed drop "
      "early_drop icmp_error  expect_new expect_create expect_delete search_restart\n";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    ConntrackStats want;
  };
  // Per-CPU rows are summed by column. In the two-CPU case drop is 0x0a + 0xF0 = 0xfa (250),
  // insert_failed is 2 + 1 = 3 and early_drop is 1 + 0 = 1, with upper-case hex accepted. With
  // only drop and insert_failed named, drop is 0xf + 1 = 16, insert_failed is 2 and the missing
  // early_drop column reads as 0. A header with no rows succeeds with zeros. No known column, a
  // non-hex digit, a 17-digit value or empty text fail.
  const Case cases[] = {
      {"two CPUs summed",
       header + "00000003  00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
                "00000002 0000000a 00000001 00000000  00000000 00000000 00000000 00000000\n"
                "00000003  00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000 "
                "00000001 000000F0 00000000 00000000  00000000 00000000 00000000 00000000\n",
       true,
       {.drop = 0xfa, .early_drop = 1, .insert_failed = 3}},
      {"header only", header, true, {}},
      {"columns found by name",
       "drop insert_failed\n0000000f 00000001\n00000001 00000001\n",
       true,
       {.drop = 16, .early_drop = 0, .insert_failed = 2}},
      {"no known column", "entries found\n00000001 00000002\n", false, {}},
      {"not hexadecimal", "drop\n0000zz00\n", false, {}},
      {"value too long", "drop\n00000000000000001\n", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    auto got = ParseConntrackStats(c.text);
    // ASSERT stops the loop at the first case whose success or failure is wrong, before its fields
    // are read.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->drop, c.want.drop) << c.name;
    EXPECT_EQ(got->early_drop, c.want.early_drop) << c.name;
    EXPECT_EQ(got->insert_failed, c.want.insert_failed) << c.name;
  }
  // The file as a real kernel wrote it (no drops yet).
  std::ifstream in(std::string(FM_TESTDATA_DIR) + "/kernel/proc_stat_nf_conntrack.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  auto real = ParseConntrackStats(ss.str());
  ASSERT_TRUE(real);
  EXPECT_EQ(real->drop + real->early_drop + real->insert_failed, 0u);
}

TEST(KernelParseTest, ChainsOfEveryTable) {
  // The capture holds three base chains from three tables and families; only the iptables-nft
  // FORWARD chain has a drop policy.
  auto chains = parseAll<ChainInfo>(captured("nft_chains.bin"), ParseChainMessage);
  ASSERT_EQ(chains.size(), 3u);
  struct Want {
    uint8_t family;
    const char* table;
    const char* chain;
    uint32_t hook;
    bool drop;
  };
  const Want want[] = {{NFPROTO_IPV4, "filter", "FORWARD", NF_INET_FORWARD, true},
                       {NFPROTO_INET, "hostfw", "forward_filter", NF_INET_FORWARD, false},
                       {NFPROTO_IPV4, "mangle2", "out", NF_INET_LOCAL_OUT, false}};
  for (const Want& w : want) {
    auto it = std::find_if(chains.begin(), chains.end(),
                           [&](const ChainInfo& c) { return c.name == w.chain; });
    ASSERT_NE(it, chains.end()) << w.chain;
    EXPECT_EQ(it->family, w.family) << w.chain;
    EXPECT_EQ(it->table, w.table) << w.chain;
    EXPECT_TRUE(it->base) << w.chain;
    EXPECT_EQ(it->hook, w.hook) << w.chain;
    EXPECT_EQ(it->policy_drop, w.drop) << w.chain;
    EXPECT_EQ(it->type, "filter") << w.chain;
  }
}

TEST(KernelParseTest, RuleEffects) {
  auto rules = parseAll<RuleInfo>(captured("nft_rules.bin"),
                                  [](const nlmsghdr* h) { return ParseRuleMessage(h, kMark); });
  struct Want {
    const char* chain;
    std::vector<RuleEffect> effects;
  };
  // Effects are listed per chain in the order the rules appear in the capture. Setting the mark,
  // as the out chain does, is not accepting it, so that rule is Other.
  const Want want[] = {
      // iptables -A FORWARD -m connmark --mark 0x00052435 -j ACCEPT
      {"FORWARD", {RuleEffect::AcceptsOurMark}},
      // ct mark 0x00052435 accept; iifname "veth9" counter drop; counter reject
      {"forward_filter", {RuleEffect::AcceptsOurMark, RuleEffect::Other, RuleEffect::DropsAll}},
      // ip daddr 10.9.0.0/24 ct mark set 0x00052435
      {"out", {RuleEffect::Other}},
  };
  for (const Want& w : want) {
    std::vector<RuleEffect> got;
    for (const auto& r : rules) {
      if (r.chain == w.chain) got.push_back(r.effect);
    }
    EXPECT_EQ(got, w.effects) << w.chain;
  }
  // Another mark is not ours.
  auto other = parseAll<RuleInfo>(captured("nft_rules.bin"),
                                  [](const nlmsghdr* h) { return ParseRuleMessage(h, 0x99); });
  for (const auto& r : other) EXPECT_NE(r.effect, RuleEffect::AcceptsOurMark) << r.chain;
}

TEST(KernelParseTest, Generation) {
  auto gens = parseAll<uint32_t>(captured("nft_gen.bin"), ParseGenerationMessage);
  ASSERT_EQ(gens.size(), 1u);
  EXPECT_GT(gens[0], 0u);
}

TEST(KernelParseTest, ConntrackEntries) {
  // All three captured entries are UDP flows with no reply seen, a nonzero id and a positive
  // timeout; two carry our mark.
  auto all = parseAll<ConntrackEntry>(captured("conntrack_all.bin"), ParseConntrackMessage);
  ASSERT_EQ(all.size(), 3u);
  int marked = 0;
  for (const auto& e : all) {
    EXPECT_EQ(e.l4proto, IPPROTO_UDP);
    EXPECT_FALSE(e.SeenReply());
    EXPECT_NE(e.id, 0u);
    EXPECT_GT(e.timeout, 0u);
    if (e.has_mark && e.mark == kMark) ++marked;
  }
  EXPECT_EQ(marked, 2);

  // The kernel's own filter (our mark, no reply seen) leaves the two marked.
  auto filtered =
      parseAll<ConntrackEntry>(captured("conntrack_marked_unreplied.bin"), ParseConntrackMessage);
  ASSERT_EQ(filtered.size(), 2u);
  std::vector<std::string> targets;
  for (const auto& e : filtered) {
    EXPECT_EQ(e.mark, kMark);
    EXPECT_EQ(e.orig_src.family, AF_INET) << "the client's address";
    // Each target joins the reply-direction source address with the original destination port;
    // sorting makes the comparison independent of dump order.
    targets.push_back(e.reply_src.ToString() + ":" + std::to_string(e.orig_dst_port));
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"10.9.0.2:9", "10.9.0.3:53"}));
}

TEST(KernelParseTest, RouteReplies) {
  // Lookups of 10.9.0.2 (a connected subnet), 192.0.2.1 (no default route)
  // and 198.51.100.7 (a blackhole route), in that order.
  std::vector<RouteOutcome> got;
  // Both the missing default route and the blackhole route map to NoRoute; only the connected
  // subnet is Reachable.
  ForEachMessage(captured("route_replies.bin"), [&](const nlmsghdr* h) {
    got.push_back(ParseRouteReply(h));
    return Next::Continue;
  });
  EXPECT_EQ(got, (std::vector<RouteOutcome>{RouteOutcome::Reachable, RouteOutcome::NoRoute,
                                            RouteOutcome::NoRoute}));
}

// The interface and source address of a route lookup's answer, from
// messages made here.
TEST(KernelParseTest, RouteInterfacesAndSources) {
  struct Attr {
    uint16_t type;
    std::vector<uint8_t> value;
  };
  // Encodes a 32-bit value in host byte order, the order netlink attributes carry.
  auto u32 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  // An RTA_OIF shorter than four bytes, or an index of 0x80000000 that does not fit an int, gives
  // oif 0. A three-byte IPv4 source is dropped. A blackhole reply yields NoRoute and ignores its
  // interface attribute.
  struct Case {
    const char* name;
    uint8_t family;
    uint8_t type;
    std::vector<Attr> attrs;
    RouteOutcome outcome;
    int oif;
    std::string prefsrc;
  } cases[] = {
      {"interface and source",
       AF_INET,
       RTN_UNICAST,
       {{RTA_OIF, u32(3)}, {RTA_PREFSRC, {10, 9, 0, 1}}},
       RouteOutcome::Reachable,
       3,
       "10.9.0.1"},
      {"interface only", AF_INET, RTN_UNICAST, {{RTA_OIF, u32(7)}}, RouteOutcome::Reachable, 7, ""},
      {"short interface attribute",
       AF_INET,
       RTN_UNICAST,
       {{RTA_OIF, {1, 0}}},
       RouteOutcome::Reachable,
       0,
       ""},
      {"index beyond int",
       AF_INET,
       RTN_UNICAST,
       {{RTA_OIF, u32(0x80000000u)}},
       RouteOutcome::Reachable,
       0,
       ""},
      {"source of the wrong length",
       AF_INET,
       RTN_UNICAST,
       {{RTA_OIF, u32(2)}, {RTA_PREFSRC, {10, 9, 0}}},
       RouteOutcome::Reachable,
       2,
       ""},
      {"IPv6 source",
       AF_INET6,
       RTN_UNICAST,
       {{RTA_OIF, u32(4)},
        {RTA_PREFSRC, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}},
       RouteOutcome::Reachable,
       4,
       "2001:db8::1"},
      {"blackhole: no interface taken",
       AF_INET,
       RTN_BLACKHOLE,
       {{RTA_OIF, u32(1)}},
       RouteOutcome::NoRoute,
       0,
       ""},
  };
  for (const auto& c : cases) {
    NetlinkRequest msg;
    // Builds a single RTM_NEWROUTE message with an rtmsg header and the case's attributes, then
    // parses it back through ForEachMessage, so exactly one RouteInfo is expected.
    auto* rt = static_cast<rtmsg*>(msg.Begin(RTM_NEWROUTE, 0, sizeof(rtmsg)));
    rt->rtm_family = c.family;
    rt->rtm_type = c.type;
    for (const auto& a : c.attrs) msg.PutBytes(a.type, a.value.data(), a.value.size());
    std::vector<RouteInfo> got;
    ForEachMessage(msg.bytes(), [&](const nlmsghdr* h) {
      got.push_back(ParseRouteInfo(h));
      return Next::Continue;
    });
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].outcome, c.outcome) << c.name;
    EXPECT_EQ(got[0].oif, c.oif) << c.name;
    // A prefsrc with family 0 means no source was parsed; mapping it to an empty string lets it
    // compare with the expected text.
    EXPECT_EQ(got[0].prefsrc.family == 0 ? "" : got[0].prefsrc.ToString(), c.prefsrc) << c.name;
  }

  // The captured lookup of a connected subnet names its interface.
  std::vector<RouteInfo> captured_routes;
  ForEachMessage(captured("route_replies.bin"), [&](const nlmsghdr* h) {
    captured_routes.push_back(ParseRouteInfo(h));
    return Next::Continue;
  });
  // The captured replies give the connected lookup a real interface index, while the no-route
  // reply gives 0.
  ASSERT_EQ(captured_routes.size(), 3u);
  EXPECT_GT(captured_routes[0].oif, 0);
  EXPECT_EQ(captured_routes[1].oif, 0);
}

TEST(KernelParseTest, LegacyForwardChain) {
  // iptables-legacy -P FORWARD DROP, a port-22 accept, and (in the first
  // capture only) the connmark accept; offsets as IPT_SO_GET_INFO gave them.
  struct Case {
    const char* file;
    uint32_t hook_entry, underflow;
    bool ok, drop, accepts;
  };
  // The offsets must land on entry starts inside the capture. An underflow of 353 is one byte off
  // an entry, 9000 lies past the data for either offset, and each of these makes the parse fail.
  const Case cases[] = {
      {"legacy_accepting.bin", 152, 552, true, true, true},
      {"legacy_drop_policy.bin", 152, 352, true, true, false},
      {"legacy_drop_policy.bin", 152, 353, false, false, false},  // not an entry start
      {"legacy_drop_policy.bin", 152, 9000, false, false, false},
      {"legacy_drop_policy.bin", 9000, 352, false, false, false},
  };
  for (const Case& c : cases) {
    auto bytes = captured(c.file);
    auto got = ParseLegacyForward(bytes, c.hook_entry, c.underflow, kMark);
    ASSERT_EQ(got.has_value(), c.ok) << c.file << " " << c.underflow;
    if (!got) continue;
    EXPECT_EQ(got->policy_drop, c.drop) << c.file;
    EXPECT_EQ(got->accepts_our_mark, c.accepts) << c.file;
  }
}

// Every prefix of every capture, and every single flipped byte of the
// messages, parses without reading past the bytes (the sanitizer build
// turns a stray read into a failure).
TEST(KernelParseTest, TruncatedAndDamagedInputs) {
  for (const char* name : {"nft_chains.bin", "nft_rules.bin", "nft_gen.bin", "conntrack_all.bin",
                           "route_replies.bin", "legacy_accepting.bin"}) {
    auto bytes = captured(name);
    // n runs from 0 through the full size inclusive, so both the empty input and the complete
    // capture are covered; the legacy parser gets the same prefixes with the first capture's
    // offsets.
    for (size_t n = 0; n <= bytes.size(); ++n) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      ForEachMessage(cut, [](const nlmsghdr* h) {
        (void)ParseChainMessage(h);
        (void)ParseRuleMessage(h, kMark);
        (void)ParseConntrackMessage(h);
        (void)ParseGenerationMessage(h);
        (void)ParseRouteReply(h);
        (void)ParseRouteInfo(h);
        return Next::Continue;
      });
      (void)ParseLegacyForward(cut, 152, 552, kMark);
    }
    // Each byte in turn is inverted with 0xff. Results are ignored, because only reads outside the
    // buffer count as a failure here.
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::vector<uint8_t> damaged = bytes;
      damaged[i] ^= 0xff;
      ForEachMessage(damaged, [](const nlmsghdr* h) {
        (void)ParseChainMessage(h);
        (void)ParseRuleMessage(h, kMark);
        (void)ParseConntrackMessage(h);
        return Next::Continue;
      });
    }
  }
}

TEST(KernelParseTest, ForEachMessageStopsAtMalformedHeaders) {
  auto bytes = captured("nft_chains.bin");
  // The return value counts the messages handed to the callback; stopping on the first still
  // counts that one, giving 1.
  size_t all = ForEachMessage(bytes, [](const nlmsghdr*) { return Next::Continue; });
  EXPECT_EQ(all, 3u);
  size_t first = ForEachMessage(bytes, [](const nlmsghdr*) { return Next::Stop; });
  EXPECT_EQ(first, 1u);
  // A length below the header's own size ends the walk.
  std::vector<uint8_t> bad = bytes;
  // Rewrites the first message's 32-bit length field to a value below the header size, so the walk
  // visits nothing and returns 0.
  bad[0] = 4;
  bad[1] = bad[2] = bad[3] = 0;
  EXPECT_EQ(ForEachMessage(bad, [](const nlmsghdr*) { return Next::Continue; }), 0u);
}

TEST(KernelParseTest, IPAddressText) {
  // Dotted IPv4 and compressed IPv6 text round-trip unchanged; a three-part address and empty text
  // are rejected.
  EXPECT_EQ(ParseIPAddress("10.0.0.5")->ToString(), "10.0.0.5");
  EXPECT_EQ(ParseIPAddress("2001:db8::1")->ToString(), "2001:db8::1");
  EXPECT_FALSE(ParseIPAddress("10.0.0"));
  EXPECT_FALSE(ParseIPAddress(""));
}

}  // namespace
}  // namespace fm::agent::checks
