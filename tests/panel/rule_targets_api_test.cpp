// Rules with several targets over real HTTP: what a create or update may
// carry, how the targets are stored and kept, and each target's health from
// the node's reports in every rule the API hands out.
#include <gtest/gtest.h>

#include "account_http_fixture.h"
#include "panel/store/heartbeat.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

// Logs in as root and puts node "nod_edge" straight into the store, so every rule body built by
// Body can name node_ without going through the API.
class RuleTargetsAPITest : public AccountPanelTest {
 protected:
  void SetUp() override {
    AccountPanelTest::SetUp();
    token_ = Login("root", kRootPassword);
    Node n;
    n.id = node_;
    n.name = "edge";
    // The node is written with Mutate rather than over HTTP. ASSERT_TRUE stops SetUp if that write
    // fails, so no test runs against a store without the node.
    ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[n.id] = n; }));
  }

  // A rule body of the given port with extra members (each ",\"key\":value").
  std::string Body(int port, const std::string& extra) const {
    // Joins the fixed members, the port and extra into one JSON object. For example, Body(9000,
    // kTwo) gives
    // {"name":"pool","node_id":"nod_edge","protocol":"tcp","listen_port":9000,"targets":[...]}. So
    // extra must be empty or begin with a comma.
    std::string b = R"({"name":"pool","node_id":")" + node_ +
                    R"(","protocol":"tcp","listen_port":)" + std::to_string(port);
    b += extra;
    b += "}";
    return b;
  }

  // Creates a rule and returns its reply (failing the test on refusal).
  JsonReply Create(const std::string& body) {
    // EXPECT rather than ASSERT: a refused create is reported with its body, and the error reply
    // is still parsed and returned.
    auto res = Do("POST", "/api/rules", body, token_);
    EXPECT_EQ(res.status, 200) << body << ": " << res.body;
    return JsonReply(res.body);
  }

  // Sends one heartbeat as node_ through UpdateHeartbeat on the store, not over HTTP. It carries a
  // single report for the rule in state "applied" with the given target statuses, in the order
  // given.
  void Report(const std::string& rule, List<TargetStatus> status) {
    AgentHeartbeatRequest req;
    req.node_id = node_;
    RuleApplyReport rep;
    rep.rule_id = rule;
    rep.state = "applied";
    rep.target_status = std::move(status);
    req.rule_reports.push_back(rep);
    ASSERT_TRUE(UpdateHeartbeat(*store_, "127.0.0.1", req));
  }

  // Root's login token, passed with every request the tests make.
  std::string token_;
  std::string node_ = "nod_edge";
};

// Two targets: the first with weight 3, the second with no weight so it takes the default. The
// leading comma lets it be handed to Body as extra.
constexpr char kTwo[] =
    R"(,"targets":[{"host":"10.0.0.5","port":80,"weight":3},{"host":"app.example.com","port":8080}])";

// Each case is posted as a new rule on its own port. An empty error means the case must be
// accepted with 200. Otherwise it must get 400 with exactly "bad request: " followed by the case's
// reason.
TEST_F(RuleTargetsAPITest, BadRequestsAreRefusedWithTheirReason) {
  auto targets = [](int n) {
    std::string t = R"(,"targets":[)";
    for (int i = 0; i < n; ++i) {
      if (i) t += ",";
      t += R"({"host":"10.0.1.)" + std::to_string(i + 1) + R"(","port":80})";
    }
    return t + "]";
  };
  struct Case {
    const char* name;
    std::string extra;
    std::string error;  // "" when accepted
  };
  // A reason naming a position ("targets[1]: ...") must point at the failing target. Duplicates
  // are found whatever the letter case of the host, and are reported in lower case. "$END" is
  // filled in by the loop below.
  const Case cases[] = {
      {"two targets", kTwo, ""},
      {"sixteen targets", targets(16), ""},
      {"seventeen targets", targets(17), "too many targets (at most 16)"},
      {"loopback second target",
       R"(,"targets":[{"host":"10.0.0.5","port":80},{"host":"127.0.0.2","port":80}])",
       "targets[1]: target host must not be a loopback address"},
      {"localhost target",
       R"(,"targets":[{"host":"10.0.0.5","port":80},{"host":"localhost","port":80}])",
       "targets[1]: target host must not be localhost"},
      {"blank host", R"(,"targets":[{"host":"10.0.0.5","port":80},{"host":" ","port":80}])",
       "targets[1]: target host is required"},
      {"metadata address", R"(,"targets":[{"host":"169.254.169.254","port":80}])",
       "target host must not be a link-local address"},
      {"port 0", R"(,"targets":[{"host":"10.0.0.5","port":80},{"host":"10.0.0.6","port":0}])",
       "targets[1]: port out of range"},
      {"port 65536",
       R"(,"targets":[{"host":"10.0.0.5","port":80},{"host":"10.0.0.6","port":65536}])",
       "targets[1]: port out of range"},
      {"weight 101",
       R"(,"targets":[{"host":"10.0.0.5","port":80},{"host":"10.0.0.6","port":80,"weight":101}])",
       "targets[1]: weight must be between 1 and 100"},
      {"weight negative", R"(,"targets":[{"host":"10.0.0.5","port":80,"weight":-1}])",
       "targets[0]: weight must be between 1 and 100"},
      {"duplicate, letter case aside",
       R"(,"targets":[{"host":"App.example.com","port":80},{"host":"app.example.COM","port":80}])",
       "duplicate target app.example.com:80"},
      {"same host, other port",
       R"(,"targets":[{"host":"10.0.0.5","port":80},{"host":"10.0.0.5","port":81}])", ""},
      {"unknown balance", std::string(kTwo) + R"(,"balance":"random")",
       "balance must be failover, round_robin, or source_hash"},
      {"source hash", std::string(kTwo) + R"(,"balance":"source_hash")", ""},
      {"interval 0 is the default", std::string(kTwo) + R"(,"health_check":{"interval_s":0})", ""},
      {"interval 301", std::string(kTwo) + R"(,"health_check":{"interval_s":301})",
       "health check interval_s must be between 1 and 300"},
      {"timeout 99", std::string(kTwo) + R"(,"health_check":{"timeout_ms":99})",
       "health check timeout_ms must be between 100 and 10000"},
      {"rise 11", std::string(kTwo) + R"(,"health_check":{"rise":11})",
       "health check rise must be between 1 and 10"},
      {"fall negative", std::string(kTwo) + R"(,"health_check":{"fall":-1})",
       "health check fall must be between 1 and 10"},
      {"several targets on a port range", std::string(kTwo) + R"(,"listen_port_end":$END)",
       "a rule with several targets listens on one port, not a listen port range"},
      {"one target on a port range",
       R"(,"targets":[{"host":"10.0.0.5","port":80}],"listen_port_end":$END)", ""},
  };
  // Starts at 10000; the first case posts on 10010, the next on 10020, and so on.
  int port = 10000;
  for (const auto& c : cases) {
    port += 10;  // accepted rules must not collide
    std::string extra = c.extra;
    // Replaces the "$END" placeholder with port + 2. For example, at port 10210 listen_port_end
    // becomes 10212, so the range stays below the next case's port 10220.
    if (auto at = extra.find("$END"); at != std::string::npos) {
      extra.replace(at, 4, std::to_string(port + 2));
    }
    auto res = Do("POST", "/api/rules", Body(port, extra), token_);
    if (c.error.empty()) {
      EXPECT_EQ(res.status, 200) << c.name << ": " << res.body;
    } else {
      EXPECT_EQ(res.status, 400) << c.name << ": " << res.body;
      // The reason must match character for character after the "bad request: " prefix.
      EXPECT_EQ(JsonReply(res.body).Str("/error"), "bad request: " + c.error) << c.name;
    }
  }
}

// Checks what a create stores and returns: the first target mirrored into target_host/target_port,
// the default weight 1, and the default health-check values for any field the body leaves out.
TEST_F(RuleTargetsAPITest, TargetsAreStoredWithTheFirstAsTargetHost) {
  // Targets sent: target_host/target_port follow the first, the weight left
  // out is 1, the checks left out take their defaults.
  JsonReply two = Create(Body(9000, std::string(kTwo) + R"(,"health_check":{"interval_s":2})"));
  EXPECT_EQ(two.Str("/item/target_host"), "10.0.0.5");
  EXPECT_EQ(two.Int("/item/target_port"), 80);
  EXPECT_EQ(two.Int("/item/targets/0/weight"), 3);
  EXPECT_EQ(two.Int("/item/targets/1/weight"), 1);
  EXPECT_EQ(two.Int("/item/health_check/interval_s"), 2);
  // Only interval_s was sent. timeout_ms 1000, rise 2 and fall 3 are the defaults filled in on
  // save.
  EXPECT_EQ(two.Int("/item/health_check/timeout_ms"), 1000);
  EXPECT_EQ(two.Int("/item/health_check/rise"), 2);
  EXPECT_EQ(two.Int("/item/health_check/fall"), 3);
  EXPECT_FALSE(two.Has("/item/target_status")) << "no report yet";

  // Only target_host/target_port: one target of weight 1, no checks.
  JsonReply one =
      Create(Body(9001, R"(,"target_host":"10.0.0.9","target_port":443,"keep_client_ip":true)"));
  // A body with only target_host/target_port still gets a one-entry targets list built from them.
  EXPECT_EQ(one.Len("/item/targets"), 1);
  EXPECT_EQ(one.Str("/item/targets/0/host"), "10.0.0.9");
  EXPECT_EQ(one.Int("/item/targets/0/port"), 443);
  EXPECT_EQ(one.Int("/item/targets/0/weight"), 1);
  EXPECT_FALSE(one.Has("/item/health_check"));
  EXPECT_TRUE(one.Bool("/item/keep_client_ip"));
  // Reads back the first rule from the store itself, to show both targets are persisted and not
  // just echoed in the reply.
  const std::string id = two.Str("/item/id");
  EXPECT_EQ(Snapshot(*store_).rules.at(id).targets.size(), 2u);
}

// PUT replaces a rule, except the fields of several targets its body leaves
// out: a client that knows target_host alone replaces the first target and
// keeps the rest, the balance mode, the checks and the address switch.
TEST_F(RuleTargetsAPITest, UpdatesWithoutTargetsReplaceTheFirst) {
  // The rule starts with two targets, round_robin, fall 5 and keep_client_ip. The PUT below must
  // keep all of them.
  JsonReply created = Create(Body(
      9000, std::string(kTwo) +
                R"(,"balance":"round_robin","health_check":{"fall":5},"keep_client_ip":true)"));
  const std::string id = created.Str("/item/id");
  // Kept so the test can show a PUT bumps rule_version.
  const int64_t version = created.Int("/item/rule_version");

  // A body with target_host/target_port but no targets: only the first target's host and port
  // change.
  auto put = Do("PUT", "/api/rules/" + id,
                Body(9000, R"(,"target_host":"10.0.0.7","target_port":81,"enabled":true)"), token_);
  ASSERT_EQ(put.status, 200) << put.body;
  JsonReply kept(put.body);
  EXPECT_EQ(kept.Len("/item/targets"), 2);
  EXPECT_EQ(kept.Str("/item/targets/0/host"), "10.0.0.7");
  EXPECT_EQ(kept.Int("/item/targets/0/port"), 81);
  // The first target's weight of 3 survives, though the PUT sent no weight.
  EXPECT_EQ(kept.Int("/item/targets/0/weight"), 3);
  EXPECT_EQ(kept.Str("/item/targets/1/host"), "app.example.com");
  EXPECT_EQ(kept.Str("/item/balance"), "round_robin");
  EXPECT_EQ(kept.Int("/item/health_check/fall"), 5);
  EXPECT_TRUE(kept.Bool("/item/keep_client_ip"));
  EXPECT_GT(kept.Int("/item/rule_version"), version) << "the node must hear of it";

  // The first target replaced by the second is a duplicate.
  auto dup = Do("PUT", "/api/rules/" + id,
                Body(9000, R"(,"target_host":"app.example.com","target_port":8080)"), token_);
  EXPECT_EQ(dup.status, 400) << dup.body;
  EXPECT_EQ(JsonReply(dup.body).Str("/error"),
            "bad request: duplicate target app.example.com:8080");

  // Targets sent replace the list; fields sent empty clear what they hold.
  auto full = Do("PUT", "/api/rules/" + id,
                 Body(9000, R"(,"targets":[{"host":"10.0.0.8","port":80}],"balance":"",)"
                            R"("health_check":{},"keep_client_ip":false)"),
                 token_);
  ASSERT_EQ(full.status, 200) << full.body;
  JsonReply single(full.body);
  EXPECT_EQ(single.Len("/item/targets"), 1);
  EXPECT_EQ(single.Str("/item/target_host"), "10.0.0.8");
  EXPECT_FALSE(single.Has("/item/balance"));
  EXPECT_FALSE(single.Has("/item/health_check"));
  EXPECT_FALSE(single.Has("/item/keep_client_ip"));
}

// Checks that the list, the paged list and a PUT reply all carry per-target health taken from the
// node's last report, ordered like the rule's targets.
TEST_F(RuleTargetsAPITest, EveryRuleReplyCarriesTheTargetsHealth) {
  const std::string id = Create(Body(9000, kTwo)).Str("/item/id");
  clock_.Advance(std::chrono::seconds(1));  // the lists show the newest first
  const std::string single =
      Create(Body(9001, R"(,"target_host":"10.0.0.9","target_port":80)")).Str("/item/id");
  // The down target has an ip, a since time and an error. The check lambda below reads all three
  // back.
  TargetStatus down;
  down.host = "app.example.com";
  down.port = 8080;
  down.ip = "192.0.2.8";
  down.healthy = false;
  down.since = Time::FromUnix(1699999990);
  down.error = "connect: connection refused";
  TargetStatus up;
  up.host = "10.0.0.5";
  up.port = 80;
  up.ip = "10.0.0.5";
  up.healthy = true;
  TargetStatus stray = up;  // names no target of the rule: dropped
  stray.host = "10.9.9.9";
  // Reported out of order: replies follow the rule's target order.
  Report(id, List<TargetStatus>({down, stray, up}));
  // An empty report for the one-target rule: no target_status entries for it.
  Report(single, List<TargetStatus>());
  // The stray entry is already gone in the stored report, not only in what the API returns.
  EXPECT_EQ(Snapshot(*store_).rule_reports.at(id).target_status.size(), 2u);

  // The two reported targets lead the list in target order.
  auto check = [&](const JsonReply& j, const std::string& at, const std::string& what) {
    EXPECT_EQ(j.Str(at + "/target_status/0/host"), "10.0.0.5") << what;
    EXPECT_TRUE(j.Bool(at + "/target_status/0/healthy")) << what;
    EXPECT_EQ(j.Str(at + "/target_status/1/host"), "app.example.com") << what;
    EXPECT_FALSE(j.Bool(at + "/target_status/1/healthy")) << what;
    EXPECT_EQ(j.Str(at + "/target_status/1/ip"), "192.0.2.8") << what;
    EXPECT_EQ(j.Str(at + "/target_status/1/since"), Time::FromUnix(1699999990).Format()) << what;
    EXPECT_EQ(j.Str(at + "/target_status/1/error"), "connect: connection refused") << what;
  };
  // Newest first: the single-target rule, then the pool.
  JsonReply list(Do("GET", "/api/rules", "", token_).body);
  // Index 1 because the one-target rule, created a second later, comes first.
  ASSERT_EQ(list.Str("/items/1/id"), id);
  EXPECT_EQ(list.Len("/items/1/target_status"), 2);
  check(list, "/items/1", "list");
  EXPECT_FALSE(list.Has("/items/0/target_status")) << "one target: its probes tell";
  // The paged form must carry the same health. /error is printed if the request itself failed.
  JsonReply page(Do("GET", "/api/rules?limit=10", "", token_).body);
  ASSERT_EQ(page.Str("/items/1/id"), id) << page.Str("/error");
  EXPECT_EQ(page.Len("/items/1/target_status"), 2);
  check(page, "/items/1", "page");

  // A target added since the report reads as not checked yet.
  auto put = Do("PUT", "/api/rules/" + id,
                Body(9000, std::string(kTwo).replace(std::string(kTwo).size() - 1, 1,
                                                     R"(,{"host":"10.0.0.6","port":80}])")),
                token_);
  ASSERT_EQ(put.status, 200) << put.body;
  JsonReply saved(put.body);
  // The two reported targets keep their health from the earlier report after the update.
  check(saved, "/item", "single");
  EXPECT_EQ(saved.Len("/item/target_status"), 3) << "one entry per target";
  EXPECT_EQ(saved.Str("/item/target_status/2/host"), "10.0.0.6");
  EXPECT_FALSE(saved.Bool("/item/target_status/2/healthy"));
  // A target absent from the last report is shown unhealthy with this fixed error text, not
  // dropped.
  EXPECT_EQ(saved.Str("/item/target_status/2/error"), "not checked yet");
}

// Rules stored before rules had several targets read as their one target.
TEST_F(RuleTargetsAPITest, OldRulesReadWithOneTarget) {
  // Built with target_host/target_port only and an empty targets list, as a rule saved before
  // targets existed.
  ForwardRule old;
  old.id = "rul_old";
  old.name = "old";
  old.node_id = node_;
  old.protocol = "udp";
  old.listen_port = 5353;
  old.target_host = "10.0.0.53";
  old.target_port = 53;
  old.enabled = true;
  // Written straight into the store so that no API path fills in targets before the read.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.rules[old.id] = old; }));
  JsonReply list(Do("GET", "/api/rules", "", token_).body);
  // Index 0 because this is the only rule in the store.
  EXPECT_EQ(list.Len("/items/0/targets"), 1);
  EXPECT_EQ(list.Str("/items/0/targets/0/host"), "10.0.0.53");
  EXPECT_EQ(list.Int("/items/0/targets/0/port"), 53);
  EXPECT_EQ(list.Int("/items/0/targets/0/weight"), 1);
  EXPECT_TRUE(Snapshot(*store_).rules.at("rul_old").targets.empty()) << "filled on read";
}

}  // namespace
}  // namespace fm::panel
