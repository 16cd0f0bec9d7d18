/*
 * Exercises the heartbeat and nonce paths of the fleet store, built on FleetStoreTest with its
 * controllable clock. StoreHeartbeat registers two nodes and one rule on the first, then moves the
 * clock on so heartbeat times differ from creation times. Beat, Report and Send build a full
 * request, a per-rule apply report and a heartbeat from one fixed public address. Results are read
 * back both through Snapshot and StoredData, and BreakDatabase and MendDatabase make commits fail
 * and succeed again. StoreNonces covers the replay window, retention pruning and when accepted
 * nonces are committed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "panel/fleet_store_fixture.h"
#include "panel/store/heartbeat.h"
#include "panel/store/history.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

using testing::FleetStoreTest;

class StoreHeartbeat : public FleetStoreTest {
 protected:
  // node_ carries rule_ and other_ carries none, so other_ is where
  // ForeignAndUnknownRulesAreDropped puts its foreign rule. The 30 s advance means a time written
  // by a heartbeat can never equal one written at registration or rule creation.
  void SetUp() override {
    FleetStoreTest::SetUp();
    node_ = AddNode("edge");
    other_ = AddNode("other");
    rule_ = AddRule(node_, 80);
    clock_.Advance(std::chrono::seconds(30));
  }

  // A request that sets every field, so each test changes only the fields it is about. Tests that
  // send it twice rely on it coming out the same each time.
  AgentHeartbeatRequest Beat() const {
    AgentHeartbeatRequest hb;
    hb.node_id = node_;
    hb.agent_version = "0.2.0";
    hb.hostname = "h2";
    hb.os = "linux";
    hb.arch = "arm64";
    hb.private_ips = {"10.9.0.1"};
    hb.metrics.load1 = 0.5;
    hb.metrics.conntrack_count = 12;
    hb.ruleset_preview = "table ip ferrymesh {}";
    hb.rule_version = 3;
    hb.forwarding_mode = "nftables";
    hb.firewall_mode = "strict";
    hb.last_error = "";
    return hb;
  }

  // The message is "boom" for an error and "ok" otherwise, which ReportsSetTheRuleApplyState reads
  // back as the rule's last_error. checked_at is set to a distant past value so tests can see the
  // store overwrite it.
  static RuleApplyReport Report(const std::string& rule_id, const std::string& state,
                                const std::string& ip = "") {
    RuleApplyReport r;
    r.rule_id = rule_id;
    r.state = state;
    r.message = state == "error" ? "boom" : "ok";
    r.target_ip = ip;
    r.checked_at = Time::FromUnix(1);  // the agent's time, to be replaced
    return r;
  }

  Result<int64_t> Send(const AgentHeartbeatRequest& hb) {
    return UpdateHeartbeat(*store_, "198.51.100.9", hb);
  }

  std::string node_;
  std::string other_;
  ForwardRule rule_;
};

// An unknown node id must fail with NotFound and leave the stored row byte for byte as before. It
// must also create no metric history entry under that id.
TEST_F(StoreHeartbeat, UnknownNodeChangesNothing) {
  std::string before = *RowText();
  AgentHeartbeatRequest hb = Beat();
  hb.node_id = "nod_unknown";
  auto res = Send(hb);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(res.error().message(), "not found");
  EXPECT_EQ(*RowText(), before);
  EXPECT_FALSE(Snapshot(*store_).metric_history.contains("nod_unknown"));
}

TEST_F(StoreHeartbeat, UpdatesTheNodeWithOneClockReading) {
  AgentHeartbeatRequest hb = Beat();
  hb.counters = {RuleCounter{rule_.id, "udp", 7, 700, Time::FromUnix(2)}};
  hb.rule_reports = {Report(rule_.id, "applied", "10.0.0.5")};
  hb.diagnostics = {Finding{"warn", "conntrack.high", "t", "d", Time::FromUnix(3)}};
  // A negative version is stored exactly as sent, as checked below.
  hb.rule_version = -1;
  auto res = Send(hb);
  ASSERT_TRUE(res) << res.error().message();
  // The result is the store's current rule version, not the version the node sent.
  EXPECT_EQ(*res, RuleVersion(*store_));

  const Time now = clock_.Now();
  Data d = StoredData();
  const Node& n = d.nodes.at(node_);
  EXPECT_EQ(n.status, "online");
  EXPECT_EQ(n.hostname, "h2");
  EXPECT_EQ(n.os, "linux");
  EXPECT_EQ(n.arch, "arm64");
  EXPECT_EQ(n.agent_version, "0.2.0");
  EXPECT_EQ(n.private_ips, (std::vector<std::string>{"10.9.0.1"}));
  EXPECT_EQ(n.public_ip, "198.51.100.9");
  EXPECT_EQ(n.last_metrics.conntrack_count, 12u);
  ASSERT_EQ(n.last_diagnostics.size(), 1u);
  EXPECT_EQ(n.last_diagnostics[0].code, "conntrack.high");
  EXPECT_EQ(n.last_ruleset, "table ip ferrymesh {}");
  EXPECT_EQ(n.forwarding_mode, "nftables");
  EXPECT_EQ(n.firewall_mode, "strict");
  EXPECT_EQ(n.rule_version, -1);
  // Name and secret come from registration, and a heartbeat must leave both unchanged.
  EXPECT_EQ(n.name, "edge");
  EXPECT_EQ(n.secret.size(), 48u);

  // Every time written by the heartbeat is the same panel reading.
  EXPECT_EQ(n.last_seen_at, now);
  EXPECT_EQ(n.updated_at, now);
  EXPECT_EQ(d.metric_history.at(node_).back().at, now);
  // Counters and their histories are keyed as rule id, "|", protocol.
  EXPECT_EQ(d.counters.at(rule_.id + "|udp").updated_at, now);
  EXPECT_EQ(d.counter_history.at(rule_.id + "|udp").back().at, now);
  EXPECT_EQ(d.rule_reports.at(rule_.id).checked_at, now);
  EXPECT_EQ(d.target_history.at(rule_.id).back().resolved_at, now);
  EXPECT_EQ(d.rules.at(rule_.id).updated_at, now);
}

// A later heartbeat with empty values overwrites the earlier non-empty ones rather than keeping
// them.
TEST_F(StoreHeartbeat, EmptyValuesClearStoredOnes) {
  AgentHeartbeatRequest hb = Beat();
  hb.last_error = "nft missing";
  hb.diagnostics = {Finding{"info", "x", "t", "d", {}}};
  ASSERT_TRUE(Send(hb));
  hb.last_error = "";
  hb.diagnostics.Reset();
  hb.ruleset_preview = "";
  ASSERT_TRUE(Send(hb));
  const Data d = StoredData();
  const Node& n = d.nodes.at(node_);
  EXPECT_EQ(n.last_error, "");
  EXPECT_TRUE(n.last_diagnostics.empty());
  EXPECT_EQ(n.last_ruleset, "");
}

// One rule with two protocols yields two separate counter entries. Each gets one history sample,
// and the stored time is the panel clock, not the time the agent sent.
TEST_F(StoreHeartbeat, CountersKeyedByRuleAndProtocol) {
  AgentHeartbeatRequest hb = Beat();
  hb.counters = {RuleCounter{rule_.id, "udp", 7, 700, Time::FromUnix(2)},
                 RuleCounter{rule_.id, "tcp", 1, 100, {}}};
  ASSERT_TRUE(Send(hb));
  Data d = StoredData();
  const RuleCounter& c = d.counters.at(rule_.id + "|udp");
  EXPECT_EQ(c.rule_id, rule_.id);
  EXPECT_EQ(c.protocol, "udp");
  EXPECT_EQ(c.packets, 7u);
  EXPECT_EQ(c.bytes, 700u);
  EXPECT_EQ(c.updated_at, clock_.Now());
  const auto& hist = d.counter_history.at(rule_.id + "|udp");
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(hist[0].packets, 7u);
  EXPECT_EQ(hist[0].bytes, 700u);
  EXPECT_TRUE(d.counters.contains(rule_.id + "|tcp"));
}

// Fills both histories to kMetricHistoryCap samples, dated three hours back, with uptime and
// packets equal to the index. One more heartbeat makes 241 samples, so the oldest (index 0) must
// go and the new 999 sample must be last. The cap is the 240 asserted below, and the
// three-hour-old samples survive, so trimming here goes by count alone.
TEST_F(StoreHeartbeat, HistoriesKeepTheNewestAtTheirCaps) {
  const std::string key = rule_.id + "|tcp";
  Time old = clock_.Now().Add(-std::chrono::hours(3));
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    for (size_t i = 0; i < kMetricHistoryCap; ++i) {
      NodeMetricSample s{old.Add(std::chrono::seconds(i)), {}};
      s.metrics.uptime = i;
      d.metric_history[node_].push_back(s);
      d.counter_history[key].push_back(
          RuleCounterSample{old.Add(std::chrono::seconds(i)), rule_.id, "tcp", i, i});
    }
  }));
  AgentHeartbeatRequest hb = Beat();
  hb.metrics.uptime = 999;
  hb.counters = {RuleCounter{rule_.id, "tcp", 999, 999, {}}};
  ASSERT_TRUE(Send(hb));

  Data d = StoredData();
  const auto& metrics = d.metric_history.at(node_);
  ASSERT_EQ(metrics.size(), 240u);
  EXPECT_EQ(metrics.front().metrics.uptime, 1u);  // sample 0 dropped
  EXPECT_EQ(metrics.back().metrics.uptime, 999u);
  const auto& counters = d.counter_history.at(key);
  ASSERT_EQ(counters.size(), 240u);
  EXPECT_EQ(counters.front().packets, 1u);
  EXPECT_EQ(counters.back().packets, 999u);
}

// An error report sets the rule's apply state and last_error but not its own rule_version. A later
// applied report clears last_error and stamps updated_at. Neither report raises the store's rule
// version.
TEST_F(StoreHeartbeat, ReportsSetTheRuleApplyState) {
  int64_t version = RuleVersion(*store_);
  AgentHeartbeatRequest hb = Beat();
  hb.rule_reports = {Report(rule_.id, "error")};
  ASSERT_TRUE(Send(hb));
  ForwardRule r = Snapshot(*store_).rules.at(rule_.id);
  EXPECT_EQ(r.last_apply_state, "error");
  EXPECT_EQ(r.last_error, "boom");
  EXPECT_EQ(r.rule_version, rule_.rule_version);

  clock_.Advance(std::chrono::seconds(30));
  hb.rule_reports = {Report(rule_.id, "applied")};
  ASSERT_TRUE(Send(hb));
  r = StoredData().rules.at(rule_.id);
  EXPECT_EQ(r.last_apply_state, "applied");
  EXPECT_EQ(r.last_error, "");
  EXPECT_EQ(r.updated_at, clock_.Now());
  EXPECT_EQ(RuleVersion(*store_), version);
  EXPECT_EQ(StoredData().rule_reports.at(rule_.id).state, "applied");
}

// Sending the same address twice must leave one sample. A new sample is added when either the
// address or the rule's target host changes.
TEST_F(StoreHeartbeat, TargetHistoryMarksChanges) {
  AgentHeartbeatRequest hb = Beat();
  hb.rule_reports = {Report(rule_.id, "applied", "10.0.0.5")};
  ASSERT_TRUE(Send(hb));
  ASSERT_TRUE(Send(hb));
  EXPECT_EQ(Snapshot(*store_).target_history.at(rule_.id).size(), 1u);

  // Same address, new target host on the rule: a second sample.
  ForwardRule edit = rule_;
  edit.target_host = "backend.example";
  edit.targets.clear();  // a stored rule lists its target: target_host alone names the new one
  edit.enabled = true;
  // Saving the edit as admin_ changes target_host while the last reported address stays 10.0.0.5.
  ASSERT_TRUE(SaveRule(*store_, admin_, edit, ""));
  ASSERT_TRUE(Send(hb));
  auto hist = Snapshot(*store_).target_history.at(rule_.id);
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[1].target_host, "backend.example");
  EXPECT_EQ(hist[1].target_ip, "10.0.0.5");
  EXPECT_EQ(hist[1].rule_id, rule_.id);

  // An empty address stores the report but adds no sample.
  hb.rule_reports = {Report(rule_.id, "error", "")};
  ASSERT_TRUE(Send(hb));
  Data d = StoredData();
  EXPECT_EQ(d.target_history.at(rule_.id).size(), 2u);
  EXPECT_EQ(d.rule_reports.at(rule_.id).state, "error");

  // Flipping addresses adds a sample per flip; the 51st drops the oldest.
  for (int i = 0; i < 49; ++i) {
    hb.rule_reports = {Report(rule_.id, "applied", "10.1.0." + std::to_string(i % 2))};
    ASSERT_TRUE(Send(hb));
  }
  hist = Snapshot(*store_).target_history.at(rule_.id);
  ASSERT_EQ(hist.size(), 50u);
  EXPECT_EQ(hist.front().target_host, "backend.example");
  EXPECT_EQ(hist.front().target_ip, "10.0.0.5");
  EXPECT_EQ(hist.back().target_ip, "10.1.0.0");
}

// A node reports only about its own rules: counters and reports naming a
// deleted rule or another node's rule are dropped.
TEST_F(StoreHeartbeat, ForeignAndUnknownRulesAreDropped) {
  // Covers three kinds of rule this node does not own: one on the other node, one deleted before
  // the heartbeat, and an id that never existed. Next to them sits a single rule of its own.
  ForwardRule foreign = AddRule(other_, 81);
  ForwardRule deleted = AddRule(node_, 82);
  ASSERT_TRUE(DeleteRule(*store_, admin_, deleted.id, ""));
  // Taken before the heartbeat so the foreign rule can be compared field by field through its JSON
  // encoding.
  Data before = Snapshot(*store_);

  AgentHeartbeatRequest hb = Beat();
  hb.counters = {RuleCounter{foreign.id, "tcp", 5, 5, {}}, RuleCounter{deleted.id, "tcp", 5, 5, {}},
                 RuleCounter{"rul_madeup", "tcp", 5, 5, {}},
                 RuleCounter{rule_.id, "tcp", 5, 5, {}}};
  hb.rule_reports = {
      Report(foreign.id, "error", "10.0.0.9"), Report(deleted.id, "error", "10.0.0.9"),
      Report("rul_madeup", "error", "10.0.0.9"), Report(rule_.id, "applied", "10.0.0.5")};
  ASSERT_TRUE(Send(hb));

  Data d = StoredData();
  EXPECT_EQ(d.counters.size(), 1u);
  EXPECT_TRUE(d.counters.contains(rule_.id + "|tcp"));
  EXPECT_EQ(d.counter_history.size(), 1u);
  EXPECT_EQ(d.rule_reports.size(), 1u);
  EXPECT_TRUE(d.rule_reports.contains(rule_.id));
  EXPECT_EQ(d.target_history.size(), 1u);
  EXPECT_EQ(*json::Encode(d.rules.at(foreign.id)), *json::Encode(before.rules.at(foreign.id)));
  // A report naming a deleted rule must not bring the rule back.
  EXPECT_FALSE(d.rules.contains(deleted.id));
  EXPECT_EQ(d.rules.at(rule_.id).last_apply_state, "applied");
}

// Counters come back ordered by rule id, then protocol (tcp before udp). Reports come back newest
// first, so r2's report, sent 30 s later, comes ahead of r1's.
TEST_F(StoreHeartbeat, CountersAndReportsOrders) {
  ForwardRule r2 = AddRule(node_, 81);
  std::string r1 = rule_.id;
  // After the swap only r2.id is used, as the id that sorts second. The rest of r2 no longer
  // matches it.
  if (r2.id < r1) std::swap(r1, r2.id);  // r1 sorts first
  AgentHeartbeatRequest hb = Beat();
  hb.counters = {RuleCounter{r2.id, "tcp", 1, 1, {}}, RuleCounter{r1, "udp", 1, 1, {}},
                 RuleCounter{r1, "tcp", 1, 1, {}}};
  hb.rule_reports = {Report(r1, "applied")};
  ASSERT_TRUE(Send(hb));
  clock_.Advance(std::chrono::seconds(30));
  // The second heartbeat sends no counters, yet the three from the first must remain.
  hb.counters.Reset();
  hb.rule_reports = {Report(r2.id, "applied")};
  ASSERT_TRUE(Send(hb));

  auto counters = Counters(*store_);
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_EQ(counters[0].rule_id, r1);
  EXPECT_EQ(counters[0].protocol, "tcp");
  EXPECT_EQ(counters[1].rule_id, r1);
  EXPECT_EQ(counters[1].protocol, "udp");
  EXPECT_EQ(counters[2].rule_id, r2.id);

  auto reports = RuleReports(*store_);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rule_id, r2.id);
  EXPECT_EQ(reports[1].rule_id, r1);
}

// A refused heartbeat leaves memory as it was: the node, its histories and
// the rule states are those of before, and the next heartbeat stores anew.
TEST_F(StoreHeartbeat, FailedCommitChangesNothing) {
  AgentHeartbeatRequest hb = Beat();
  hb.counters = {RuleCounter{rule_.id, "tcp", 1, 2, {}}};
  hb.rule_reports = {Report(rule_.id, "applied", "10.0.0.5")};
  // The whole in-memory data is captured as JSON so the failed heartbeat can be shown to change
  // none of it.
  const std::string before = *json::Encode(Snapshot(*store_));
  BreakDatabase();
  auto res = Send(hb);
  ASSERT_FALSE(res);
  // A refused commit reports an error whose message begins "sqlite ".
  EXPECT_TRUE(res.error().message().starts_with("sqlite ")) << res.error().message();
  EXPECT_EQ(*json::Encode(Snapshot(*store_)), before);
  // The recent history buffers must hold nothing from the refused heartbeat either.
  auto recent = recentHistorySnapshots(*store_, clock_.Now().Add(-std::chrono::minutes(5)));
  EXPECT_FALSE(recent.metrics.contains(node_));
  EXPECT_TRUE(recent.counters.empty());
  EXPECT_TRUE(recent.targets.empty());

  // After the database is mended, the same heartbeat must produce exactly one sample per history.
  // This shows nothing from the refused attempt was kept, and memory then equals what is stored.
  MendDatabase();
  ASSERT_TRUE(Send(hb));
  Data d = StoredData();
  EXPECT_EQ(d.nodes.at(node_).hostname, "h2");
  EXPECT_EQ(d.metric_history.at(node_).size(), 1u);
  EXPECT_EQ(d.counter_history.at(rule_.id + "|tcp").size(), 1u);
  EXPECT_EQ(d.target_history.at(rule_.id).size(), 1u);
  EXPECT_EQ(*json::Encode(Snapshot(*store_)), *json::Encode(d));
}

class StoreNonces : public FleetStoreTest {};

// Accepts timestamps up to 300 s either side of the panel clock, inclusive, and refuses at 301 s.
// The int64 extremes are refused rather than wrapping into the window. Empty node or nonce is
// refused. A replay is keyed per node, so the same nonce on another node is accepted. n4 first
// fails the window and is accepted later, so a refused nonce is not recorded.
TEST_F(StoreNonces, WindowAndReplay) {
  const int64_t now = clock_.Now().Unix();
  struct Case {
    const char* name;
    std::string node;
    std::string nonce;
    int64_t ts;
    bool want;
  };
  const Case cases[] = {
      {"empty nonce", "nod_a", "", now, false},
      {"empty node", "", "n0", now, false},
      {"now", "nod_a", "n1", now, true},
      {"replay", "nod_a", "n1", now, false},
      {"same nonce, other node", "nod_b", "n1", now, true},
      {"300 s behind", "nod_a", "n2", now - 300, true},
      {"300 s ahead", "nod_a", "n3", now + 300, true},
      {"301 s behind", "nod_a", "n4", now - 301, false},
      {"301 s ahead", "nod_a", "n5", now + 301, false},
      {"int64 max", "nod_a", "n6", std::numeric_limits<int64_t>::max(), false},
      {"int64 min", "nod_a", "n7", std::numeric_limits<int64_t>::min(), false},
      {"refused nonce is not spent", "nod_a", "n4", now, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptNonce(*store_, c.node, c.nonce, c.ts), c.want) << c.name;
  }
  // Accepted nonces are committed with the next transaction (the heartbeat
  // that follows them; here a registration).
  AddNode();
  Data d = StoredData();
  EXPECT_TRUE(d.seen_nonces.contains("nod_a|n1"));
  EXPECT_EQ(d.seen_nonces.at("nod_a|n1"), clock_.Now());
  EXPECT_FALSE(d.seen_nonces.contains("nod_a|n5"));
  EXPECT_EQ(d.seen_nonces.size(), 5u);
}

TEST_F(StoreNonces, WindowCountsFromThePanelInstant) {
  // Half a second past a whole second: 300 s behind is then 300.5 s.
  clock_.Set(Time::FromUnix(1700000000, 500'000'000));
  // At 1700000000.5 the "+300" timestamp is only 299.5 s ahead, so it is accepted.
  EXPECT_FALSE(AcceptNonce(*store_, "nod_a", "a", 1700000000 - 300));
  EXPECT_TRUE(AcceptNonce(*store_, "nod_a", "b", 1700000000 + 300));
}

// Retention is 900 s, inclusive. At exactly 900 s the entry is still held and the replay is
// refused, and 1 ns later it is pruned and accepted again. The check with ts 0 fails the window
// yet still prunes the entry, leaving the set empty.
TEST_F(StoreNonces, EntriesArePrunedAfterRetention) {
  ASSERT_TRUE(AcceptNonce(*store_, "nod_a", "n1", clock_.Now().Unix()));
  clock_.Advance(std::chrono::seconds(900));
  EXPECT_FALSE(AcceptNonce(*store_, "nod_a", "n1", clock_.Now().Unix()));
  EXPECT_TRUE(Snapshot(*store_).seen_nonces.contains("nod_a|n1"));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(AcceptNonce(*store_, "nod_a", "n1", clock_.Now().Unix()));
  clock_.Advance(std::chrono::seconds(901));
  // Pruning happens on a check, also one that is refused.
  EXPECT_FALSE(AcceptNonce(*store_, "nod_a", "n2", 0));
  EXPECT_TRUE(Snapshot(*store_).seen_nonces.empty());
}

// Acceptance is decided in memory, so a broken database neither refuses a fresh nonce nor lets it
// be replayed.
TEST_F(StoreNonces, AcceptsDespiteAFailedSave) {
  BreakDatabase();
  EXPECT_TRUE(AcceptNonce(*store_, "nod_a", "n1", clock_.Now().Unix()));
  EXPECT_FALSE(AcceptNonce(*store_, "nod_a", "n1", clock_.Now().Unix()));
}

}  // namespace
}  // namespace fm::panel
