// GET /metrics over real HTTP: a panel with a real store serving the scrape
// behind its bearer token, and the panel program taking the token from its
// flag or environment.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/records.h"
#include "panel/http/server.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/store/heartbeat.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"
#include "prom_text.h"
#include "test_http_client.h"

namespace fm::panel {
namespace {

using test::HttpResponse;
using test::ParsePromText;

constexpr const char* kToken = "scrape-secret-0123456789";

class MetricsScrape : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fm-metrics-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = OpenStore(dir_ + "/ferrymesh.db", "admin", "correct horse");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    admin_ = Snapshot(*store_).users.begin()->second;
  }
  void TearDown() override {
    stopServer();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void startServer(std::string token) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.web_dir = dir_;
    o.threads = 2;
    o.log = [](std::string_view) {};
    o.metrics_token = std::move(token);
    server_ = std::make_unique<Server>(store_.get(), std::move(o));
    auto st = server_->Listen();
    ASSERT_TRUE(st) << st.error().message();
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void stopServer() {
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  HttpResponse scrape(const std::string& authorization, const std::string& method = "GET") {
    test::HeaderList h;
    if (!authorization.empty()) h.push_back({"Authorization", authorization});
    return test::HttpDo(server_->Port(), method, "/metrics", h);
  }

  // A registered node "edge-1" with one heartbeat carrying metrics and the
  // counters of one rule whose name needs escaping.
  void seedFleet() {
    auto tok = CreateNodeToken(*store_, "edge-1", 1);
    ASSERT_TRUE(tok);
    AgentRegisterRequest reg;
    reg.token = tok->plain_token;
    reg.name = "edge-1";
    auto node = RegisterNode(*store_, "127.0.0.1", reg);
    ASSERT_TRUE(node) << node.error().message();
    node_id_ = node->node_id;

    ForwardRule r;
    r.name = "web \"east\" C:\\path";
    r.node_id = node_id_;
    r.protocol = "both";
    r.listen_port = 8080;
    r.target_host = "10.0.0.2";
    r.target_port = 80;
    r.enabled = true;
    auto saved = SaveRule(*store_, admin_, r, "127.0.0.1");
    ASSERT_TRUE(saved) << saved.error().message();
    rule_id_ = saved->id;

    AgentHeartbeatRequest hb;
    hb.node_id = node_id_;
    hb.metrics.load1 = 0.5;
    hb.metrics.cpu_percent = 25;
    hb.metrics.memory_total = 4096;
    hb.metrics.memory_used = 1024;
    hb.metrics.conntrack_count = 300;
    hb.metrics.conntrack_max = 1000;
    hb.metrics.tcp_out_segments = 1000;
    hb.metrics.tcp_retrans_segments = 20;
    RuleCounter tcp{rule_id_, "tcp", 10, 12345, {}, 4};
    RuleCounter udp{rule_id_, "udp", 3, 456, {}};
    hb.counters = std::vector<RuleCounter>{tcp, udp};
    auto v = UpdateHeartbeat(*store_, "127.0.0.1", hb);
    ASSERT_TRUE(v) << v.error().message();

    // A second node with a rule of its own: every rule series names its own
    // node.
    tok = CreateNodeToken(*store_, "edge-2", 1);
    ASSERT_TRUE(tok);
    reg.token = tok->plain_token;
    reg.name = "edge-2";
    auto node2 = RegisterNode(*store_, "127.0.0.1", reg);
    ASSERT_TRUE(node2) << node2.error().message();
    r.name = "second";
    r.node_id = node2->node_id;
    saved = SaveRule(*store_, admin_, r, "127.0.0.1");
    ASSERT_TRUE(saved) << saved.error().message();
    second_rule_id_ = saved->id;
    hb = AgentHeartbeatRequest();
    hb.node_id = node2->node_id;
    hb.counters = std::vector<RuleCounter>{{second_rule_id_, "tcp", 1, 2, {}}};
    v = UpdateHeartbeat(*store_, "127.0.0.1", hb);
    ASSERT_TRUE(v) << v.error().message();
  }

  std::string dir_;
  std::unique_ptr<Store> store_;
  User admin_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  std::string node_id_, rule_id_, second_rule_id_;
};

TEST_F(MetricsScrape, DisabledWithoutTokenIsNotFound) {
  startServer("");
  for (std::string auth :
       {std::string(), std::string("Bearer ") + kToken, std::string("Bearer ")}) {
    HttpResponse res = scrape(auth);
    EXPECT_EQ(res.status, 404) << auth;
    EXPECT_EQ(res.body, "{\"error\":\"not found\"}\n") << auth;
  }
  // The health reply is untouched.
  HttpResponse health = test::HttpDo(server_->Port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\":true,\"version\":\"0.1.0-dev\"}\n");
}

TEST_F(MetricsScrape, RefusesMissingOrWrongToken) {
  startServer(kToken);
  const std::string right = std::string("Bearer ") + kToken;
  struct Case {
    const char* name;
    std::string auth;
  } cases[] = {
      {"no header", ""},
      {"wrong token", "Bearer not-the-token"},
      {"token prefix", right.substr(0, right.size() - 1)},
      {"token plus more", right + "x"},
      {"basic scheme", std::string("Basic ") + kToken},
      {"token without scheme", kToken},
      {"empty bearer", "Bearer "},
  };
  for (const auto& c : cases) {
    HttpResponse res = scrape(c.auth);
    EXPECT_EQ(res.status, 401) << c.name;
    EXPECT_EQ(res.body, "{\"error\":\"unauthorized\"}\n") << c.name;
    EXPECT_EQ(res.Header("WWW-Authenticate"), "Bearer realm=\"ferrymesh\"") << c.name;
    EXPECT_EQ(res.body.find("ferrymesh_"), std::string::npos) << c.name;
  }
  // Scheme letter case does not matter; other methods are refused.
  EXPECT_EQ(scrape(std::string("bearer ") + kToken).status, 200);
  EXPECT_EQ(scrape(right, "POST").status, 405);
}

TEST_F(MetricsScrape, ServesFleetNodeAndRuleSeries) {
  seedFleet();
  startServer(kToken);
  HttpResponse res = scrape(std::string("Bearer ") + kToken);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The security headers still apply.
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");

  auto m = ParsePromText(res.body);
  ASSERT_EQ(m.error, "") << res.body;
  EXPECT_EQ(m.Value("ferrymesh_build_info", {{"version", "0.1.0-dev"}}), 1);

  // Fleet.
  EXPECT_EQ(m.Value("ferrymesh_nodes", {{"status", "online"}}), 2);
  EXPECT_EQ(m.Value("ferrymesh_nodes", {{"status", "offline"}}), 0);
  EXPECT_EQ(m.Value("ferrymesh_rules", {{"apply_state", "pending"}}), 2);
  EXPECT_EQ(m.Value("ferrymesh_rules", {{"apply_state", "applied"}}), 0);
  EXPECT_EQ(m.Value("ferrymesh_rules_enabled"), 2);
  EXPECT_EQ(m.Value("ferrymesh_rule_version"), RuleVersion(*store_));
  EXPECT_EQ(m.types["ferrymesh_rule_version"], "gauge");

  // Per node.
  const std::map<std::string, std::string> node = {{"node_id", node_id_}, {"node", "edge-1"}};
  EXPECT_EQ(m.Value("ferrymesh_node_online", node), 1);
  EXPECT_EQ(m.Value("ferrymesh_node_load1", node), 0.5);
  EXPECT_EQ(m.Value("ferrymesh_node_cpu_usage_ratio", node), 0.25);
  EXPECT_EQ(m.Value("ferrymesh_node_memory_used_bytes", node), 1024);
  EXPECT_EQ(m.Value("ferrymesh_node_memory_total_bytes", node), 4096);
  EXPECT_EQ(m.Value("ferrymesh_node_conntrack_entries", node), 300);
  EXPECT_EQ(m.Value("ferrymesh_node_conntrack_usage_ratio", node), 0.3);
  EXPECT_EQ(m.Value("ferrymesh_node_tcp_retransmission_ratio", node), 0.02);
  auto age = m.Value("ferrymesh_node_heartbeat_age_seconds", node);
  ASSERT_TRUE(age);
  EXPECT_GE(*age, 0);
  EXPECT_LT(*age, 60);

  // Per rule: the name comes back unescaped, the line carries it escaped.
  const std::string rule_name = "web \"east\" C:\\path";
  EXPECT_EQ(
      m.Value(
          "ferrymesh_rule_bytes_total",
          {{"rule_id", rule_id_}, {"rule", rule_name}, {"node", "edge-1"}, {"protocol", "tcp"}}),
      12345);
  EXPECT_EQ(m.Value("ferrymesh_rule_packets_total", {{"rule_id", rule_id_}, {"protocol", "udp"}}),
            3);
  EXPECT_EQ(
      m.Value("ferrymesh_rule_connections_total", {{"rule_id", rule_id_}, {"protocol", "tcp"}}), 4);
  EXPECT_EQ(m.Value("ferrymesh_rule_bytes_total",
                    {{"rule_id", second_rule_id_}, {"rule", "second"}, {"node", "edge-2"}}),
            2);
  EXPECT_EQ(m.Find("ferrymesh_rule_bytes_total", {{"node", "edge-1"}}).size(), 2u);
  EXPECT_EQ(m.types["ferrymesh_rule_bytes_total"], "counter");
  EXPECT_NE(res.body.find("rule=\"web \\\"east\\\" C:\\\\path\""), std::string::npos);

  // Process families are present even before anything was counted.
  for (const char* family :
       {"ferrymesh_http_requests_total", "ferrymesh_http_request_duration_seconds",
        "ferrymesh_agent_heartbeats_total", "ferrymesh_store_commit_duration_seconds",
        "ferrymesh_sign_ins_total"}) {
    EXPECT_TRUE(m.types.count(family)) << family;
  }

  // A deleted rule's series go away with it.
  ASSERT_TRUE(DeleteRule(*store_, admin_, rule_id_, "127.0.0.1"));
  m = ParsePromText(scrape(std::string("Bearer ") + kToken).body);
  EXPECT_TRUE(m.Find("ferrymesh_rule_bytes_total", {{"rule_id", rule_id_}}).empty());
  EXPECT_EQ(m.Find("ferrymesh_rule_bytes_total").size(), 1u);
}

// The hooks in the request path: every route counts its replies by status,
// heartbeats count as accepted or refused by reason, sign-ins by outcome, and
// every save times its commit.
TEST_F(MetricsScrape, CountsRequestsHeartbeatsSignInsAndCommits) {
  seedFleet();
  startServer(kToken);
  metrics::PanelMetrics& pm = metrics::Process();
  const uint64_t signed_in = pm.sign_ins.Value({"success"});
  const uint64_t wrong = pm.sign_ins.Value({"wrong_credentials"});
  const uint64_t accepted = pm.heartbeats.Value({"accepted", "ok"});
  const uint64_t bad_sig = pm.heartbeats.Value({"refused", "invalid_signature"});
  const uint64_t unknown = pm.heartbeats.Value({"refused", "unknown_node"});
  const uint64_t beats_200 = pm.requests.Value({"/api/agent/heartbeat", "200"});
  const uint64_t login_401 = pm.requests.Value({"/api/auth/login", "401"});
  const uint64_t commits = pm.store_commit_seconds.Count({});

  const uint16_t port = server_->Port();
  EXPECT_EQ(test::HttpDo(port, "POST", "/api/auth/login", {},
                         R"({"username":"admin","password":"correct horse"})")
                .status,
            200);
  EXPECT_EQ(test::HttpDo(port, "POST", "/api/auth/login", {},
                         R"({"username":"admin","password":"wrong"})")
                .status,
            401);
  EXPECT_EQ(test::HttpDo(port, "GET", "/api/auth/login").status, 405);  // no attempt

  auto secret = NodeSecret(*store_, node_id_);
  ASSERT_TRUE(secret);
  auto beat = [&](const std::string& node, const std::string& key) {
    AgentHeartbeatRequest hb;
    hb.node_id = node;
    std::string body = *json::Encode(hb);
    std::string ts = std::to_string(store_->clock().Now().Unix());
    std::string nonce = *RandomToken(18);
    std::string sig = HMACSHA256Hex(key, ts + "\n" + nonce + "\n" + body);
    return test::HttpDo(port, "POST", "/api/agent/heartbeat",
                        {{"Content-Type", "application/json"},
                         {"X-Node-ID", node},
                         {"X-Timestamp", ts},
                         {"X-Nonce", nonce},
                         {"X-Signature", sig}},
                        body)
        .status;
  };
  EXPECT_EQ(beat(node_id_, *secret), 200);
  EXPECT_EQ(beat(node_id_, "not-the-secret"), 401);
  EXPECT_EQ(beat("nod_doesnotexist", *secret), 401);

  EXPECT_EQ(pm.sign_ins.Value({"success"}) - signed_in, 1u);
  EXPECT_EQ(pm.sign_ins.Value({"wrong_credentials"}) - wrong, 1u);
  EXPECT_EQ(pm.heartbeats.Value({"accepted", "ok"}) - accepted, 1u);
  EXPECT_EQ(pm.heartbeats.Value({"refused", "invalid_signature"}) - bad_sig, 1u);
  EXPECT_EQ(pm.heartbeats.Value({"refused", "unknown_node"}) - unknown, 1u);
  EXPECT_EQ(pm.requests.Value({"/api/agent/heartbeat", "200"}) - beats_200, 1u);
  EXPECT_EQ(pm.requests.Value({"/api/auth/login", "401"}) - login_401, 1u);
  // The sign-in and the accepted heartbeat each saved the document.
  EXPECT_GE(pm.store_commit_seconds.Count({}) - commits, 2u);

  auto m = ParsePromText(scrape(std::string("Bearer ") + kToken).body);
  ASSERT_EQ(m.error, "");
  EXPECT_TRUE(m.Value("ferrymesh_agent_heartbeats_total",
                      {{"result", "refused"}, {"reason", "invalid_signature"}}));
  EXPECT_TRUE(m.Value("ferrymesh_sign_ins_total", {{"outcome", "success"}}));
  EXPECT_TRUE(
      m.Value("ferrymesh_http_requests_total", {{"route", "/api/auth/login"}, {"code", "200"}}));
  EXPECT_TRUE(m.Value("ferrymesh_http_request_duration_seconds_count",
                      {{"route", "/api/agent/heartbeat"}}));
  EXPECT_TRUE(m.Value("ferrymesh_store_commit_duration_seconds_bucket", {{"le", "+Inf"}}));
  // Unknown paths all count under the catch-all route, not one series each.
  test::HttpDo(port, "GET", "/some/page/1");
  test::HttpDo(port, "GET", "/some/page/2");
  m = ParsePromText(scrape(std::string("Bearer ") + kToken).body);
  for (const auto* s : m.Find("ferrymesh_http_requests_total")) {
    EXPECT_FALSE(s->labels.at("route").starts_with("/some/")) << s->labels.at("route");
  }
  EXPECT_FALSE(m.Find("ferrymesh_http_requests_total", {{"route", "/"}}).empty());
}

// Every series the Grafana dashboard queries exists in a real scrape, so the
// dashboard cannot drift from the names the panel writes.
TEST_F(MetricsScrape, DashboardQueriesOnlyExistingSeries) {
  seedFleet();
  startServer(kToken);
  auto m = ParsePromText(scrape(std::string("Bearer ") + kToken).body);
  ASSERT_EQ(m.error, "");

  std::ifstream in(std::string(FM_SOURCE_DIR) + "/contrib/grafana/ferrymesh-dashboard.json");
  ASSERT_TRUE(in) << "dashboard file missing";
  std::stringstream text;
  text << in.rdbuf();
  const std::string dashboard = text.str();
  std::set<std::string> names;
  const std::regex metric("ferrymesh_[a-z0-9_]+");
  for (auto it = std::sregex_iterator(dashboard.begin(), dashboard.end(), metric);
       it != std::sregex_iterator(); ++it) {
    std::string name = it->str();
    for (std::string suffix : {"_bucket", "_sum", "_count"}) {
      if (name.ends_with(suffix) && m.types.count(name.substr(0, name.size() - suffix.size()))) {
        name.resize(name.size() - suffix.size());
      }
    }
    names.insert(name);
  }
  EXPECT_GE(names.size(), 15u);
  for (const auto& name : names) {
    EXPECT_TRUE(m.types.count(name)) << name << " is queried but never written";
  }
}

// The program reads the token from -metrics-token, else FERRYMESH_METRICS_TOKEN.
TEST(MetricsProgram, TokenFromFlagOrEnvironment) {
  char tmpl[] = "/tmp/fm-metrics-prog-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string panel = std::string(FM_BINARY_DIR) + "/ferrymesh-panel";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string good;  // the token that must work; "" when disabled
  } cases[] = {
      {"disabled", {}, {}, ""},
      {"environment", {}, {{"FERRYMESH_METRICS_TOKEN", "from-env"}}, "from-env"},
      {"flag wins",
       {"-metrics-token", "from-flag"},
       {{"FERRYMESH_METRICS_TOKEN", "from-env"}},
       "from-flag"},
      {"empty environment is unset", {}, {{"FERRYMESH_METRICS_TOKEN", ""}}, ""},
  };
  for (const auto& c : cases) {
    const uint16_t port = test::FreeLoopbackPort();

    std::vector<std::string> argv = {
        panel, "-addr", "127.0.0.1:" + std::to_string(port), "-data", dir, "-web", dir};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = c.env;
    env["ADMIN_PASSWORD"] = "correct horse battery";
    test::ChildProcess p(argv, env);
    ASSERT_TRUE(p.WaitForStderr("panel listening on")) << c.name << p.Stderr();
    if (c.good.empty()) {
      EXPECT_EQ(test::HttpDo(port, "GET", "/metrics").status, 404) << c.name;
    } else {
      EXPECT_EQ(test::HttpDo(port, "GET", "/metrics").status, 401) << c.name;
      EXPECT_EQ(
          test::HttpDo(port, "GET", "/metrics", {{"Authorization", "Bearer from-env-x"}}).status,
          401)
          << c.name;
      HttpResponse ok =
          test::HttpDo(port, "GET", "/metrics", {{"Authorization", "Bearer " + c.good}});
      EXPECT_EQ(ok.status, 200) << c.name;
      EXPECT_EQ(ParsePromText(ok.body).Value("ferrymesh_build_info", {{"version", "0.1.0-dev"}}), 1)
          << c.name;
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << c.name << p.Stderr();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fm::panel
