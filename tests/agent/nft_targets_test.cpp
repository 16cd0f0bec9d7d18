// Rules with several targets: the health state machine, the checks'
// schedule, the rendered choice of target per balance mode, the delta of a
// health change and the reports.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "agent/nft/apply_reports.h"
#include "agent/nft/health_checks.h"
#include "agent/nft/manager.h"
#include "agent/nft/ruleset_render.h"
#include "agent/nft/table_delta.h"
#include "common/strings.h"
#include "nft_fakes.h"

namespace fm::nft {
namespace {

using testing::FakeResolver;
using testing::FakeRunner;
using testing::MakeRule;

// ---- the state machine ----

// Each case: rise, fall, a run of outcomes ('+' pass, '-' fail), and the
// health after each ('U' up, 'D' down); a change is where the letter flips.
TEST(ObserveCheck, RiseAndFallTable) {
  // rise is the passes in a row needed to come back up and fall the failures in a row needed to go
  // down. Trace for 2/3 "---+-++": the third '-' turns it down, '+' counts one pass, '-' resets
  // it, and '++' reaches rise at the last step.
  struct Case {
    int64_t rise, fall;
    std::string outcomes;
    std::string health;
  } cases[] = {
      {2, 3, "---", "UUD"},              // down on the third failure in a row
      {2, 3, "--+--", "UUUUU"},          // a pass in between starts the count again
      {2, 3, "---+", "UUDD"},            // one pass is not enough to come back
      {2, 3, "---++", "UUDDU"},          // rise passes in a row bring it back
      {2, 3, "---+-++", "UUDDDDU"},      // a failure while down resets the passes
      {1, 1, "-+-+", "DUDU"},            // rise 1 / fall 1: every outcome counts
      {3, 2, "--+++", "UDDDU"},          // rise 3
      {2, 3, "+++", "UUU"},              // passes while healthy change nothing
      {2, 3, "---++---", "UUDDUUUD"},    // after coming back, fall counts afresh
      {2, 3, "---+++---", "UUDDUUUUD"},  // extra passes do not bank
  };
  for (const auto& c : cases) {
    // A fresh TargetHealth starts healthy, which is why every run begins with U until fall
    // failures accumulate.
    TargetHealth h;
    Time t0 = Time::FromUnix(1000);
    std::string got;
    int changes = 0, want_changes = 0;
    char last = 'U';
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
      // Outcomes are one second apart, so each change's since can be matched against the exact
      // observation time.
      Time at = t0.Add(std::chrono::seconds(i));
      // observeCheck returns true exactly when health flips, and then sets since to the given
      // time; the error text is kept while the target is down.
      bool changed = observeCheck(h, c.outcomes[i] == '+', "tcp connect failed: connection refused",
                                  c.rise, c.fall, at);
      got.push_back(h.healthy ? 'U' : 'D');
      if (changed) {
        ++changes;
        EXPECT_EQ(h.since, at) << c.outcomes << " at " << i;
      }
      // The expected number of changes is the number of flips in the health string, counted from
      // the initial U.
      if (c.health[i] != last) ++want_changes;
      last = c.health[i];
    }
    EXPECT_EQ(got, c.health) << "rise " << c.rise << " fall " << c.fall << " " << c.outcomes;
    EXPECT_EQ(changes, want_changes) << c.outcomes;
    // error is empty exactly when healthy, so it is cleared again on the way back up.
    EXPECT_EQ(h.error.empty(), h.healthy) << c.outcomes;
  }
}

TEST(EffectiveHealthCheck, ZeroFieldsReadAsDefaults) {
  // Zero fields mean defaults: 5 s interval, 1000 ms timeout, rise 2, fall 3. The brace order is
  // interval_s, timeout_ms, rise, fall, as {1, 0, 0, 2} shows by keeping only its nonzero fields.
  HealthCheck hc = effectiveHealthCheck({});
  EXPECT_EQ(hc.interval_s, 5);
  EXPECT_EQ(hc.timeout_ms, 1000);
  EXPECT_EQ(hc.rise, 2);
  EXPECT_EQ(hc.fall, 3);
  hc = effectiveHealthCheck({1, 0, 0, 2});
  EXPECT_EQ(hc.interval_s, 1);
  EXPECT_EQ(hc.timeout_ms, 1000);
  EXPECT_EQ(hc.rise, 2);
  EXPECT_EQ(hc.fall, 2);
}

// ---- the checker's schedule ----

// Answers every check at once by its address: pass unless the address is
// in down.
class FakeProber : public CheckProber {
 public:
  // An address listed here fails with its mapped error; every other address passes.
  std::map<std::string, std::string> down;  // address -> error
  std::vector<CheckRequest> started;
  // Each request is recorded and its outcome is queued at once, so the next Collect returns it.
  void Start(uint64_t id, const CheckRequest& request) override {
    started.push_back(request);
    auto it = down.find(request.ip);
    ready_.push_back({id, it == down.end(), it == down.end() ? "" : it->second});
  }
  // The wait is ignored: everything queued is handed back and the queue is emptied.
  std::vector<CheckOutcome> Collect(Duration) override {
    std::vector<CheckOutcome> out(ready_.begin(), ready_.end());
    ready_.clear();
    return out;
  }
  size_t StartedFor(const std::string& ip) const {
    size_t n = 0;
    for (const auto& s : started) n += s.ip == ip;
    return n;
  }

 private:
  std::deque<CheckOutcome> ready_;
};

// Port 80 and a host name made from the address; the remaining fields go in declaration order.
CheckedTarget Checked(std::string rule, size_t index, std::string ip, HealthCheck hc) {
  return {std::move(rule), index, "host-" + ip, 80, ip, false, hc};
}

TEST(HealthChecker, EachRuleOnItsOwnSchedule) {
  FakeClock clock;
  auto prober = std::make_shared<FakeProber>();
  HealthChecker hc(clock, prober, nullptr);
  hc.SetTargets({Checked("fast", 0, "10.0.0.1", {1, 500, 2, 2}),
                 Checked("slow", 0, "10.0.0.2", {5, 0, 0, 0})});
  // 10 s in steps of 1 s: the 1 s rule is checked 11 times, the 5 s one 3.
  for (int s = 0; s <= 10; ++s) {
    // Steps fall at t = 0 through 10 s; the 1 s rule is due at every step, and the 5 s rule at 0,
    // 5 and 10, so the first check is made at once and then once per interval.
    hc.Step(Duration::zero());
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(prober->StartedFor("10.0.0.1"), 11u);
  EXPECT_EQ(prober->StartedFor("10.0.0.2"), 3u);
  // The check's timeout_ms reaches the probe request as its timeout.
  EXPECT_EQ(prober->started.front().timeout, std::chrono::milliseconds(500));
}

TEST(HealthChecker, DownAfterFallUpAfterRiseAndKeptAcrossSetTargets) {
  FakeClock clock;
  auto prober = std::make_shared<FakeProber>();
  HealthChecker hc(clock, prober, nullptr);
  // Interval 1 s, timeout 1000 ms, rise 2, fall 3.
  HealthCheck check{1, 1000, 2, 3};
  auto targets = [&] {
    return std::vector<CheckedTarget>{Checked("r", 0, "10.0.0.1", check),
                                      Checked("r", 1, "10.0.0.2", check)};
  };
  hc.SetTargets(targets());
  Time began = clock.Now();
  ASSERT_TRUE(hc.Health("r", 0)->healthy);  // healthy before any check
  // Before any check, since is the time the targets were set.
  EXPECT_EQ(hc.Health("r", 0)->since, began);
  prober->down["10.0.0.1"] = "tcp connect failed: connection refused";
  std::vector<bool> changed;
  for (int s = 0; s < 3; ++s) {
    // With fall 3, only the third failing step reports a change; Step returns true when some
    // target's health flipped.
    changed.push_back(hc.Step(Duration::zero()));
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(changed, (std::vector<bool>{false, false, true}));
  EXPECT_FALSE(hc.Health("r", 0)->healthy);
  EXPECT_EQ(hc.Health("r", 0)->error, "tcp connect failed: connection refused");
  EXPECT_TRUE(hc.Health("r", 1)->healthy);

  // The same targets handed again (a new apply) keep their health.
  hc.SetTargets(targets());
  // Handing over the same rule, index and address keeps the health already observed.
  EXPECT_FALSE(hc.Health("r", 0)->healthy);

  prober->down.clear();
  changed.clear();
  for (int s = 0; s < 2; ++s) {
    // With rise 2, the second passing step brings the target back.
    changed.push_back(hc.Step(Duration::zero()));
    clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(changed, (std::vector<bool>{false, true}));
  EXPECT_TRUE(hc.Health("r", 0)->healthy);

  // A changed address is a new target: healthy again, checked at once.
  prober->down["10.0.0.9"] = "x";
  auto moved = targets();
  // Only the address changes, yet the target starts over as healthy and is checked on the very
  // next Step.
  moved[0].ip = "10.0.0.9";
  hc.SetTargets(moved);
  EXPECT_TRUE(hc.Health("r", 0)->healthy);
  size_t before = prober->StartedFor("10.0.0.9");
  hc.Step(Duration::zero());
  EXPECT_EQ(prober->StartedFor("10.0.0.9"), before + 1);
  // A rule gone is no longer checked.
  hc.SetTargets({});
  // Health gives no value for a target that is no longer set.
  EXPECT_FALSE(hc.Health("r", 0).has_value());
}

TEST(HealthChecker, UnresolvedTargetFailsWithoutAProbe) {
  FakeClock clock;
  auto prober = std::make_shared<FakeProber>();
  HealthChecker hc(clock, prober, nullptr);
  // An empty address stands for an unresolved target: with fall 1 the first Step marks it down and
  // reports a change without ever calling the prober.
  hc.SetTargets({Checked("r", 0, "", {1, 1000, 1, 1})});
  EXPECT_TRUE(hc.Step(Duration::zero()));
  EXPECT_FALSE(hc.Health("r", 0)->healthy);
  EXPECT_TRUE(prober->started.empty());
}

// A prober that never answers: the bound on checks in flight holds.
class SilentProber : public CheckProber {
 public:
  size_t started = 0;
  // Start only counts and Collect never returns anything, so every started check stays in flight.
  void Start(uint64_t, const CheckRequest&) override { ++started; }
  std::vector<CheckOutcome> Collect(Duration) override { return {}; }
};

TEST(HealthChecker, BoundedChecksInFlight) {
  FakeClock clock;
  auto prober = std::make_shared<SilentProber>();
  // Twenty targets with default checks are all due at once, but with a cap of 8 and no checks
  // finishing, two Steps still start only 8.
  HealthChecker hc(clock, prober, nullptr, /*max_in_flight=*/8);
  std::vector<CheckedTarget> many;
  for (size_t i = 0; i < 20; ++i)
    many.push_back(Checked("r", i, "10.0.1." + std::to_string(i), {}));
  hc.SetTargets(many);
  hc.Step(Duration::zero());
  hc.Step(Duration::zero());
  EXPECT_EQ(prober->started, 8u);
}

// ---- the real prober, over loopback ----

TEST(SocketProber, TcpAndUdpOverLoopback) {
  // A listening TCP socket passes; a closed port is refused; a UDP port
  // nobody serves answers with port unreachable; a bound UDP socket is
  // silence, a pass.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 from the zeroed address lets the kernel choose a free loopback port; getsockname reads
  // back which one.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int open_tcp = ntohs(a.sin_port);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  // The port is reset to 0 so the UDP socket also gets its own kernel-chosen port.
  a.sin_port = 0;
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  len = sizeof a;
  getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  int open_udp = ntohs(a.sin_port);
  // A port just freed: nothing listens there.
  int spare = socket(AF_INET, SOCK_STREAM, 0);
  a.sin_port = 0;
  bind(spare, reinterpret_cast<sockaddr*>(&a), sizeof a);
  len = sizeof a;
  getsockname(spare, reinterpret_cast<sockaddr*>(&a), &len);
  int closed = ntohs(a.sin_port);
  close(spare);

  SocketProber p;
  auto ms = std::chrono::milliseconds(300);
  // Request fields in order: address, port, whether it is UDP, and the timeout.
  p.Start(1, {"127.0.0.1", open_tcp, false, ms});
  p.Start(2, {"127.0.0.1", closed, false, ms});
  // UDP to a port with no socket gets a port-unreachable answer over loopback, a failure.
  p.Start(3, {"127.0.0.1", closed, true, ms});
  // A bound UDP socket that never replies gives no error before the timeout, which counts as a
  // pass.
  p.Start(4, {"127.0.0.1", open_udp, true, ms});
  p.Start(5, {"not-an-address", 80, false, ms});
  std::map<uint64_t, CheckOutcome> got;
  // Up to 50 collects of 100 ms each, stopping once all five outcomes are in; they are keyed by id
  // because they finish in no fixed order.
  for (int i = 0; i < 50 && got.size() < 5; ++i) {
    for (auto& o : p.Collect(std::chrono::milliseconds(100))) got[o.id] = o;
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[1].pass) << got[1].error;
  EXPECT_FALSE(got[2].pass);
  EXPECT_EQ(got[2].error, "tcp connect failed: connection refused");
  EXPECT_FALSE(got[3].pass);
  EXPECT_EQ(got[3].error, "udp port unreachable");
  EXPECT_TRUE(got[4].pass) << got[4].error;
  EXPECT_FALSE(got[5].pass);
  close(listener);
  close(udp);
}

// ---- rendering ----

ForwardRule Several(std::string id, std::string protocol, int64_t listen, std::string balance,
                    std::vector<std::pair<std::string, int64_t>> hosts_weights) {
  // MakeRule sets the rule's single target from the first host; targets then lists every host on
  // port 80 with its weight.
  ForwardRule r = MakeRule(std::move(id), std::move(protocol), listen, hosts_weights[0].first, 80);
  r.balance = std::move(balance);
  for (const auto& [host, weight] : hosts_weights) r.targets.push_back({host, 80, weight});
  return r;
}

// The rule resolved, each target with the given addresses and health.
resolvedRule ResolvedSeveral(ForwardRule r, std::vector<std::pair<std::string, std::string>> ips,
                             std::vector<bool> healthy = {}) {
  // The rule's own addresses are copied from each target in turn while out.resolved() is still
  // false.
  resolvedRule out{r, "", "", "", {}};
  for (size_t i = 0; i < r.targets.size(); ++i) {
    // A target is healthy unless healthy gives false for its index; a down target gets the
    // refused-connection error.
    resolvedTarget t{r.targets[i], ips[i].first, ips[i].second, true, Time(), ""};
    if (i < healthy.size()) t.healthy = healthy[i];
    if (!t.healthy) t.error = "tcp connect failed: connection refused";
    if (!out.resolved()) {
      out.target_ip = t.ip;
      out.target_ip6 = t.ip6;
    }
    out.targets.push_back(std::move(t));
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // After each replacement the search resumes past the inserted text, so a replacement that
  // contains from is not replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::vector<std::string> LinesWith(const std::string& script, std::string_view needle) {
  std::vector<std::string> out;
  for (auto l : Split(script, "\n")) {
    if (l.find(needle) != std::string_view::npos) out.emplace_back(TrimSpace(l));
  }
  return out;
}

TEST(RenderSeveralTargets, EachBalanceModeBothFamilies) {
  const std::vector<std::pair<std::string, std::string>> ips = {
      {"10.0.0.1", "fd00::1"}, {"10.0.0.2", ""}, {"", "fd00::3"}};
  // Round robin with weights 3, 1, 2: IPv4 sees 3 + 1 = 4 slots, 0 to 2 for the first target and 3
  // for the second; IPv6 sees 3 + 2 = 5. With 4, 2, 2 and the second target down, IPv4 keeps one
  // target and gets a plain DNAT, while IPv6 reduces 4 and 2 to 2 and 1, giving mod 3.
  struct Case {
    std::string balance;
    std::vector<int64_t> weights;
    std::vector<bool> healthy;
    std::string v4, v6;  // the DNAT of each family
  } cases[] = {
      {"failover", {1, 1, 1}, {}, "dnat ip to 10.0.0.1:80", "dnat ip6 to [fd00::1]:80"},
      {"", {1, 1, 1}, {false, true, true}, "dnat ip to 10.0.0.2:80", "dnat ip6 to [fd00::3]:80"},
      {"round_robin",
       {3, 1, 2},
       {},
       "dnat ip to numgen inc mod 4 map { 0 : 10.0.0.1 . 80, 1 : 10.0.0.1 . 80, 2 : 10.0.0.1 . "
       "80, 3 : 10.0.0.2 . 80 }",
       "dnat ip6 to numgen inc mod 5 map { 0 : fd00::1 . 80, 1 : fd00::1 . 80, 2 : fd00::1 . 80, "
       "3 : fd00::3 . 80, 4 : fd00::3 . 80 }"},
      // Weights divided by their common divisor; a down target leaves.
      {"round_robin",
       {4, 2, 2},
       {true, false, true},
       "dnat ip to 10.0.0.1:80",
       "dnat ip6 to numgen inc mod 3 map { 0 : fd00::1 . 80, 1 : fd00::1 . 80, 2 : fd00::3 . 80 }"},
      {"source_hash",
       {1, 1, 1},
       {},
       "dnat ip to jhash ip saddr mod 2 seed SEED map { 0 : 10.0.0.1 . 80, 1 : 10.0.0.2 . 80 }",
       "dnat ip6 to jhash ip6 saddr mod 2 seed SEED map { 0 : fd00::1 . 80, 1 : fd00::3 . 80 }"},
      // Every target down: all of them (fail open).
      {"round_robin",
       {1, 1, 1},
       {false, false, false},
       "dnat ip to numgen inc mod 2 map { 0 : 10.0.0.1 . 80, 1 : 10.0.0.2 . 80 }",
       "dnat ip6 to numgen inc mod 2 map { 0 : fd00::1 . 80, 1 : fd00::3 . 80 }"},
  };
  char seed[16];
  // The seed is printed as 0x and eight hex digits and put in place of SEED in the expected lines.
  std::snprintf(seed, sizeof seed, "0x%08x", sourceHashSeed("rul_m"));
  for (const auto& c : cases) {
    ForwardRule r = Several(
        "rul_m", "tcp", 8080, c.balance,
        {{"a.example", c.weights[0]}, {"10.0.0.2", c.weights[1]}, {"fd00::3", c.weights[2]}});
    std::string script = RenderNFTables({ResolvedSeveral(r, ips, c.healthy)});
    std::string v4 = ReplaceAll(c.v4, "SEED", seed), v6 = ReplaceAll(c.v6, "SEED", seed);
    // The only lines with the connection counter followed by dnat are the rule chain's two DNAT
    // lines, IPv4 first.
    auto chain_lines = LinesWith(script, "counter name fm_rul_m_tcp_conn dnat");
    ASSERT_EQ(chain_lines.size(), 2u) << script;
    // The match and mark prefix is the same in every case; only the DNAT part depends on balance
    // mode and health.
    EXPECT_EQ(chain_lines[0],
              "meta nfproto ipv4 tcp dport 8080 ct mark set 0x00052435 counter name "
              "fm_rul_m_tcp_conn " +
                  v4)
        << c.balance;
    EXPECT_EQ(chain_lines[1],
              "meta nfproto ipv6 tcp dport 8080 ct mark set 0x00052435 counter name "
              "fm_rul_m_tcp_conn " +
                  v6)
        << c.balance;
    // The nat chains jump to the rule's chain; every target is masqueraded
    // whatever its health; traffic is counted per rule.
    EXPECT_EQ(LinesWith(script, "jump fm_rul_m_targets").size(), 2u) << script;
    EXPECT_NE(script.find("  chain fm_rul_m_targets {\n"), std::string::npos);
    // The target_ips set lists every IPv4 target, the down ones too.
    EXPECT_NE(script.find("set target_ips {\n    type ipv4_addr\n    elements = { 10.0.0.1, "
                          "10.0.0.2 }"),
              std::string::npos)
        << script;
    EXPECT_NE(script.find("elements = { fd00::1, fd00::3 }"), std::string::npos);
    EXPECT_EQ(LinesWith(script, "counter name fm_rul_m_tcp accept").size(), 3u);
    // Never in the shared port sets and maps.
    EXPECT_EQ(script.find("8080 :"), std::string::npos) << script;
  }
}

TEST(RenderSeveralTargets, SourceHashSeedIsFixedPerRule) {
  // The seed depends only on the rule id: repeat renders match, and different rules hash
  // differently.
  EXPECT_EQ(sourceHashSeed("rul_m"), sourceHashSeed("rul_m"));
  EXPECT_NE(sourceHashSeed("rul_m"), sourceHashSeed("rul_n"));
}

TEST(RenderSeveralTargets, RefusalsAndOneTargetRulesUnchanged) {
  auto r = Several("rul_m", "both", 8080, "round_robin", {{"a", 1}, {"b", 1}});
  r.listen_port_end = 8090;
  // Several targets may not forward a listen port range; each following refusal is checked after
  // undoing the previous field's change.
  EXPECT_EQ(renderRefusal(ResolvedSeveral(r, {{"10.0.0.1", ""}, {"10.0.0.2", ""}})),
            "a rule with several targets cannot forward a listen port range");
  r.listen_port_end = 0;
  r.targets[1].weight = 0;
  EXPECT_EQ(renderRefusal(ResolvedSeveral(r, {{"10.0.0.1", ""}, {"10.0.0.2", ""}})),
            "target weight out of range");
  r.targets[1].weight = 1;
  EXPECT_EQ(renderRefusal(ResolvedSeveral(r, {{"10.0.0.1", ""}, {"127.0.0.1", ""}})),
            "target host must not be a loopback address");
  // One entry in targets is a rule with one target: rendered as always.
  ForwardRule one = MakeRule("rul_one", "tcp", 8080, "10.0.0.1", 80);
  // A targets list holding only the rule's own target, even with round_robin, renders the same
  // script as the plain rule.
  std::string before = RenderNFTables({{one, "10.0.0.1", "", "", {}}});
  one.targets.push_back({"10.0.0.1", 80, 1});
  one.balance = "round_robin";
  EXPECT_EQ(RenderNFTables({{one, "10.0.0.1", "", "", {}}}), before);
}

// ---- the delta of a health change ----

TEST(RenderSeveralTargets, HealthChangeTouchesOnlyThatRulesChain) {
  auto m = Several("rul_m", "both", 8080, "round_robin", {{"a", 1}, {"b", 1}});
  auto other = Several("rul_o", "tcp", 9090, "failover", {{"c", 1}, {"d", 1}});
  ForwardRule single = MakeRule("rul_s", "tcp", 7070, "10.0.0.9", 70);
  // Three rules are rendered, and only rul_m's target health varies between renders.
  auto render = [&](std::vector<bool> m_health) {
    return RenderNFTables({ResolvedSeveral(m, {{"10.0.0.1", ""}, {"10.0.0.2", ""}}, m_health),
                           ResolvedSeveral(other, {{"10.0.1.1", ""}, {"10.0.1.2", ""}}),
                           {single, "10.0.0.9", "", "", {}}});
  };
  auto from = TableModel::FromScript(render({true, true}));
  auto to = TableModel::FromScript(render({false, true}));
  std::string delta;
  ASSERT_TRUE(RenderTableDelta(from, to, &delta));
  auto lines = Split(TrimSpace(delta), "\n");
  // The delta flushes rul_m's chain and re-adds its two IPv4 DNAT rules, both now to the one
  // healthy target; its targets have no IPv6 address, so no IPv6 rule is added.
  ASSERT_EQ(lines.size(), 3u) << delta;
  EXPECT_EQ(lines[0], "flush chain inet ferrymesh fm_rul_m_targets");
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(
        lines[i].starts_with("add rule inet ferrymesh fm_rul_m_targets meta nfproto "
                             "ipv4 "))
        << lines[i];
    EXPECT_TRUE(lines[i].ends_with("dnat ip to 10.0.0.2:80")) << lines[i];
  }
  // And back: the same lines as before the change.
  ASSERT_TRUE(RenderTableDelta(to, TableModel::FromScript(render({true, true})), &delta));
  EXPECT_NE(delta.find("numgen inc mod 2"), std::string::npos) << delta;
  EXPECT_EQ(delta.find("rul_o"), std::string::npos) << delta;
  EXPECT_EQ(delta.find("prerouting"), std::string::npos) << delta;
}

// ---- reports ----

TEST(SeveralTargetsReports, TargetStatusAndAllDown) {
  auto r = Several("rul_m", "tcp", 8080, "failover", {{"a.example", 1}, {"fd00::2", 1}});
  // Failover with the first target down, while the second, IPv6-only target is healthy.
  auto some = ResolvedSeveral(r, {{"10.0.0.1", ""}, {"", "fd00::2"}}, {false, true});
  some.targets[0].since = Time::FromUnix(1700000100);
  Time at = Time::FromUnix(1700000200);
  // One report per rule, with a target_status entry per target taken from the resolved rule's
  // host, address, health, since and error.
  auto reps = buildApplyReports({r}, {some}, {}, kStateApplied, "", at);
  ASSERT_EQ(reps.size(), 1u);
  EXPECT_EQ(reps[0].state, "applied");
  ASSERT_EQ(reps[0].target_status.size(), 2u);
  EXPECT_EQ(reps[0].target_status[0].host, "a.example");
  EXPECT_EQ(reps[0].target_status[0].ip, "10.0.0.1");
  EXPECT_FALSE(reps[0].target_status[0].healthy);
  EXPECT_EQ(reps[0].target_status[0].since, Time::FromUnix(1700000100));
  EXPECT_EQ(reps[0].target_status[0].error, "tcp connect failed: connection refused");
  EXPECT_EQ(reps[0].target_status[1].ip, "fd00::2");
  EXPECT_TRUE(reps[0].target_status[1].healthy);
  EXPECT_EQ(reps[0].target_status[1].error, "");

  auto none = ResolvedSeveral(r, {{"10.0.0.1", ""}, {"", "fd00::2"}}, {false, false});
  reps = buildApplyReports({r}, {none}, {}, kStateApplied, "", at);
  // With every target down the state becomes "error", and the message lists each target as
  // host:port, IPv6 in brackets, with its error.
  EXPECT_EQ(reps[0].state, "error");
  EXPECT_EQ(reps[0].message,
            "all targets down, forwarding to all of them: a.example:80 (tcp connect failed: "
            "connection refused), [fd00::2]:80 (tcp connect failed: connection refused)");
  // Still forwarded: the counters are named.
  EXPECT_FALSE(reps[0].counters.empty());

  // A rule with one target carries no target_status.
  ForwardRule one = MakeRule("rul_one", "tcp", 8081, "10.0.0.1", 80);
  reps = buildApplyReports({one}, {{one, "10.0.0.1", "", "", {}}}, {}, kStateApplied, "", at);
  EXPECT_TRUE(reps[0].target_status.empty());
}

// ---- the manager: a health change is one transaction ----

TEST(NFTManagerSeveralTargets, HealthChangeLoadsOneDelta) {
  auto runner = std::make_shared<FakeRunner>();
  auto resolver = std::make_shared<FakeResolver>();
  auto prober = std::make_shared<FakeProber>();
  FakeClock clock;
  NFTSeams seams;
  // Commands go to FakeRunner, probes to FakeProber and time to FakeClock; with no health thread
  // the test drives Step itself.
  seams.runner = runner;
  seams.resolver = resolver;
  seams.clock = &clock;
  seams.prober = prober;
  seams.health_thread = false;
  seams.local_addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  seams.log = [](std::string_view) {};
  NFTManagerOptions o;
  NFTManager m(o, seams);
  ForwardRule r = Several("rul_m", "tcp", 8080, "failover", {{"10.0.0.1", 1}, {"10.0.0.2", 1}});
  r.health_check = {1, 500, 1, 1};
  ASSERT_TRUE(m.Apply({r, MakeRule("rul_s", "tcp", 7070, "10.0.0.9", 70)}));
  // Only rul_m's two targets are registered for checks; the single-target rule adds none.
  ASSERT_EQ(m.healthChecker().TargetCount(), 2u);
  auto reps = m.Reports();
  ASSERT_EQ(reps[0].target_status.size(), 2u);
  EXPECT_TRUE(reps[0].target_status[0].healthy);

  prober->down["10.0.0.1"] = "tcp connect failed: connection refused";
  ASSERT_TRUE(m.healthChecker().Step(Duration::zero()));
  size_t calls = runner->Calls().size();
  ASSERT_TRUE(m.RefreshTargets());
  auto after = runner->Calls();
  // RefreshTargets loads exactly one script, touching only rul_m's chain.
  ASSERT_EQ(after.size(), calls + 1);
  const std::string& script = after.back().script;
  EXPECT_EQ(script,
            "flush chain inet ferrymesh fm_rul_m_targets\n"
            "add rule inet ferrymesh fm_rul_m_targets meta nfproto ipv4 tcp dport 8080 ct mark set "
            "0x00052435 counter name fm_rul_m_tcp_conn dnat ip to 10.0.0.2:80\n");
  reps = m.Reports();
  EXPECT_FALSE(reps[0].target_status[0].healthy);
  // One target down is still "applied", and the preview shows the DNAT to the remaining target.
  EXPECT_EQ(reps[0].state, "applied");
  EXPECT_NE(m.RulesetPreview().find("dnat ip to 10.0.0.2:80"), std::string::npos);

  // Both down: forwarded to both, reported "error".
  prober->down["10.0.0.2"] = "tcp connect failed: connection refused";
  // Advancing one interval makes the next check due.
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(m.healthChecker().Step(Duration::zero()));
  ASSERT_TRUE(m.RefreshTargets());
  // Both down: the rule fails open, and its DNAT again includes 10.0.0.1.
  EXPECT_NE(runner->Calls().back().script.find("dnat ip to 10.0.0.1:80"), std::string::npos);
  EXPECT_EQ(m.Reports()[0].state, "error");
  EXPECT_TRUE(m.Reports()[0].message.starts_with("all targets down")) << m.Reports()[0].message;
}

// A rule with several targets removed: the whole load that follows
// deletes its chain (flush table keeps chains), added first so that the
// delete holds even when the chain is gone already.
TEST(NFTManagerSeveralTargets, RemovedRulesChainIsDeleted) {
  auto runner = std::make_shared<FakeRunner>();
  FakeClock clock;
  NFTSeams seams;
  seams.runner = runner;
  seams.resolver = std::make_shared<FakeResolver>();
  seams.clock = &clock;
  seams.prober = std::make_shared<FakeProber>();
  seams.health_thread = false;
  seams.local_addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  seams.log = [](std::string_view) {};
  NFTManager m(NFTManagerOptions{}, seams);
  ForwardRule r = Several("rul_m", "tcp", 8080, "round_robin", {{"10.0.0.1", 1}, {"10.0.0.2", 1}});
  ForwardRule single = MakeRule("rul_s", "tcp", 7070, "10.0.0.9", 70);
  ASSERT_TRUE(m.Apply({r, single}));
  // The second apply drops rul_m and keeps only the single-target rule.
  ASSERT_TRUE(m.Apply({single}));
  std::string script;
  for (const auto& c : runner->Calls()) {
    // The last nonempty script kept is the one the second apply loaded.
    if (!c.script.empty()) script = c.script;
  }
  EXPECT_NE(script.find("add chain inet ferrymesh fm_rul_m_targets\n"
                        "delete chain inet ferrymesh fm_rul_m_targets\n"),
            std::string::npos)
      << script;
  // The removed rule's targets are no longer checked.
  EXPECT_EQ(m.healthChecker().TargetCount(), 0u);
}

}  // namespace
}  // namespace fm::nft
