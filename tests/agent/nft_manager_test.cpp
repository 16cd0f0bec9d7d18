#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/nft/manager.h"
#include "agent/nft/ruleset_render.h"
#include "agent/test_dir.h"
#include "nft_fakes.h"

namespace fm::nft {
namespace {

using testing::Call;
using testing::Exit;
using testing::FakeDialer;
using testing::FakeResolver;
using testing::FakeRunner;
using testing::FakeTimer;
using testing::MakeRule;
using testing::Ok;
using testing::ReadFile;
using testing::WaitUntil;

const char* kMissing = "Error: Could not process rule: No such file or directory";

struct Fixture {
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
  FakeClock clock{Time::FromUnix(1700000000)};
  std::vector<std::string> logs;
  // The node's own addresses, as the interfaces would list them.
  std::vector<std::string> own_addresses = {"127.0.0.1", "::1"};

  NFTSeams Seams() {
    NFTSeams s;
    s.local_addresses = [this] { return own_addresses; };
    s.runner = runner;
    s.resolver = resolver;
    s.dialer = dialer;
    s.timer = timer;
    s.clock = &clock;
    s.log = [this](std::string_view l) { logs.emplace_back(l); };
    return s;
  }
  std::unique_ptr<NFTManager> Make(bool dry, std::string mode = "managed") {
    NFTManagerOptions o;
    o.dry_run = dry;
    o.firewall_mode = std::move(mode);
    o.ssh_ports = {22};
    o.rollback_seconds = 30;
    return std::make_unique<NFTManager>(o, Seams());
  }
};

std::vector<ForwardRule> SampleRules() {
  return {
      MakeRule("rul_a", "tcp", 8080, "10.0.0.5", 80),
      MakeRule("rul_b", "both", 5353, "target.example", 53),
      MakeRule("rul_c", "tcp", 9000, "v6only.example", 90),
      MakeRule("rul_d", "udp", 9001, "10.0.0.9", 91, {}, false),
  };
}

TEST(NFTManager, ResolutionRules) {
  FakeResolver r;
  r.hosts["dual.example"] = {"2001:db8::1", "::ffff:10.9.9.9", "10.1.1.1"};
  r.hosts["v6.example"] = {"2001:db8::2"};
  r.hosts["dual6.example"] = {"2001:db8::3", "2001:db8::4", "10.2.2.2", "10.3.3.3"};
  // Each literal serves its own family only; a name each family it has an
  // address of (the first of each); IPv4-mapped forms are IPv4.
  struct Case {
    std::string host;
    std::string v4, v6;
  } cases[] = {
      {"10.0.0.5", "10.0.0.5", ""},
      {"::ffff:192.0.2.7", "192.0.2.7", ""},
      {"2001:db8::1", "", "2001:db8::1"},
      {"2001:DB8:0::1", "", "2001:db8::1"},
      {" 10.0.0.5", "", ""},  // not a literal, and no such name
      {"dual.example", "10.9.9.9", "2001:db8::1"},
      {"dual6.example", "10.2.2.2", "2001:db8::3"},
      {"v6.example", "", "2001:db8::2"},
      {"missing.example", "", ""},
  };
  for (const auto& c : cases) {
    auto got = resolveTargets(r, c.host);
    EXPECT_EQ(got.ipv4, c.v4) << c.host;
    EXPECT_EQ(got.ipv6, c.v6) << c.host;
  }
  // Literals are never looked up.
  EXPECT_EQ(std::count(r.looked_up.begin(), r.looked_up.end(), "2001:db8::1"), 0);
}

// A target that is one of the node's own addresses, written so or reached
// through a name, is refused for that rule alone: reported "error" with the
// reason and left out of the table, while the other rules load.
TEST(NFTManager, TargetsOnTheNodeItselfAreRefusedPerRule) {
  Fixture f;
  f.own_addresses = {"127.0.0.1", "10.0.0.7", "::1", "fe80::1"};
  f.resolver->hosts["self.example"] = {"10.0.0.7"};
  f.resolver->hosts["other.example"] = {"10.0.0.8"};
  auto m = f.Make(false);
  ASSERT_TRUE(m->Apply({MakeRule("rul_ok", "tcp", 8080, "10.0.0.5", 80),
                        MakeRule("rul_self", "tcp", 8081, "10.0.0.7", 80),
                        MakeRule("rul_named", "udp", 8082, "self.example", 53),
                        MakeRule("rul_other", "tcp", 8083, "other.example", 80)}));
  struct Want {
    const char* id;
    const char* state;
    const char* message;
  } wants[] = {
      {"rul_ok", "applied", "nftables ruleset applied"},
      {"rul_self", "error", "target address 10.0.0.7 is one of this node's own addresses"},
      {"rul_named", "error", "target address 10.0.0.7 is one of this node's own addresses"},
      {"rul_other", "applied", "nftables ruleset applied"},
  };
  auto reps = m->Reports();
  ASSERT_EQ(reps.size(), std::size(wants));
  for (size_t i = 0; i < reps.size(); ++i) {
    EXPECT_EQ(reps[i].rule_id, wants[i].id);
    EXPECT_EQ(reps[i].state, wants[i].state) << wants[i].id;
    EXPECT_EQ(reps[i].message, wants[i].message) << wants[i].id;
  }
  const std::string preview = m->RulesetPreview();
  EXPECT_EQ(preview.find("10.0.0.7"), std::string::npos) << preview;
  EXPECT_NE(preview.find("10.0.0.5"), std::string::npos) << preview;
  EXPECT_NE(preview.find("10.0.0.8"), std::string::npos) << preview;
  EXPECT_EQ(m->RuleCount(), 4);
}

TEST(NFTManager, NormalisesItsOptions) {
  struct Case {
    int64_t secs;
    int64_t want;
  } cases[] = {{INT64_MAX, 600}, {INT64_MIN, 60}, {0, 60}, {14, 15}, {90, 90}};
  for (const auto& c : cases) {
    NFTManagerOptions o;
    o.rollback_seconds = c.secs;
    o.firewall_mode = " Strict";
    o.ssh_ports = {2222, 0, 22};
    Fixture f;
    NFTManager m(o, f.Seams());
    EXPECT_EQ(m.firewall().rollback_delay, std::chrono::seconds(c.want)) << c.secs;
    EXPECT_EQ(m.firewall().mode, "strict");
    EXPECT_EQ(m.firewall().ssh_ports, (std::vector<int>{22, 2222}));
    EXPECT_EQ(m.FirewallMode(), "strict");
  }
}

TEST(NFTManager, DryRunTouchesNothing) {
  Fixture f;
  f.resolver->hosts["target.example"] = {"10.0.0.10"};
  // v6only.example has no address at all here.
  auto m = f.Make(true, "strict");
  EXPECT_TRUE(m->Reports().IsNull());
  EXPECT_EQ(m->RulesetPreview(), "");
  ASSERT_TRUE(m->Apply(SampleRules()));

  EXPECT_TRUE(f.runner->Calls().empty());
  EXPECT_EQ(m->RuleCount(), 4);
  auto reps = m->Reports();
  ASSERT_EQ(reps.size(), 4u);
  EXPECT_EQ(reps[0].state, "dry_run");
  EXPECT_EQ(reps[0].probes.size(), 1u);
  EXPECT_EQ(reps[1].probes.size(), 2u);
  EXPECT_EQ(reps[2].state, "error");
  EXPECT_EQ(reps[3].state, "skipped");
  auto diags = m->Diagnostics();
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].code, "target.resolve_failed");
  EXPECT_EQ(diags[0].detail,
            "name-rul_c target v6only.example cannot resolve to an IPv4 or IPv6 address");
  EXPECT_EQ(diags[0].title, "目标地址解析失败");
  std::string preview = m->RulesetPreview();
  EXPECT_TRUE(preview.starts_with("flush table inet ferrymesh\n"));
  EXPECT_NE(preview.find("}\n\nflush table inet ferrymesh_guard\n"), std::string::npos);
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_EQ(f.logs[0], "dry-run nftables ruleset:\n" + preview);
  auto counters = m->Counters();
  ASSERT_EQ(counters.size(), 5u);  // a:tcp, b:tcp+udp, c:tcp, d:udp
  EXPECT_TRUE(f.runner->Calls().empty());
  EXPECT_EQ(m->FirewallMode(), "strict");
}

TEST(NFTManager, ManagedApplySequence) {
  Fixture f;
  f.resolver->hosts["target.example"] = {"10.0.0.10"};
  f.runner->On("nft list chain", Exit(1, kMissing));
  f.runner->On("nft -a list chain", Exit(1, kMissing));
  auto m = f.Make(false);
  ASSERT_TRUE(m->Apply(SampleRules()));
  auto calls = f.runner->Calls();
  std::vector<std::string> lines;
  for (const auto& c : calls) lines.push_back(c.Line());
  ASSERT_EQ(lines.size(), 6u);
  // The counters and sets in the table, so that those of rules gone are
  // deleted.
  EXPECT_EQ(lines[0], "nft list counters table inet ferrymesh");
  EXPECT_EQ(lines[1], "nft -t list sets table inet ferrymesh");
  // One load, no separate check: the kernel checks the transaction.
  EXPECT_TRUE(lines[2].starts_with("nft -f "));
  // The loaded structure, for the per-heartbeat check.
  EXPECT_EQ(lines[3], "nft -a list table inet ferrymesh");
  EXPECT_EQ(lines[4], "nft list chain ip filter FORWARD");
  EXPECT_EQ(lines[5], "nft delete table inet ferrymesh_guard");
  // The loaded script deletes the IPv4-only table of earlier versions
  // (added first, so that the delete cannot fail), empties the sets and
  // maps, then loads the preview: one transaction.
  EXPECT_EQ(calls[2].script, "add table ip ferrymesh\ndelete table ip ferrymesh\n" +
                                 RenderSetFlushPreamble() + m->RulesetPreview());
  EXPECT_NE(calls[2].script.find("flush map inet ferrymesh tcp_dnat\n"), std::string::npos);
  EXPECT_EQ(m->FirewallMode(), "managed");
  auto reps = m->Reports();
  EXPECT_EQ(reps[0].state, "applied");
  EXPECT_EQ(reps[0].message, "nftables ruleset applied");
  EXPECT_EQ(reps[1].counters, (std::vector<std::string>{"fm_rul_b_tcp", "fm_rul_b_udp"}));
}

// After the first whole load, an apply sends only what changed, in one
// transaction; the whole table is loaded again only when it was lost.
TEST(NFTManager, LaterAppliesSendOnlyTheChange) {
  Fixture f;
  auto m = f.Make(false);
  ASSERT_TRUE(m->Apply(
      {MakeRule("a", "tcp", 1000, "10.0.0.1", 80), MakeRule("b", "tcp", 2000, "10.0.0.2", 80)}));
  f.runner->ClearCalls();
  ASSERT_TRUE(m->Apply(
      {MakeRule("a", "tcp", 1000, "10.0.0.1", 80), MakeRule("b", "tcp", 2000, "10.0.0.1", 81)}));
  auto calls = f.runner->Calls();
  std::vector<Call> scripts;
  for (const auto& c : calls) {
    if (!c.script.empty()) scripts.push_back(c);
    EXPECT_FALSE(c.Line().starts_with("nft -a list table")) << c.Line();
    EXPECT_FALSE(c.Line().starts_with("nft list counters")) << c.Line();
  }
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_TRUE(scripts[0].Line().starts_with("nft -f "));
  EXPECT_EQ(scripts[0].script,
            "delete element inet ferrymesh tcp_dnat { 2000 }\n"
            "delete element inet ferrymesh target_ips { 10.0.0.2 }\n"
            "add element inet ferrymesh tcp_dnat { 2000 : 10.0.0.1 . 81 }\n");
  EXPECT_EQ(m->Reports()[1].state, "applied");
  EXPECT_EQ(m->RulesetPreview(),
            RenderNFTables({{MakeRule("a", "tcp", 1000, "10.0.0.1", 80), "10.0.0.1"},
                            {MakeRule("b", "tcp", 2000, "10.0.0.1", 81), "10.0.0.1"}}));

  // Nothing changed: nothing is sent.
  f.runner->ClearCalls();
  ASSERT_TRUE(m->Apply(
      {MakeRule("a", "tcp", 1000, "10.0.0.1", 80), MakeRule("b", "tcp", 2000, "10.0.0.1", 81)}));
  for (const auto& c : f.runner->Calls()) EXPECT_TRUE(c.script.empty()) << c.Line();
}

// flush table keeps counter objects: a whole load deletes those of rules
// that are gone, in the same transaction, and keeps the others (and their
// values).
TEST(NFTManager, WholeLoadDeletesCountersOfRulesGone) {
  Fixture f;
  f.runner->On("nft list counters",
               Ok("table inet ferrymesh {\n\tcounter fm_a_tcp {\n\t\tpackets 3 bytes 180\n\t}\n"
                  "\tcounter fm_gone_udp_conn {\n\t\tpackets 1 bytes 60\n\t}\n}\n"));
  auto m = f.Make(false);
  ASSERT_TRUE(m->Apply({MakeRule("a", "tcp", 1000, "10.0.0.1", 80)}));
  std::string script;
  for (const auto& c : f.runner->Calls()) {
    if (!c.script.empty()) script = c.script;
  }
  EXPECT_TRUE(script.ends_with("}\ndelete counter inet ferrymesh fm_gone_udp_conn\n")) << script;
  EXPECT_EQ(script.find("delete counter inet ferrymesh fm_a_tcp"), std::string::npos);
}

TEST(NFTManager, EmptyRuleListRemovesForwardRule) {
  Fixture f;
  f.runner->SetPath("iptables", "/sbin/iptables");
  f.runner->On("/sbin/iptables -D", Exit(1, "Bad rule"));
  auto m = f.Make(false);
  ASSERT_TRUE(m->Apply({}));
  auto lines = f.runner->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "/sbin/iptables -D FORWARD -m connmark --mark 0x00052435 -j ACCEPT"),
            lines.end());
  EXPECT_EQ(lines.back(), "nft delete table inet ferrymesh_guard");
  EXPECT_TRUE(m->Reports().IsNull());
  EXPECT_FALSE(m->Counters().IsNull());
  EXPECT_TRUE(m->Diagnostics().IsNull());
}

TEST(NFTManager, FailuresKeepTheLastGoodState) {
  const std::string refused =
      "Error: Could not process rule: File exists\n"
      "add element inet ferrymesh tcp_dnat { 2000 : 10.0.0.2 . 80 }\n"
      "                                    ^^^^^^^^^^^^^^^^^^^^^^";
  struct Case {
    const char* name;
    const char* prefix;
    RunResult result;
    std::string want;
    // The table is gone: changes to it and its listings fail too.
    bool table_gone = false;
  } cases[] = {
      {"table", "nft add table", Exit(1, "denied"), "exit status 1", true},
      {"load", "nft -f", Exit(1, "Error: busy"),
       "nftables apply failed: exit status 1: Error: busy"},
      // The kernel refuses a change: the error names the rule behind it.
      {"refused", "nft -f", Exit(1, refused),
       "nftables apply failed: rule second: exit status 1: " + refused},
      {"guard delete", "nft delete table inet", Exit(1, "Error: busy"),
       "nft delete table inet ferrymesh_guard failed: exit status 1: Error: busy"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto m = f.Make(false);
    ASSERT_TRUE(m->Apply({MakeRule("first", "tcp", 1000, "10.0.0.1", 80)})) << c.name;
    std::string preview = m->RulesetPreview();
    f.runner->On(c.table_gone ? "nft list" : "nft list table", Exit(1, kMissing));
    if (c.table_gone) f.runner->On("nft -f", Exit(1, kMissing));
    f.runner->On(c.prefix, c.result);
    auto s = m->Apply({MakeRule("second", "tcp", 2000, "10.0.0.2", 80),
                       MakeRule("third", "tcp", 3000, "10.0.0.3", 80)});
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    EXPECT_EQ(m->RulesetPreview(), preview) << c.name;
    EXPECT_EQ(m->RuleCount(), 1) << c.name;
    auto reps = m->Reports();
    ASSERT_EQ(reps.size(), 2u) << c.name;
    EXPECT_EQ(reps[0].state, "error") << c.name;
    EXPECT_EQ(reps[0].message, c.want) << c.name;
    auto d = m->Diagnostics();
    ASSERT_FALSE(d.empty()) << c.name;
    EXPECT_EQ(d.back().code, "nft.apply_failed") << c.name;
    EXPECT_EQ(d.back().detail, c.want) << c.name;
    // Counters still describe the loaded rule list.
    if (c.table_gone) continue;
    auto counters = m->Counters();
    ASSERT_EQ(counters.size(), 1u) << c.name;
    EXPECT_EQ(counters[0].rule_id, "first") << c.name;
  }
}

TEST(NFTManager, ForwardCompatFailureIsAWarning) {
  Fixture f;
  f.runner->On("nft -a list chain", Exit(1, "Error: denied"));
  f.runner->On("nft insert", Exit(1, "Error: denied"));
  auto m = f.Make(false);
  ASSERT_TRUE(m->Apply({MakeRule("a", "tcp", 1000, "10.0.0.1", 80)}));
  auto d = m->Diagnostics();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].code, "forward.compat_failed");
  EXPECT_EQ(d[0].severity, "warn");
  EXPECT_EQ(d[0].title, "FORWARD 链兼容规则未应用");
  EXPECT_TRUE(d[0].detail.starts_with("iptables/nft forward mark accept failed: iptables=exec: "));
  ASSERT_EQ(f.logs.size(), 1u);
  EXPECT_EQ(f.logs[0], "forward compatibility warning: " + d[0].detail);
}

TEST(NFTManager, CountersFromListing) {
  Fixture f;
  f.runner->On("nft list counters",
               Ok("table inet ferrymesh {\n\tcounter fm_a_tcp {\n\t\tpackets 3 bytes 180\n\t}\n"
                  "\tcounter fm_b_udp {\n\t\tpackets 9 bytes 99\n\t}\n}\n"));
  auto m = f.Make(false);
  EXPECT_TRUE(m->Counters().empty());
  ASSERT_TRUE(m->Apply({MakeRule("a", "tcp", 1, "10.0.0.1", 1), MakeRule("b", "both", 2, "x", 2),
                        MakeRule("off", "tcp", 3, "10.0.0.1", 3, {}, false)}));
  auto c = m->Counters();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].packets, 3u);
  EXPECT_EQ(c[0].bytes, 180u);
  EXPECT_EQ(c[1].rule_id, "b");
  EXPECT_EQ(c[1].packets, 0u);
  EXPECT_EQ(c[2].packets, 9u);
  EXPECT_EQ(c[3].rule_id, "off");
  EXPECT_EQ(f.runner->Calls().back().capture, Capture::Stdout);

  // A failed listing sends no counters (present but empty), so the panel
  // keeps the last totals instead of seeing a reset to zero.
  f.runner->On("nft list counters", Exit(1, kMissing));
  auto z = m->Counters();
  EXPECT_FALSE(z.IsNull());
  EXPECT_TRUE(z.empty());
}

// A rule whose preview is exactly size bytes long. Rule ids are bounded by
// nft's counter-name limit, so the size comes from repeated source prefixes
// and is tuned to the byte by the id length and the digits of both ports.
ForwardRule RuleWithPreviewSize(size_t size) {
  auto make = [](size_t prefixes, size_t id_len, int listen, int target) {
    return MakeRule(std::string(id_len, 'i'), "tcp", listen, "10.0.0.1", target,
                    std::vector<std::string>(prefixes, "10.0.0.0/8"));
  };
  auto render = [](const ForwardRule& r) { return RenderNFTables({{r, "10.0.0.1"}}).size(); };
  const size_t base = render(make(1, 1, 1, 1));
  const size_t step = render(make(2, 1, 1, 1)) - base;
  const size_t prefixes = (size - base) / step;  // one step left for the tuning
  for (size_t id = 1; id <= 100; ++id) {
    for (int listen : {1, 10, 100, 1000, 10000}) {
      for (int target : {1, 10, 100, 1000, 10000}) {
        ForwardRule r = make(prefixes, id, listen, target);
        if (render(r) == size) return r;
      }
    }
  }
  ADD_FAILURE() << "no rule renders to " << size << " bytes";
  return make(1, 1, 1, 1);
}

TEST(NFTManager, PreviewCap) {
  Fixture f;
  auto m = f.Make(true);
  ASSERT_TRUE(m->Apply({RuleWithPreviewSize(65536)}));
  std::string p = m->RulesetPreview();
  EXPECT_EQ(p.size(), 65536u);
  EXPECT_FALSE(p.ends_with("# truncated"));

  ASSERT_TRUE(m->Apply({RuleWithPreviewSize(65537)}));
  p = m->RulesetPreview();
  EXPECT_EQ(p.size(), 65536u + 12);
  EXPECT_TRUE(p.ends_with("\n}\n# truncated"));
}

TEST(NFTManager, DiagnosticsFromProbes) {
  Fixture f;
  f.dialer->refuse["10.0.0.1:80"] = "dial tcp 10.0.0.1:80: i/o timeout";
  auto m = f.Make(true);
  ASSERT_TRUE(m->Apply({MakeRule("a", "both", 1, "10.0.0.1", 80)}));
  auto d = m->Diagnostics();
  ASSERT_EQ(d.size(), 1u);  // the failed udp probe gives no finding
  EXPECT_EQ(d[0].code, "target.tcp_unreachable");
  EXPECT_EQ(d[0].title, "目标 TCP 端口不可达");
  EXPECT_EQ(d[0].detail, "10.0.0.1:80 连接失败：dial tcp 10.0.0.1:80: i/o timeout");
  EXPECT_EQ(d[0].created_at, f.clock.Now());
}

struct StrictFixture : Fixture {
  std::string guard_listing;  // what `nft list table inet ferrymesh_guard` shows
  // Set by the runner, also on the rollback thread, while the test polls it.
  std::atomic<bool> guard_exists = false;
  StrictFixture() {
    runner->On("nft list table inet ferrymesh_guard", [this](const Call&) {
      return guard_exists ? Ok(guard_listing) : Exit(1, kMissing);
    });
    runner->On("nft -f ", [this](const Call& c) {
      if (c.script.find("ferrymesh_guard") != std::string::npos) {
        guard_exists = true;
        guard_listing = "LISTING OF:\n" + c.script;
      }
      return Ok();
    });
    runner->On("nft delete table inet ferrymesh_guard", [this](const Call&) {
      bool had = guard_exists;
      guard_exists = false;
      return had ? Ok() : Exit(1, kMissing);
    });
  }
};

TEST(NFTManager, StrictArmConfirm) {
  StrictFixture f;
  auto m = f.Make(false, " STRICT ");
  ASSERT_TRUE(m->Apply({MakeRule("a", "tcp", 8080, "10.0.0.1", 80)}));
  EXPECT_EQ(m->FirewallMode(), "strict_pending");
  ASSERT_TRUE(WaitUntil([&] { return f.timer->Waiting() == 1; }));
  EXPECT_EQ(f.timer->Delays()[0], std::chrono::seconds(30));
  m->ConfirmReachable();
  EXPECT_EQ(m->FirewallMode(), "strict");
  ASSERT_TRUE(WaitUntil([&] { return f.timer->Waiting() == 0; }));
  m->ConfirmReachable();  // nothing pending: no effect
  EXPECT_TRUE(f.guard_exists);
  EXPECT_TRUE(m->Diagnostics().IsNull());
}

TEST(NFTManager, RollbackDeletesNewGuardAndReports) {
  StrictFixture f;
  auto m = f.Make(false, "strict");
  ASSERT_TRUE(m->Apply({MakeRule("a", "tcp", 8080, "10.0.0.1", 80)}));
  ASSERT_TRUE(f.guard_exists);
  ASSERT_TRUE(WaitUntil([&] { return f.timer->Waiting() == 1; }));
  f.timer->Fire();
  ASSERT_TRUE(WaitUntil([&] { return !f.guard_exists; }));
  ASSERT_TRUE(WaitUntil([&] { return m->Diagnostics().size() == 2; }));
  // The guard is gone from the kernel, and the node says so.
  EXPECT_EQ(m->FirewallMode(), "managed");
  auto d = m->Diagnostics();
  std::string msg =
      "strict firewall rollback triggered because Panel confirmation did not arrive before "
      "2023-11-14T22:13:50Z";
  EXPECT_EQ(d[0].code, "firewall.rollback");
  EXPECT_EQ(d[0].title, "严格防火墙已自动回滚");
  EXPECT_EQ(d[0].detail, msg);
  EXPECT_EQ(d[1].code, "nft.apply_failed");
  EXPECT_EQ(d[1].detail, msg);
  // The forwarding state is untouched.
  EXPECT_EQ(m->RuleCount(), 1);
  EXPECT_EQ(m->Reports()[0].state, "applied");
}

// A guard loaded over an unconfirmed one re-arms the timer, but the state to
// return to stays the one before the first unconfirmed guard; after a
// confirmation the confirmed guard is the new state to return to.
TEST(NFTManager, SecondStrictApplyKeepsTheLastConfirmedSnapshot) {
  StrictFixture f;
  auto m = f.Make(false, "strict");
  ASSERT_TRUE(m->Apply({MakeRule("a", "tcp", 8080, "10.0.0.1", 80)}));
  ASSERT_TRUE(m->Apply({MakeRule("b", "tcp", 9090, "10.0.0.2", 90)}));
  // The first timer was cancelled; only the second waits.
  ASSERT_TRUE(WaitUntil([&] { return f.timer->Waiting() == 1 && f.timer->Delays().size() == 2; }));
  f.runner->ClearCalls();
  f.timer->Fire();
  ASSERT_TRUE(WaitUntil([&] { return !f.guard_exists; }));
  ASSERT_TRUE(WaitUntil([&] { return m->FirewallMode() == "managed"; }));
  for (const auto& c : f.runner->Calls()) EXPECT_FALSE(c.Line().starts_with("nft -f ")) << c.Line();

  ASSERT_TRUE(m->Apply({MakeRule("c", "tcp", 7070, "10.0.0.3", 70)}));
  m->ConfirmReachable();
  std::string confirmed = f.guard_listing;
  ASSERT_TRUE(m->Apply({MakeRule("d", "tcp", 6060, "10.0.0.4", 60)}));
  ASSERT_TRUE(WaitUntil([&] { return f.timer->Waiting() == 1; }));
  f.runner->ClearCalls();
  f.timer->Fire();
  ASSERT_TRUE(WaitUntil([&] { return f.runner->Calls().size() >= 2; }));
  auto calls = f.runner->Calls();
  EXPECT_EQ(calls[0].Line(), "nft delete table inet ferrymesh_guard");
  EXPECT_TRUE(calls[1].Line().starts_with("nft -f "));
  EXPECT_EQ(calls[1].script, confirmed);
}

TEST(NFTManager, RollbackRestoreFailure) {
  StrictFixture f;
  auto m = f.Make(false, "strict");
  ASSERT_TRUE(m->Apply({}));
  f.runner->On("nft delete table inet ferrymesh_guard", Exit(1, "Error: busy"));
  ASSERT_TRUE(WaitUntil([&] { return f.timer->Waiting() == 1; }));
  f.timer->Fire();
  ASSERT_TRUE(WaitUntil([&] { return m->Diagnostics().size() == 3; }));
  auto d = m->Diagnostics();
  EXPECT_EQ(d[1].code, "firewall.rollback_failed");
  EXPECT_EQ(d[1].title, "严格防火墙回滚失败");
  EXPECT_EQ(d[1].detail,
            "strict firewall rollback failed: nft delete table inet ferrymesh_guard failed: exit "
            "status 1: Error: busy");
  EXPECT_EQ(d[2].detail, d[1].detail);
}

TEST(NFTManager, ConfirmationBeforeFiringWins) {
  StrictFixture f;
  auto m = f.Make(false, "strict");
  ASSERT_TRUE(m->Apply({}));
  ASSERT_TRUE(WaitUntil([&] { return f.timer->Waiting() == 1; }));
  m->ConfirmReachable();
  f.timer->Fire();  // too late: the wait already ended on the closed signal
  m.reset();        // joins the rollback task
  EXPECT_TRUE(f.guard_exists);
}

TEST(NFTManager, ManagedApplyCancelsPendingRollback) {
  StrictFixture f;
  auto strict = f.Make(false, "strict");
  ASSERT_TRUE(strict->Apply({}));
  ASSERT_TRUE(WaitUntil([&] { return f.timer->Waiting() == 1; }));
  strict.reset();  // stopping leaves the guard loaded and restores nothing
  EXPECT_TRUE(f.guard_exists);
  auto managed = f.Make(false, "managed");
  ASSERT_TRUE(managed->Apply({}));
  EXPECT_FALSE(f.guard_exists);
}

TEST(NFTManager, StrictGuardFailures) {
  struct Case {
    const char* name;
    const char* prefix;
    std::string want;
  } cases[] = {
      {"snapshot", "nft list table inet ferrymesh_guard",
       "nft list table inet ferrymesh_guard failed: exit status 1: Error: denied"},
      {"ensure", "nft add table inet", "ensure strict firewall table failed: exit status 1"},
  };
  for (const auto& c : cases) {
    StrictFixture f;
    f.runner->On(c.prefix, Exit(1, "Error: denied"));
    auto m = f.Make(false, "strict");
    auto s = m->Apply({});
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
    EXPECT_EQ(m->FirewallMode(), "strict") << c.name;
  }
  StrictFixture f;
  f.runner->On("nft -c", [](const Call& c) {
    return c.script.find("ferrymesh_guard") != std::string::npos ? Exit(1, "Error: x") : Ok();
  });
  auto m = f.Make(false, "strict");
  auto s = m->Apply({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "strict firewall check failed: exit status 1: Error: x");
}

TEST(NFTManager, HostileRulesStayOutOfScripts) {
  Fixture f;
  std::string evil = "\"; flush ruleset; }\n{ #";
  f.resolver->hosts[evil] = {"10.6.6.6"};
  auto m = f.Make(false);
  ASSERT_TRUE(m->Apply({MakeRule(evil, "tcp", 1000, evil, 80, {evil, "10.0.0.0/8;" + evil}),
                        MakeRule("n", "tcp", 1001, "host\nname", 80)}));
  auto calls = f.runner->Calls();
  for (const auto& c : calls) {
    EXPECT_EQ(c.script.find("flush ruleset"), std::string::npos);
    for (const auto& a : c.args) EXPECT_EQ(a.find("flush ruleset"), std::string::npos);
  }
  // Neither host is resolved: a host name never holds a control character.
  auto d = m->Diagnostics();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].code, "target.resolve_failed");
  EXPECT_EQ(d[1].code, "target.resolve_failed");

  // Rules from the local cache take the same path into the scripts.
  f.runner->ClearCalls();
  ASSERT_TRUE(m->RestoreCached(
      {MakeRule(evil, "tcp", 1000, evil, 80, {evil}), MakeRule("p", "tcp", 70000, "10.0.0.1", -1)},
      -1));
  for (const auto& c : f.runner->Calls()) {
    EXPECT_EQ(c.script.find("flush ruleset"), std::string::npos);
    EXPECT_EQ(c.script.find("70000"), std::string::npos);
  }
}

// The forwarding table as the kernel would keep it: present after a load,
// with as many objects as the last loaded script declares, until the test
// takes it away.
struct KernelFixture : StrictFixture {
  bool table_present = false;
  int objects = 0;
  int loads = 0;    // whole loads
  int changes = 0;  // deltas
  KernelFixture() {
    runner->On("nft -f ", [this](const Call& c) {
      if (c.script.find("ferrymesh_guard") != std::string::npos) {
        guard_exists = true;
        guard_listing = "LISTING OF:\n" + c.script;
      } else if (c.script.find("flush table inet ferrymesh\n") != std::string::npos) {
        table_present = true;
        ++loads;
        objects = static_cast<int>(std::count(c.script.begin(), c.script.end(), '{'));
      } else {
        // A change: its new and deleted objects (these tests change no chain).
        if (!table_present) return Exit(1, kMissing);
        ++changes;
        for (const auto& l : Split(c.script, "\n")) {
          if (l.starts_with("add counter ")) ++objects;
          if (l.starts_with("delete counter ")) --objects;
        }
      }
      return Ok();
    });
    runner->On("nft -a list table inet ferrymesh", [this](const Call&) {
      if (!table_present) return Exit(1, kMissing);
      std::string listing = "table inet ferrymesh { # handle 1\n";
      for (int i = 0; i < objects; ++i) listing += "  x # handle " + std::to_string(i + 2) + "\n";
      return Ok(listing + "}\n");
    });
  }
  std::unique_ptr<NFTManager> MakeIn(const std::string& dir, std::string mode) {
    NFTManagerOptions o;
    o.firewall_mode = std::move(mode);
    o.rollback_seconds = 30;
    o.state_dir = dir;
    return std::make_unique<NFTManager>(o, Seams());
  }
};

TEST(NFTManager, CountsTableObjectsByHandle) {
  EXPECT_EQ(countTableObjects(""), 0);
  EXPECT_EQ(countTableObjects("table inet ferrymesh { # handle 4\n"
                              "\tcounter fm_a_tcp { # handle 2\n\t\tpackets 9 bytes 99\n\t}\n"
                              "\tchain prerouting { # handle 1\n"
                              "\t\ttcp dport 80 dnat to 10.0.0.1 # handle 7\n\t}\n}\n"),
            4);
}

// The per-heartbeat check: a lost or changed table is loaded again, an
// intact one is left alone, and the reports never say "applied" for rules
// that could not be put back.
TEST(NFTManager, KernelCheckRepairsALostTable) {
  KernelFixture f;
  auto m = f.Make(false);
  EXPECT_TRUE(m->CheckKernel()) << "nothing loaded yet: nothing to check";
  EXPECT_EQ(f.loads, 0);
  ASSERT_TRUE(m->Apply({MakeRule("a", "tcp", 8080, "10.0.0.1", 80)}));
  ASSERT_EQ(f.loads, 1);
  EXPECT_GT(m->LoadedFingerprint(), 1);

  ASSERT_TRUE(m->CheckKernel());
  EXPECT_EQ(f.loads, 1) << "intact table";

  f.table_present = false;  // nft flush ruleset
  ASSERT_TRUE(m->CheckKernel());
  EXPECT_EQ(f.loads, 2);
  EXPECT_EQ(m->Reports()[0].state, "applied");

  f.objects -= 2;  // rules flushed out of the chains
  ASSERT_TRUE(m->CheckKernel());
  EXPECT_EQ(f.loads, 3);

  f.table_present = false;
  f.runner->On("nft -f", Exit(1, "Error: no"));
  EXPECT_FALSE(m->CheckKernel());
  EXPECT_EQ(m->Reports()[0].state, "error");
  EXPECT_EQ(m->Diagnostics().back().code, "nft.apply_failed");

  // Dry-run has nothing in the kernel to check.
  KernelFixture d;
  auto dry = d.Make(true);
  ASSERT_TRUE(dry->Apply({MakeRule("a", "tcp", 8080, "10.0.0.1", 80)}));
  ASSERT_TRUE(dry->CheckKernel());
  EXPECT_TRUE(d.runner->Calls().empty());
  EXPECT_EQ(dry->LoadedFingerprint(), -1);
}

// Resolution, probes and nft runs happen without the lock the readers need.
TEST(NFTManager, ReadersDoNotWaitForAnApply) {
  Fixture f;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool release = true;
  std::atomic<bool> checking{false};
  f.runner->On("nft -f", [&](const Call&) {
    checking = true;
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return release; });
    return Ok();
  });
  auto m = f.Make(false);
  ASSERT_TRUE(m->Apply({MakeRule("a", "tcp", 1, "10.0.0.1", 1)}));
  {
    std::lock_guard lock(gate_mu);
    release = false;
  }
  checking = false;
  std::thread apply([&] { EXPECT_TRUE(m->Apply({MakeRule("b", "tcp", 2, "10.0.0.2", 2)})); });
  ASSERT_TRUE(WaitUntil([&] { return checking.load(); }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(m->Counters().size(), 1u);
  EXPECT_EQ(m->Reports()[0].rule_id, "a");
  EXPECT_EQ(m->FirewallMode(), "managed");
  EXPECT_EQ(m->RuleCount(), 1);
  EXPECT_TRUE(m->Diagnostics().IsNull());
  m->ConfirmReachable();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  {
    std::lock_guard lock(gate_mu);
    release = true;
  }
  gate_cv.notify_all();
  apply.join();
  EXPECT_EQ(m->Reports()[0].rule_id, "b");
}

// After a rollback the guard is installed again on a later check, once its
// back-off has passed; the back-off doubles with every further rollback and
// starts over after a confirmation.
TEST(NFTManager, GuardIsRetriedAfterARollbackWithBackOff) {
  KernelFixture f;
  auto m = f.Make(false, "strict");
  ASSERT_TRUE(m->Apply({MakeRule("a", "tcp", 8080, "10.0.0.1", 80)}));
  ASSERT_TRUE(WaitUntil([&] { return f.timer->Waiting() == 1; }));
  f.timer->Fire();
  ASSERT_TRUE(WaitUntil([&] { return m->FirewallMode() == "managed"; }));
  ASSERT_FALSE(f.guard_exists);
  auto codes = [&] {
    std::vector<std::string> out;
    for (const auto& d : m->Diagnostics()) out.push_back(d.code);
    return out;
  };
  EXPECT_EQ(codes(), (std::vector<std::string>{"firewall.rollback", "nft.apply_failed"}));

  ASSERT_TRUE(m->CheckKernel());
  EXPECT_FALSE(f.guard_exists) << "back-off not yet passed";
  f.clock.Advance(kGuardRetryInitial);
  ASSERT_TRUE(m->CheckKernel());
  EXPECT_TRUE(f.guard_exists);
  EXPECT_EQ(m->FirewallMode(), "strict_pending");
  EXPECT_EQ(codes()[0], "firewall.rollback") << "the rollback stays reported";

  // Lost again: the next retry waits twice as long.
  ASSERT_TRUE(WaitUntil([&] { return f.timer->Waiting() == 1; }));
  f.timer->Fire();
  ASSERT_TRUE(WaitUntil([&] { return !f.guard_exists && m->FirewallMode() == "managed"; }));
  f.clock.Advance(kGuardRetryInitial);
  ASSERT_TRUE(m->CheckKernel());
  EXPECT_FALSE(f.guard_exists);
  f.clock.Advance(kGuardRetryInitial);
  ASSERT_TRUE(m->CheckKernel());
  EXPECT_TRUE(f.guard_exists);
  m->ConfirmReachable();
  EXPECT_EQ(m->FirewallMode(), "strict");

  // A guard someone deleted is put back at the next check.
  f.guard_exists = false;
  ASSERT_TRUE(m->CheckKernel());
  EXPECT_TRUE(f.guard_exists);
  EXPECT_EQ(m->FirewallMode(), "strict_pending");
}

std::string ReadRecord(const std::string& dir) { return ReadFile(dir + "/firewall-rollback.json"); }

// The pending rollback lives on disk while it is pending: written with the
// snapshot at arming, gone after a confirmation, kept when the process only
// stops.
TEST(NFTManager, PendingRollbackIsPersisted) {
  TestDir dir;
  KernelFixture f;
  f.guard_exists = true;
  f.guard_listing = "table inet ferrymesh_guard { # the operator's own }\n";
  auto m = f.MakeIn(dir.path(), "strict");
  ASSERT_TRUE(m->Apply({}));
  std::string rec = ReadRecord(dir.path());
  EXPECT_NE(rec.find("\"snapshot_exists\":true"), std::string::npos) << rec;
  EXPECT_NE(rec.find("the operator's own"), std::string::npos) << rec;
  EXPECT_NE(rec.find("2023-11-14T22:13:50Z"), std::string::npos) << rec;
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/firewall-rollback.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  m->ConfirmReachable();
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/firewall-rollback.json"));

  ASSERT_TRUE(m->Apply({}));
  m.reset();  // a stop (or a crash) leaves the record for the next start
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/firewall-rollback.json"));
}

// At start: an expired record is carried out before anything else, an
// unexpired one is re-armed with the time it has left, a corrupt one
// removes the guard; each is reported.
TEST(NFTManager, PendingRollbackIsRecoveredAtStart) {
  auto armed = [](const std::string& dir, KernelFixture& f) {
    f.guard_exists = false;  // the state to return to: no guard at all
    auto m = f.MakeIn(dir, "strict");
    EXPECT_TRUE(m->Apply({MakeRule("a", "tcp", 8080, "10.0.0.1", 80)}));
    EXPECT_TRUE(f.guard_exists);
  };
  {
    TestDir dir;
    KernelFixture f;
    armed(dir.path(), f);
    f.clock.Advance(std::chrono::seconds(31));
    auto m = f.MakeIn(dir.path(), "strict");
    f.runner->ClearCalls();
    m->RecoverPendingRollback();
    EXPECT_FALSE(f.guard_exists);
    EXPECT_EQ(f.runner->Lines()[0], "nft delete table inet ferrymesh_guard");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/firewall-rollback.json"));
    auto d = m->Diagnostics();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0].code, "firewall.rollback");
    EXPECT_EQ(d[0].detail,
              "strict firewall rollback triggered because Panel confirmation did not arrive "
              "before 2023-11-14T22:13:50Z");
    EXPECT_EQ(m->FirewallMode(), "managed");
  }
  {
    TestDir dir;
    KernelFixture f;
    armed(dir.path(), f);
    f.clock.Advance(std::chrono::seconds(10));
    auto m = f.MakeIn(dir.path(), "strict");
    m->RecoverPendingRollback();
    EXPECT_TRUE(f.guard_exists);
    EXPECT_EQ(m->FirewallMode(), "strict_pending");
    ASSERT_TRUE(WaitUntil([&] { return f.timer->Delays().size() == 2; }));
    EXPECT_EQ(f.timer->Delays()[1], std::chrono::seconds(20)) << "what is left of the window";
    f.timer->Fire();
    ASSERT_TRUE(WaitUntil([&] { return !f.guard_exists; }));
  }
  for (std::string corrupt : {"{\"deadline\":", "[]", "{}"}) {
    TestDir dir;
    KernelFixture f;
    f.guard_exists = true;
    std::filesystem::create_directories(dir.path());
    { std::ofstream(dir.path() + "/firewall-rollback.json") << corrupt; }
    ::chmod((dir.path() + "/firewall-rollback.json").c_str(), 0600);
    auto m = f.MakeIn(dir.path(), "strict");
    m->RecoverPendingRollback();
    EXPECT_FALSE(f.guard_exists) << corrupt;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/firewall-rollback.json")) << corrupt;
    auto d = m->Diagnostics();
    ASSERT_FALSE(d.empty()) << corrupt;
    EXPECT_EQ(d[0].code, "firewall.rollback") << corrupt;
    EXPECT_TRUE(d[0].detail.starts_with("pending strict firewall rollback record is unreadable"))
        << d[0].detail;
  }
  {
    TestDir dir;  // no record: nothing happens
    KernelFixture f;
    auto m = f.MakeIn(dir.path(), "strict");
    m->RecoverPendingRollback();
    EXPECT_TRUE(f.runner->Calls().empty());
    EXPECT_TRUE(m->Diagnostics().IsNull());
  }
}

// A stop inside the window: the panel never confirmed, so the guard goes.
TEST(NFTManager, StopInsideTheWindowRollsBack) {
  TestDir dir;
  KernelFixture f;
  auto m = f.MakeIn(dir.path(), "strict");
  m->RollbackIfPending();
  EXPECT_TRUE(f.runner->Calls().empty()) << "nothing pending";
  ASSERT_TRUE(m->Apply({}));
  ASSERT_TRUE(f.guard_exists);
  m->RollbackIfPending();
  EXPECT_FALSE(f.guard_exists);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/firewall-rollback.json"));
  EXPECT_EQ(m->FirewallMode(), "managed");
  EXPECT_EQ(m->Diagnostics()[0].code, "firewall.rollback");
}

// Cached rules at start: loaded in managed form (no guard, no probes) when
// the table is gone, only made current when it is still as it was saved.
TEST(NFTManager, RestoreCachedRules) {
  KernelFixture f;
  f.guard_exists = false;
  auto m = f.Make(false, "strict");
  std::vector<ForwardRule> rules = {MakeRule("a", "tcp", 8080, "10.0.0.1", 80)};
  ASSERT_TRUE(m->RestoreCached(rules, 7));
  EXPECT_EQ(f.loads, 1);
  EXPECT_FALSE(f.guard_exists) << "the guard waits for the panel";
  EXPECT_TRUE(f.dialer->dialed.empty());
  EXPECT_EQ(m->RuleCount(), 1);
  EXPECT_EQ(m->Reports()[0].state, "applied");
  EXPECT_EQ(m->FirewallMode(), "strict");
  const int64_t fp = m->LoadedFingerprint();
  ASSERT_GT(fp, 0);

  KernelFixture g;
  g.table_present = true;
  g.objects = static_cast<int>(fp) - 1;  // what the listing shows besides the table line
  auto again = g.Make(false);
  ASSERT_TRUE(again->RestoreCached(rules, fp));
  EXPECT_EQ(g.loads, 0) << "an agent restart, not a reboot: the table is kept";
  EXPECT_EQ(again->RuleCount(), 1);
  ASSERT_TRUE(again->CheckKernel());
  EXPECT_EQ(g.loads, 0);
  g.objects = 1;
  ASSERT_TRUE(again->RestoreCached(rules, fp));
  EXPECT_EQ(g.loads, 1) << "a table that is not what was saved is replaced";
}

}  // namespace
}  // namespace fm::nft

namespace fm::nft {
namespace {

// nft 1.0 lists the sets of every table even when asked for one: only the
// forwarding table's own are taken (not those of the IPv4-only table of
// earlier versions).
TEST(ListedSetNames, OnlyTheNamedTable) {
  const std::string listing =
      "table ip other {\n\tset fm_x_perip2 {\n\t\ttype ipv4_addr\n\t}\n}\n"
      "table inet ferrymesh {\n\tset tcp_ports {\n\t\ttype inet_service\n\t}\n"
      "\tset fm_rul_a_perip2 {\n\t\ttype ipv4_addr\n\t\tsize 65535\n\t\tflags dynamic\n\t}\n}\n"
      "table ip ferrymesh {\n\tset fm_y {\n\t}\n}\n";
  EXPECT_EQ(listedSetNames(listing, "inet ferrymesh"),
            (std::vector<std::string>{"tcp_ports", "fm_rul_a_perip2"}));
  EXPECT_TRUE(listedSetNames("", "inet ferrymesh").empty());
}

}  // namespace
}  // namespace fm::nft
