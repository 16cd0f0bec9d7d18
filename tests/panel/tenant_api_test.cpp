// Ordinary users managing their own rules over real HTTP: every limit an
// administrator sets (nodes, the port span at both ends, the rule count, the
// end date), other users' rules, and what such a user sees of nodes and of
// the diagnosis.
#include <gtest/gtest.h>

#include "account_http_fixture.h"
#include "panel/store/rule_store.h"
#include "panel/store/store_testing.h"
#include "panel/store/user_limits.h"

namespace fm::panel {
namespace {

// Builds on the account fixture. It logs in an admin, adam, and inserts two nodes directly with
// hostnames, secrets, a private address and a stored ruleset, none of which a customer may see.
// The customer is then created through the API with only nod_one allowed, ports 10000 to 10010, at
// most 2 rules, a traffic limit and a reset day.
class TenantAPITest : public AccountPanelTest {
 protected:
  void SetUp() override {
    AccountPanelTest::SetUp();
    adam_ = AddUser("adam", "admin");
    admin_ = Login("adam", "password-123");
    for (const char* n : {"one", "two"}) {
      Node node;
      node.id = std::string("nod_") + n;
      node.name = n;
      node.hostname = std::string("host-") + n;
      node.secret = std::string("node-secret-") + n;
      // The two public addresses differ, so the node list test can show that only nod_one's
      // address appears.
      node.public_ip = n == std::string("one") ? "198.51.100.1" : "198.51.100.2";
      node.private_ips = List<std::string>{"10.9.9.9"};
      // The ruleset embeds an address that must never reach the customer.
      node.last_ruleset = "table ip ferrymesh { # 203.0.113.99 }";
      ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[node.id] = node; }));
    }
    // The administrator hands out a customer with nodes, ports and a budget.
    auto made = Do("POST", "/api/users",
                   R"({"username":"cust","password":"password-123","role":"user",)"
                   R"("allowed_nodes":["nod_one"],"port_min":10000,"port_max":10010,)"
                   R"("max_rules":2,"traffic_limit":5000000,"quota_reset_day":3})",
                   admin_);
    ASSERT_EQ(made.status, 200) << made.body;
    cust_id_ = JsonReply(made.body).Str("/item/id");
    cust_ = Login("cust", "password-123");
  }

  // Builds a rule JSON body. Its name is "r" plus the port, so "r443" identifies the admin's rule
  // in the diagnosis test. An empty owner is sent as an empty user_id.
  static std::string Rule(const std::string& node, int port, const std::string& owner = "",
                          bool enabled = true) {
    return R"({"name":"r)" + std::to_string(port) + R"(","node_id":")" + node + R"(","user_id":")" +
           owner + R"(","protocol":"tcp","listen_port":)" + std::to_string(port) +
           R"(,"target_host":"10.0.0.5","target_port":80,"enabled":)" +
           (enabled ? "true" : "false") + "}";
  }

  User adam_;
  std::string admin_, cust_, cust_id_;
};

TEST_F(TenantAPITest, LimitsAreShownToTheUser) {
  auto me = Do("GET", "/api/me", "", cust_);
  ASSERT_EQ(me.status, 200) << me.body;
  JsonReply j(me.body);
  EXPECT_EQ(j.Str("/user/allowed_nodes/0"), "nod_one");
  EXPECT_EQ(j.Int("/user/port_min"), 10000);
  EXPECT_EQ(j.Int("/user/port_max"), 10010);
  EXPECT_EQ(j.Int("/user/max_rules"), 2);
  EXPECT_EQ(j.Int("/user/traffic_limit"), 5000000);
  EXPECT_EQ(j.Int("/user/quota_reset_day"), 3);
  EXPECT_EQ(me.body.find("password_hash"), std::string::npos);

  // A partial update keeps the limits it leaves out; a bad one is refused.
  auto upd = Do("PUT", "/api/users/" + cust_id_, R"({"max_rules":5})", admin_);
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(JsonReply(upd.body).Int("/item/max_rules"), 5);
  EXPECT_EQ(JsonReply(upd.body).Int("/item/port_min"), 10000);
  EXPECT_EQ(JsonReply(upd.body).Str("/item/allowed_nodes/0"), "nod_one");
  EXPECT_EQ(Do("PUT", "/api/users/" + cust_id_, R"({"expire_at":"tomorrow"})", admin_).status, 400);
  EXPECT_EQ(Do("PUT", "/api/users/" + cust_id_, R"({"port_min":"x"})", admin_).status, 400);
  EXPECT_EQ(Do("PUT", "/api/users/" + cust_id_, R"({"max_rules":1})", cust_).status, 403);
}

// Steps run in order and share state: first receives the id of the customer's first successful
// rule, and later steps rely on rules made by earlier ones. Port limits are inclusive at both
// ends, and a span's end is checked too. The owner given in the body is overridden to the
// customer. An administrator creating a rule for the customer is held to the customer's node list.
// Other users' rules get the same 404 as unknown ones, and deleting a rule frees a place under
// max_rules.
TEST_F(TenantAPITest, OrdinaryUserAttemptsAgainstEachLimit) {
  // Adam's rule on node two, with no limits on it.
  auto theirs = Do("POST", "/api/rules", Rule("nod_two", 80), admin_);
  ASSERT_EQ(theirs.status, 200) << theirs.body;
  const std::string adams = JsonReply(theirs.body).Str("/item/id");

  std::string first;  // the customer's first rule, once made
  struct Step {
    const char* name;
    const char* method;
    std::string path;  // "{first}" stands for the first rule's id
    std::string body;
    bool as_admin;
    int status;
    const char* error;  // part of the error text ("" for none)
  };
  const Step steps[] = {
      {"unlisted node", "POST", "/api/rules", Rule("nod_two", 10000), false, 403, "allowed_nodes"},
      {"unknown node", "POST", "/api/rules", Rule("nod_zzz", 10000), false, 400,
       "node does not exist"},
      {"port below the range", "POST", "/api/rules", Rule("nod_one", 9999), false, 400,
       "port_min 10000"},
      {"port above the range", "POST", "/api/rules", Rule("nod_one", 10011), false, 400,
       "port_max 10010"},
      {"port span ending above the range", "POST", "/api/rules",
       R"({"listen_port_end":10012,)" + Rule("nod_one", 10008).substr(1), false, 400, "port_max"},
      {"lowest port", "POST", "/api/rules", Rule("nod_one", 10000, adam_.id), false, 200, ""},
      {"highest port", "POST", "/api/rules", Rule("nod_one", 10010), false, 200, ""},
      {"one rule too many", "POST", "/api/rules", Rule("nod_one", 10005), false, 409,
       "max_rules is 2"},
      {"administrator creating for the user", "POST", "/api/rules",
       Rule("nod_two", 10005, "{cust}"), true, 403, "allowed_nodes"},
      {"edit moving the port out", "PUT", "/api/rules/{first}", Rule("nod_one", 10011), false, 400,
       "port_max"},
      {"edit moving to an unlisted node", "PUT", "/api/rules/{first}", Rule("nod_two", 10001),
       false, 403, "allowed_nodes"},
      {"edit within", "PUT", "/api/rules/{first}", Rule("nod_one", 10001), false, 200, ""},
      {"disable", "PUT", "/api/rules/{first}", Rule("nod_one", 10001, "", false), false, 200, ""},
      {"another user's rule", "PUT", "/api/rules/" + adams, Rule("nod_one", 10002), false, 404,
       "not found"},
      {"an unknown rule", "PUT", "/api/rules/rul_nothing", Rule("nod_one", 10002), false, 404,
       "not found"},
      {"deleting another user's rule", "DELETE", "/api/rules/" + adams, "", false, 404,
       "not found"},
      {"taking another user's rule by id", "POST", "/api/rules",
       R"({"id":")" + adams + R"(",)" + Rule("nod_one", 10003).substr(1), false, 404, "not found"},
      {"deleting their own", "DELETE", "/api/rules/{first}", "", false, 200, ""},
      {"a rule again after deleting", "POST", "/api/rules", Rule("nod_one", 10004), false, 200, ""},
      {"administrator's own rule anywhere", "POST", "/api/rules", Rule("nod_two", 22), true, 200,
       ""},
  };
  for (const Step& s : steps) {
    std::string path = s.path;
    // The lengths 7 and 6 are those of "{first}" and "{cust}", so each placeholder is replaced
    // whole.
    if (auto p = path.find("{first}"); p != std::string::npos) path.replace(p, 7, first);
    std::string body = s.body;
    if (auto p = body.find("{cust}"); p != std::string::npos) body.replace(p, 6, cust_id_);
    auto res = Do(s.method, path, body, s.as_admin ? admin_ : cust_);
    EXPECT_EQ(res.status, s.status) << s.name << ": " << res.body;
    if (*s.error) {
      EXPECT_NE(JsonReply(res.body).Str("/error").find(s.error), std::string::npos)
          << s.name << ": " << res.body;
    }
    // Every rule a customer creates successfully must belong to the customer, whatever user_id the
    // body carried.
    if (res.status == 200 && std::string(s.method) == "POST" && !s.as_admin) {
      EXPECT_EQ(JsonReply(res.body).Str("/item/user_id"), cust_id_) << s.name;
      if (first.empty()) first = JsonReply(res.body).Str("/item/id");
    }
  }
  // What stands: adam's rule untouched, the customer's two of their own.
  Data d = Snapshot(*store_);
  EXPECT_EQ(d.rules.at(adams).user_id, adam_.id);
  EXPECT_EQ(d.rules.at(adams).listen_port, 80);
  int owned = 0;
  for (const auto& [id, r] : d.rules) owned += r.user_id == cust_id_;
  EXPECT_EQ(owned, 2);
  EXPECT_FALSE(d.rules.contains(first));
}

// The end date is set 2 hours ahead and the clock moves 3. The existing session then gets 401, and
// a correct login gets 403 with "expired" and no cookie. A wrong password still gets 401, so the
// password is checked first. Expired users' rules are left out of RulesForNode, and the sweep
// marks them "user_expired".
TEST_F(TenantAPITest, AfterTheEndDateNothingWorksUntilItMoves) {
  auto made = Do("POST", "/api/rules", Rule("nod_one", 10001), cust_);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string rule = JsonReply(made.body).Str("/item/id");
  const std::string end = clock_.Now().Add(std::chrono::hours(2)).Format();
  ASSERT_EQ(Do("PUT", "/api/users/" + cust_id_, R"({"expire_at":")" + end + "\"}", admin_).status,
            200);
  clock_.Advance(std::chrono::hours(3));

  EXPECT_EQ(Do("GET", "/api/rules", "", cust_).status, 401);
  EXPECT_EQ(Do("POST", "/api/rules", Rule("nod_one", 10002), cust_).status, 401);
  auto login = Do("POST", "/api/auth/login", LoginBody("cust", "password-123"));
  EXPECT_EQ(login.status, 403) << login.body;
  EXPECT_NE(login.body.find("expired"), std::string::npos) << login.body;
  EXPECT_TRUE(CookieToken(login).empty());
  EXPECT_EQ(Do("POST", "/api/auth/login", LoginBody("cust", "wrong-password-1")).status, 401);
  EXPECT_TRUE(RulesForNode(*store_, "nod_one").empty());
  ASSERT_TRUE(SweepUserLimits(*store_));
  EXPECT_EQ(Snapshot(*store_).rules.at(rule).last_apply_state, "user_expired");

  // Cleared by the administrator: back in, rules delivered again.
  ASSERT_EQ(Do("PUT", "/api/users/" + cust_id_, R"({"expire_at":""})", admin_).status, 200);
  EXPECT_EQ(Snapshot(*store_).rules.at(rule).last_apply_state, "pending");
  EXPECT_EQ(RulesForNode(*store_, "nod_one").size(), 1u);
  EXPECT_FALSE(Login("cust", "password-123").empty());
}

TEST_F(TenantAPITest, ResetTrafficIsForAdministrators) {
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.users[cust_id_].traffic_used = 123; }));
  EXPECT_EQ(Do("POST", "/api/users/" + cust_id_ + "/reset-traffic", "", cust_).status, 403);
  EXPECT_EQ(Do("POST", "/api/users/usr_none/reset-traffic", "", admin_).status, 404);
  auto res = Do("POST", "/api/users/" + cust_id_ + "/reset-traffic", "", admin_);
  ASSERT_EQ(res.status, 200) << res.body;
  // The reply leaves out traffic_used when it is 0, so the key is absent rather than zero.
  EXPECT_FALSE(JsonReply(res.body).Has("/item/traffic_used"));  // 0 is left out
  EXPECT_EQ(GetUserInternal(*store_, cust_id_)->traffic_used, 0u);
}

// A customer sees only allowed nodes, and of each only fields such as id, name and public_ip; the
// hidden list covers the other node, the host, the secret, the private address, the ruleset and
// its contents.
TEST_F(TenantAPITest, NodeListShowsOnlyAllowedNodesWithoutTheirInsides) {
  auto res = Do("GET", "/api/nodes", "", cust_);
  ASSERT_EQ(res.status, 200) << res.body;
  JsonReply j(res.body);
  ASSERT_EQ(j.Len("/items"), 1);
  EXPECT_EQ(j.Str("/items/0/id"), "nod_one");
  EXPECT_EQ(j.Str("/items/0/name"), "one");
  EXPECT_EQ(j.Str("/items/0/public_ip"), "198.51.100.1");
  for (const char* hidden : {"nod_two", "host-one", "node-secret", "10.9.9.9", "203.0.113.99",
                             "last_ruleset", "198.51.100.2"}) {
    EXPECT_EQ(res.body.find(hidden), std::string::npos) << hidden << " in " << res.body;
  }
  // No nodes granted: none listed.
  AddUser("zed", "user");
  // A user granted no nodes gets exactly an empty items array.
  EXPECT_EQ(Do("GET", "/api/nodes", "", Login("zed", "password-123")).body, "{\"items\":[]}\n");
  // Administrators see every node whole.
  auto all = Do("GET", "/api/nodes", "", admin_);
  EXPECT_EQ(JsonReply(all.body).Len("/items"), 2);
  EXPECT_NE(all.body.find("host-two"), std::string::npos);
}

// A node's agent findings and apply error name every rule on it; a user
// with a rule there sees its health, but never another user's target.
TEST_F(TenantAPITest, DiagnosisAndDashboardCarryNothingOfOtherUsersRules) {
  ASSERT_EQ(Do("POST", "/api/rules", Rule("nod_one", 10001), cust_).status, 200);
  ASSERT_EQ(Do("POST", "/api/rules", Rule("nod_one", 443), admin_).status, 200);
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    Node& n = d.nodes["nod_one"];
    n.last_seen_at = clock_.Now();
    n.status = "online";
    n.last_metrics.memory_total = 100;
    n.last_metrics.memory_used = 95;  // a health finding the user may see
    Finding f;
    f.severity = "warn";
    f.code = "target.unreachable";
    f.title = "unreachable";
    f.detail = "secret-target.example:443 of rule adams-rule refused";
    f.created_at = clock_.Now();
    n.last_diagnostics.push_back(f);
    // The kernel checks: a node-wide finding the user needs (their rule
    // forwards nothing), and a per-rule one about the administrator's rule.
    Finding off = f;
    off.severity = "critical";
    off.code = "node.forwarding_off";
    off.detail = "net.ipv4.ip_forward = 0";
    off.fix = "sysctl -w net.ipv4.ip_forward=1";
    n.last_diagnostics.push_back(off);
    Finding unreplied = f;
    unreplied.code = "rule.target_unreplied";
    // Finds the admin's rule by its port, 443, to tie the per-rule finding to it.
    for (const auto& [id, r] : d.rules) {
      if (r.listen_port == 443) unreplied.rule_id = id;
    }
    n.last_diagnostics.push_back(unreplied);
    n.last_error = "apply failed near secret-target.example";
  }));
  for (const char* path : {"/api/diagnostics?view=summary", "/api/diagnostics", "/api/dashboard"}) {
    auto res = Do("GET", path, "", cust_);
    ASSERT_EQ(res.status, 200) << path << ": " << res.body;
    EXPECT_EQ(res.body.find("secret-target"), std::string::npos) << path << ": " << res.body;
    EXPECT_EQ(res.body.find("r443"), std::string::npos) << path;
    EXPECT_NE(res.body.find("memory.high"), std::string::npos) << path << ": " << res.body;
    EXPECT_NE(res.body.find("sysctl -w net.ipv4.ip_forward=1"), std::string::npos)
        << path << ": " << res.body;
    auto admin = Do("GET", path, "", admin_);
    EXPECT_NE(admin.body.find("secret-target"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace fm::panel
