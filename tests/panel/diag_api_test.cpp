// The dashboard and diagnosis endpoints over real HTTP on loopback, behind
// the session check, with a real store on a fake clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "panel/diag/diagnostics.h"
#include "panel/http/server.h"
#include "panel/store/accounts.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"
#include "test_http_client.h"

namespace fm::panel {
namespace {

// The same password is used for root at OpenStore and for every user the fixtures create, so
// Session can sign in anyone.
constexpr std::string_view kPassword = "diag-password-1";

class DiagAPITest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary directory and store file, plus a server on a kernel-chosen
  // loopback port (":0") serving on its own thread.
  void SetUp() override {
    char tmpl[] = "/tmp/fm-diag-api-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = OpenStore(dir_ + "/ferrymesh.db", "root", std::string(kPassword), clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.web_dir = dir_;
    o.threads = 2;
    // Server log lines are discarded.
    o.log = [](std::string_view) {};
    server_ = std::make_unique<Server>(store_.get(), std::move(o));
    ASSERT_TRUE(server_->Listen());
    // Serve runs on thread_ until Stop is called in TearDown.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // Stop comes first so that Serve returns and the join can finish. The server and store are
  // released before their directory is removed.
  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    server_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Sends a request with the given headers and no body to the test server's port.
  test::HttpResponse Do(std::string_view method, std::string_view path,
                        test::HeaderList headers = {}) {
    return test::HttpDo(server_->Port(), method, path, headers);
  }

  // Signs in (as the administrator by default) and returns the Cookie
  // header to send.
  test::HeaderList Session(std::string_view user = "root") {
    // The login body is built by concatenation with an empty totp_code. The user names used here
    // need no JSON escaping.
    std::string body = R"({"username":")" + std::string(user) + R"(","password":")" +
                       std::string(kPassword) + R"(","totp_code":""})";
    auto res = test::HttpDo(server_->Port(), "POST", "/api/auth/login", {}, body);
    EXPECT_EQ(res.status, 200) << res.body;
    std::string cookie = res.Header("Set-Cookie");
    // Keeps only the cookie's name=value, cut at the first ';'. Without a ';', find gives npos and
    // the whole header is kept.
    return {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  }

  std::string dir_;
  // A fixed start time keeps every age derived from clock_ the same in every run.
  FakeClock clock_{Time::FromUnix(1700000000)};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Without a cookie, both endpoints answer 401 with the same error body.
TEST_F(DiagAPITest, NeedsASession) {
  for (const char* path : {"/api/dashboard", "/api/diagnostics"}) {
    auto res = Do("GET", path);
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_EQ(res.body, "{\"error\":\"登录已失效\"}\n") << path;
  }
}

// The dashboard answers 200 with the same body to GET, POST and DELETE, even with the Origin and
// Content-Type headers of a browser change.
TEST_F(DiagAPITest, DashboardAnswersAnyMethod) {
  auto session = Session();
  auto with_origin = session;
  with_origin.emplace_back("Origin", "http://127.0.0.1");
  // As the browser client sends a change made with the session cookie.
  with_origin.emplace_back("Content-Type", "application/json");
  // An empty store: every count is zero, keys come in alphabetical order, the current rule version
  // is included, and the body ends in a newline.
  const std::string want =
      R"({"enabled_rules":0,"findings":[],"nodes":0,"online_nodes":0,"rule_version":)" +
      std::to_string(RuleVersion(*store_)) + "," + R"("rules":0})" + "\n";
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto res = Do(method, "/api/dashboard", with_origin);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8") << method;
    EXPECT_EQ(res.body, want) << method;
  }
}

TEST_F(DiagAPITest, DiagnosticsIsGetOnly) {
  auto session = Session();
  // Node and rule are written straight into the store's data, so the report has something to
  // describe.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    Node n;
    n.id = "nod_a";
    n.name = "alpha";
    n.last_seen_at = clock_.Now();
    d.nodes[n.id] = n;
    ForwardRule r;
    r.id = "rul_a";
    r.name = "web";
    r.node_id = n.id;
    r.protocol = "tcp";
    r.listen_port = 8080;
    r.target_host = "app.example.com";
    r.target_port = 80;
    r.enabled = true;
    d.rules[r.id] = r;
  }));

  auto res = Do("GET", "/api/diagnostics", session);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  // Diagnostics without a user is the report compared against the administrator's response. The
  // server adds a trailing newline.
  auto want = json::Encode(Diagnostics(*store_));
  ASSERT_TRUE(want);
  EXPECT_EQ(res.body, *want + "\n");

  // Unlike the dashboard, diagnostics refuses POST with 405.
  auto post = Do("POST", "/api/diagnostics", session);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "{\"error\":\"method not allowed\"}\n");
}

// Two ordinary users sharing node alpha; bob also has node beta, carol has
// gamma, and nobody's rules run on delta.
class DiagScopeAPITest : public DiagAPITest {
 protected:
  // The base SetUp must run first so the store and server exist before users and data are added.
  void SetUp() override {
    DiagAPITest::SetUp();
    // The first listed user acts as creator of bob and carol.
    User root = ListUsers(*store_).at(0);
    for (const char* name : {"bob", "carol"}) {
      auto u = CreateUser(*store_, root, name, kPassword, "user", "127.0.0.1");
      ASSERT_TRUE(u) << u.error().message();
      (name == std::string("bob") ? bob_ : carol_) = u->user;
    }
    ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
      auto add_node = [&](const char* id, const char* name, bool online) {
        Node n;
        n.id = id;
        n.name = name;
        n.last_ruleset = std::string("ruleset of ") + name;
        // Offline nodes (beta) keep last_seen_at unset.
        if (online) n.last_seen_at = clock_.Now();
        d.nodes[n.id] = n;
      };
      add_node("nod_alpha", "alpha", true);
      add_node("nod_beta", "beta", false);
      add_node("nod_gamma", "gamma", true);
      add_node("nod_delta", "delta", true);
      auto add_rule = [&](const char* id, const User& owner, const char* node, int port,
                          bool enabled, int age) {
        ForwardRule r;
        r.id = id;
        r.name = id;
        r.user_id = owner.id;
        r.node_id = node;
        r.protocol = "tcp";
        r.listen_port = port;
        r.target_host = "10.0.0.1";
        r.target_port = 80;
        r.enabled = enabled;
        // created_at is staggered 1 to 4 seconds back: rul_b1 is the newest and rul_c2 the oldest.
        r.created_at = clock_.Now().Add(-std::chrono::seconds(age));
        d.rules[r.id] = r;
      };
      add_rule("rul_b1", bob_, "nod_alpha", 8001, true, 1);
      add_rule("rul_b2", bob_, "nod_beta", 8002, false, 2);
      add_rule("rul_c1", carol_, "nod_alpha", 8003, true, 3);
      add_rule("rul_c2", carol_, "nod_gamma", 8004, true, 4);
      // Counters are keyed "rule|protocol", here for the two rules on alpha.
      d.counters["rul_b1|tcp"] = RuleCounter{"rul_b1", "tcp", 5, 500, clock_.Now()};
      d.counters["rul_c1|tcp"] = RuleCounter{"rul_c1", "tcp", 7, 700, clock_.Now()};
    }));
  }

  // Returns ids in report order, so the tests pin both membership and order.
  static std::vector<std::string> ruleIDs(const DiagnosisReport& r) {
    std::vector<std::string> out;
    for (const auto& x : r.rules) out.push_back(x.rule_id);
    return out;
  }
  static std::vector<std::string> nodeIDs(const DiagnosisReport& r) {
    std::vector<std::string> out;
    for (const auto& x : r.nodes) out.push_back(x.node_id);
    return out;
  }

  User bob_, carol_;
};

using Strings = std::vector<std::string>;

TEST_F(DiagScopeAPITest, OrdinaryUserSeesOwnRulesAndTheirNodesOnly) {
  auto session = Session("bob");
  auto res = Do("GET", "/api/diagnostics", session);
  ASSERT_EQ(res.status, 200) << res.body;
  auto want = Diagnostics(*store_, bob_, {});
  ASSERT_TRUE(want);
  // Bob sees only his two rules and the two nodes they run on, in this order.
  EXPECT_EQ(ruleIDs(*want), (Strings{"rul_b1", "rul_b2"}));
  EXPECT_EQ(nodeIDs(*want), (Strings{"nod_alpha", "nod_beta"}));
  EXPECT_EQ(res.body, *json::Encode(*want) + "\n");
  EXPECT_EQ(res.body.find("rul_c1"), std::string::npos) << "another user's rule leaked";
  // The "ruleset of" prefix set in SetUp must not appear anywhere in an ordinary user's report.
  EXPECT_EQ(res.body.find("ruleset of"), std::string::npos) << "a node's whole ruleset leaked";

  // Every entry reads as in the administrator's full report.
  DiagnosisReport full = Diagnostics(*store_);
  for (const auto& rd : want->rules) {
    auto it = std::find_if(full.rules.begin(), full.rules.end(),
                           [&](const RuleDiagnosis& x) { return x.rule_id == rd.rule_id; });
    ASSERT_NE(it, full.rules.end());
    EXPECT_EQ(*json::Encode(rd), *json::Encode(*it)) << rd.rule_id;
  }
  for (const auto& nd : want->nodes) {
    auto it = std::find_if(full.nodes.begin(), full.nodes.end(),
                           [&](const NodeDiagnosis& x) { return x.node_id == nd.node_id; });
    ASSERT_NE(it, full.nodes.end());
    // An administrator's node entry, once its ruleset is cleared, must encode exactly as the
    // user's entry does.
    NodeDiagnosis without_ruleset = *it;
    without_ruleset.ruleset.clear();
    EXPECT_EQ(*json::Encode(nd), *json::Encode(without_ruleset)) << nd.node_id;
  }
}

TEST_F(DiagScopeAPITest, DashboardCountsOnlyTheUsersPart) {
  auto bob = Do("GET", "/api/dashboard", Session("bob"));
  ASSERT_EQ(bob.status, 200) << bob.body;
  DashboardView want = Dashboard(*store_, bob_);
  // Bob's part: alpha and beta (2), of which only alpha is online, and b1 and b2, of which only b1
  // is enabled.
  EXPECT_EQ(want.nodes, 2);
  EXPECT_EQ(want.online_nodes, 1);
  EXPECT_EQ(want.rules, 2);
  EXPECT_EQ(want.enabled_rules, 1);
  EXPECT_EQ(bob.body, *json::Encode(want) + "\n");
  // The findings are the user's report's: beta is offline, so it is there;
  // nothing about carol's gamma rule.
  EXPECT_NE(bob.body.find("beta"), std::string::npos);
  EXPECT_EQ(bob.body.find("rul_c2"), std::string::npos);

  // Session() signs in as root, whose dashboard covers all four nodes and rules.
  auto admin = Do("GET", "/api/dashboard", Session());
  ASSERT_EQ(admin.status, 200);
  EXPECT_EQ(admin.body, *json::Encode(Dashboard(*store_)) + "\n");
  DashboardView all = Dashboard(*store_);
  EXPECT_EQ(all.nodes, 4);
  EXPECT_EQ(all.rules, 4);
}

TEST_F(DiagScopeAPITest, NodeAndRuleFilters) {
  struct Case {
    const char* user;
    const char* query;
    int status;
    Strings nodes;
    Strings rules;
    const char* error;
  };
  // Each case gives the user, query, status, expected node and rule ids in order, and the error
  // text for non-200. Another user's node or rule gives the same 404 as a missing one, nod_delta
  // comes with no rules, and an empty node= acts as no filter.
  const Case cases[] = {
      {"root", "?node=nod_alpha", 200, {"nod_alpha"}, {"rul_b1", "rul_c1"}, ""},
      {"root", "?rule=rul_c2", 200, {"nod_gamma"}, {"rul_c2"}, ""},
      {"root", "?node=nod_delta", 200, {"nod_delta"}, {}, ""},
      {"root", "?node=nod_alpha&rule=rul_c1", 200, {"nod_alpha"}, {"rul_c1"}, ""},
      {"root", "?node=nod_nope", 404, {}, {}, "node not found"},
      {"root", "?rule=rul_nope", 404, {}, {}, "rule not found"},
      {"bob", "?node=nod_alpha", 200, {"nod_alpha"}, {"rul_b1"}, ""},
      {"bob", "?rule=rul_b2", 200, {"nod_beta"}, {"rul_b2"}, ""},
      {"bob", "?node=nod_gamma", 404, {}, {}, "node not found"},
      {"bob", "?rule=rul_c1", 404, {}, {}, "rule not found"},
      {"bob", "?node=", 200, {"nod_alpha", "nod_beta"}, {"rul_b1", "rul_b2"}, ""},
  };
  // Sessions are cached so each user signs in only once.
  std::map<std::string, test::HeaderList> sessions;
  for (const Case& c : cases) {
    if (!sessions.contains(c.user)) sessions[c.user] = Session(c.user);
    std::string name = std::string(c.user) + " " + c.query;
    auto res = Do("GET", std::string("/api/diagnostics") + c.query, sessions[c.user]);
    ASSERT_EQ(res.status, c.status) << name << ": " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.body, "{\"error\":\"" + std::string(c.error) + "\"}\n") << name;
      continue;
    }
    DiagnosisReport got;
    ASSERT_TRUE(json::Decode(res.body, got)) << name;
    EXPECT_EQ(nodeIDs(got), c.nodes) << name;
    EXPECT_EQ(ruleIDs(got), c.rules) << name;
    // The findings are exactly those of the entries.
    size_t findings = 0;
    for (const auto& n : got.nodes) findings += n.findings.size();
    for (const auto& r : got.rules) findings += r.findings.size();
    EXPECT_EQ(got.findings.size(), findings) << name;
  }
}

// The summary view against the full report, with histories behind the
// judgements: a recent target address change, packets without bytes, a
// rising conntrack.
class DiagSummaryAPITest : public DiagScopeAPITest {
 protected:
  void SetUp() override {
    DiagScopeAPITest::SetUp();
    ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
      auto ago = [&](int s) { return clock_.Now().Add(-std::chrono::seconds(s)); };
      for (const char* id : {"rul_b1", "rul_c1", "rul_c2"}) {
        auto& h = d.target_history[id];
        for (int i = 0; i < 6; ++i) {
          h.push_back({ago(3600 - i * 600 + 60), id, "app.example.com",
                       "192.0.2." + std::to_string(i % 2 == 0 || id[5] == '2' ? 1 : 10 + i)});
        }
      }
      // rul_c1's packets rise from 100 to 400 with zero bytes. rul_b1's bytes rise alongside its
      // packets.
      d.counter_history["rul_c1|tcp"] = {{ago(60), "rul_c1", "tcp", 100, 0},
                                         {ago(10), "rul_c1", "tcp", 400, 0}};
      d.counter_history["rul_b1|tcp"] = {{ago(90), "rul_b1", "tcp", 10, 1000},
                                         {ago(30), "rul_b1", "tcp", 70, 9000}};
      // Alpha's conntrack goes from 100 to 400 of a maximum of 1000 over 100 seconds.
      d.nodes["nod_alpha"].last_metrics.conntrack_max = 1000;
      d.metric_history["nod_alpha"] = {{ago(120), {}}, {ago(20), {}}};
      d.metric_history["nod_alpha"][0].metrics.conntrack_count = 100;
      d.metric_history["nod_alpha"][1].metrics.conntrack_count = 400;
    }));
  }

  // The report as the given user reads it over HTTP.
  DiagnosisReport Fetch(const test::HeaderList& session, const std::string& query) {
    // Uses EXPECT, since ASSERT cannot be used in a function that returns a value. A failed
    // request still returns whatever was decoded.
    auto res = Do("GET", "/api/diagnostics" + query, session);
    EXPECT_EQ(res.status, 200) << query << ": " << res.body;
    DiagnosisReport r;
    EXPECT_TRUE(json::Decode(res.body, r)) << query;
    return r;
  }
};

TEST_F(DiagSummaryAPITest, SummaryJudgesAsTheFullReportWithoutTheBulkyParts) {
  struct Case {
    const char* user;
    const char* filter;  // "" or "node=..&rule=.."
  };
  const Case cases[] = {
      {"root", ""},
      {"root", "node=nod_alpha"},
      {"root", "rule=rul_c1"},
      {"root", "node=nod_alpha&rule=rul_b1"},
      {"bob", ""},
      {"bob", "rule=rul_b1"},
      {"carol", "node=nod_alpha"},
  };
  bool saw_ruleset = false, saw_history = false, saw_cause_from_history = false;
  std::map<std::string, test::HeaderList> sessions;
  for (const Case& c : cases) {
    if (!sessions.contains(c.user)) sessions[c.user] = Session(c.user);
    const auto& session = sessions[c.user];
    std::string name = std::string(c.user) + " ?" + c.filter;
    // sep joins view= to an existing filter. With no filter, q is just "?", giving "?view=full".
    std::string sep = *c.filter ? "&" : "";
    std::string q = std::string("?") + c.filter;
    auto full_res = Do("GET", "/api/diagnostics" + q, session);
    ASSERT_EQ(full_res.status, 200) << name;
    // "full" is the default, byte for byte.
    EXPECT_EQ(Do("GET", "/api/diagnostics" + q + sep + "view=full", session).body, full_res.body)
        << name;
    auto summary_res = Do("GET", "/api/diagnostics" + q + sep + "view=summary", session);
    ASSERT_EQ(summary_res.status, 200) << name << ": " << summary_res.body;
    // The summary drops every "ruleset" and "resolved_at" key and must be strictly shorter than
    // the full report.
    EXPECT_EQ(summary_res.body.find("\"ruleset\""), std::string::npos) << name;
    EXPECT_EQ(summary_res.body.find("\"resolved_at\""), std::string::npos) << name;
    EXPECT_LT(summary_res.body.size(), full_res.body.size()) << name;

    DiagnosisReport full, summary;
    ASSERT_TRUE(json::Decode(full_res.body, full)) << name;
    ASSERT_TRUE(json::Decode(summary_res.body, summary)) << name;
    // Findings must be identical between summary and full.
    EXPECT_EQ(*json::Encode(summary.findings), *json::Encode(full.findings)) << name;
    EXPECT_FALSE(full.findings.empty()) << name;
    // Entry by entry the same, once the left-out parts are taken away.
    ASSERT_EQ(summary.nodes.size(), full.nodes.size()) << name;
    for (size_t i = 0; i < full.nodes.size(); ++i) {
      NodeDiagnosis n = full.nodes[i];
      saw_ruleset |= !n.ruleset.empty();
      n.ruleset.clear();
      EXPECT_EQ(*json::Encode(summary.nodes[i]), *json::Encode(n)) << name << " " << n.node_id;
    }
    ASSERT_EQ(summary.rules.size(), full.rules.size()) << name;
    for (size_t i = 0; i < full.rules.size(); ++i) {
      RuleDiagnosis r = full.rules[i];
      saw_history |= r.target_history.size() == 6;
      saw_cause_from_history |= r.likely_cause.starts_with("目标域名近期解析到新 IP");
      // The full entry's history is swapped for an empty List. The summary's history must be null,
      // and everything else must encode the same.
      r.target_history = List<TargetIPSample>();
      EXPECT_TRUE(summary.rules[i].target_history.IsNull()) << name << " " << r.rule_id;
      EXPECT_EQ(*json::Encode(summary.rules[i]), *json::Encode(r)) << name << " " << r.rule_id;
    }
  }
  // The fixture reaches every left-out part and the judgements built on them.
  EXPECT_TRUE(saw_ruleset);
  EXPECT_TRUE(saw_history);
  EXPECT_TRUE(saw_cause_from_history);
}

TEST_F(DiagSummaryAPITest, SummaryMatchesTheReportBuiltInProcess) {
  // The summary over HTTP must equal the in-process summary built for the root user found by name.
  auto res = Do("GET", "/api/diagnostics?view=summary", Session());
  ASSERT_EQ(res.status, 200);
  auto users = ListUsers(*store_);
  auto root =
      std::find_if(users.begin(), users.end(), [](const User& u) { return u.username == "root"; });
  ASSERT_NE(root, users.end());
  auto want = Diagnostics(*store_, *root, {}, ReportDetail::Summary);
  ASSERT_TRUE(want);
  EXPECT_EQ(res.body, *json::Encode(*want) + "\n");
}

// An administrator's report on one node or rule reads only its records
// from the store; it must equal the whole fleet's inputs narrowed.
TEST_F(DiagSummaryAPITest, AdministratorsFilteredReportIsTheWholeInputsNarrowed) {
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    // The orphan is a copy of rul_c2 on a node that does not exist. Added alongside it are an
    // extra udp counter and apply reports for three rules, where only rul_c1 is in error.
    ForwardRule orphan = d.rules.at("rul_c2");
    orphan.id = "rul_orphan";
    orphan.node_id = "nod_gone";
    orphan.listen_port = 8009;
    d.rules[orphan.id] = orphan;
    d.counters["rul_c1|udp"] = RuleCounter{"rul_c1", "udp", 3, 300, clock_.Now()};
    d.counters["rul_orphan|tcp"] = RuleCounter{"rul_orphan", "tcp", 1, 10, clock_.Now()};
    for (const char* id : {"rul_b1", "rul_c1", "rul_orphan"}) {
      RuleApplyReport rep;
      rep.rule_id = id;
      rep.state = id == std::string("rul_c1") ? "error" : "ok";
      rep.message = "listen port busy";
      rep.target_ip = "192.0.2.1";
      rep.checked_at = clock_.Now();
      d.rule_reports[id] = rep;
    }
  }));
  auto users = ListUsers(*store_);
  auto root =
      std::find_if(users.begin(), users.end(), [](const User& u) { return u.username == "root"; });
  ASSERT_NE(root, users.end());
  // now is taken once and the clock does not move, so both paths judge the same instant.
  const Time now = clock_.Now();
  // Scopes include a missing node, a missing rule, both missing, and a rule paired with a node it
  // is not on (nod_gamma with rul_c1).
  const DiagnosisScope scopes[] = {
      {"nod_alpha", ""},  {"nod_beta", ""},         {"nod_delta", ""},         {"", "rul_c2"},
      {"", "rul_orphan"}, {"nod_alpha", "rul_c1"},  {"nod_gamma", "rul_c1"},   {"nod_nope", ""},
      {"", "rul_nope"},   {"nod_nope", "rul_nope"}, {"nod_alpha", "rul_nope"},
  };
  for (const DiagnosisScope& scope : scopes) {
    const std::string name = scope.node_id + "/" + scope.rule_id;
    // Inputs are read anew for each scope, since the previous ones were moved into
    // BuildDiagnosisReport.
    DiagnosisInputs in = readDiagnosisInputs(*store_, now);
    const ScopeResult want_result = NarrowSubjects(in.nodes, in.rules, *root, scope);
    auto got = Diagnostics(*store_, *root, scope);
    // A scope that narrows to an error must make Diagnostics fail with that same ScopeResult.
    if (want_result != ScopeResult::Ok) {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error(), want_result) << name;
      continue;
    }
    ASSERT_TRUE(got) << name;
    // Keeps only the narrowed subjects' records, then builds the report the filtered call must
    // match byte for byte.
    KeepRecordsOf(in);
    EXPECT_EQ(*json::Encode(*got), *json::Encode(BuildDiagnosisReport(std::move(in), now))) << name;
  }
}

TEST_F(DiagSummaryAPITest, BadViewIsRefusedBeforeTheFilters) {
  auto session = Session();
  // Wrong case, a trailing encoded space, a comma list and "0" are all refused. A bad view next to
  // a missing node gives 400, not 404, so the view is checked before the filters are looked up.
  for (const char* q : {"?view=bogus", "?view=Summary", "?view=summary%20", "?view=full,summary",
                        "?view=bogus&node=nod_nope", "?rule=rul_c1&view=0"}) {
    auto res = Do("GET", std::string("/api/diagnostics") + q, session);
    EXPECT_EQ(res.status, 400) << q;
    EXPECT_EQ(res.body, "{\"error\":\"invalid view: use full or summary\"}\n") << q;
  }
  // An empty value is the default, and a filter's 404 stays as it was.
  EXPECT_EQ(Do("GET", "/api/diagnostics?view=", session).status, 200);
  // A valid view with a missing node still gives the filter's 404.
  auto missing = Do("GET", "/api/diagnostics?view=summary&node=nod_nope", session);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"node not found\"}\n");
}

}  // namespace
}  // namespace fm::panel
