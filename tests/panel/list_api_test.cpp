// The paged lists over real HTTP: refusals that name the bad parameter,
// replies without limit unchanged, what each kind of user pages through
// (an ordinary user only their own rules and allowed nodes, in every list
// and in the diagnosis), and the ruleset text only when asked for.
#include <gtest/gtest.h>

#include "account_http_fixture.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

// SetUp builds a fixed world. It creates an administrator adam, writes five nodes straight into
// the store, creates a user cust through the API with nod_1 and nod_3 allowed, and then makes six
// administrator rules and two customer rules, one second apart.
class ListAPITest : public AccountPanelTest {
 protected:
  void SetUp() override {
    AccountPanelTest::SetUp();
    AddUser("adam", "admin");
    admin_ = Login("adam", "password-123");
    const Time now = clock_.Now();
    // Node 3 alone has hostname Special-Host, and node i has public address ending in .i, so
    // q=100.4 matches only node-4. Even-numbered nodes are seen now, which makes 0, 2 and 4 online
    // and 1 and 3 offline.
    for (int i = 0; i < 5; ++i) {
      Node node;
      node.id = "nod_" + std::to_string(i);
      node.name = "node-" + std::to_string(i);
      node.hostname = i == 3 ? "Special-Host" : "host";
      node.secret = "secret-" + std::to_string(i);
      node.public_ip = "198.51.100." + std::to_string(i);
      node.last_ruleset = "table ip ferrymesh {}";
      if (i % 2 == 0) node.last_seen_at = now;  // 0, 2, 4 online
      // Nodes go through Mutate on the store, not the API, so they carry a secret and
      // last_ruleset; the tests check that paged replies hide these.
      ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[node.id] = node; }));
    }
    auto made = Do("POST", "/api/users",
                   R"({"username":"cust","password":"password-123","role":"user",)"
                   R"("allowed_nodes":["nod_1","nod_3"]})",
                   admin_);
    ASSERT_EQ(made.status, 200) << made.body;
    // The id is needed later for the user= filters.
    cust_id_ = JsonReply(made.body).Str("/item/id");
    cust_ = Login("cust", "password-123");
    // Six rules of the administrator on nodes 0..2, two of the customer's.
    for (int i = 0; i < 6; ++i) {
      // Rule i goes to nod_(i%3) on port 9000+i. That puts adm0 and adm3 on nod_0, adm1 and adm4
      // on nod_1, and adm2 and adm5 on nod_2.
      ASSERT_EQ(
          Do("POST", "/api/rules",
             rule("adm" + std::to_string(i), "nod_" + std::to_string(i % 3), 9000 + i), admin_)
              .status,
          200);
      // One second between rules gives each rule its own creation time. The default order, newest
      // first, is therefore mine1, mine0, adm5 … adm0.
      clock_.Advance(std::chrono::seconds(1));
    }
    for (int i = 0; i < 2; ++i) {
      auto r =
          Do("POST", "/api/rules",
             rule("mine" + std::to_string(i), "nod_" + std::to_string(1 + 2 * i), 9100 + i), cust_);
      ASSERT_EQ(r.status, 200) << r.body;
      clock_.Advance(std::chrono::seconds(1));
    }
  }

  static std::string rule(const std::string& name, const std::string& node, int port) {
    // The JSON is built by plain concatenation, so names and node ids must not contain quotes.
    return R"({"name":")" + name + R"(","node_id":")" + node +
           R"(","protocol":"tcp","listen_port":)" + std::to_string(port) +
           R"(,"target_host":"backend.example","target_port":80,"enabled":true})";
  }

  // The names (at key) of the items of a 200 reply, joined with commas.
  static std::string names(const test::HttpResponse& res, const std::string& list,
                           const std::string& key) {
    // A non-200 reply fails here; the loop then joins whatever the list holds, usually nothing.
    EXPECT_EQ(res.status, 200) << res.body;
    JsonReply j(res.body);
    std::string out;
    for (int64_t i = 0; i < j.Len("/" + list); ++i) {
      if (!out.empty()) out += ",";
      out += j.Str("/" + list + "/" + std::to_string(i) + "/" + key);
    }
    return out;
  }

  std::string admin_, cust_, cust_id_;
};

// Each bad value must give 400 and name its parameter. Limit accepts 1..500, so 0, 501, 999,
// empty, negative and text are refused. Offset must be a non-negative integer. A sort with two
// minus signs is refused.
TEST_F(ListAPITest, BadParametersAreRefusedByName) {
  struct Case {
    const char* target;
    const char* names;  // in the error text
  };
  const Case cases[] = {
      {"/api/nodes?limit=0", "invalid limit"},
      {"/api/nodes?limit=501", "invalid limit"},
      {"/api/nodes?limit=ten", "invalid limit"},
      {"/api/nodes?limit=-1", "invalid limit"},
      {"/api/nodes?limit=", "invalid limit"},
      {"/api/nodes?limit=5&offset=-2", "invalid offset"},
      {"/api/nodes?limit=5&offset=1.5", "invalid offset"},
      {"/api/nodes?limit=5&sort=secret", "invalid sort"},
      {"/api/nodes?limit=5&sort=--name", "invalid sort"},
      {"/api/nodes?limit=5&status=asleep", "invalid status"},
      {"/api/nodes?limit=5&include=secrets", "invalid include"},
      {"/api/rules?limit=999", "invalid limit"},
      {"/api/rules?limit=5&sort=target", "invalid sort"},
      {"/api/rules?limit=5&state=a%20b", "invalid state"},
      {"/api/rules?limit=5&node=%3Cx%3E", "invalid node"},
      {"/api/events?limit=0", "invalid limit"},
      {"/api/events?limit=5&sort=action", "invalid sort"},
      {"/api/diagnostics?view=summary&limit=x", "invalid limit"},
      {"/api/diagnostics?view=summary&limit=5&list=users", "invalid list"},
      {"/api/diagnostics?view=summary&limit=5&severity=loud", "invalid severity"},
      {"/api/diagnostics?view=summary&limit=5&list=nodes&sort=listen", "invalid sort"},
  };
  for (const Case& c : cases) {
    // Sent as the administrator, so a 400 cannot come from a permission refusal.
    auto res = Do("GET", c.target, "", admin_);
    EXPECT_EQ(res.status, 400) << c.target << ": " << res.body;
    EXPECT_NE(res.body.find(c.names), std::string::npos) << c.target << ": " << res.body;
  }
}

TEST_F(ListAPITest, WithoutLimitTheRepliesStayWhole) {
  // Without limit, offset, q and even the invalid sort=bogus are ignored rather than refused. All
  // five nodes come back, with no total, and items still carry last_ruleset.
  auto nodes = Do("GET", "/api/nodes?offset=2&q=zzz&sort=bogus", "", admin_);
  EXPECT_EQ(names(nodes, "items", "name"), "node-0,node-1,node-2,node-3,node-4");
  EXPECT_FALSE(JsonReply(nodes.body).Has("/total"));
  EXPECT_EQ(JsonReply(nodes.body).Str("/items/0/last_ruleset"), "table ip ferrymesh {}");
  auto rules = Do("GET", "/api/rules", "", admin_);
  EXPECT_EQ(JsonReply(rules.body).Len("/items"), 8);
  EXPECT_FALSE(JsonReply(rules.body).Has("/total"));
  // An ordinary user's whole list is their rules, with their counters and
  // reports only.
  auto own = Do("GET", "/api/rules", "", cust_);
  // Newest first: the customer sees only the two rules it made. It sees none of the counters, but
  // the same rule_version as the administrator.
  EXPECT_EQ(names(own, "items", "name"), "mine1,mine0");
  EXPECT_FALSE(JsonReply(own.body).Has("/total"));
  EXPECT_EQ(JsonReply(own.body).Len("/counters"), 0);
  EXPECT_EQ(JsonReply(own.body).Int("/rule_version"), JsonReply(rules.body).Int("/rule_version"));
  auto events = Do("GET", "/api/events", "", admin_);
  EXPECT_FALSE(JsonReply(events.body).Has("/total"));
  // Without limit, list=nodes and sort=health do not page the reply, and all eight rules are in
  // /rules.
  auto diag = Do("GET", "/api/diagnostics?view=summary&list=nodes&sort=health", "", admin_);
  EXPECT_EQ(JsonReply(diag.body).Len("/rules"), 8);
  EXPECT_FALSE(JsonReply(diag.body).Has("/total"));
}

TEST_F(ListAPITest, NodePagesForEachKindOfUser) {
  struct Case {
    const char* target;
    bool admin;
    const char* want;
    int64_t total;
  };
  // Total counts the filtered set before offset and limit. For example, online nodes 4, 2 and 0
  // sorted by -name with offset 1 give node-2,node-0 with a total of 3, and offset 9 gives an
  // empty page with a total of 5. The q match ignores case and also covers hostname and address.
  // The customer sees only node-1 and node-3, both offline.
  const Case cases[] = {
      {"/api/nodes?limit=2", true, "node-0,node-1", 5},
      {"/api/nodes?limit=2&offset=4", true, "node-4", 5},
      {"/api/nodes?limit=2&offset=9", true, "", 5},
      {"/api/nodes?limit=9&sort=-name", true, "node-4,node-3,node-2,node-1,node-0", 5},
      {"/api/nodes?limit=9&status=offline", true, "node-1,node-3", 2},
      {"/api/nodes?limit=9&q=special-HOST", true, "node-3", 1},
      {"/api/nodes?limit=9&q=100.4", true, "node-4", 1},
      {"/api/nodes?limit=9&status=online&sort=-name&offset=1", true, "node-2,node-0", 3},
      {"/api/nodes?limit=9", false, "node-1,node-3", 2},
      {"/api/nodes?limit=1&offset=1", false, "node-3", 2},
      {"/api/nodes?limit=9&q=node-0", false, "", 0},
      {"/api/nodes?limit=9&status=online", false, "", 0},
  };
  for (const Case& c : cases) {
    auto res = Do("GET", c.target, "", c.admin ? admin_ : cust_);
    EXPECT_EQ(names(res, "items", "name"), c.want) << c.target;
    EXPECT_EQ(JsonReply(res.body).Int("/total"), c.total) << c.target;
  }
  // The ruleset text only when asked for, and never to an ordinary user;
  // nor the host's insides.
  auto plain = Do("GET", "/api/nodes?limit=1", "", admin_);
  // A paged item omits last_ruleset unless include=ruleset is given. For the customer, include is
  // ignored, hostname is empty and the word "secret" appears nowhere in the body.
  EXPECT_FALSE(JsonReply(plain.body).Has("/items/0/last_ruleset")) << plain.body;
  EXPECT_EQ(JsonReply(plain.body).Str("/items/0/hostname"), "host");
  auto with = Do("GET", "/api/nodes?limit=1&include=ruleset", "", admin_);
  EXPECT_EQ(JsonReply(with.body).Str("/items/0/last_ruleset"), "table ip ferrymesh {}");
  auto theirs = Do("GET", "/api/nodes?limit=1&include=ruleset&q=node-3", "", cust_);
  EXPECT_FALSE(JsonReply(theirs.body).Has("/items/0/last_ruleset")) << theirs.body;
  EXPECT_EQ(JsonReply(theirs.body).Str("/items/0/hostname"), "");
  EXPECT_EQ(theirs.body.find("secret"), std::string::npos);
}

TEST_F(ListAPITest, RulePagesKeepEachUserToTheirOwn) {
  struct Case {
    std::string target;
    bool admin;
    const char* want;
    int64_t total;
  };
  // Worked from the creation order: limit 3 gives mine1,mine0,adm5, and offset 6 leaves adm1,adm0.
  // q=ADM matches names regardless of case, and q=9003 matches a listen port. The pending rules on
  // nod_1, ascending by created_at, are adm1, adm4, mine0. The customer naming nod_0 gets an empty
  // 200, not an error.
  const Case cases[] = {
      {"/api/rules?limit=3", true, "mine1,mine0,adm5", 8},
      {"/api/rules?limit=3&offset=6", true, "adm1,adm0", 8},
      {"/api/rules?limit=3&offset=8", true, "", 8},
      {"/api/rules?limit=9&sort=name&node=nod_0", true, "adm0,adm3", 2},
      {"/api/rules?limit=9&sort=-listen_port&q=ADM", true, "adm5,adm4,adm3,adm2,adm1,adm0", 6},
      {"/api/rules?limit=9&q=9003", true, "adm3", 1},
      {"/api/rules?limit=9&user=" + cust_id_, true, "mine1,mine0", 2},
      {"/api/rules?limit=9&state=pending&node=nod_1&sort=created_at", true, "adm1,adm4,mine0", 3},
      {"/api/rules?limit=9", false, "mine1,mine0", 2},
      {"/api/rules?limit=9&node=nod_0", false, "", 0},
      {"/api/rules?limit=9&user=" + cust_id_, false, "mine1,mine0", 2},
      {"/api/rules?limit=9&q=adm", false, "", 0},
  };
  for (const Case& c : cases) {
    auto res = Do("GET", c.target, "", c.admin ? admin_ : cust_);
    EXPECT_EQ(names(res, "items", "name"), c.want) << c.target;
    EXPECT_EQ(JsonReply(res.body).Int("/total"), c.total) << c.target;
    EXPECT_TRUE(JsonReply(res.body).Has("/rule_version")) << c.target;
  }
  // Another owner's rules are none, whoever is named.
  auto adm = JsonReply(Do("GET", "/api/me", "", admin_).body).Str("/user/id");
  // Naming the administrator's id does not widen the customer's view; the total stays 0.
  auto res = Do("GET", "/api/rules?limit=9&user=" + adm, "", cust_);
  EXPECT_EQ(JsonReply(res.body).Int("/total"), 0) << res.body;
}

TEST_F(ListAPITest, EventPagesAreForAdministrators) {
  // An ordinary user is refused the event list outright, rather than shown a filtered page.
  EXPECT_EQ(Do("GET", "/api/events?limit=5", "", cust_).status, 403);
  auto all = Do("GET", "/api/events?limit=500", "", admin_);
  const int64_t total = JsonReply(all.body).Int("/total");
  // At least one event for creating the user plus one for each of the eight rule saves.
  ASSERT_GE(total, 9);  // the user and the eight rules
  auto page = Do("GET", "/api/events?limit=2&offset=1", "", admin_);
  // The page at offset 1, limit 2 must match items 1 and 2 of the 500-item page, so paging keeps
  // the order of the full list.
  EXPECT_EQ(names(page, "items", "id"),
            JsonReply(all.body).Str("/items/1/id") + "," + JsonReply(all.body).Str("/items/2/id"));
  auto saves = Do("GET", "/api/events?limit=500&action=rule.save&user=" + cust_id_, "", admin_);
  EXPECT_EQ(JsonReply(saves.body).Int("/total"), 2) << saves.body;
  // q matches the action regardless of case: RULE.SAVE finds all eight saves, and the oldest one
  // is first under created_at.
  auto q = Do("GET", "/api/events?limit=1&q=RULE.SAVE&sort=created_at", "", admin_);
  EXPECT_EQ(JsonReply(q.body).Int("/total"), 8) << q.body;
  EXPECT_EQ(JsonReply(q.body).Str("/items/0/action"), "rule.save");
}

TEST_F(ListAPITest, DiagnosisPagesCoverWhatTheViewerMaySee) {
  struct Case {
    std::string target;
    bool admin;
    const char* list;
    const char* key;
    const char* want;
    int64_t total;
  };
  const std::string s = "/api/diagnostics?view=summary&limit=";
  // The list defaults to rules. Worked: q=adm sorted by name gives adm0..adm5, and offset 4 leaves
  // adm4,adm5 with a total of 6. user= with list=nodes gives that user's allowed nodes. The
  // customer sees only its own rules and allowed nodes.
  const Case cases[] = {
      {s + "2", true, "rules", "rule_name", "mine1,mine0", 8},
      {s + "9&sort=name&q=adm&offset=4", true, "rules", "rule_name", "adm4,adm5", 6},
      {s + "9&list=nodes&status=offline", true, "nodes", "node_name", "node-1,node-3", 2},
      {s + "9&list=nodes&user=" + cust_id_, true, "nodes", "node_name", "node-1,node-3", 2},
      {s + "9&user=" + cust_id_ + "&sort=created_at", true, "rules", "rule_name", "mine0,mine1", 2},
      {s + "9&node=nod_0&sort=name", true, "rules", "rule_name", "adm0,adm3", 2},
      {s + "9", false, "rules", "rule_name", "mine1,mine0", 2},
      {s + "9&list=nodes", false, "nodes", "node_name", "node-1,node-3", 2},
      {s + "9&q=adm", false, "rules", "rule_name", "", 0},
  };
  // Besides the items and total, each paged reply must leave the other list empty, although an
  // unpaged reply fills /rules.
  for (const Case& c : cases) {
    auto res = Do("GET", c.target, "", c.admin ? admin_ : cust_);
    EXPECT_EQ(names(res, c.list, c.key), c.want) << c.target;
    EXPECT_EQ(JsonReply(res.body).Int("/total"), c.total) << c.target;
    // The other list is empty on a page.
    EXPECT_EQ(JsonReply(res.body).Len(std::string(c.list) == "rules" ? "/nodes" : "/rules"), 0)
        << c.target;
  }
  auto adm = JsonReply(Do("GET", "/api/me", "", admin_).body).Str("/user/id");
  // As with rules, naming the administrator yields nothing. A node outside the customer's allowed
  // set is a 404 here, whereas the rule list answered an empty 200.
  auto res = Do("GET", s + "9&user=" + adm, "", cust_);
  EXPECT_EQ(JsonReply(res.body).Int("/total"), 0) << res.body;
  EXPECT_EQ(Do("GET", s + "9&node=nod_0", "", cust_).status, 404);
}

}  // namespace
}  // namespace fm::panel
