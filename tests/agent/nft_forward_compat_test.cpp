/*
 * Tests the helpers that keep a FORWARD-chain accept rule for the agent's connmark value in the ip
 * filter table. FakeRunner replies to commands by prefix and records each command line, so each
 * test checks both the result and the exact commands run. Ensuring lists the chain, stops if it is
 * missing, then lists it with handles and adds a rule only when no matching accept rule is found.
 * It tries iptables `-C` and then `-I` at position 1, falling back to `nft insert` when iptables
 * has no path or fails. Removal repeats iptables `-D` until it fails, then deletes each accepting
 * nft rule by its handle.
 */
#include <gtest/gtest.h>

#include "agent/nft/forward_compat.h"
#include "nft_fakes.h"

namespace fm::nft {
namespace {

using testing::Exit;
using testing::FakeRunner;
using testing::Ok;

// Setting this path is what makes the helpers try iptables before nft; tests that skip SetPath use
// only nft.
const char* kIPT = "/usr/sbin/iptables";
// The iptables match and verdict shared by the `-C`, `-I` and `-D` commands built in these tests.
const std::string kMatch = " -m connmark --mark 0x00052435 -j ACCEPT";

const char* kListingWithMark =
    "table ip filter {\n"
    "\tchain FORWARD { # handle 2\n"
    "\t\ttype filter hook forward priority filter; policy drop;\n"
    "\t\tct mark 0x00052435 accept # handle 7\n"
    "\t\tct state established accept # handle 3\n"
    "\t}\n"
    "}\n";

// The mark matches in any letter case and with or without leading zeros. Only a lowercase `accept`
// standing as its own word makes an accept rule. handleOf takes the text after the last `# handle`
// up to the next space, so "12 extra" gives "12", and a blank or missing handle gives "".
TEST(ForwardCompat, MarkRecognitionAndHandles) {
  struct Case {
    const char* line;
    bool mark;
    bool rule;
    const char* handle;
  } cases[] = {
      {"\t\tct mark 0x00052435 accept # handle 7", true, true, "7"},
      {"CT MARK 0X52435 accept # handle 12 extra", true, true, "12"},
      {"ct mark 0x00052435 ACCEPT # handle 9", true, false, "9"},
      {"ct mark 0x00052435 drop # handle 4", true, false, "4"},
      {"ct mark 0x00052435accept # handle 5", true, false, "5"},
      {"ct mark 0x00052436 accept # handle 8", false, false, "8"},
      {"ct mark 0x00052435 accept # handle ", true, true, ""},
      {"ct mark 0x00052435 accept # handle    ", true, true, ""},
      {"ct mark 0x00052435 accept # handle 1 # handle 2", true, true, "2"},
      {"ct mark 0x00052435 accept", true, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasFerryMeshForwardMark(c.line), c.mark) << c.line;
    EXPECT_EQ(isForwardMarkAcceptRule(c.line), c.rule) << c.line;
    EXPECT_EQ(handleOf(c.line), c.handle) << c.line;
  }
}

// An nft "No such file or directory" reply counts as a missing chain, which is success with
// nothing more run.
TEST(ForwardCompat, NoChainDoesNothing) {
  FakeRunner fake;
  fake.SetPath("iptables", kIPT);
  fake.On("nft list chain", Exit(1, "Error: No such file or directory"));
  FilterPrograms p(fake);
  EXPECT_TRUE(ensureForwardCompatibility(p));
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"nft list chain ip filter FORWARD"}));
}

TEST(ForwardCompat, PresentMarkRuleInsertsNothing) {
  FakeRunner fake;
  fake.SetPath("iptables", kIPT);
  fake.On("nft -a list chain", Ok(kListingWithMark));
  FilterPrograms p(fake);
  EXPECT_TRUE(ensureForwardCompatibility(p));
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"nft list chain ip filter FORWARD",
                                                    "nft -a list chain ip filter FORWARD"}));
}

// A mark rule with a drop verdict does not count. After `-C` reports no rule, `-I` inserts it at
// the top of the chain.
TEST(ForwardCompat, DropVerdictIsNotPresentSoIPTablesInserts) {
  FakeRunner fake;
  fake.SetPath("iptables", kIPT);
  fake.On("nft -a list chain", Ok("ct mark 0x00052435 drop # handle 4\n"));
  fake.On(std::string(kIPT) + " -C", Exit(1, "iptables: Bad rule"));
  FilterPrograms p(fake);
  EXPECT_TRUE(ensureForwardCompatibility(p));
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"nft list chain ip filter FORWARD",
                                                    "nft -a list chain ip filter FORWARD",
                                                    std::string(kIPT) + " -C FORWARD" + kMatch,
                                                    std::string(kIPT) + " -I FORWARD 1" + kMatch}));
}

// With no iptables path and an empty listing, the last command is the nft insert.
TEST(ForwardCompat, IPTablesAbsentFallsBackToNft) {
  FakeRunner fake;
  fake.On("nft -a list chain", Ok("\n"));
  FilterPrograms p(fake);
  EXPECT_TRUE(ensureForwardCompatibility(p));
  EXPECT_EQ(fake.Lines().back(), "nft insert rule ip filter FORWARD ct mark 0x00052435 accept");
}

// Every iptables call exits 4 here. The error joins the iptables `-I` failure and the nft failure
// with "; ", each with its exit status and stderr.
TEST(ForwardCompat, BothPathsFailing) {
  FakeRunner fake;
  fake.SetPath("iptables", kIPT);
  fake.On("nft -a list chain", Exit(1, "Error: Operation not permitted"));
  fake.On(std::string(kIPT), Exit(4, "iptables v1.8.9: can't initialize"));
  fake.On("nft insert", Exit(1, "Error: Could not process rule"));
  FilterPrograms p(fake);
  auto s = ensureForwardCompatibility(p);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "iptables/nft forward mark accept failed: iptables=" + std::string(kIPT) +
                " -I FORWARD 1" + kMatch +
                " failed: exit status 4: iptables v1.8.9: can't initialize; nft=nft insert rule ip "
                "filter FORWARD ct mark 0x00052435 accept failed: exit status 1: Error: Could not "
                "process rule");
}

// Three `-D` calls succeed and the fourth fails, so iptables is tried four times. Handles 7 and 9
// are accept rules, 0x52435 being the same mark, and 8 is a drop rule that stays. The failed
// delete of 9 becomes the returned error.
TEST(ForwardCompat, RemovalDeletesEveryCopy) {
  FakeRunner fake;
  fake.SetPath("iptables", kIPT);
  int copies = 3;
  fake.On(std::string(kIPT) + " -D", [&](const testing::Call&) {
    return copies-- > 0 ? Ok() : Exit(1, "iptables: Bad rule (does a matching rule exist?)");
  });
  fake.On("nft -a list chain",
          Ok("ct mark 0x00052435 accept # handle 7\nct mark 0x52435 drop # handle 8\n"
             "ct mark 0x52435 accept # handle 9\n"));
  fake.On("nft delete rule ip filter FORWARD handle 9", Exit(1, "Error: busy"));
  FilterPrograms p(fake);
  auto s = removeForwardCompatibility(p);
  auto lines = fake.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kIPT) + " -D FORWARD" + kMatch), 4);
  EXPECT_EQ(lines[lines.size() - 2], "nft delete rule ip filter FORWARD handle 7");
  EXPECT_EQ(lines.back(), "nft delete rule ip filter FORWARD handle 9");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "nft delete rule ip filter FORWARD handle 9 failed: exit status 1: Error: busy");
}

// A missing chain with no iptables path means one listing call and success. Any other listing
// failure is returned as the error.
TEST(ForwardCompat, RemovalWithoutChainOrIPTables) {
  FakeRunner fake;
  fake.On("nft -a list chain", Exit(1, "Error: No such file or directory"));
  FilterPrograms p(fake);
  EXPECT_TRUE(removeForwardCompatibility(p));
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"nft -a list chain ip filter FORWARD"}));

  FakeRunner broken;
  broken.On("nft -a list chain", Exit(1, "Error: Operation not permitted"));
  FilterPrograms q(broken);
  auto s = removeForwardCompatibility(q);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().message(),
      "nft list chain ip filter FORWARD failed: exit status 1: Error: Operation not permitted");
}

}  // namespace
}  // namespace fm::nft
