// Traffic quotas in the store: accounting from heartbeat counters across a
// counter reset, the byte at which delivery stops, resets and corrections,
// billing days, restarts, and rules without a limit left exactly as they were.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "http_test_fixture.h"
#include "panel/store/accounts.h"
#include "panel/store/events.h"
#include "panel/store/heartbeat.h"
#include "panel/store/quotas.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

class QuotaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Billing days are at 00:00 panel time: pin the zone.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  void SetUp() override {
    Open();
    root_ = ListUsers(*store_).at(0);
    Node n;
    n.id = "nod_edge";
    n.name = "edge";
    n.secret = "node-secret";
    ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[n.id] = n; }));
  }

  void Open() {
    store_.reset();
    auto opened = OpenStore(dir_.path() + "/ferrymesh.db", "root", "root-password-1", clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    store_->SetNoticeSink([this](std::vector<StoreNotice> n) {
      notices_.insert(notices_.end(), n.begin(), n.end());
    });
  }

  ForwardRule Rule(uint64_t limit, int64_t reset_day = 0) {
    ForwardRule r;
    r.name = "web";
    r.node_id = "nod_edge";
    r.protocol = "both";
    r.listen_port = 8080;
    r.target_host = "10.0.0.5";
    r.target_port = 80;
    r.traffic_limit = limit;
    r.quota_reset_day = reset_day;
    return r;
  }
  // Each on a port of its own.
  std::string AddRule(uint64_t limit, int64_t reset_day = 0) {
    ForwardRule r = Rule(limit, reset_day);
    r.listen_port += added_++;
    auto saved = SaveRule(*store_, root_, r, "");
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->id : "";
  }
  int added_ = 0;

  // One heartbeat with running byte totals per protocol and an "applied"
  // report for the rule.
  void Beat(const std::string& rule, uint64_t tcp, uint64_t udp) {
    AgentHeartbeatRequest req;
    req.node_id = "nod_edge";
    req.counters.push_back(RuleCounter{rule, "tcp", tcp / 100, tcp, {}});
    req.counters.push_back(RuleCounter{rule, "udp", udp / 100, udp, {}});
    RuleApplyReport rep;
    rep.rule_id = rule;
    rep.state = "applied";
    req.rule_reports.push_back(rep);
    auto v = UpdateHeartbeat(*store_, "127.0.0.1", req);
    ASSERT_TRUE(v) << v.error().message();
  }

  ForwardRule Get(const std::string& id) { return Snapshot(*store_).rules.at(id); }
  bool Delivered(const std::string& id) {
    for (const auto& r : RulesForNode(*store_, "nod_edge")) {
      if (r.id == id) return true;
    }
    return false;
  }
  size_t EventCount(std::string_view action) {
    size_t n = 0;
    for (const Event& e : Events(*store_, 500)) n += e.action == action;
    return n;
  }

  TempDir dir_;
  FakeClock clock_{Time::FromUnix(1700000000)};  // 2023-11-14T22:13:20Z
  std::unique_ptr<Store> store_;
  User root_;
  std::vector<StoreNotice> notices_;
};

TEST_F(QuotaTest, CrossingTheLimitAcrossACounterResetStopsAtTheRightByte) {
  const std::string id = AddRule(10000);
  struct Step {
    uint64_t tcp, udp;  // running totals the agent reports
    uint64_t used;      // what the panel has counted after it
    bool delivered;
  };
  const Step steps[] = {
      {1000, 500, 1500, true},
      {4000, 1500, 5500, true},
      // The agent restarted: both counters began again from zero. What
      // they hold now is new traffic, not a loss and not a repeat.
      {300, 200, 6000, true},
      {2000, 2499, 9999, true},    // one byte below the limit
      {2000, 2500, 10000, false},  // the limit itself: stopped
      {2600, 2500, 10600, false},  // traffic until the node drops the rule still counts
  };
  int64_t version = RuleVersion(*store_);
  int i = 0;
  for (const Step& s : steps) {
    Beat(id, s.tcp, s.udp);
    ForwardRule r = Get(id);
    EXPECT_EQ(r.traffic_used, s.used) << "step " << i;
    EXPECT_EQ(Delivered(id), s.delivered) << "step " << i;
    ++i;
  }
  ForwardRule r = Get(id);
  EXPECT_EQ(r.last_apply_state, "quota_exceeded") << "later reports do not overwrite it";
  EXPECT_NE(r.last_error.find("used 10600 of 10000 bytes"), std::string::npos) << r.last_error;
  EXPECT_TRUE(r.last_error.starts_with("流量配额已用完")) << r.last_error;
  EXPECT_EQ(RuleVersion(*store_), version + 1) << "raised once, when the quota ran out";
  EXPECT_EQ(r.rule_version, version + 1);
  EXPECT_EQ(EventCount("rule.quota_exceeded"), 1u);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].kind, "rule.quota_exceeded");
  EXPECT_EQ(notices_[0].rule_id, id);
  EXPECT_EQ(notices_[0].node_name, "edge");
}

// A heartbeat whose commit fails is undone whole: nothing counted, no stop,
// no notice; the next one counts the traffic once and announces the stop
// once. Every quota change is in the database, not only in memory.
TEST_F(QuotaTest, FailedCommitCountsNothingAndAnnouncesNothing) {
  const std::string id = AddRule(10000, 1);
  const int64_t version = RuleVersion(*store_);
  ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=1"));
  AgentHeartbeatRequest req;
  req.node_id = "nod_edge";
  req.counters.push_back(RuleCounter{id, "tcp", 1, 12000, {}});
  EXPECT_FALSE(UpdateHeartbeat(*store_, "127.0.0.1", req));
  EXPECT_FALSE(SetRuleTrafficUsed(*store_, root_, id, 20000, ""));
  EXPECT_EQ(Get(id).traffic_used, 0u);
  EXPECT_TRUE(Delivered(id));
  EXPECT_EQ(RuleVersion(*store_), version);
  EXPECT_TRUE(notices_.empty());
  ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=0"));

  Beat(id, 12000, 0);
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].kind, "rule.quota_exceeded");
  Open();
  EXPECT_EQ(Get(id).traffic_used, 12000u);
  EXPECT_FALSE(Delivered(id));
  EXPECT_EQ(RuleVersion(*store_), version + 1);
  EXPECT_EQ(EventCount("rule.quota_exceeded"), 1u);

  // The billing day (the 1st) comes: the reset is stored too.
  clock_.Advance(std::chrono::hours(24 * 20));
  ASSERT_TRUE(ResetDueQuotas(*store_));
  Open();
  EXPECT_EQ(Get(id).traffic_used, 0u);
  EXPECT_TRUE(Delivered(id));
  EXPECT_EQ(EventCount("rule.quota_reset"), 1u);

  ASSERT_TRUE(SetRuleTrafficUsed(*store_, root_, id, 777, ""));
  Open();
  EXPECT_EQ(Get(id).traffic_used, 777u);
}

TEST_F(QuotaTest, ResetAndCorrectionRestoreOrStopDelivery) {
  const std::string id = AddRule(1000);
  Beat(id, 1200, 0);
  ASSERT_FALSE(Delivered(id));
  const int64_t stopped_version = RuleVersion(*store_);

  auto reset = SetRuleTrafficUsed(*store_, root_, id, 0, "10.1.1.1");
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_EQ(reset->traffic_used, 0u);
  EXPECT_EQ(reset->last_apply_state, "pending");
  EXPECT_EQ(reset->last_error, "");
  EXPECT_TRUE(Delivered(id));
  EXPECT_EQ(RuleVersion(*store_), stopped_version + 1);
  EXPECT_EQ(EventCount("rule.traffic_reset"), 1u);

  // Counting goes on from the totals already seen: only new bytes count.
  Beat(id, 1500, 0);
  EXPECT_EQ(Get(id).traffic_used, 300u);

  // A correction upwards stops the rule, downwards resumes it; both audited.
  auto up = SetRuleTrafficUsed(*store_, root_, id, 1000, "");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->last_apply_state, "quota_exceeded");
  EXPECT_FALSE(Delivered(id));
  auto down = SetRuleTrafficUsed(*store_, root_, id, 999, "");
  ASSERT_TRUE(down);
  EXPECT_TRUE(Delivered(id));
  EXPECT_EQ(EventCount("rule.traffic_correct"), 2u);

  EXPECT_EQ(SetRuleTrafficUsed(*store_, root_, "rul_nope", 0, "").error().kind(),
            ErrorKind::NotFound);
  const std::string unlimited = AddRule(0);
  auto refused = SetRuleTrafficUsed(*store_, root_, unlimited, 0, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bad request: rule has no traffic limit");
}

TEST_F(QuotaTest, LimitZeroChangesNothing) {
  const std::string id = AddRule(0);
  const ForwardRule before = Get(id);
  Beat(id, 5000000, 7000000);
  Beat(id, 10, 10);
  ForwardRule r = Get(id);
  EXPECT_EQ(r.traffic_used, 0u);
  EXPECT_EQ(r.last_apply_state, "applied");
  EXPECT_TRUE(Delivered(id));
  EXPECT_EQ(RuleVersion(*store_), before.rule_version);
  // The record carries none of the quota keys.
  auto text = json::Encode(r);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("quota"), std::string::npos) << *text;
  EXPECT_EQ(text->find("traffic_used"), std::string::npos) << *text;
  EXPECT_TRUE(notices_.empty());
}

TEST_F(QuotaTest, UsedAmountAndStopSurviveARestart) {
  const std::string id = AddRule(1000);
  Beat(id, 600, 0);
  Open();
  EXPECT_EQ(Get(id).traffic_used, 600u);
  Beat(id, 1100, 0);  // the stored total is the base after the restart too
  EXPECT_EQ(Get(id).traffic_used, 1100u);
  ASSERT_FALSE(Delivered(id));
  Open();
  EXPECT_FALSE(Delivered(id));
  EXPECT_EQ(Get(id).last_apply_state, "quota_exceeded");
}

TEST_F(QuotaTest, SavingARuleKeepsTheUsedAmountAndRechecksTheLimit) {
  const std::string id = AddRule(1000);
  Beat(id, 1000, 0);
  ASSERT_FALSE(Delivered(id));

  // A whole-record update that says nothing of the used amount keeps it; a
  // higher limit lets the rule run again.
  ForwardRule update = Rule(2000);
  update.id = id;
  update.enabled = true;
  update.traffic_used = 0;
  auto saved = SaveRule(*store_, root_, update, "");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->traffic_used, 1000u);
  EXPECT_EQ(saved->last_apply_state, "pending");
  EXPECT_TRUE(Delivered(id));

  // Lowering it below the used amount stops it at once.
  update.traffic_limit = 500;
  saved = SaveRule(*store_, root_, update, "");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->last_apply_state, "quota_exceeded");
  EXPECT_FALSE(Delivered(id));

  // Removing the limit drops the quota state altogether.
  update.traffic_limit = 0;
  saved = SaveRule(*store_, root_, update, "");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->traffic_used, 0u);
  EXPECT_FALSE(saved->quota_reset_at);
  EXPECT_EQ(saved->last_apply_state, "pending");
  EXPECT_TRUE(Delivered(id));

  ForwardRule bad = Rule(100, 29);
  auto refused = SaveRule(*store_, root_, bad, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "bad request: quota reset day must be between 0 and 28");
}

TEST_F(QuotaTest, BillingDayStartsANewPeriod) {
  const std::string id = AddRule(1000, 1);
  Beat(id, 1000, 0);
  ASSERT_FALSE(Delivered(id));

  clock_.Set(Time::Parse("2023-11-30T23:59:59Z").value());
  ASSERT_TRUE(ResetDueQuotas(*store_));
  EXPECT_FALSE(Delivered(id));

  clock_.Set(Time::Parse("2023-12-01T00:00:00Z").value());
  ASSERT_TRUE(ResetDueQuotas(*store_));
  ForwardRule r = Get(id);
  EXPECT_EQ(r.traffic_used, 0u);
  EXPECT_EQ(r.last_apply_state, "pending");
  EXPECT_EQ(r.quota_reset_at->Format(), "2023-12-01T00:00:00Z");
  EXPECT_TRUE(Delivered(id));
  EXPECT_EQ(EventCount("rule.quota_reset"), 1u);
  ASSERT_TRUE(ResetDueQuotas(*store_));
  EXPECT_EQ(EventCount("rule.quota_reset"), 1u) << "once per billing day";

  // Counters reported after the boundary count into the new period only.
  clock_.Advance(hours(1));
  Beat(id, 1400, 0);
  EXPECT_EQ(Get(id).traffic_used, 400u);
}

// The sweep looks only at rules that have a billing day, as they are now:
// a rule whose limit or day changed since it was created is swept under its
// present terms. Due rules reset in id order, the others stay untouched.
TEST_F(QuotaTest, BillingSweepResetsTheDueRulesOnly) {
  // Created 2023-11-14 22:13: the period counts from then.
  const std::string day1 = AddRule(1000, 1);
  const std::string day20 = AddRule(1000, 20);
  const std::string day10 = AddRule(1000, 10);  // last boundary 11-10, before creation
  const std::string unlimited = AddRule(1000, 1);
  const std::string moved_day = AddRule(1000, 10);
  const std::string no_day = AddRule(1000);
  for (const auto& [id, limit, day] : {std::tuple{unlimited, uint64_t{0}, int64_t{1}},
                                       std::tuple{moved_day, uint64_t{1000}, int64_t{1}}}) {
    ForwardRule r = Get(id);
    r.traffic_limit = limit;
    r.quota_reset_day = day;
    ASSERT_TRUE(SaveRule(*store_, root_, r, ""));
  }
  for (const auto& id : {day1, day20, day10, moved_day, no_day}) Beat(id, 300, 0);
  const int64_t version = RuleVersion(*store_);

  clock_.Set(Time::Parse("2023-12-01T00:00:00Z").value());
  ASSERT_TRUE(ResetDueQuotas(*store_));
  std::vector<std::string> want = {day1, day20, moved_day};
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const Event& e : Events(*store_, 500)) {
    if (e.action == "rule.quota_reset") got.insert(got.begin(), e.target.substr(5));
  }
  EXPECT_EQ(got, want);
  for (const auto& id : want) {
    EXPECT_EQ(Get(id).traffic_used, 0u) << id;
    EXPECT_EQ(Get(id).quota_reset_at->Format(),
              id == day20 ? "2023-11-20T00:00:00Z" : "2023-12-01T00:00:00Z");
  }
  EXPECT_EQ(Get(day10).traffic_used, 300u);
  EXPECT_EQ(Get(no_day).traffic_used, 300u);
  EXPECT_EQ(Get(unlimited).quota_reset_at, std::nullopt);
  EXPECT_EQ(RuleVersion(*store_), version) << "no rule was stopped, so none resumes";
  EXPECT_TRUE(IndexesMatchForTest(*store_));

  ASSERT_TRUE(ResetDueQuotas(*store_));
  EXPECT_EQ(EventCount("rule.quota_reset"), 3u) << "once per billing day";
}

TEST(BillingBoundary, MostRecentDayOfMonthAtMidnight) {
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* now;
    int64_t day;
    const char* want;
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1, "2023-11-01T00:00:00Z"},
      {"2023-11-14T22:13:20Z", 14, "2023-11-14T00:00:00Z"},
      {"2023-11-14T22:13:20Z", 15, "2023-10-15T00:00:00Z"},
      {"2024-01-03T10:00:00Z", 28, "2023-12-28T00:00:00Z"},
      {"2024-03-01T00:00:00Z", 1, "2024-03-01T00:00:00Z"},
      {"2024-02-29T23:59:59Z", 28, "2024-02-28T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lastBillingBoundary(Time::Parse(c.now).value(), c.day).Format(), c.want)
        << c.now << " day " << c.day;
  }
}

}  // namespace
}  // namespace fm::panel
