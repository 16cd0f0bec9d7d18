// The node checks' judgement over a fake kernel and a fixture /proc: which
// findings appear, with which rule and fix, and what is read again when.
#include "agent/checks/node_checks.h"

#include <gtest/gtest.h>
#include <linux/netfilter.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "agent/test_dir.h"

namespace fm::agent::checks {
namespace {

using namespace std::chrono_literals;

// The connection mark handed to the checker; the fake walk asserts it receives this value, and
// blocked-forward fixes are expected to spell it as 0x00052435.
constexpr uint32_t kMark = 0x00052435;

// An in-memory KernelSource whose public fields the tests set directly; the counters let tests
// assert how often the checker reads chains, looks up routes or walks conntrack.
class FakeKernel : public KernelSource {
 public:
  // A nullopt generation stands for an unreadable one, which the tests show disables the chain
  // cache.
  std::optional<uint32_t> RulesetGeneration() override { return generation; }
  Result<std::vector<ChainInfo>> Chains() override {
    ++chain_reads;
    return chains;
  }
  // Returns the listed rules of one chain in their listed order; the trailing argument is ignored.
  Result<std::vector<RuleInfo>> Rules(uint8_t family, const std::string& table,
                                      const std::string& chain, uint32_t) override {
    std::vector<RuleInfo> out;
    for (const auto& r : rules) {
      if (r.family == family && r.table == table && r.chain == chain) out.push_back(r);
    }
    return out;
  }
  std::optional<LegacyForward> LegacyForwardChain(uint32_t) override { return legacy; }
  // Replays every listed entry regardless of the mark or deadline, after checking the mark and
  // counting the walk.
  Status WalkUnreplied(uint32_t mark, const std::function<void(const ConntrackEntry&)>& fn,
                       SteadyTime) override {
    EXPECT_EQ(mark, kMark);
    ++walks;
    for (const auto& e : entries) fn(e);
    return {};
  }
  // Counts one lookup per target passed, so the tests can see whether shared targets are
  // deduplicated; a target is NoRoute only if listed in unroutable, and oif and prefsrc are set
  // only when mapped.
  Result<std::vector<RouteInfo>> Routes(const std::vector<IPAddress>& targets,
                                        SteadyTime) override {
    std::vector<RouteInfo> out;
    for (const auto& t : targets) {
      ++route_lookups;
      RouteInfo r;
      r.outcome =
          unroutable.contains(t.ToString()) ? RouteOutcome::NoRoute : RouteOutcome::Reachable;
      if (auto it = oif.find(t.ToString()); it != oif.end()) r.oif = it->second;
      if (auto it = prefsrc.find(t.ToString()); it != prefsrc.end()) {
        // The prefsrc map holds only valid addresses, so the parse result is dereferenced
        // unchecked.
        r.prefsrc = *ParseIPAddress(it->second);
      }
      out.push_back(r);
    }
    return out;
  }
  std::string InterfaceName(int index) override {
    auto it = names.find(index);
    return it == names.end() ? "" : it->second;
  }
  // Reports a change once and then clears the flag, so a test sets it to true to simulate one
  // route change.
  bool RoutesChanged() override { return std::exchange(routes_changed, false); }

  std::optional<uint32_t> generation = 1;
  std::vector<ChainInfo> chains;
  std::vector<RuleInfo> rules;
  std::optional<LegacyForward> legacy;
  std::vector<ConntrackEntry> entries;
  std::set<std::string> unroutable;
  std::map<std::string, int> oif;              // by address
  std::map<std::string, std::string> prefsrc;  // by address
  std::map<int, std::string> names;
  // Starts true so the first run looks routes up.
  bool routes_changed = true;
  int chain_reads = 0;
  int route_lookups = 0;
  int walks = 0;
};

class NodeChecksTest : public ::testing::Test {
 protected:
  // Writes a healthy fixture /proc: IPv4 forwarding on, IPv6 off, a conntrack limit of 1000 (a fix
  // is expected to double it) and zero drop counters, with a walk on every run.
  void SetUp() override {
    write("sys/net/ipv4/ip_forward", "1\n");
    write("sys/net/ipv6/conf/all/forwarding", "0\n");
    write("sys/net/netfilter/nf_conntrack_max", "1000\n");
    setStats(0, 0, 0);
    build(1);
  }
  // A fresh checker and fake kernel; the walk on every walk_every-th run.
  void build(int walk_every) {
    // The raw pointer is taken before ownership moves into the checker; it stays valid only until
    // the next build replaces both.
    auto fake = std::make_unique<FakeKernel>();
    kernel_ = fake.get();
    NodeCheckOptions o;
    o.proc_root = dir_.path();
    o.conn_mark = kMark;
    // Chains of this table are the checker's own and are not reported as blocking.
    o.own_tables = {{NFPROTO_IPV4, "ferrymesh"}};
    // The clock reads now_ through the fixture, so tests advance time by adding to now_.
    o.now = [this] { return now_; };
    o.walk_every = walk_every;
    checker_ = std::make_unique<NodeChecker>(o, std::move(fake));
  }
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(dir_.path()) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Writes the conntrack stats file as a header line and a line of eight-digit hex counters, e.g.
  // drop 7 becomes 00000007.
  void setStats(int drop, int early, int failed) {
    char line[256];
    std::snprintf(line, sizeof line, "drop early_drop insert_failed\n%08x %08x %08x\n", drop, early,
                  failed);
    write("net/stat/nf_conntrack", line);
  }
  std::vector<Finding> run(const std::vector<CheckedRule>& rules = {}) {
    return checker_->Run(rules, Time{});
  }
  // Flattens findings to "code@rule_id", or the bare code when no rule is attached, for
  // order-sensitive comparisons.
  static std::vector<std::string> codes(const std::vector<Finding>& f) {
    std::vector<std::string> out;
    for (const auto& x : f) out.push_back(x.code + (x.rule_id.empty() ? "" : "@" + x.rule_id));
    return out;
  }

  TestDir dir_;
  FakeKernel* kernel_ = nullptr;
  SteadyTime now_ = SteadyTime(1000s);
  std::unique_ptr<NodeChecker> checker_;
};

// Every checked rule targets port 80; end 0 means a single listen port, otherwise listen ports
// port through end.
CheckedRule rule(std::string id, std::string proto, int port, std::string ip, int end = 0) {
  return {std::move(id), std::move(proto), port, end, std::move(ip), 80};
}

TEST_F(NodeChecksTest, HealthyNodeHasNoFindings) {
  EXPECT_TRUE(run({rule("r1", "tcp", 8080, "10.0.0.5")}).empty());
}

// The IPv6 switch only matters once a rule targets an IPv6 address; each switch that is off yields
// its own critical finding.
TEST_F(NodeChecksTest, ForwardingSwitches) {
  struct Case {
    const char* name;
    const char* v4;
    const char* v6;
    std::string target;
    size_t want;
  };
  const Case cases[] = {
      {"ipv4 off", "0\n", "1\n", "10.0.0.5", 1},
      {"ipv6 off without ipv6 targets", "1\n", "0\n", "10.0.0.5", 0},
      {"ipv6 off with an ipv6 target", "1\n", "0\n", "2001:db8::5", 1},
      {"both off with an ipv6 target", "0\n", "0\n", "2001:db8::5", 2},
      {"both on", "1\n", "1\n", "2001:db8::5", 0},
  };
  // The same checker serves every case, so the forwarding files must be read afresh on each run.
  for (const Case& c : cases) {
    write("sys/net/ipv4/ip_forward", c.v4);
    write("sys/net/ipv6/conf/all/forwarding", c.v6);
    auto f = run({rule("r1", "tcp", 8080, c.target)});
    ASSERT_EQ(f.size(), c.want) << c.name;
    for (const auto& x : f) {
      EXPECT_EQ(x.code, "node.forwarding_off") << c.name;
      EXPECT_EQ(x.severity, "critical") << c.name;
      EXPECT_NE(x.fix.find("sysctl -w net.ipv"), std::string::npos) << c.name;
      EXPECT_FALSE(x.title_en.empty()) << c.name;
    }
  }
}

// The docker and hostfw chains differ in family, table, name and the seventh field; the cases show
// docker flagged with no rules at all, while hostfw is flagged only when a DropsAll rule precedes
// the accept of our mark.
TEST_F(NodeChecksTest, ForwardChainsThatDropOurTraffic) {
  ChainInfo docker{NFPROTO_IPV4, "filter", "FORWARD", true, NF_INET_FORWARD, 0, true, "filter"};
  ChainInfo hostfw{NFPROTO_INET, "hostfw", "fwd", true, NF_INET_FORWARD, 0, false, "filter"};
  ChainInfo ours{NFPROTO_IPV4, "ferrymesh", "forward", true, NF_INET_FORWARD, 0, true, "filter"};
  ChainInfo input{NFPROTO_INET, "hostfw", "in", true, NF_INET_LOCAL_IN, 0, true, "filter"};
  ChainInfo v6{NFPROTO_IPV6, "v6fw", "fwd", true, NF_INET_FORWARD, 0, true, "filter"};
  struct Case {
    const char* name;
    std::vector<ChainInfo> chains;
    std::vector<RuleInfo> rules;
    std::vector<std::string> want_titles;
  };
  const Case cases[] = {
      {"policy drop", {docker}, {}, {"ip filter FORWARD"}},
      {"policy drop with our accept first",
       {docker},
       {{NFPROTO_IPV4, "filter", "FORWARD", RuleEffect::AcceptsOurMark}},
       {}},
      {"policy drop with our accept after other rules",
       {docker},
       {{NFPROTO_IPV4, "filter", "FORWARD", RuleEffect::Other},
        {NFPROTO_IPV4, "filter", "FORWARD", RuleEffect::AcceptsOurMark}},
       {}},
      {"unconditional drop before our accept",
       {hostfw},
       {{NFPROTO_INET, "hostfw", "fwd", RuleEffect::DropsAll},
        {NFPROTO_INET, "hostfw", "fwd", RuleEffect::AcceptsOurMark}},
       {"inet hostfw fwd"}},
      {"accepting chain", {hostfw}, {{NFPROTO_INET, "hostfw", "fwd", RuleEffect::Other}}, {}},
      {"our own table and other hooks are left alone", {ours, input}, {}, {}},
      {"ip6 tables without ipv6 targets", {v6}, {}, {}},
  };
  for (const Case& c : cases) {
    kernel_->chains = c.chains;
    kernel_->rules = c.rules;
    // Bumping the generation makes the checker reread the chains for each case; otherwise the
    // first case's chains would stay cached.
    ++*kernel_->generation;
    std::vector<std::string> titles;
    for (const auto& f : run()) {
      EXPECT_EQ(f.code, "node.forward_blocked") << c.name;
      // The part after ": " names family, table and chain, e.g. "ip filter FORWARD" or "inet
      // hostfw fwd".
      titles.push_back(f.title_en.substr(f.title_en.find(": ") + 2));
      EXPECT_NE(f.fix.find("0x00052435"), std::string::npos) << c.name;
    }
    EXPECT_EQ(titles, c.want_titles) << c.name;
  }
}

TEST_F(NodeChecksTest, ChainsAreReadAgainOnlyWhenTheGenerationChanges) {
  kernel_->chains = {{NFPROTO_IPV4, "filter", "FORWARD", true, NF_INET_FORWARD, 0, true, "filter"}};
  EXPECT_EQ(codes(run()), std::vector<std::string>{"node.forward_blocked"});
  EXPECT_EQ(codes(run()), std::vector<std::string>{"node.forward_blocked"});
  // Two runs under the same generation read the chains once.
  EXPECT_EQ(kernel_->chain_reads, 1);
  kernel_->chains.clear();
  kernel_->generation = 2;
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(kernel_->chain_reads, 2);
  // Without a readable generation every run reads afresh.
  kernel_->generation.reset();
  run();
  run();
  // Two uncached runs add two reads to the earlier two.
  EXPECT_EQ(kernel_->chain_reads, 4);
}

TEST_F(NodeChecksTest, LegacyIPTables) {
  // A legacy FORWARD chain with a drop policy is blocking unless it accepts our mark.
  kernel_->legacy = LegacyForward{.policy_drop = true, .accepts_our_mark = false};
  auto f = run();
  ASSERT_EQ(codes(f), std::vector<std::string>{"node.forward_blocked"});
  EXPECT_NE(f[0].fix.find("iptables-legacy -I FORWARD"), std::string::npos);
  kernel_->legacy = LegacyForward{.policy_drop = true, .accepts_our_mark = true};
  EXPECT_TRUE(run().empty());
}

// Counters are compared with the previous run's: 5 to 7 drops, 0 to 1 early drops and 0 to 3
// insert failures give +2, +1 and +3 over the 30 s since the last look.
TEST_F(NodeChecksTest, ConntrackDropsBetweenRuns) {
  setStats(5, 0, 0);
  EXPECT_TRUE(run().empty()) << "the first look has nothing to compare with";
  now_ += 30s;
  EXPECT_TRUE(run().empty()) << "no increase";
  setStats(7, 1, 3);
  now_ += 30s;
  auto f = run();
  ASSERT_EQ(codes(f), std::vector<std::string>{"conntrack.drops"});
  // Drops or early drops make the finding critical; insert failures alone, 3 to 4 below, make it a
  // warning.
  EXPECT_EQ(f[0].severity, "critical");
  EXPECT_EQ(f[0].detail, "最近 30 秒 conntrack drop +2，early_drop +1，insert_failed +3");
  EXPECT_NE(f[0].fix.find("nf_conntrack_max=2000"), std::string::npos) << f[0].fix;
  setStats(7, 1, 4);
  f = run();
  ASSERT_EQ(codes(f), std::vector<std::string>{"conntrack.drops"});
  EXPECT_EQ(f[0].severity, "warn") << "insert failures alone";
  // Counters lower than last time are taken as a new baseline, not as a negative increase.
  setStats(0, 0, 0);
  EXPECT_TRUE(run().empty()) << "counters that went back (a new namespace) are a new start";
}

// An entry carrying our mark; timeout is the remaining conntrack timer in seconds, from which the
// checker infers how long the connection has waited.
ConntrackEntry entry(uint32_t id, uint8_t proto, uint16_t port, uint32_t timeout) {
  ConntrackEntry e;
  e.id = id;
  e.l4proto = proto;
  e.orig_dst_port = port;
  e.timeout = timeout;
  e.mark = kMark;
  e.has_mark = true;
  return e;
}

// Entries match a rule by protocol and original destination port, including ports inside a range,
// where "both" covers UDP; only connections waiting over 10 s count, so web reports entry 2 alone,
// dns none, and range entry 4.
TEST_F(NodeChecksTest, UnrepliedConnectionsPerRule) {
  std::vector<CheckedRule> rules = {rule("web", "tcp", 8080, "10.0.0.5"),
                                    rule("dns", "udp", 5353, "10.0.0.6"),
                                    rule("range", "both", 9000, "10.0.0.7", 9010)};
  kernel_->entries = {
      entry(1, IPPROTO_TCP, 8080, 119),  // fresh SYN: young
      entry(2, IPPROTO_TCP, 8080, 100),  // 20 s since its SYN
      entry(3, IPPROTO_UDP, 5353, 29),   // fresh
      entry(4, IPPROTO_UDP, 9005, 5),    // 25 s idle
      entry(5, IPPROTO_TCP, 5353, 10),   // no tcp rule on 5353
      entry(6, IPPROTO_UDP, 9011, 1),    // past the range
  };
  auto f = run(rules);
  ASSERT_EQ(codes(f),
            (std::vector<std::string>{"rule.target_unreplied@web", "rule.target_unreplied@range"}));
  EXPECT_EQ(f[0].detail, "1 个经本节点转发到 10.0.0.5:80 的连接超过 10 秒没有收到回应");
  EXPECT_NE(f[0].fix.find("nc -vz -w 3 10.0.0.5 80"), std::string::npos);

  // Seen 11 s ago and still unanswered: old, whatever the timer says
  // (retransmissions refresh it).
  now_ += 11s;
  f = run(rules);
  EXPECT_EQ(codes(f),
            (std::vector<std::string>{"rule.target_unreplied@web", "rule.target_unreplied@dns",
                                      "rule.target_unreplied@range"}));
  // Entries 1 and 2 are both old now, so web counts 2.
  EXPECT_EQ(f[0].detail.substr(0, 2), "2 ");
  // Answered (gone from the walk): the finding goes.
  kernel_->entries.clear();
  EXPECT_TRUE(run(rules).empty());
}

TEST_F(NodeChecksTest, NoRouteIsLookedUpOncePerTargetUntilRoutesChange) {
  std::vector<CheckedRule> rules = {rule("a", "tcp", 1, "10.0.0.5"),
                                    rule("b", "tcp", 2, "10.0.0.5"),
                                    rule("c", "tcp", 3, "192.0.2.9")};
  kernel_->unroutable = {"192.0.2.9"};
  auto f = run(rules);
  ASSERT_EQ(codes(f), std::vector<std::string>{"rule.no_route@c"});
  EXPECT_NE(f[0].fix.find("ip route"), std::string::npos);
  EXPECT_EQ(kernel_->route_lookups, 2);
  run(rules);
  EXPECT_EQ(kernel_->route_lookups, 2) << "cached while nothing changed";
  kernel_->unroutable.clear();
  kernel_->routes_changed = true;
  EXPECT_TRUE(run(rules).empty());
  EXPECT_EQ(kernel_->route_lookups, 4);
}

// With a walk every third run, runs 2 and 3 repeat run 1's findings even after the reply arrived;
// run 4 walks and finds nothing, and a changed rule list forces a walk at run 6 out of turn.
TEST_F(NodeChecksTest, TheWalkRunsOnEveryNthRunAndWhenTheRulesChange) {
  build(3);
  std::vector<CheckedRule> rules = {rule("web", "tcp", 8080, "10.0.0.5")};
  kernel_->entries = {entry(2, IPPROTO_TCP, 8080, 100)};
  const std::vector<std::string> unreplied = {"rule.target_unreplied@web"};
  struct Step {
    const char* name;
    bool change_rules;
    bool answered;  // the connection got its reply before this run
    int walks;
    std::vector<std::string> codes;
  } steps[] = {
      {"first run walks", false, false, 1, unreplied},
      {"second gives the walk's findings again", false, false, 1, unreplied},
      {"third too, although the connection was answered", false, true, 1, unreplied},
      {"fourth walks", false, true, 2, {}},
      {"fifth: nothing found stays nothing", false, false, 2, {}},
      {"changed rules walk at once", true, false, 3, {"rule.target_unreplied@web"}},
  };
  int run_number = 0;
  for (const auto& st : steps) {
    if (st.answered) kernel_->entries.clear();
    if (!st.answered) kernel_->entries = {entry(2, IPPROTO_TCP, 8080, 100)};
    if (st.change_rules) rules.push_back(rule("dns", "udp", 53, "10.0.0.6"));
    now_ += 30s;
    // Each run gets a distinct creation time, so reused findings must carry the current run's time
    // rather than that of the walk that found them.
    const Time created = Time::FromUnix(1700000000 + 30 * (++run_number));
    auto f = checker_->Run(rules, created);
    EXPECT_EQ(codes(f), st.codes) << st.name;
    EXPECT_EQ(kernel_->walks, st.walks) << st.name;
    for (const auto& x : f) EXPECT_EQ(x.created_at, created) << st.name << ": the run's time";
  }
}

// Same as rule, with keep_client_ip set.
CheckedRule keeping(std::string id, int port, std::string ip) {
  CheckedRule r = rule(std::move(id), "tcp", port, std::move(ip));
  r.keep_client_ip = true;
  return r;
}

TEST_F(NodeChecksTest, UnansweredConnectionsOfARuleKeepingClientAddresses) {
  kernel_->prefsrc = {{"10.0.0.5", "10.0.0.1"}};
  std::vector<CheckedRule> rules = {keeping("keep", 8080, "10.0.0.5"),
                                    rule("masq", "tcp", 8081, "10.0.0.6")};
  kernel_->entries = {entry(1, IPPROTO_TCP, 8080, 100), entry(2, IPPROTO_TCP, 8081, 100)};
  run(rules);  // the routes (and the node's address toward the target) are known from here on
  auto f = run(rules);
  ASSERT_EQ(codes(f),
            (std::vector<std::string>{"rule.return_path@keep", "rule.target_unreplied@masq"}));
  EXPECT_EQ(f[0].severity, "warn");
  EXPECT_EQ(f[0].title_en, "Target's replies do not come back through this node");
  EXPECT_TRUE(
      f[0].detail.starts_with("1 个经本节点转发到 10.0.0.5:80 的连接超过 10 秒没有收到回应"))
      << f[0].detail;
  EXPECT_NE(f[0].detail.find("经本节点返回"), std::string::npos);
  EXPECT_NE(f[0].detail.find("保留客户端地址"), std::string::npos) << "or turn the option off";
  EXPECT_NE(f[0].fix.find("ip route add <客户端网段> via 10.0.0.1"), std::string::npos) << f[0].fix;

  // Without a known source address the gateway is left for the operator
  // (the routes are looked up again after the walk of the run that sees
  // the change).
  kernel_->prefsrc.clear();
  kernel_->routes_changed = true;
  run(rules);
  f = run(rules);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_NE(f[0].fix.find("via <本节点地址>"), std::string::npos) << f[0].fix;
}

// Only IPv4 targets of rules keeping client addresses are checked; rp_filter 1 in conf/all or on
// the target's outgoing interface is reported, a 2 in conf/all keeps it loose, and the fix names
// whichever keys were strict.
TEST_F(NodeChecksTest, StrictReversePathFilteringOnInterfacesOfRulesKeepingClientAddresses) {
  // Targets leave by eth1 (or a VLAN on it); clients arrive on eth0.
  kernel_->oif = {{"10.0.0.5", 3}, {"10.1.0.5", 4}, {"203.0.113.9", 2}};
  kernel_->names = {{2, "eth0"}, {3, "eth1"}, {4, "eth1.100"}};
  // IPv6 forwarding is switched on so the IPv6-target case is not reported as forwarding_off
  // instead.
  write("sys/net/ipv6/conf/all/forwarding", "1\n");
  struct Case {
    const char* name;
    std::vector<CheckedRule> rules;
    const char* all;
    const char* eth1;
    std::vector<std::string> titles_end;  // the interfaces named, in order
    std::string fix;                      // a part of the first fix
  } cases[] = {
      {"strict on the target's interface",
       {keeping("k", 80, "10.0.0.5")},
       "0",
       "1",
       {"eth1"},
       "sysctl -w net.ipv4.conf.eth1.rp_filter=2 && printf"},
      {"strict through conf/all",
       {keeping("k", 80, "10.0.0.5")},
       "1",
       "0",
       {"eth1"},
       "sysctl -w net.ipv4.conf.all.rp_filter=2 && printf 'net.ipv4.conf.all.rp_filter = 2\\n' > "
       "/etc/sysctl.d/62-ferrymesh-rp-filter.conf"},
      {"both strict",
       {keeping("k", 80, "10.0.0.5")},
       "1",
       "1",
       {"eth1"},
       "sysctl -w net.ipv4.conf.all.rp_filter=2 net.ipv4.conf.eth1.rp_filter=2"},
      {"loose in conf/all wins", {keeping("k", 80, "10.0.0.5")}, "2", "1", {}, ""},
      {"loose", {keeping("k", 80, "10.0.0.5")}, "0", "2", {}, ""},
      {"off", {keeping("k", 80, "10.0.0.5")}, "0", "0", {}, ""},
      {"rules that masquerade are not concerned",
       {rule("m", "tcp", 80, "10.0.0.5")},
       "1",
       "1",
       {},
       ""},
      {"IPv6 targets have no such filter", {keeping("k", 80, "2001:db8::5")}, "1", "1", {}, ""},
      {"a dotted interface name",
       {keeping("k", 80, "10.1.0.5")},
       "0",
       "0",
       {"eth1.100"},
       "net.ipv4.conf.eth1/100.rp_filter=2"},
  };
  for (const auto& c : cases) {
    write("sys/net/ipv4/conf/all/rp_filter", c.all);
    write("sys/net/ipv4/conf/eth1/rp_filter", c.eth1);
    // eth1.100 is always strict and eth0 off, so eth1.100 is named only when a target leaves
    // through it.
    write("sys/net/ipv4/conf/eth1.100/rp_filter", "1");
    write("sys/net/ipv4/conf/eth0/rp_filter", "0");
    auto f = run(c.rules);
    std::vector<std::string> named;
    for (const auto& x : f) {
      ASSERT_EQ(x.code, "node.rp_filter") << c.name;
      EXPECT_EQ(x.severity, "warn") << c.name;
      EXPECT_TRUE(x.rule_id.empty()) << c.name;
      EXPECT_TRUE(x.title_en.starts_with("Strict reverse-path filtering")) << c.name;
      // The title ends with the interface name, e.g. "eth1.100", whose sysctl key the fix writes
      // with a slash, eth1/100.
      named.push_back(x.title.substr(x.title.rfind(' ') + 1));
    }
    EXPECT_EQ(named, c.titles_end) << c.name;
    if (!f.empty())
      EXPECT_NE(f[0].fix.find(c.fix), std::string::npos) << c.name << ": " << f[0].fix;
  }

  // The clients' side, once unanswered connections show where they come from.
  write("sys/net/ipv4/conf/all/rp_filter", "0");
  write("sys/net/ipv4/conf/eth1/rp_filter", "0");
  write("sys/net/ipv4/conf/eth0/rp_filter", "1");
  std::vector<CheckedRule> rules = {keeping("k", 8080, "10.0.0.5")};
  EXPECT_TRUE(run(rules).empty());
  // The entry is fresh, yet the client's interface is still checked.
  ConntrackEntry e = entry(1, IPPROTO_TCP, 8080, 119);
  e.orig_src = *ParseIPAddress("203.0.113.9");
  kernel_->entries = {e};
  auto f = run(rules);
  ASSERT_EQ(codes(f), std::vector<std::string>{"node.rp_filter"});
  EXPECT_TRUE(f[0].title.ends_with("eth0"));
  EXPECT_NE(f[0].detail.find("客户端经此接口到达"), std::string::npos) << f[0].detail;
}

}  // namespace
}  // namespace fm::agent::checks
