// The nftables engine against the real nft and iptables programs, in network
// namespaces the tests create: real TCP and UDP traffic goes from the client
// namespace through the node (where the engine runs) to the target.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "agent/nft/forward_compat.h"
#include "agent/nft/manager.h"
#include "agent/nft/rescue.h"
#include "agent/nft_fakes.h"
#include "nft_lab.h"

namespace fm::nft {
namespace {

using lab::InNetns;
using lab::kClientIP;
using lab::kClientIP2;
using lab::kNodeClientSide;
using lab::kTargetIP;
using lab::Lab;
using lab::Responder;
using lab::TcpAsk;
using lab::UdpAsk;
using testing::FakeTimer;
using testing::MakeRule;
using testing::WaitUntil;

// Wraps one NFTManager for a test. The fake timer stands in for the rollback clock, log lines are
// collected for later checks, and every kernel-facing call runs inside the node namespace so nft
// sees the node's tables, not the host's.
struct Engine {
  // Shared with the manager's seams, so a test can count pending timers with Waiting() and trigger
  // one with Fire() instead of sleeping.
  std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
  std::unique_ptr<NFTManager> manager;
  std::vector<std::string> logs;
  // The log callback takes this lock before appending, so reading logs while the manager may still
  // be logging must take it too.
  std::mutex logs_mu;

  // ssh_ports defaults to {22}; a test that runs its own sshd on another port passes that port so
  // strict mode keeps it open.
  Engine(Lab& lab, std::string mode, std::vector<int> ssh = {22},
         std::shared_ptr<ProcessRunner> runner = nullptr) {
    NFTManagerOptions o;
    o.firewall_mode = std::move(mode);
    o.ssh_ports = std::move(ssh);
    NFTSeams s;
    s.timer = timer;
    s.runner = std::move(runner);
    // The lambda captures this, so an Engine must stay where it was built; copying or moving it
    // would leave the callback pointing at the old object.
    s.log = [this](std::string_view l) {
      std::lock_guard lock(logs_mu);
      logs.emplace_back(l);
    };
    manager = std::make_unique<NFTManager>(o, s);
    node = lab.node;
  }
  // Apply inside the node namespace: the manager shells out to nft, and the namespace decides
  // which kernel's ruleset it changes.
  Status Apply(const std::vector<ForwardRule>& rules) {
    return InNetns(node, [&] { return manager->Apply(rules); });
  }
  List<RuleCounter> Counters() {
    return InNetns(node, [&] { return manager->Counters(); });
  }
  std::string node;
};

// A rule or protocol without a counter reads as 0 packets, so a missing counter fails the caller's
// EXPECT_GT instead of crashing the test.
uint64_t PacketsOf(const List<RuleCounter>& cs, const std::string& id, const std::string& proto) {
  for (const auto& c : cs) {
    if (c.rule_id == id && c.protocol == proto) return c.packets;
  }
  return 0;
}

TEST(NftEngineNetns, ForwardsTcpUdpAndBothWithCounters) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder web(lab.target, kTargetIP, 80, true, false, "web");
  Responder dns(lab.target, kTargetIP, 53, false, true, "dns");
  Responder both(lab.target, kTargetIP, 7000, true, true, "both");
  Engine e(lab, "managed");
  // The "both" rule has one listen port for two protocols, so it gets separate tcp and udp
  // counters; the four checks below cover each one.
  ASSERT_TRUE(e.Apply({MakeRule("rul_tcp", "tcp", 8080, kTargetIP, 80),
                       MakeRule("rul_udp", "udp", 5353, kTargetIP, 53),
                       MakeRule("rul_both", "both", 7001, kTargetIP, 7000)}));

  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), "web");
  EXPECT_EQ(UdpAsk(lab.client, kNodeClientSide, 5353), "dns");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 7001), "both");
  EXPECT_EQ(UdpAsk(lab.client, kNodeClientSide, 7001), "both");

  auto counters = e.Counters();
  EXPECT_GT(PacketsOf(counters, "rul_tcp", "tcp"), 0u);
  EXPECT_GT(PacketsOf(counters, "rul_udp", "udp"), 0u);
  EXPECT_GT(PacketsOf(counters, "rul_both", "tcp"), 0u);
  EXPECT_GT(PacketsOf(counters, "rul_both", "udp"), 0u);

  // Reports come back one per rule, in the order given to Apply; the tcp rule carries exactly one
  // probe, and it must have succeeded.
  auto reports = e.manager->Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].state, "applied");
  ASSERT_EQ(reports[0].probes.size(), 1u);
  EXPECT_TRUE(reports[0].probes[0].ok) << reports[0].probes[0].error;
  EXPECT_EQ(e.manager->FirewallMode(), "managed");
}

TEST(NftEngineNetns, SourceRestrictedRuleAdmitsOnlyItsPrefix) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder ssh(lab.target, kTargetIP, 22, true, false, "ssh");
  Engine e(lab, "managed");
  // The prefix list holds a padded valid prefix and an unparsable entry; the rule still applies,
  // and only kClientIP is admitted.
  ASSERT_TRUE(e.Apply({MakeRule("rul_src", "tcp", 2222, kTargetIP, 22,
                                {" " + std::string(kClientIP) + "/32", "bogus"})}));
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 2222, kClientIP), "ssh");
  // Compared with NE because a refused source may fail with a timeout or some other error string.
  EXPECT_NE(TcpAsk(lab.client, kNodeClientSide, 2222, kClientIP2), "ssh");
}

// Lets everything through to the real nft program except script loads,
// which fail like a rejected script.
class FailingCheckRunner : public PosixProcessRunner {
 public:
  // Atomic because the test sets it while the manager owns the runner.
  std::atomic<bool> fail{false};
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                Capture capture) override {
    // Only script loads ("nft -f") are failed; listings and other nft calls still reach the real
    // program, so the test can observe the kernel state.
    if (fail && program == "nft" && !args.empty() && args[0] == "-f") {
      // Output text plus error; the manager joins them into "nftables apply failed: exit status 1:
      // Error: ...", as the check below expects.
      return {"Error: syntax error, unexpected junk", Fail("exit status 1")};
    }
    return PosixProcessRunner::Run(program, args, capture);
  }
};

TEST(NftEngineNetns, FailedCheckLeavesPreviousRulesetLoaded) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder web(lab.target, kTargetIP, 80, true, false, "web");
  auto runner = std::make_shared<FailingCheckRunner>();
  Engine e(lab, "managed", {22}, runner);
  ASSERT_TRUE(e.Apply({MakeRule("rul_a", "tcp", 8080, kTargetIP, 80)}));
  // The listing without counter values (probes pass through the masquerade).
  auto listing = [&] {
    return std::regex_replace(lab.Exec(lab.node, {"nft", "list", "table", "inet", "ferrymesh"}),
                              std::regex("packets [0-9]+ bytes [0-9]+"), "");
  };
  std::string before = listing();
  runner->fail = true;
  auto s = e.Apply({MakeRule("rul_b", "tcp", 9090, kTargetIP, 80)});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "nftables apply failed: exit status 1: Error: syntax error, unexpected junk");
  // An unchanged listing shows the rejected load left the kernel as it was, and the old rule keeps
  // forwarding.
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), "web");
  // The manager's own view also stays at the previously loaded rule.
  EXPECT_EQ(e.manager->RuleCount(), 1);
}

TEST(NftEngineNetns, HostileRuleFieldsApplyCleanly) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder web(lab.target, kTargetIP, 80, true, false, "web");
  Engine e(lab, "strict");
  // Quote, semicolon, newline, braces and '#' are all nft script syntax; if any escaped quoting, a
  // table named evil would appear.
  std::string evil = "x\"; flush ruleset; table ip evil { chain c { } }\n# {";
  // nft refuses object names over 255 bytes, so the id stays below that.
  // (A prefix holding a control character, as evil does, refuses the whole
  // rule; the renderer tests cover that.)
  auto r = MakeRule(evil + std::string(150, 'z'), "tcp", 8080, kTargetIP, 80,
                    {"10.0.0.0/8; flush ruleset", "2001:db8::/32", " 10.201.1.0/24 "});
  // A target host that is not an address; Apply as a whole must still succeed, and the first rule
  // must still forward.
  auto bad_host = MakeRule("r2", "tcp", 8081, evil, 80);
  r.name = evil;
  auto s = e.Apply({r, bad_host});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), "web");
  std::string tables = lab.Exec(lab.node, {"nft", "list", "tables"});
  EXPECT_EQ(tables.find("evil"), std::string::npos) << tables;
  // Confirms the strict guard, which cancels its pending rollback before the test ends.
  e.manager->ConfirmReachable();
}

TEST(NftEngineNetns, StrictGuardKeepsOnlySshAndForwardedPorts) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder web(lab.target, kTargetIP, 80, true, false, "web");
  Responder sshd(lab.node, kNodeClientSide, 2200, true, false, "sshd");
  Responder other(lab.node, kNodeClientSide, 9999, true, false, "other");
  Responder local(lab.node, kNodeClientSide, 8443, true, false, "local");
  // Port 2200 is declared as the SSH port, so the guard must keep sshd reachable.
  Engine e(lab, "strict", {2200});
  // Before any apply, nothing filters input, so 9999 answers.
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 9999), "other");
  // A rule whose listen port is served on the node itself opens that port.
  ASSERT_TRUE(e.Apply({MakeRule("rul_web", "tcp", 8080, kTargetIP, 80),
                       MakeRule("rul_local", "tcp", 8443, "10.201.1.1", 8443)}));
  // The guard stays pending until reachability is confirmed; an unconfirmed guard is rolled back
  // when the timer fires.
  EXPECT_EQ(e.manager->FirewallMode(), "strict_pending");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 2200), "sshd");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), "web");
  // Port 9999 is neither an SSH port nor a forwarded port, so the guard drops it; the 700 ms limit
  // turns the drop into "ERR:timeout".
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 9999, "", 700), "ERR:timeout");
  e.manager->ConfirmReachable();
  EXPECT_EQ(e.manager->FirewallMode(), "strict");
  // Confirmation leaves no timer waiting, and the guard table stays loaded.
  ASSERT_TRUE(WaitUntil([&] { return e.timer->Waiting() == 0; }));
  EXPECT_TRUE(lab.ExecOk(lab.node, {"nft", "list", "table", "inet", "ferrymesh_guard"}));
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 9999, "", 700), "ERR:timeout");

  // Switching to managed removes the guard at the next apply.
  Engine managed(lab, "managed");
  ASSERT_TRUE(managed.Apply({MakeRule("rul_web", "tcp", 8080, kTargetIP, 80)}));
  EXPECT_FALSE(lab.ExecOk(lab.node, {"nft", "list", "table", "inet", "ferrymesh_guard"}));
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 9999), "other");
}

TEST(NftEngineNetns, RollbackDeletesANewGuard) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder other(lab.node, kNodeClientSide, 9999, true, false, "other");
  Engine e(lab, "strict");
  // Even an empty rule list installs the guard in strict mode.
  ASSERT_TRUE(e.Apply({}));
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 9999, "", 700), "ERR:timeout");
  // Exactly one timer is pending, the rollback; firing it stands in for a confirmation that never
  // came.
  ASSERT_TRUE(WaitUntil([&] { return e.timer->Waiting() == 1; }));
  e.timer->Fire();
  ASSERT_TRUE(WaitUntil([&] {
    return !lab.ExecOk(lab.node, {"nft", "list", "table", "inet", "ferrymesh_guard"});
  }));
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 9999), "other");
  // Reported as the kernel holds it: no guard left.
  EXPECT_TRUE(WaitUntil([&] { return e.manager->FirewallMode() == "managed"; }));
  auto d = e.manager->Diagnostics();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d.back().code, "nft.apply_failed");
}

TEST(NftEngineNetns, RollbackRestoresTheEarlierGuard) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  // A guard table that already exists, marked by an extra chain, so the restored copy can be
  // compared exactly.
  ASSERT_TRUE(lab.ExecOk(lab.node, {"nft", "add", "table", "inet", "ferrymesh_guard"}));
  ASSERT_TRUE(lab.ExecOk(lab.node, {"nft", "add", "chain", "inet", "ferrymesh_guard", "marker"}));
  std::string before = lab.Exec(lab.node, {"nft", "list", "table", "inet", "ferrymesh_guard"});
  Engine e(lab, "strict");
  ASSERT_TRUE(e.Apply({}));
  std::string during = lab.Exec(lab.node, {"nft", "list", "table", "inet", "ferrymesh_guard"});
  // While pending, the engine's guard, with its input chain, replaces the earlier table; rollback
  // must bring back the earlier listing byte for byte.
  EXPECT_NE(during.find("chain input"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return e.timer->Waiting() == 1; }));
  e.timer->Fire();
  ASSERT_TRUE(WaitUntil([&] {
    return lab.Exec(lab.node, {"nft", "list", "table", "inet", "ferrymesh_guard"}) == before;
  })) << lab.Exec(lab.node, {"nft", "list", "table", "inet", "ferrymesh_guard"});
}

std::string ForwardChain(Lab& lab) {
  // -a adds rule handles to the listing, which is how the rules appear when they are removed one
  // by one.
  return lab.Exec(lab.node, {"nft", "-a", "list", "chain", "ip", "filter", "FORWARD"});
}

size_t MarkRules(const std::string& listing) {
  size_t n = 0;
  std::istringstream in(listing);
  // isForwardMarkAcceptRule returns a bool, so each matching line adds exactly one.
  for (std::string line; std::getline(in, line);) n += isForwardMarkAcceptRule(line);
  return n;
}

TEST(NftEngineNetns, ForwardChainMarkRuleInsertedOnceAndRemovedCompletely) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder web(lab.target, kTargetIP, 80, true, false, "web");
  // A host firewall whose FORWARD chain drops everything.
  ASSERT_TRUE(lab.ExecOk(lab.node, {"iptables", "-P", "FORWARD", "DROP"}));
  EXPECT_EQ(MarkRules(ForwardChain(lab)), 0u);
  Engine e(lab, "managed");
  ASSERT_TRUE(e.Apply({MakeRule("rul_web", "tcp", 8080, kTargetIP, 80)}));
  // Applying twice must not insert a second accept rule into the host's FORWARD chain.
  ASSERT_TRUE(e.Apply({MakeRule("rul_web", "tcp", 8080, kTargetIP, 80)}));
  EXPECT_EQ(MarkRules(ForwardChain(lab)), 1u) << ForwardChain(lab);
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), "web");
  EXPECT_TRUE(e.manager->Diagnostics().IsNull());

  // Extra copies from both tools are all removed.
  ASSERT_TRUE(lab.ExecOk(lab.node, {"iptables", "-I", "FORWARD", "1", "-m", "connmark", "--mark",
                                    "0x00052435", "-j", "ACCEPT"}));
  ASSERT_TRUE(lab.ExecOk(lab.node, {"nft", "insert", "rule", "ip", "filter", "FORWARD", "ct",
                                    "mark", "0x00052435", "accept"}));
  EXPECT_EQ(MarkRules(ForwardChain(lab)), 3u);
  // An empty rule set removes every copy but leaves the host's drop policy as the host set it.
  ASSERT_TRUE(e.Apply({}));
  EXPECT_EQ(MarkRules(ForwardChain(lab)), 0u) << ForwardChain(lab);
  EXPECT_NE(ForwardChain(lab).find("policy drop"), std::string::npos);
}

TEST(NftEngineNetns, RescueRemovesEverything) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  ASSERT_TRUE(lab.ExecOk(lab.node, {"iptables", "-P", "FORWARD", "DROP"}));
  Engine e(lab, "strict");
  ASSERT_TRUE(e.Apply({MakeRule("rul_web", "tcp", 8080, kTargetIP, 80)}));
  // Confirming first stops a pending rollback from changing the tables while rescue runs.
  e.manager->ConfirmReachable();
  std::ostringstream out;
  ASSERT_TRUE(InNetns(lab.node, [&] { return RescueFerryMeshTable(&out); }));
  std::string text = out.str();
  // Rescue prints each table before deleting it, so the output starts with the ferrymesh table's
  // listing.
  EXPECT_TRUE(
      text.starts_with("FerryMesh nftables rescue\nListing current table inet ferrymesh "
                       "before cleanup:\ntable inet ferrymesh {\n"));
  EXPECT_NE(text.find("Deleting table inet ferrymesh_guard...\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("FerryMesh nftables tables removed.\n"));
  EXPECT_FALSE(lab.ExecOk(lab.node, {"nft", "list", "table", "inet", "ferrymesh"}));
  EXPECT_FALSE(lab.ExecOk(lab.node, {"nft", "list", "table", "inet", "ferrymesh_guard"}));
  EXPECT_EQ(MarkRules(ForwardChain(lab)), 0u);

  std::ostringstream again;
  // A second run finds nothing; the exact text shows it checks three tables in a fixed order and
  // still reports success.
  ASSERT_TRUE(InNetns(lab.node, [&] { return RescueFerryMeshTable(&again); }));
  EXPECT_EQ(again.str(),
            "FerryMesh nftables rescue\n"
            "Listing current table inet ferrymesh before cleanup:\n"
            "No table inet ferrymesh found; nothing to clean up.\n"
            "Listing current table ip ferrymesh before cleanup:\n"
            "No table ip ferrymesh found; nothing to clean up.\n"
            "Listing current table inet ferrymesh_guard before cleanup:\n"
            "No table inet ferrymesh_guard found; nothing to clean up.\n"
            "FerryMesh nftables tables removed.\n");
}

}  // namespace
}  // namespace fm::nft
