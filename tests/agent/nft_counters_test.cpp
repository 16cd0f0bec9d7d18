/*
 * Tests parseNFTCounterOutput, which turns an nft counter listing into a map from counter name to
 * packets and bytes, along with connectionsOf and zeroCounters. The cases fix how the parser
 * treats lines outside a counter block, short or malformed lines, out-of-range numbers and CRLF
 * endings. A seeded random run checks that arbitrary input never yields an entry with an empty
 * name.
 */
#include <gtest/gtest.h>

#include <random>

#include "agent/nft/counters.h"
#include "nft_test_util.h"

namespace fm::nft {
namespace {

TEST(ParseNFTCounterOutput, RealListing) {
  const char* text =
      "table ip ferrymesh {\n"
      "\tcounter fm_rul_a1_tcp {\n"
      "\t\tpackets 12 bytes 720\n"
      "\t}\n"
      "\tcounter fm_rul_b2_udp {\n"
      "\t\tpackets 0 bytes 0\n"
      "\t}\n"
      "}\n";
  // Each counter is named by the word after "counter"; the table line and the braces add no
  // entries.
  auto m = parseNFTCounterOutput(text);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["fm_rul_a1_tcp"].packets, 12u);
  EXPECT_EQ(m["fm_rul_a1_tcp"].bytes, 720u);
  EXPECT_EQ(m["fm_rul_b2_udp"].packets, 0u);
}

// Traffic and connection counters side by side, as nft lists them.
TEST(ConnectionsOf, FromTheConnCounter) {
  auto m = parseNFTCounterOutput(
      "table ip ferrymesh {\n"
      "\tcounter fm_rul_a1_tcp {\n\t\tpackets 177 bytes 3309252\n\t}\n"
      "\tcounter fm_rul_a1_tcp_conn {\n\t\tpackets 3 bytes 180\n\t}\n"
      "\tcounter fm_rul_a1_udp {\n\t\tpackets 4 bytes 400\n\t}\n"
      "}\n");
  EXPECT_EQ(m["fm_rul_a1_tcp"].bytes, 3309252u);
  // The connection count is the packets figure of the "fm_<rule>_<protocol>_conn" counter, here 3,
  // not the traffic counter's.
  EXPECT_EQ(connectionsOf(m, "rul_a1", "tcp"), 3u);
  EXPECT_EQ(connectionsOf(m, "rul_a1", "udp"), 0u);  // no conn counter listed
  EXPECT_EQ(connectionsOf(m, "rul_zz", "tcp"), 0u);
}

TEST(ParseNFTCounterOutput, EdgeCases) {
  // Words after a counter line are read as key and value pairs; an unparsable value reads 0, one
  // beyond 64 bits reads UINT64_MAX, and a line with fewer than four words leaves the entry
  // unchanged.
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, std::pair<uint64_t, uint64_t>> want;
  } cases[] = {
      {"before first counter", "packets 1 bytes 2\n", {}},
      {"not a number", "counter c {\npackets x bytes 7\n", {{"c", {0, 7}}}},
      {"negative", "counter c {\npackets -3 bytes +4\n", {{"c", {0, 0}}}},
      {"huge",
       "counter c {\npackets 99999999999999999999999 bytes 18446744073709551615\n",
       {{"c", {UINT64_MAX, UINT64_MAX}}}},
      {"short line ignored", "counter c {\npackets 5\n", {}},
      {"short line keeps earlier", "counter c {\npackets 1 bytes 2\npackets 5\n", {{"c", {1, 2}}}},
      {"later overwrites",
       "counter c {\npackets 1 bytes 2\n}\ncounter c {\npackets 3 bytes 4 x\n",
       {{"c", {3, 4}}}},
      {"trailing key without value", "counter c {\nbytes 9 x packets\n", {{"c", {0, 9}}}},
      {"counter alone", "counter\npackets 1 bytes 2\n", {}},
      {"no final newline", "counter c {\n packets 7 bytes 8", {{"c", {7, 8}}}},
      {"crlf", "counter c {\r\n\tpackets 7 bytes 8\r\n", {{"c", {7, 8}}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    auto m = parseNFTCounterOutput(c.text);
    std::map<std::string, std::pair<uint64_t, uint64_t>> got;
    // The map is flattened to plain pairs so it can be compared with the expected table in one
    // step.
    for (const auto& [k, v] : m) got[k] = {v.packets, v.bytes};
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ParseNFTCounterOutput, GarbageNeverCrashes) {
  // The fixed seed makes the 2000 random inputs the same on every run.
  std::mt19937 rng(42);
  const std::string alphabet = "counter packets bytes {}\n\t 0123456789\xff\x00-x";
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    size_t len = rng() % 400;
    for (size_t k = 0; k < len; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
    auto m = parseNFTCounterOutput(text);
    for (const auto& [name, v] : m) EXPECT_FALSE(name.empty());
  }
  // A one-megabyte line with no break comes before a valid block, and the extra word 3 after the
  // bytes value is ignored.
  std::string big(1 << 20, 'c');
  big += "\ncounter x\npackets 1 bytes 2 3\n";
  EXPECT_EQ(parseNFTCounterOutput(big).at("x").bytes, 2u);
}

TEST(ZeroCounters, OnePerProtocol) {
  Time at = Time::FromUnix(1700000000);
  // Rule "b" with "both" yields a tcp row and a udp row, while the icmp rule yields none, which
  // gives two rows in total.
  auto c = zeroCounters(
      {testing::MakeRule("b", "both", 1, "h", 1), testing::MakeRule("x", "icmp", 1, "h", 1)}, at);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].protocol, "tcp");
  EXPECT_EQ(c[1].protocol, "udp");
  EXPECT_EQ(c[1].updated_at, at);
  // An empty rule list still gives a non-null value.
  EXPECT_FALSE(zeroCounters({}, at).IsNull());
}

}  // namespace
}  // namespace fm::nft
