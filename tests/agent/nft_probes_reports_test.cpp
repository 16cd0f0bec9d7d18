/*
 * Tests how forwarding rules are probed, how apply reports are built from rules, resolutions and
 * probes, and how target hosts and addresses are checked. probeResolvedRules turns resolved rules
 * into a map of probe results keyed by rule id, using an injected dialer and clock. probeTarget
 * makes one probe for one protocol and stamps it with that clock. buildApplyReports gives each
 * input rule a report whose state comes from the apply outcome, the rule's own checks and whether
 * it resolved. resolveTargets, isCanonicalIPv4/6 and the refusal functions decide which hosts and
 * address texts may reach the ruleset.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/nft/apply_reports.h"
#include "agent/nft/probes.h"
#include "agent/nft/resolver.h"
#include "nft_fakes.h"

namespace fm::nft {
namespace {

using testing::FakeDialer;
using testing::MakeRule;
using testing::Resolved;

// Twenty rules go in but only r0..r15 are probed. r0 is "both", so it dials tcp then udp. The
// count is 15 single dials plus 2 for r0, which gives 17.
TEST(Probes, FirstSixteenRulesEachProtocol) {
  FakeDialer dialer;
  FakeClock clock;
  std::vector<resolvedRule> rules;
  for (int i = 0; i < 20; ++i) {
    rules.push_back(Resolved(MakeRule("r" + std::to_string(i), i == 0 ? "both" : "tcp", 1000 + i,
                                      "h" + std::to_string(i), 80),
                             "10.0.0.1"));
  }
  // The dialer receives the rule's target host name ("h0"), not the resolved 10.0.0.1.
  auto probes = probeResolvedRules(dialer, clock, rules);
  EXPECT_EQ(probes.size(), 16u);
  EXPECT_FALSE(probes.contains("r16"));
  ASSERT_EQ(probes["r0"].size(), 2u);
  EXPECT_EQ(probes["r0"][0].protocol, "tcp");
  EXPECT_EQ(probes["r0"][1].protocol, "udp");
  EXPECT_EQ(dialer.dialed.front(), "tcp h0:80");
  EXPECT_EQ(dialer.dialed.size(), 17u);
}

TEST(Probes, Outcomes) {
  FakeDialer dialer;
  FakeClock clock;
  // Refusals are keyed by "host:port", and the text given here comes back unchanged as the probe's
  // error.
  dialer.refuse["down:81"] = "dial tcp down:81: connect: connection refused";
  ForwardRule up = MakeRule("up", "tcp", 1, "up", 80);
  ForwardRule down = MakeRule("down", "tcp", 1, "down", 81);

  auto ok = probeTarget(dialer, clock, "tcp", up);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.rule_id, "up");
  EXPECT_EQ(ok.target_host, "up");
  EXPECT_EQ(ok.target_port, 80);
  // The timestamp is read from the injected clock, so it can be compared exactly with clock.Now().
  EXPECT_EQ(ok.checked_at, clock.Now());

  auto bad = probeTarget(dialer, clock, "tcp", down);
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "dial tcp down:81: connect: connection refused");

  auto udp = probeTarget(dialer, clock, "udp", down);  // refusal list is per address
  EXPECT_FALSE(udp.ok);
  // A UDP write error fails the probe even for a host that is not refused, and the error carries
  // that text.
  dialer.udp_write_error = "write udp up:80: i/o timeout";
  auto udp_fail = probeTarget(dialer, clock, "udp", up);
  EXPECT_FALSE(udp_fail.ok);
  EXPECT_EQ(udp_fail.error, "write udp up:80: i/o timeout");

  auto other = probeTarget(dialer, clock, "sctp", up);
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.error, "unsupported protocol");
  // For a protocol other than tcp or udp, latency_ms stays 0 and the error names it as
  // unsupported.
  EXPECT_EQ(other.latency_ms, 0);
}

TEST(Probes, RealSocketsOnLoopback) {
  // Binding with sin_port left 0 lets the kernel choose a free port, and getsockname then reads
  // back which one it chose.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int open_port = ntohs(a.sin_port);
  // A port that was free a moment ago: closed now.
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This socket is bound but never listens and is closed below, so a connect to its port is
  // expected to be refused.
  bind(cfd, reinterpret_cast<sockaddr*>(&b), sizeof b);
  len = sizeof b;
  getsockname(cfd, reinterpret_cast<sockaddr*>(&b), &len);
  int closed_port = ntohs(b.sin_port);
  close(cfd);

  SystemDialer dialer;
  const Clock& clock = SystemClock::Instance();
  auto ok = probeTarget(dialer, clock, "tcp", MakeRule("r", "tcp", 1, "127.0.0.1", open_port));
  EXPECT_TRUE(ok.ok) << ok.error;
  auto refused =
      probeTarget(dialer, clock, "tcp", MakeRule("r", "tcp", 1, "127.0.0.1", closed_port));
  EXPECT_FALSE(refused.ok);
  // The fake's errors are lowercase, but with real sockets the text ends with the system's own
  // "Connection refused" wording.
  EXPECT_EQ(refused.error,
            "dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: Connection refused");
  // A UDP probe of a closed port still succeeds: the datagram was sent.
  auto udp = probeTarget(dialer, clock, "udp", MakeRule("r", "udp", 1, "127.0.0.1", closed_port));
  EXPECT_TRUE(udp.ok) << udp.error;
  // The host mixes a quote, a newline, shell substitution and 300 extra bytes; the probe must
  // report failure rather than succeed.
  auto hostile =
      probeTarget(dialer, clock, "tcp",
                  MakeRule("r", "tcp", 1, "bad\" host;\n$(x)" + std::string(300, 'a'), 1));
  EXPECT_FALSE(hostile.ok);
  close(lfd);
}

// Reports come out one per input rule, in input order. The disabled rule is skipped with null
// counters. The rule missing from `resolved` is an error with no target_ip. The resolved rules
// take the state passed in.
TEST(BuildApplyReports, EveryCase) {
  Time at = Time::FromUnix(1700000000);
  std::vector<ForwardRule> rules = {
      MakeRule("off", "tcp", 1, "h", 1, {}, false),
      MakeRule("unres", "tcp", 2, "h", 2),
      MakeRule("both", "both", 3, "h", 3),
      MakeRule("odd", "sctp", 4, "h", 4),
  };
  std::vector<resolvedRule> resolved = {Resolved(rules[2], "10.0.0.3"),
                                        Resolved(rules[3], "10.0.0.4")};
  ProbeMap probes;
  probes["both"] = {RuleProbeResult{.rule_id = "both", .protocol = "tcp"},
                    RuleProbeResult{.rule_id = "both", .protocol = "udp"}};

  struct Case {
    std::string_view state;
    std::string want_state;
    std::string want_message;
  } cases[] = {
      {kStateApplied, "applied", "nftables ruleset applied"},
      {kStateDryRun, "dry_run", "nftables ruleset generated but not applied"},
      {kStateError, "error", "nftables check failed: boom"},
  };
  for (const auto& c : cases) {
    auto reps =
        buildApplyReports(rules, resolved, probes, c.state, "nftables check failed: boom", at);
    ASSERT_EQ(reps.size(), 4u);
    EXPECT_EQ(reps[0].state, "skipped");
    EXPECT_EQ(reps[0].message, "rule disabled");
    EXPECT_TRUE(reps[0].counters.IsNull());
    EXPECT_EQ(reps[1].state, "error");
    EXPECT_EQ(reps[1].message, "target cannot resolve to an IPv4 or IPv6 address");
    EXPECT_EQ(reps[1].target_ip, "");
    EXPECT_EQ(reps[2].state, c.want_state);
    EXPECT_EQ(reps[2].message, c.want_message);
    EXPECT_EQ(reps[2].target_ip, "10.0.0.3");
    // A "both" rule names one counter per protocol and carries the probes stored under its id.
    EXPECT_EQ(reps[2].counters, (std::vector<std::string>{"fm_both_tcp", "fm_both_udp"}));
    EXPECT_EQ(reps[2].probes.size(), 2u);
    EXPECT_EQ(reps[3].state, c.want_state);
    // An sctp rule still takes the outcome state, but its counters are empty rather than null and
    // it has no probes.
    EXPECT_TRUE(reps[3].counters.empty());
    EXPECT_TRUE(reps[3].probes.empty());
    for (const auto& r : reps) EXPECT_EQ(r.checked_at, at);
  }
  // With no rules at all, the result is null rather than an empty list.
  EXPECT_TRUE(buildApplyReports({}, {}, {}, kStateApplied, "", at).IsNull());
}

// A rule the renderer refuses is reported "error" with the reason, whatever
// the outcome of the apply, and names no counters (none was loaded); the
// other rules keep their ordinary reports.
TEST(BuildApplyReports, RefusedRulesAreErrors) {
  Time at = Time::FromUnix(1700000000);
  std::vector<ForwardRule> rules = {
      MakeRule("lo", "tcp", 1, "localhost", 1),
      MakeRule("nul", "tcp", 2, "h", 2, {std::string("10.0.0.0\0/8", 11)}),
      MakeRule(std::string(300, 'x'), "udp", 3, "h", 3),
      MakeRule("good", "tcp", 4, "h", 4),
  };
  std::vector<resolvedRule> resolved = {
      Resolved(rules[0], "127.0.0.1"), Resolved(rules[1], "10.0.0.2"),
      Resolved(rules[2], "10.0.0.3"), Resolved(rules[3], "10.0.0.4")};
  // Each of the three refusals must hold whatever the apply outcome was.
  for (auto state : {kStateApplied, kStateDryRun, kStateError}) {
    auto reps = buildApplyReports(rules, resolved, {}, state, "nftables apply failed: x", at);
    ASSERT_EQ(reps.size(), 4u);
    EXPECT_EQ(reps[0].state, "error");
    EXPECT_EQ(reps[0].message, "target host must not be a loopback address");
    EXPECT_EQ(reps[0].target_ip, "127.0.0.1");
    EXPECT_EQ(reps[1].state, "error");
    EXPECT_EQ(reps[1].message, "source CIDR contains a control character");
    EXPECT_EQ(reps[2].state, "error");
    EXPECT_EQ(reps[2].message, "rule id too long for an nftables counter name");
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(reps[i].counters.IsNull()) << i;
    // The accepted rule simply mirrors the outcome state and names its single tcp counter.
    EXPECT_EQ(reps[3].state, std::string(state));
    EXPECT_EQ(reps[3].counters, (std::vector<std::string>{"fm_good_tcp"}));
  }
}

// Hosts containing NUL, a newline or DEL give an empty ipv4 and never reach the resolver.
// looked_up below proves this by listing only the two clean names.
TEST(ResolveTargets, ControlCharactersAreNeverResolved) {
  testing::FakeResolver r;
  r.hosts["ok.example"] = {"10.0.0.7"};
  r.hosts["lo.example"] = {"127.0.0.1"};
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"ok.example", "10.0.0.7"},
      // After resolution a loopback address is still an address; the
      // renderer refuses it with a clear reason.
      {"lo.example", "127.0.0.1"},
      {std::string("10.0.0.1\0junk", 13), ""},
      {std::string("ok.example\0", 11), ""},
      {"10.0.0.1\n", ""},
      {"ok.example\x7f", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveTargets(r, c.host).ipv4, c.want) << c.host;
  EXPECT_EQ(r.looked_up, (std::vector<std::string>{"ok.example", "lo.example"}));
}

TEST(TargetAddress, CanonicalAndRefusals) {
  for (const char* ok : {"10.0.0.1", "1.2.3.4", "255.255.255.254"}) {
    EXPECT_TRUE(isCanonicalIPv4(ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "010.0.0.1", "10.0.0", "10.0.0.1 ", "::1", "10.0.0.01",
                                std::string("10.0.0.1\0", 9), "256.0.0.1"}) {
    EXPECT_FALSE(isCanonicalIPv4(bad)) << bad;
    // Every malformed IPv4 text gets the same refusal message, whatever the defect.
    EXPECT_EQ(targetAddressRefusal(bad), "target address is not a dotted-quad IPv4 address");
  }
  EXPECT_EQ(targetAddressRefusal("10.0.0.1"), "");
  // Canonical IPv6 here means lowercase and fully compressed, with no zone and no embedded IPv4.
  // For example, "fd00:0:0::1" fails because its zero groups are not folded into "::".
  for (const char* ok : {"fd00::1", "2001:db8::a:1", "::2"}) {
    EXPECT_TRUE(isCanonicalIPv6(ok)) << ok;
    EXPECT_EQ(targetAddress6Refusal(ok), "") << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "FD00::1", "fd00:0:0::1", "::ffff:10.0.0.1", "10.0.0.1",
                                "fd00::1%eth0", std::string("fd00::1\0", 8), "fd00::1 "}) {
    EXPECT_FALSE(isCanonicalIPv6(bad)) << bad;
    EXPECT_EQ(targetAddress6Refusal(bad), "target address is not a compressed IPv6 address");
  }
  // "::1" is well formed, so the refusal it gets is about loopback rather than about format.
  EXPECT_EQ(targetAddress6Refusal("::1"), "target host must not be a loopback address");
}

}  // namespace
}  // namespace fm::nft
