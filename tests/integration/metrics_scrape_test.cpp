// GET /metrics over real HTTP: a panel with a real store serving the scrape
// behind its bearer token, and the panel program taking the token from its
// flag or environment.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

// The text of a gzip body; nullopt when it is not a whole gzip stream.
std::optional<std::string> gunzip(const std::string& body) {
  // Zero-initialised so zlib uses its default allocators.
  z_stream zs{};
  // Window bits 15 + 16 makes zlib accept only a gzip wrapper with a 32 KiB window.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  // zlib's input pointer is non-const; inflate only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Inflates in 64 KiB steps while zlib reports progress; input that ends early stops the loop
  // with a code other than Z_STREAM_END, so the result is nullopt.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // The bytes produced this round are the buffer size minus what zlib left free.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

constexpr const char* kToken = "scrape-secret-0123456789";

// Each test opens a new store in its own temp directory and can run an in-process server on a
// thread against it.
class MetricsScrape : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fm-metrics-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The admin password "correct horse" is also the one the sign-in counting test uses.
    auto opened = OpenStore(dir_ + "/ferrymesh.db", "admin", "correct horse");
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    // First entry of the snapshot's users map, used as the acting user for SaveRule and
    // DeleteRule.
    admin_ = Snapshot(*store_).users.begin()->second;
  }
  void TearDown() override {
    // The server holds a raw pointer to the store, so it is stopped before the store is released.
    stopServer();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // An empty token turns /metrics off; port 0 lets the system pick the port, which Port() reports
  // after Listen.
  void startServer(std::string token, bool rule_series = true) {
    ServerOptions o;
    o.metrics_rule_series = rule_series;
    o.addr = "127.0.0.1:0";
    o.web_dir = dir_;
    o.threads = 2;
    o.log = [](std::string_view) {};
    o.metrics_token = std::move(token);
    server_ = std::make_unique<Server>(store_.get(), std::move(o));
    // Listening before starting the thread makes Port() valid when startServer returns and reports
    // a bind failure on the test thread.
    auto st = server_->Listen();
    ASSERT_TRUE(st) << st.error().message();
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  void stopServer() {
    // Stop makes Serve return, and the join comes before reset so the thread never uses a freed
    // server.
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
    server_.reset();
  }

  // An empty authorization or accept_encoding leaves that header out of the request.
  HttpResponse scrape(const std::string& authorization, const std::string& method = "GET",
                      const std::string& accept_encoding = "") {
    test::HeaderList h;
    if (!authorization.empty()) h.push_back({"Authorization", authorization});
    if (!accept_encoding.empty()) h.push_back({"Accept-Encoding", accept_encoding});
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
    // Quotes and a backslash, so the rule label must be escaped on the exposition line.
    r.name = "web \"east\" C:\\path";
    r.node_id = node_id_;
    // "both" gives the rule tcp and udp counters.
    r.protocol = "both";
    r.listen_port = 8080;
    r.target_host = "10.0.0.2";
    r.target_port = 80;
    r.enabled = true;
    auto saved = SaveRule(*store_, admin_, r, "127.0.0.1");
    ASSERT_TRUE(saved) << saved.error().message();
    rule_id_ = saved->id;

    // Values chosen so the derived ratios are exact: cpu 25 gives 0.25, conntrack 300 of 1000
    // gives 0.3, 20 retransmitted of 1000 sent gives 0.02.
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
    // As the checks below read them, tcp counts 10 packets, 12345 bytes and 4 connections; udp
    // counts 3 packets and 456 bytes.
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
    // A fresh request, so the second node's heartbeat carries none of the first node's metrics.
    hb = AgentHeartbeatRequest();
    hb.node_id = node2->node_id;
    // One tcp counter for the second rule: 1 packet, 2 bytes.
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
  // With no token, any Authorization value, the right token included, gets the same 404 as an
  // unknown route.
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

// Every refusal gives 401 with the same body, the Bearer challenge and no metric names.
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
  // A valid token does not make POST allowed.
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

  // Per node: the name only in the info series, every other series by id.
  EXPECT_EQ(m.Value("ferrymesh_node_info", {{"node_id", node_id_}, {"node", "edge-1"}}), 1);
  // One info series per node.
  EXPECT_EQ(m.Find("ferrymesh_node_info").size(), 2u);
  const std::map<std::string, std::string> node = {{"node_id", node_id_}};
  EXPECT_EQ(m.Value("ferrymesh_node_online", node), 1);
  EXPECT_EQ(m.Value("ferrymesh_node_load1", node), 0.5);
  EXPECT_EQ(m.Value("ferrymesh_node_cpu_usage_ratio", node), 0.25);
  EXPECT_EQ(m.Value("ferrymesh_node_memory_used_bytes", node), 1024);
  EXPECT_EQ(m.Value("ferrymesh_node_memory_total_bytes", node), 4096);
  EXPECT_EQ(m.Value("ferrymesh_node_conntrack_entries", node), 300);
  EXPECT_EQ(m.Value("ferrymesh_node_conntrack_usage_ratio", node), 0.3);
  EXPECT_EQ(m.Value("ferrymesh_node_tcp_retransmission_ratio", node), 0.02);
  // Value gives an optional; the seeded heartbeat is under a minute old.
  auto age = m.Value("ferrymesh_node_heartbeat_age_seconds", node);
  ASSERT_TRUE(age);
  EXPECT_GE(*age, 0);
  EXPECT_LT(*age, 60);

  // Per rule: the name (unescaped here, escaped on the line) and the node
  // only in the info series; counters by rule id and protocol alone.
  const std::string rule_name = "web \"east\" C:\\path";
  EXPECT_EQ(m.Value("ferrymesh_rule_info",
                    {{"rule_id", rule_id_}, {"rule", rule_name}, {"node_id", node_id_}}),
            1);
  EXPECT_EQ(m.Find("ferrymesh_rule_info").size(), 2u);
  EXPECT_EQ(m.Value("ferrymesh_rule_bytes_total", {{"rule_id", rule_id_}, {"protocol", "tcp"}}),
            12345);
  EXPECT_EQ(m.Value("ferrymesh_rule_packets_total", {{"rule_id", rule_id_}, {"protocol", "udp"}}),
            3);
  EXPECT_EQ(
      m.Value("ferrymesh_rule_connections_total", {{"rule_id", rule_id_}, {"protocol", "tcp"}}), 4);
  // The second rule has only a tcp counter, so filtering by rule id alone finds its 2 bytes.
  EXPECT_EQ(m.Value("ferrymesh_rule_bytes_total", {{"rule_id", second_rule_id_}}), 2);
  EXPECT_EQ(m.types["ferrymesh_rule_bytes_total"], "counter");
  // Raw text check: on the line each quote becomes \" and each backslash \\.
  EXPECT_NE(res.body.find("rule=\"web \\\"east\\\" C:\\\\path\""), std::string::npos);
  // No series but the info ones carries a name, so a rename starts none.
  for (const auto& sample : m.samples) {
    if (sample.name == "ferrymesh_node_info" || sample.name == "ferrymesh_rule_info") continue;
    EXPECT_FALSE(sample.labels.count("node")) << sample.name;
    EXPECT_FALSE(sample.labels.count("rule")) << sample.name;
  }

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

// Prometheus sends "Accept-Encoding: gzip": the same text comes back
// gzip-coded; without it, or with gzip refused, it comes back plain.
TEST_F(MetricsScrape, GzipWhenTheScraperAcceptsIt) {
  seedFleet();
  startServer(kToken);
  const std::string auth = std::string("Bearer ") + kToken;
  HttpResponse plain = scrape(auth);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Content-Encoding"), "");
  // Vary is sent on the plain reply too.
  EXPECT_EQ(plain.Header("Vary"), "Accept-Encoding");
  // q=0 refuses an encoding even after a wildcard, "*" alone allows gzip, the name is matched
  // without regard to case, and x-gzip counts as gzip.
  struct Case {
    const char* accept;
    bool gzip;
  } cases[] = {
      {"gzip", true},
      {"deflate, GZip;q=0.5", true},
      {"*", true},
      {"identity", false},
      {"gzip;q=0", false},
      {"br, deflate", false},
      {"*, gzip;q=0", false},
      {"x-gzip", true},
  };
  for (const Case& c : cases) {
    HttpResponse res = scrape(auth, "GET", c.accept);
    ASSERT_EQ(res.status, 200) << c.accept;
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << c.accept;
    EXPECT_EQ(res.Header("Content-Encoding"), c.gzip ? "gzip" : "") << c.accept;
    std::string text = res.body;
    if (c.gzip) {
      ASSERT_GE(res.body.size(), 2u);
      // 1f 8b is the gzip magic number.
      EXPECT_EQ(res.body.substr(0, 2), "\x1f\x8b") << c.accept;
      auto inflated = gunzip(res.body);
      ASSERT_TRUE(inflated) << c.accept;
      text = *inflated;
    }
    // The decoded text must parse and carry the same counter as the plain reply.
    auto m = ParsePromText(text);
    EXPECT_EQ(m.error, "") << c.accept;
    EXPECT_EQ(m.Value("ferrymesh_rule_bytes_total", {{"rule_id", rule_id_}, {"protocol", "tcp"}}),
              12345)
        << c.accept;
  }
}

// The setting for large fleets leaves every per-rule series out and keeps
// the rest.
TEST_F(MetricsScrape, RuleSeriesCanBeTurnedOff) {
  seedFleet();
  // With rule series off, the rule families are absent, not even declared, while fleet and node
  // series stay.
  startServer(kToken, /*rule_series=*/false);
  auto m = ParsePromText(scrape(std::string("Bearer ") + kToken).body);
  ASSERT_EQ(m.error, "");
  for (const char* family : {"ferrymesh_rule_info", "ferrymesh_rule_bytes_total",
                             "ferrymesh_rule_packets_total", "ferrymesh_rule_connections_total"}) {
    EXPECT_FALSE(m.types.count(family)) << family;
    EXPECT_TRUE(m.Find(family).empty()) << family;
  }
  EXPECT_EQ(m.Value("ferrymesh_rules_enabled"), 2);
  EXPECT_EQ(m.Value("ferrymesh_node_info", {{"node_id", node_id_}, {"node", "edge-1"}}), 1);
  EXPECT_EQ(m.Value("ferrymesh_node_load1", {{"node_id", node_id_}}), 0.5);
}

// The hooks in the request path: every route counts its replies by status,
// heartbeats count as accepted or refused by reason, sign-ins by outcome, and
// every save times its commit.
TEST_F(MetricsScrape, CountsRequestsHeartbeatsSignInsAndCommits) {
  seedFleet();
  startServer(kToken);
  // Process-wide counters that outlive each test's server, so the test takes baselines first and
  // checks only differences.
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
  // A GET to the sign-in route is refused with 405 and is not counted as a sign-in attempt.
  EXPECT_EQ(test::HttpDo(port, "GET", "/api/auth/login").status, 405);  // no attempt

  auto secret = NodeSecret(*store_, node_id_);
  ASSERT_TRUE(secret);
  // Signs timestamp, nonce and body joined by newlines with the given key; the timestamp comes
  // from the store's clock.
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
  // A wrong key gives invalid_signature; an unknown node id gives unknown_node.
  EXPECT_EQ(beat(node_id_, "not-the-secret"), 401);
  EXPECT_EQ(beat("nod_doesnotexist", *secret), 401);

  // Each outcome moved by exactly one over its baseline.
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
  // The +Inf bucket of the commit histogram exists once commits were timed.
  EXPECT_TRUE(m.Value("ferrymesh_store_commit_duration_seconds_bucket", {{"le", "+Inf"}}));
  // Unknown paths all count under the catch-all route, not one series each.
  test::HttpDo(port, "GET", "/some/page/1");
  test::HttpDo(port, "GET", "/some/page/2");
  m = ParsePromText(scrape(std::string("Bearer ") + kToken).body);
  for (const auto* s : m.Find("ferrymesh_http_requests_total")) {
    // No route label carries the raw unknown path.
    EXPECT_FALSE(s->labels.at("route").starts_with("/some/")) << s->labels.at("route");
  }
  // They count under the catch-all route "/".
  EXPECT_FALSE(m.Find("ferrymesh_http_requests_total", {{"route", "/"}}).empty());
}

// Each refusal the heartbeat route gives, driven over HTTP with a real
// signature, moves the scrape's series of its own reason by one and no
// other heartbeat series.
TEST_F(MetricsScrape, EveryHeartbeatRefusalCountsUnderItsOwnReason) {
  seedFleet();
  startServer(kToken);
  const uint16_t port = server_->Port();
  auto secret = NodeSecret(*store_, node_id_);
  ASSERT_TRUE(secret);

  // A heartbeat of the seeded node, correctly signed unless a part is
  // spoilt by change (which may also re-sign).
  struct Beat {
    std::string method = "POST";
    std::string node, timestamp, nonce, signature, body;
  };
  // change spoils one part; when it leaves the signature empty, the beat is signed after the
  // change, so for example an unknown node id still carries a valid signature over the rest.
  auto signedBeat = [&](std::function<void(Beat&)> change) {
    Beat b;
    b.node = node_id_;
    AgentHeartbeatRequest hb;
    hb.node_id = node_id_;
    b.body = *json::Encode(hb);
    b.timestamp = std::to_string(store_->clock().Now().Unix());
    b.nonce = *RandomToken(18);
    b.signature = "";
    change(b);
    if (b.signature.empty()) {
      b.signature = HMACSHA256Hex(*secret, b.timestamp + "\n" + b.nonce + "\n" + b.body);
    }
    return b;
  };
  // Returns only the status; the headers come straight from the Beat.
  auto send = [&](const Beat& b) {
    return test::HttpDo(port, b.method, "/api/agent/heartbeat",
                        {{"Content-Type", "application/json"},
                         {"X-Node-ID", b.node},
                         {"X-Timestamp", b.timestamp},
                         {"X-Nonce", b.nonce},
                         {"X-Signature", b.signature}},
                        b.body)
        .status;
  };
  // The heartbeat series of the scrape, by "result/reason".
  auto series = [&] {
    auto m = ParsePromText(scrape(std::string("Bearer ") + kToken).body);
    EXPECT_EQ(m.error, "");
    std::map<std::string, std::string> out;
    for (const auto* s : m.Find("ferrymesh_agent_heartbeats_total")) {
      out[s->labels.at("result") + "/" + s->labels.at("reason")] = s->value;
    }
    return out;
  };

  struct Case {
    const char* reason;
    int status;
    std::function<void(Beat&)> change;
  };
  // A body naming another node, sent with the seeded node's headers and a valid signature, gives
  // node_id_mismatch.
  const std::string other_body = [] {
    AgentHeartbeatRequest hb;
    hb.node_id = "nod_someoneelse";
    return *json::Encode(hb);
  }();
  // Each case names the series that must move and the status the route returns; the stale
  // timestamp, 1000 s in the past, is re-signed so only its age is wrong.
  const std::vector<Case> cases = {
      {"accepted/ok", 200, [](Beat&) {}},
      {"refused/method_not_allowed", 405, [](Beat& b) { b.method = "GET"; }},
      {"refused/unknown_node", 401, [](Beat& b) { b.node = "nod_unknown"; }},
      {"refused/invalid_timestamp", 401, [](Beat& b) { b.timestamp = "soon"; }},
      {"refused/invalid_signature", 401, [](Beat& b) { b.signature = std::string(64, '0'); }},
      {"refused/invalid_nonce", 401, [](Beat& b) { b.nonce = "not-a-token"; }},
      {"refused/replayed_or_expired", 401,
       [](Beat& b) { b.timestamp = std::to_string(std::stoll(b.timestamp) - 1000); }},
      {"refused/invalid_json", 400, [](Beat& b) { b.body = "hello"; }},
      {"refused/node_id_mismatch", 401, [&](Beat& b) { b.body = other_body; }},
  };
  // A series missing from the earlier scrape counts as 0; only the case's own reason may rise, and
  // by exactly one.
  for (const Case& c : cases) {
    auto before = series();
    EXPECT_EQ(send(signedBeat(c.change)), c.status) << c.reason;
    auto after = series();
    for (const auto& [key, value] : after) {
      const uint64_t was = before.contains(key) ? std::stoull(before[key]) : 0;
      EXPECT_EQ(std::stoull(value) - was, key == c.reason ? 1u : 0u) << c.reason << ": " << key;
    }
    EXPECT_TRUE(after.contains(c.reason)) << c.reason;
  }

  // A save that fails.
  auto before = series();
  ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=1"));
  EXPECT_EQ(send(signedBeat([](Beat&) {})), 500);
  ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=0"));
  EXPECT_EQ(std::stoull(series()["refused/internal_error"]) -
                std::stoull(before["refused/internal_error"]),
            1u);

  // The node's budget, spent: the signed heartbeats above took some of it.
  before = series();
  // Up to 20 more heartbeats until one is not accepted; the budget is shared with the signed
  // heartbeats sent earlier in this test.
  int status = 200;
  for (int i = 0; i < 20 && status == 200; ++i) status = send(signedBeat([](Beat&) {}));
  EXPECT_EQ(status, 429);
  EXPECT_EQ(std::stoull(series()["refused/too_many_heartbeats"]) -
                std::stoull(before["refused/too_many_heartbeats"]),
            1u);

  // Every reason the route can give was in the scrape before it happened.
  for (Outcome o : metrics::kHeartbeatRefusals) {
    EXPECT_TRUE(before.contains("refused/" + std::string(OutcomeName(o)))) << OutcomeName(o);
  }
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
  // Collects every ferrymesh_ name the dashboard mentions.
  const std::regex metric("ferrymesh_[a-z0-9_]+");
  for (auto it = std::sregex_iterator(dashboard.begin(), dashboard.end(), metric);
       it != std::sregex_iterator(); ++it) {
    std::string name = it->str();
    // A histogram suffix is stripped only when the rest is a declared family, so _bucket of the
    // duration histogram maps to its family while a declared name is left whole.
    for (std::string suffix : {"_bucket", "_sum", "_count"}) {
      if (name.ends_with(suffix) && m.types.count(name.substr(0, name.size() - suffix.size()))) {
        name.resize(name.size() - suffix.size());
      }
    }
    names.insert(name);
  }
  // At least 15 names, so a regex that matches nothing cannot pass.
  EXPECT_GE(names.size(), 15u);
  for (const auto& name : names) {
    EXPECT_TRUE(m.types.count(name)) << name << " is queried but never written";
  }
}

// The program reads the token from -metrics-token, else FERRYMESH_METRICS_TOKEN.
TEST(MetricsProgram, TokenFromFlagOrEnvironment) {
  // All four runs share one data directory.
  char tmpl[] = "/tmp/fm-metrics-prog-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string panel = std::string(FM_BINARY_DIR) + "/ferrymesh-panel";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // An empty good token means the run expects /metrics to be off.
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
    // Set in every run alongside the case's environment.
    env["ADMIN_PASSWORD"] = "correct horse battery";
    test::ChildProcess p(argv, env);
    ASSERT_TRUE(p.WaitForStderr("panel listening on")) << c.name << p.Stderr();
    if (c.good.empty()) {
      EXPECT_EQ(test::HttpDo(port, "GET", "/metrics").status, 404) << c.name;
    } else {
      EXPECT_EQ(test::HttpDo(port, "GET", "/metrics").status, 401) << c.name;
      // "from-env-x" is wrong in every enabled case; in the environment case it extends the right
      // token.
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
    // Every run must end with status 0 on SIGTERM.
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << c.name << p.Stderr();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fm::panel
