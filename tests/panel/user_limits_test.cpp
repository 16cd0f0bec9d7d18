// User limits in the store: the user-wide traffic allowance over several
// rules (across a counter reset, one alert, the billing day, an
// administrator's reset), the end date holding rules back and letting them
// go, and user records written before the limits existed.
#include "panel/store/user_limits.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http_test_fixture.h"
#include "panel/store/accounts.h"
#include "panel/store/heartbeat.h"
#include "panel/store/rule_store.h"
#include "panel/store/schema.h"
#include "panel/store/sqlite_db.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

class UserLimitsTest : public ::testing::Test {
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
    ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[n.id] = n; }));
    auto made = CreateUser(*store_, root_, "cust", "password-123", "user", "");
    ASSERT_TRUE(made) << made.error().message();
    cust_ = made->user;
    UserLimitsUpdate grant;
    grant.allowed_nodes = List<std::string>{"nod_edge"};
    ASSERT_TRUE(UpdateUser(*store_, root_, cust_.id, std::nullopt, std::nullopt, "", grant));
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

  std::string AddRule(int port) {
    ForwardRule r;
    r.name = "web" + std::to_string(port);
    r.node_id = "nod_edge";
    r.protocol = "tcp";
    r.listen_port = port;
    r.target_host = "10.0.0.5";
    r.target_port = 80;
    auto saved = SaveRule(*store_, cust_, r, "");
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->id : "";
  }

  // One heartbeat with running tcp byte totals of two rules.
  void Beat(uint64_t a, uint64_t b) {
    AgentHeartbeatRequest req;
    req.node_id = "nod_edge";
    req.counters.push_back(RuleCounter{rule_a_, "tcp", 1, a, {}});
    req.counters.push_back(RuleCounter{rule_b_, "tcp", 1, b, {}});
    for (const std::string& id : {rule_a_, rule_b_}) {
      RuleApplyReport rep;
      rep.rule_id = id;
      rep.state = "applied";
      req.rule_reports.push_back(rep);
    }
    ASSERT_TRUE(UpdateHeartbeat(*store_, "198.51.100.1", req));
  }

  User Stored() { return *GetUserInternal(*store_, cust_.id); }
  std::string State(const std::string& id) {
    return Snapshot(*store_).rules.at(id).last_apply_state;
  }
  size_t Delivered() { return RulesForNode(*store_, "nod_edge").size(); }
  size_t UserNotices() {
    return std::count_if(notices_.begin(), notices_.end(),
                         [](const StoreNotice& n) { return n.kind == "user.quota_exceeded"; });
  }

  TempDir dir_;
  FakeClock clock_{Time::FromUnix(1700000000)};  // 2023-11-14 22:13:20 UTC
  std::unique_ptr<Store> store_;
  User root_, cust_;
  std::string rule_a_, rule_b_;
  std::vector<StoreNotice> notices_;
};

TEST_F(UserLimitsTest, AllowanceOverTwoRulesStopsBothOnceAndTheBillingDayFreesThem) {
  UserLimitsUpdate quota;
  quota.traffic_limit = 1000;
  quota.quota_reset_day = 1;
  ASSERT_TRUE(UpdateUser(*store_, root_, cust_.id, std::nullopt, std::nullopt, "", quota));
  rule_a_ = AddRule(10001);
  rule_b_ = AddRule(10002);

  Beat(400, 300);
  EXPECT_EQ(Stored().traffic_used, 700u);
  EXPECT_EQ(Delivered(), 2u);
  // Rule a's counter started again (agent restart): its 200 are all new.
  Beat(200, 350);
  EXPECT_EQ(Stored().traffic_used, 950u);
  EXPECT_EQ(State(rule_a_), "applied");
  EXPECT_EQ(Delivered(), 2u);

  Beat(200, 450);  // 1050 of 1000
  EXPECT_EQ(Stored().traffic_used, 1050u);
  EXPECT_EQ(State(rule_a_), "quota_exceeded");
  EXPECT_EQ(State(rule_b_), "quota_exceeded");
  EXPECT_NE(Snapshot(*store_).rules.at(rule_a_).last_error.find("用户流量配额已用完"),
            std::string::npos);
  EXPECT_EQ(Delivered(), 0u);
  EXPECT_EQ(UserNotices(), 1u);
  // Traffic until the node drops the rules still counts, without a second
  // alert, and an agent's report does not clear the state.
  Beat(300, 500);
  EXPECT_EQ(Stored().traffic_used, 1200u);
  EXPECT_EQ(State(rule_b_), "quota_exceeded");
  EXPECT_EQ(UserNotices(), 1u);
  // A rule saved meanwhile is held back too.
  std::string third = AddRule(10003);
  EXPECT_EQ(State(third), "quota_exceeded");

  // The billing day (December 1st) starts a new period.
  clock_.Set(Time::FromUnix(1701388800 + 60));
  ASSERT_TRUE(SweepUserLimits(*store_));
  EXPECT_EQ(Stored().traffic_used, 0u);
  EXPECT_EQ(State(rule_a_), "pending");
  EXPECT_EQ(State(third), "pending");
  EXPECT_EQ(Delivered(), 3u);
  // A second sweep the same day changes nothing.
  const int64_t version = RuleVersion(*store_);
  ASSERT_TRUE(SweepUserLimits(*store_));
  EXPECT_EQ(RuleVersion(*store_), version);

  // Over again, then an administrator's reset.
  Beat(1300, 500);
  EXPECT_EQ(Delivered(), 0u);
  EXPECT_EQ(UserNotices(), 2u);
  auto reset = ResetUserTraffic(*store_, root_, cust_.id, "");
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_EQ(reset->traffic_used, 0u);
  EXPECT_TRUE(reset->password_hash.empty());
  EXPECT_EQ(Delivered(), 3u);
  EXPECT_FALSE(ResetUserTraffic(*store_, root_, "usr_nobody", ""));
}

TEST_F(UserLimitsTest, RuleOwnQuotaStillSaysItsOwnWhyAfterTheUsersPeriodEnds) {
  UserLimitsUpdate quota;
  quota.traffic_limit = 1000;
  ASSERT_TRUE(UpdateUser(*store_, root_, cust_.id, std::nullopt, std::nullopt, "", quota));
  rule_a_ = AddRule(10001);
  rule_b_ = AddRule(10002);
  ForwardRule limited = Snapshot(*store_).rules.at(rule_a_);
  limited.traffic_limit = 100;
  ASSERT_TRUE(SaveRule(*store_, root_, limited, ""));
  Beat(150, 900);  // a over its own 100; the user at 1050 of 1000
  EXPECT_EQ(State(rule_a_), "quota_exceeded");
  EXPECT_EQ(State(rule_b_), "quota_exceeded");
  ASSERT_TRUE(ResetUserTraffic(*store_, root_, cust_.id, ""));
  EXPECT_EQ(State(rule_a_), "quota_exceeded");  // its own quota still holds it
  EXPECT_EQ(State(rule_b_), "pending");
  EXPECT_EQ(Delivered(), 1u);
}

TEST_F(UserLimitsTest, EndDateHoldsRulesBackAndAnotherDateLetsThemGo) {
  rule_a_ = AddRule(10001);
  UserLimitsUpdate end;
  end.expire_at = std::optional<Time>(clock_.Now().Add(std::chrono::hours(1)));
  ASSERT_TRUE(UpdateUser(*store_, root_, cust_.id, std::nullopt, std::nullopt, "", end));
  auto session = CreateSession(*store_, "127.0.0.1", "test", cust_);
  ASSERT_TRUE(session);
  EXPECT_TRUE(UserBySession(*store_, session->token));
  EXPECT_EQ(Delivered(), 1u);

  clock_.Advance(std::chrono::hours(1));  // at expire_at: over
  EXPECT_FALSE(UserBySession(*store_, session->token));
  EXPECT_EQ(Delivered(), 0u);  // before any sweep
  LoginResult login = Login(*store_, "cust", "password-123", "");
  EXPECT_FALSE(login.ok);
  EXPECT_TRUE(login.expired);
  EXPECT_NE(login.message.find("expired"), std::string::npos);
  EXPECT_FALSE(Login(*store_, "cust", "wrong-password", "").expired);  // no hint without it
  ASSERT_TRUE(SweepUserLimits(*store_));
  EXPECT_EQ(State(rule_a_), "user_expired");
  // A rule saved for them meanwhile is held back as well.
  const std::string later = AddRule(10002);
  EXPECT_EQ(State(later), "user_expired");

  end.expire_at = std::optional<Time>(clock_.Now().Add(std::chrono::hours(24)));
  ASSERT_TRUE(UpdateUser(*store_, root_, cust_.id, std::nullopt, std::nullopt, "", end));
  EXPECT_EQ(State(rule_a_), "pending");
  EXPECT_EQ(State(later), "pending");
  EXPECT_EQ(Delivered(), 2u);
  EXPECT_TRUE(Login(*store_, "cust", "password-123", "").ok);

  // Administrators' records never expire: their limits do not bind.
  UserLimitsUpdate past;
  past.expire_at = std::optional<Time>(clock_.Now().Add(-std::chrono::hours(1)));
  auto adam = CreateUser(*store_, root_, "adam", "password-123", "admin", "", past);
  ASSERT_TRUE(adam);
  EXPECT_TRUE(Login(*store_, "adam", "password-123", "").ok);
}

TEST_F(UserLimitsTest, BadLimitsAreRefusedWithoutAChange) {
  struct Case {
    const char* name;
    UserLimitsUpdate update;
    const char* error;
  };
  std::vector<Case> cases(5);
  cases[0] = {"unknown node", {}, "unknown node"};
  cases[0].update.allowed_nodes = List<std::string>{"nod_nowhere"};
  cases[1] = {"port above 65535", {}, "65535"};
  cases[1].update.port_max = 70000;
  cases[2] = {"min above max", {}, "port_min must not be above port_max"};
  cases[2].update.port_min = 2000;
  cases[2].update.port_max = 1000;
  cases[3] = {"negative count", {}, "max_rules"};
  cases[3].update.max_rules = -1;
  cases[4] = {"billing day 29", {}, "quota_reset_day"};
  cases[4].update.quota_reset_day = 29;
  const User before = Stored();
  for (const Case& c : cases) {
    auto r = UpdateUser(*store_, root_, cust_.id, std::nullopt, std::nullopt, "", c.update);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::BadRequest) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
    EXPECT_EQ(*json::Encode(Stored()), *json::Encode(before)) << c.name;
  }
}

// A user row written before the limits existed loads with none set, and
// the limits survive a restart.
TEST_F(UserLimitsTest, OldUserRowsLoadAndLimitsPersist) {
  const std::string old_row = R"({"id":"usr_old","username":"old","password_hash":"x","role":)"
                              R"("user","disabled":false,"must_change":false,"totp_enabled":)"
                              R"(false,"created_at":"2023-01-01T00:00:00Z","updated_at":)"
                              R"("2023-01-01T00:00:00Z"})";
  UserLimitsUpdate l;
  l.port_min = 10000;
  l.max_rules = 3;
  l.traffic_limit = 5000;
  ASSERT_TRUE(UpdateUser(*store_, root_, cust_.id, std::nullopt, std::nullopt, "", l));
  store_.reset();
  {
    auto db = SqliteDB::Open(dir_.path() + "/ferrymesh.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->ExecRaw("INSERT INTO users (k, v) VALUES ('usr_old', '" + old_row + "')"));
  }
  Open();
  User old = *GetUserInternal(*store_, "usr_old");
  EXPECT_TRUE(old.allowed_nodes.empty());
  EXPECT_EQ(old.max_rules, 0);
  EXPECT_FALSE(old.expire_at);
  User kept = Stored();
  EXPECT_EQ(kept.allowed_nodes, (List<std::string>{"nod_edge"}));
  EXPECT_EQ(kept.port_min, 10000);
  EXPECT_EQ(kept.max_rules, 3);
  EXPECT_EQ(kept.traffic_limit, 5000u);
  EXPECT_TRUE(kept.quota_reset_at);  // counting began when the limit was set
}

}  // namespace
}  // namespace fm::panel
