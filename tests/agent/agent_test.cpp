/*
 * Tests the node agent end to end against a LoopbackHttpServer that plays the panel and a
 * FakeEngine that records, in a shared EngineLog, each engine call together with how many panel
 * requests had arrived by then. A fixed FakeClock and a fixture proc root make the timestamp
 * header and the metrics predictable. Most tests drive one exchange through heartbeatOnce() or
 * Register(). The rest run Run() on a thread and end it with Stop(). Between them they cover
 * request signing, registration and the installation id, applying and confirming rules, error text
 * and reply caps, saving and retrying agent.json, and the rule cache.
 */
#include "agent/runtime/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent/loopback_http_server.h"
#include "agent/runtime/installation_id.h"
#include "agent/runtime/rule_cache.h"
#include "agent/test_dir.h"
#include "common/agent_report.h"
#include "common/crypto.h"
#include "common/log.h"

namespace fm::agent {
namespace {

using fm::testing::HttpRequest;
using fm::testing::HttpResponse;
using fm::testing::LoopbackHttpServer;

// Metrics are read from this fixture: memory_total 1024000 and uptime 12345 in the heartbeat test
// come from its files.
const std::string kProcFixture = std::string(FM_TESTDATA_DIR) + "/proc_basic";
// The 4 MiB reply cap the tests probe with bodies of kCap plus a few bytes.
constexpr size_t kCap = 4 * 1024 * 1024;

// Records what the loop asks of the engine, and when: each call is noted with
// the number of requests the panel had seen at that moment.
struct EngineLog {
  // Guards calls, applied and restored, which the agent thread and the test thread both touch.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::vector<ForwardRule>> applied;
  // A default Status is success. A test sets a failure here to make every Apply fail.
  Status apply_result;
  // Stays 0 for tests without a server, so their calls end in "@0".
  std::function<size_t()> requests_seen = [] { return size_t{0}; };
  bool note_checks = false;       // note CheckKernel calls
  bool reapply_at_start = false;  // what ReapplyAtStart answers
  std::vector<ForwardRule> restored;

  // requests_seen() is read under the lock at the moment of the call, so "apply@1" means one panel
  // request had arrived.
  void Note(const std::string& what) {
    std::lock_guard lock(mu);
    calls.push_back(what + "@" + std::to_string(requests_seen()));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class FakeEngine : public Engine {
 public:
  explicit FakeEngine(std::shared_ptr<EngineLog> log) : log_(std::move(log)) {}
  // The count changes only on success, so a failed apply leaves the previous RuleCount in later
  // heartbeats.
  Status Apply(const std::vector<ForwardRule>& rules) override {
    log_->Note("apply");
    std::lock_guard lock(log_->mu);
    log_->applied.push_back(rules);
    if (log_->apply_result) rule_count_ = static_cast<int>(rules.size());
    return log_->apply_result;
  }
  int RuleCount() override { return rule_count_; }
  // Empty rather than default-constructed: the heartbeat test expects counters present while
  // rule_reports, from Reports() below, is null.
  List<RuleCounter> Counters() override { return List<RuleCounter>::Empty(); }
  List<Finding> Diagnostics() override { return {}; }
  List<RuleApplyReport> Reports() override { return {}; }
  // Non-empty only once rules are counted: the first heartbeat leaves ruleset_preview out, and the
  // follow-up after an apply carries it.
  std::string RulesetPreview() override { return rule_count_ > 0 ? "table ip ferrymesh {}" : ""; }
  std::string FirewallMode() override { return "managed"; }
  void ConfirmReachable() override { log_->Note("confirm"); }
  void RecoverPendingRollback() override { log_->Note("recover"); }
  void RollbackIfPending() override { log_->Note("rollback-at-stop"); }
  // The tag carries rule count and fingerprint, so a cache of one rule with fingerprint 9 is noted
  // "restore:1:9@0".
  Status RestoreCached(const std::vector<ForwardRule>& rules, int64_t fingerprint) override {
    log_->Note("restore:" + std::to_string(rules.size()) + ":" + std::to_string(fingerprint));
    std::lock_guard lock(log_->mu);
    log_->restored = rules;
    rule_count_ = static_cast<int>(rules.size());
    return {};
  }
  bool ReapplyAtStart() override { return log_->reapply_at_start; }
  // Fixed at 42; AppliedRulesAreCached expects this value in the saved cache.
  int64_t LoadedFingerprint() override { return 42; }
  // Only noted once a test turns on note_checks, so most expected call lists contain no "check".
  Status CheckKernel() override {
    if (log_->note_checks) log_->Note("check");
    return {};
  }

 private:
  std::shared_ptr<EngineLog> log_;
  int rule_count_ = 0;
};

// rule_version 5 matches the version most replies announce, so applying it moves the agent from 1
// to 5.
ForwardRule sampleRule() {
  ForwardRule r;
  r.id = "rul_aaaaaaaaaaaa";
  r.name = "web";
  r.node_id = "nod_test";
  r.protocol = "tcp";
  r.listen_port = 8080;
  r.target_host = "10.0.0.2";
  r.target_port = 80;
  r.enabled = true;
  r.rule_version = 5;
  return r;
}

// With no rules the reply has no message. The rules field is absent rather than empty, and
// server_time is fixed.
std::string heartbeatReply(int64_t version, std::optional<std::vector<ForwardRule>> rules) {
  AgentHeartbeatResponse resp;
  resp.server_time = Time::FromUnix(1700000000);
  resp.rule_version = version;
  if (rules) {
    resp.rules = *rules;
    resp.message = "rules updated";
  }
  return json::Encode(resp).value();
}

HttpResponse jsonReply(std::string body, int status = 200) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

class AgentTest : public ::testing::Test {
 protected:
  // A registered node: id and secret are set, so heartbeats are signed and Run skips registration.
  // rule_version 1 differs from the 5 most replies announce.
  Config registeredConfig(const std::string& url) {
    Config c;
    c.panel_url = url;
    c.node_id = "nod_test";
    c.node_secret = "node-secret-0123456789";
    c.data_dir = dir_.path() + "/data";
    c.rule_version = 1;
    c.firewall_mode = "managed";
    c.ssh_ports = std::vector<int>{22};
    c.rollback_seconds = 60;
    return c;
  }

  // Points requests_seen at this server so each engine call is tagged with the request count. The
  // clock and the fixture proc root are forced whatever options the test passed.
  std::unique_ptr<Agent> makeAgent(Config cfg, const LoopbackHttpServer* server,
                                   AgentOptions options = {}) {
    if (server != nullptr) {
      engine_log_->requests_seen = [server] { return server->requests().size(); };
    }
    options.clock = &clock_;
    options.metrics.proc_root = kProcFixture;
    return std::make_unique<Agent>(std::move(cfg), std::make_unique<FakeEngine>(engine_log_),
                                   options);
  }

  std::string savedFile() {
    std::ifstream in(dir_.path() + "/data/agent.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TestDir dir_;
  // Its time becomes the x-timestamp header, "1700000123".
  FakeClock clock_{Time::FromUnix(1700000123)};
  std::shared_ptr<EngineLog> engine_log_ = std::make_shared<EngineLog>();
};

// The reply's version equals the config's 1, so this is a single exchange with no apply.
TEST_F(AgentTest, HeartbeatIsSignedOverTheExactBodyBytes) {
  LoopbackHttpServer server([](const HttpRequest&) { return jsonReply(heartbeatReply(1, {})); });
  auto agent = makeAgent(registeredConfig(server.url()), &server);
  ASSERT_TRUE(agent->heartbeatOnce());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u) << "same rule version: no apply, no second request";
  const HttpRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/agent/heartbeat");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("x-node-id"), "nod_test");
  EXPECT_EQ(r.Header("x-timestamp"), "1700000123");
  const std::string nonce = r.Header("x-nonce");
  // 18 characters, each from kTokenAlphabet.
  ASSERT_EQ(nonce.size(), 18u);
  EXPECT_EQ(nonce.find_first_not_of(kTokenAlphabet), std::string::npos);
  // The signature covers timestamp, nonce and the exact body bytes, one per line, keyed with the
  // node secret.
  EXPECT_EQ(r.Header("x-signature"),
            HMACSHA256Hex("node-secret-0123456789", "1700000123\n" + nonce + "\n" + r.body));
  // "@1": the confirm came after the panel's reply was received, not before the request.
  EXPECT_EQ(engine_log_->Calls(), std::vector<std::string>{"confirm@1"})
      << "a heartbeat that reached the panel confirms a pending rollback";

  AgentHeartbeatRequest hb;
  ASSERT_TRUE(json::Decode(r.body, hb));
  EXPECT_EQ(hb.node_id, "nod_test");
  EXPECT_EQ(hb.agent_version, "0.1.0-dev");
  EXPECT_EQ(hb.os, "linux");
  EXPECT_EQ(hb.arch, "amd64");
  EXPECT_EQ(hb.forwarding_mode, "nftables");
  EXPECT_EQ(hb.firewall_mode, "managed");
  EXPECT_EQ(hb.rule_version, 1);
  EXPECT_EQ(hb.metrics.memory_total, 1024000u);
  EXPECT_EQ(hb.metrics.uptime, 12345u);
  EXPECT_FALSE(hb.counters.IsNull());
  // rule_reports was null because Reports() returned a default List, while counters was an empty
  // list.
  EXPECT_TRUE(hb.rule_reports.IsNull());
  EXPECT_EQ(r.body.find("ruleset_preview"), std::string::npos) << "left out when empty";
  // Loopback addresses are never reported as private IPs.
  for (const auto& ip : hb.private_ips) {
    EXPECT_NE(ip, "127.0.0.1");
    EXPECT_NE(ip, "::1");
  }

  // Each request has a fresh nonce.
  ASSERT_TRUE(agent->heartbeatOnce());
  EXPECT_NE(server.requests()[1].Header("x-nonce"), nonce);
}

// Registration uses the one-time token, sends no signature headers and adopts the returned id and
// secret.
TEST_F(AgentTest, RegistrationIsUnsignedAndClearsTheToken) {
  LoopbackHttpServer server([](const HttpRequest&) {
    return jsonReply(R"({"node_id":"nod_new","node_secret":"sec","panel_name":"FerryMesh",)"
                     R"("version":"0.1.0-dev"})");
  });
  Config cfg = registeredConfig(server.url());
  cfg.node_id.clear();
  cfg.node_secret.clear();
  cfg.token = "one-time-token";
  auto agent = makeAgent(cfg, &server);
  ASSERT_TRUE(agent->Register());
  EXPECT_EQ(agent->config().node_id, "nod_new");
  EXPECT_EQ(agent->config().node_secret, "sec");
  // The token is cleared once registration succeeds.
  EXPECT_EQ(agent->config().token, "");

  auto r = server.requests().at(0);
  EXPECT_EQ(r.path, "/api/agent/register");
  for (const char* h : {"x-node-id", "x-timestamp", "x-nonce", "x-signature"}) {
    EXPECT_EQ(r.headers.count(h), 0u) << h;
  }
  AgentRegisterRequest reg;
  ASSERT_TRUE(json::Decode(r.body, reg));
  EXPECT_EQ(reg.token, "one-time-token");
  EXPECT_EQ(reg.name, reg.hostname) << "an empty name registers under the host name";
  EXPECT_EQ(reg.os, "linux");
  EXPECT_EQ(reg.arch, "amd64");
  EXPECT_EQ(reg.agent_version, "0.1.0-dev");
  EXPECT_FALSE(reg.private_ips.IsNull());

  // The installation id was saved before it was sent (owner-only), and a
  // second registration of this installation sends the same one.
  EXPECT_EQ(reg.installation_id.size(), 32u);
  // The id file holds exactly the id that was sent, and its mode is 0600.
  std::ifstream in(InstallationIDPath(cfg.data_dir));
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, reg.installation_id);
  struct stat st {};
  ASSERT_EQ(::stat(InstallationIDPath(cfg.data_dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A fresh agent on the same data_dir reads the saved id instead of making a new one.
  auto again = makeAgent(cfg, &server);
  ASSERT_TRUE(again->Register());
  AgentRegisterRequest second;
  ASSERT_TRUE(json::Decode(server.requests().at(1).body, second));
  EXPECT_EQ(second.installation_id, reg.installation_id);

  // Another data directory is another installation.
  Config elsewhere = cfg;
  // A different data directory gets its own file and so a different id.
  elsewhere.data_dir = dir_.path() + "/elsewhere";
  ASSERT_TRUE(makeAgent(elsewhere, &server)->Register());
  AgentRegisterRequest third;
  ASSERT_TRUE(json::Decode(server.requests().at(2).body, third));
  EXPECT_NE(third.installation_id, reg.installation_id);
}

// An unreadable id file is an error, not a reason to mint a new id. The file stays as it was and
// nothing reaches the panel.
TEST_F(AgentTest, AMalformedInstallationIdIsNotReplaced) {
  LoopbackHttpServer server([](const HttpRequest&) { return jsonReply(R"({"node_id":"n"})"); });
  Config cfg = registeredConfig(server.url());
  cfg.node_id.clear();
  cfg.node_secret.clear();
  cfg.token = "one-time-token";
  std::filesystem::create_directories(cfg.data_dir);
  std::ofstream(InstallationIDPath(cfg.data_dir)) << "not/an/id";
  auto st = makeAgent(cfg, &server)->Register();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid installation id in " + InstallationIDPath(cfg.data_dir));
  EXPECT_TRUE(server.requests().empty());
}

// Sequence: confirm@1 after the first reply, apply@1, then a follow-up heartbeat reporting version
// 5, whose reply confirms at @2.
TEST_F(AgentTest, NewRuleVersionIsAppliedSavedThenConfirmedByAFollowUp) {
  LoopbackHttpServer server(
      [](const HttpRequest&) { return jsonReply(heartbeatReply(5, std::vector{sampleRule()})); });
  auto agent = makeAgent(registeredConfig(server.url()), &server);
  ASSERT_TRUE(agent->heartbeatOnce());

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(engine_log_->Calls(), (std::vector<std::string>{"confirm@1", "apply@1", "confirm@2"}));
  ASSERT_EQ(engine_log_->applied.size(), 1u);
  EXPECT_EQ(engine_log_->applied[0].at(0).id, "rul_aaaaaaaaaaaa");
  AgentHeartbeatRequest follow;
  ASSERT_TRUE(json::Decode(reqs[1].body, follow));
  EXPECT_EQ(follow.rule_version, 5);
  EXPECT_EQ(follow.metrics.forwarding_rule_count, 1);
  EXPECT_EQ(follow.ruleset_preview, "table ip ferrymesh {}");
  EXPECT_NE(reqs[1].Header("x-nonce"), reqs[0].Header("x-nonce"));
  // agent.json is pretty-printed with a space after the colon, so the search includes it.
  EXPECT_NE(savedFile().find("\"rule_version\": 5"), std::string::npos) << savedFile();
}

// The follow-up still goes out, carrying the error, and the rule version stays 1 in memory and on
// disk.
TEST_F(AgentTest, FailedApplyIsReportedByTheFollowUpAndKeepsTheVersion) {
  engine_log_->apply_result = Fail("nft -f failed: exit status 1");
  LoopbackHttpServer server(
      [](const HttpRequest&) { return jsonReply(heartbeatReply(5, std::vector{sampleRule()})); });
  auto agent = makeAgent(registeredConfig(server.url()), &server);
  auto st = agent->heartbeatOnce();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nft -f failed: exit status 1");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  AgentHeartbeatRequest follow;
  ASSERT_TRUE(json::Decode(reqs[1].body, follow));
  EXPECT_EQ(follow.last_error, "nft -f failed: exit status 1");
  EXPECT_EQ(follow.rule_version, 1);
  EXPECT_EQ(agent->config().rule_version, 1);
  EXPECT_EQ(engine_log_->Calls(), (std::vector<std::string>{"confirm@1", "apply@1"}))
      << "no confirmation after the apply";
  // savedFile() reads as empty because agent.json was never written.
  EXPECT_EQ(savedFile(), "") << "nothing saved";
}

// A long error (an nft run's whole output) is cut to the panel's bound so
// that the report is not refused.
TEST_F(AgentTest, LongErrorsAreCutToTheReportBound) {
  // 9000 bytes of output plus CRLF, well beyond the report bound.
  engine_log_->apply_result = Fail("nft -f failed: " + std::string(9000, 'x') + "\r\n");
  LoopbackHttpServer server(
      [](const HttpRequest&) { return jsonReply(heartbeatReply(5, std::vector{sampleRule()})); });
  auto agent = makeAgent(registeredConfig(server.url()), &server);
  ASSERT_FALSE(agent->heartbeatOnce());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  AgentHeartbeatRequest follow;
  ASSERT_TRUE(json::Decode(reqs[1].body, follow));
  EXPECT_EQ(follow.last_error.size(), kMaxReportTextBytes);
  EXPECT_TRUE(follow.last_error.starts_with("nft -f failed: xxx"));
  // An empty HeartbeatProblem means the panel's check finds nothing wrong with the cut report.
  EXPECT_EQ(HeartbeatProblem(follow), "");
}

// The apply and save succeed, but the follow-up gets a 401, so no confirm@2 is noted.
TEST_F(AgentTest, FailedFollowUpLeavesTheRollbackArmed) {
  std::atomic<int> n{0};
  LoopbackHttpServer server([&](const HttpRequest&) {
    if (n++ == 0) return jsonReply(heartbeatReply(5, std::vector{sampleRule()}));
    return jsonReply(R"({"error":"replayed or expired request"})", 401);
  });
  auto agent = makeAgent(registeredConfig(server.url()), &server);
  auto st = agent->heartbeatOnce();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "replayed or expired request");
  EXPECT_EQ(engine_log_->Calls(), (std::vector<std::string>{"confirm@1", "apply@1"}));
  EXPECT_EQ(agent->config().rule_version, 5) << "the apply itself succeeded and was saved";
}

TEST_F(AgentTest, FailedSaveAfterApplySendsNoFollowUp) {
  LoopbackHttpServer server(
      [](const HttpRequest&) { return jsonReply(heartbeatReply(5, std::vector{sampleRule()})); });
  // A plain file where a directory is needed, so the save after the apply fails.
  std::ofstream(dir_.path() + "/blocker") << "x";
  Config cfg = registeredConfig(server.url());
  cfg.data_dir = dir_.path() + "/blocker/data";
  auto agent = makeAgent(cfg, &server);
  ASSERT_FALSE(agent->heartbeatOnce());
  // No follow-up is sent after the failed save: only the first heartbeat reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(engine_log_->Calls(), (std::vector<std::string>{"confirm@1", "apply@1"}));
}

// A raw reply: the given bytes, then the connection is closed.
HttpResponse rawReply(std::string bytes) {
  HttpResponse r;
  // After the handler returns the connection is closed, so "" means the agent gets no reply at
  // all.
  r.raw = [bytes](int fd, const LoopbackHttpServer&) { LoopbackHttpServer::SendAll(fd, bytes); };
  return r;
}

// A reply whose body never ends.
HttpResponse endlessReply(int status, std::shared_ptr<std::atomic<size_t>> sent) {
  HttpResponse r;
  // Sends 64 KiB chunks until the server stops or a send fails because the agent hung up, adding
  // each chunk to sent.
  r.raw = [status, sent](int fd, const LoopbackHttpServer& server) {
    LoopbackHttpServer::SendAll(fd, LoopbackHttpServer::StatusLine(status) +
                                        "Content-Type: application/json\r\n\r\n{\"message\":\"");
    const std::string chunk(64 * 1024, 'x');
    while (!server.stopping() && LoopbackHttpServer::SendAll(fd, chunk)) *sent += chunk.size();
  };
  return r;
}

// A reply that announces a body and then stalls.
HttpResponse stalledReply() {
  HttpResponse r;
  r.raw = [](int fd, const LoopbackHttpServer& server) {
    // Promises 500 bytes, sends far fewer, then waits for the agent to close the connection.
    LoopbackHttpServer::SendAll(fd,
                                "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n{\"rule_version\":");
    server.WaitForPeerClose(fd);
  };
  return r;
}

TEST_F(AgentTest, ErrorRepliesBecomeTheirErrorText) {
  struct Case {
    const char* name;
    std::function<HttpResponse()> reply;
    // A lone "*" accepts any non-empty message. "Post \"*" marks a transport error, as opposed to
    // a "panel returned HTTP" one.
    std::string want;  // exact text, or a prefix when it ends in "*"
  } cases[] = {
      {"api error", [] { return jsonReply(R"({"error":"unknown node"})", 401); }, "unknown node"},
      {"502 text", [] { return jsonReply("Bad gateway", 502); },
       "panel returned HTTP 502: Bad gateway"},
      {"empty api error", [] { return jsonReply(R"({"error":""})", 500); },
       R"(panel returned HTTP 500: {"error":""})"},
      {"html error page", [] { return jsonReply("<html><body>oops</body></html>", 503); },
       "panel returned HTTP 503: <html><body>oops</body></html>"},
      {"redirect", [] { return jsonReply("", 302); }, "panel returned HTTP 302: "},
      {"html with 200", [] { return jsonReply("<!doctype html><title>hi</title>"); }, "*"},
      {"truncated json with 200", [] { return jsonReply("{\"rule_version\":"); }, "*"},
      {"not http at all", [] { return rawReply("garbage garbage\r\n\r\n"); }, "Post \"*"},
      {"closed without reply", [] { return rawReply(""); }, "Post \"*"},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server([&](const HttpRequest&) { return c.reply(); });
    auto agent = makeAgent(registeredConfig(server.url()), &server);
    auto st = agent->heartbeatOnce();
    ASSERT_FALSE(st) << c.name;
    const std::string& got = st.error().message();
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << got;
      EXPECT_FALSE(got.empty()) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
    // No engine call at all: a failed reply is neither confirmed nor applied.
    EXPECT_TRUE(engine_log_->Calls().empty()) << c.name;
  }
}

TEST_F(AgentTest, UnreachablePanelIsATransportError) {
  std::string url;
  {
    // The server is destroyed at the end of the block, so its port no longer accepts connections.
    LoopbackHttpServer gone([](const HttpRequest&) { return jsonReply("{}"); });
    url = gone.url();
  }
  // No server is passed, so requests_seen stays 0.
  auto agent = makeAgent(registeredConfig(url), nullptr);
  auto st = agent->heartbeatOnce();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("Post \"" + url + "/api/agent/heartbeat\": "))
      << st.error().message();
}

TEST_F(AgentTest, RepliesAreCutAtFourMebibytes) {
  // An error reply over the cap: its text carries exactly the first 4 MiB.
  const std::string big(kCap + 1000, 'e');
  {
    LoopbackHttpServer server([&](const HttpRequest&) { return jsonReply(big, 502); });
    auto agent = makeAgent(registeredConfig(server.url()), &server);
    auto st = agent->heartbeatOnce();
    ASSERT_FALSE(st);
    // The cap counts body bytes, so the text holds exactly kCap of the 'e's after the prefix.
    EXPECT_EQ(st.error().message(), "panel returned HTTP 502: " + big.substr(0, kCap));
  }
  // A valid reply over the cap fails to decode once cut.
  {
    AgentHeartbeatResponse resp;
    resp.rule_version = 1;
    // The message alone fills the cap, so the JSON around it pushes the body past 4 MiB and the
    // cut body cannot decode.
    resp.message = std::string(kCap, 'm');
    const std::string valid = json::Encode(resp).value();
    LoopbackHttpServer server([&](const HttpRequest&) { return jsonReply(valid); });
    auto agent = makeAgent(registeredConfig(server.url()), &server);
    EXPECT_FALSE(agent->heartbeatOnce());
  }
  // An endless body is read up to the cap and then abandoned.
  {
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    LoopbackHttpServer server([&](const HttpRequest&) { return endlessReply(200, sent); });
    auto agent = makeAgent(registeredConfig(server.url()), &server);
    // This call has to return: the agent stops reading at the cap instead of waiting for an end.
    EXPECT_FALSE(agent->heartbeatOnce());
  }
}

TEST_F(AgentTest, StalledBodyEndsAtTheExchangeLimit) {
  LoopbackHttpServer server([](const HttpRequest&) { return stalledReply(); });
  AgentOptions options;
  // A 300 ms limit on the whole exchange ends the stall quickly.
  options.http.timeout = std::chrono::milliseconds(300);
  auto agent = makeAgent(registeredConfig(server.url()), &server, options);
  auto st = agent->heartbeatOnce();
  ASSERT_FALSE(st);
  // The status line said 200, so the error must come from the transport side, not from an HTTP
  // status.
  EXPECT_FALSE(st.error().message().starts_with("panel returned")) << st.error().message();
}

// Captures the logger's lines for one test.
class LogCapture {
 public:
  LogCapture() {
    // The sink is process-wide; the destructor removes it, so only one capture may exist at a
    // time.
    SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() { SetLogSink(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Count(std::string_view needle) {
    std::string t = Text();
    int n = 0;
    // Restarts at p + 1, so overlapping occurrences are counted too.
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
  // Waits (up to 10 s) for a line containing needle.
  bool WaitFor(std::string_view needle) {
    // 1000 polls 10 ms apart, about 10 s in all.
    for (int i = 0; i < 1000; ++i) {
      if (Count(needle) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(AgentTest, RunRefusesToStartWithoutPanelOrIdentity) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {"no panel", [](Config& c) { c.panel_url.clear(); }, "missing panel URL"},
      {"no secret, no token", [](Config& c) { c.node_secret.clear(); }, "missing node token"},
      {"no id, no token", [](Config& c) { c.node_id.clear(); }, "missing node token"},
  };
  for (const auto& c : cases) {
    Config cfg = registeredConfig("http://127.0.0.1:9");
    c.edit(cfg);
    auto agent = makeAgent(cfg, nullptr);
    auto st = agent->Run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    // Each refusal happens before the data directory is created.
    EXPECT_FALSE(std::filesystem::exists(cfg.data_dir)) << c.name;
  }
}

TEST_F(AgentTest, RefusedRegistrationEndsRunAndSavesNothing) {
  LoopbackHttpServer server(
      [](const HttpRequest&) { return jsonReply(R"({"error":"unauthorized"})", 401); });
  Config cfg = registeredConfig(server.url());
  cfg.node_id.clear();
  cfg.token = "spent";
  auto agent = makeAgent(cfg, &server);
  auto st = agent->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unauthorized");
  // Only the installation id, kept for the next attempt.
  EXPECT_FALSE(std::filesystem::exists(cfg.data_dir + "/agent.json"));
  // The installation id was saved before the request, and it stays for a later attempt with a new
  // token.
  EXPECT_TRUE(std::filesystem::exists(InstallationIDPath(cfg.data_dir)));
}

TEST_F(AgentTest, RunRegistersSavesAndBeatsUntilStopped) {
  LogCapture logs;
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.path == "/api/agent/register") {
      return jsonReply(R"({"node_id":"nod_fresh","node_secret":"fresh-secret"})");
    }
    return jsonReply(heartbeatReply(1, {}));
  });
  // The trailing slashes are expected to be stripped: the saved panel_url equals server.url()
  // without them.
  Config cfg = registeredConfig(server.url() + "///");
  cfg.node_id.clear();
  cfg.node_secret.clear();
  cfg.token = "tok";
  AgentOptions options;
  options.heartbeat_interval = std::chrono::milliseconds(10);
  auto agent = makeAgent(cfg, &server, options);
  Status result;
  std::thread runner([&] { result = agent->Run(); });
  // Registration, the first heartbeat and two ticks; with a 10 ms interval this wait is short.
  server.WaitForRequests(4);  // registration, the first heartbeat and two ticks
  agent->Stop();
  runner.join();
  EXPECT_TRUE(result);

  auto reqs = server.requests();
  EXPECT_EQ(reqs[0].path, "/api/agent/register");
  for (size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].path, "/api/agent/heartbeat") << i;
    EXPECT_EQ(reqs[i].Header("x-node-id"), "nod_fresh");
  }
  std::string saved = savedFile();
  EXPECT_NE(saved.find("\"node_id\": \"nod_fresh\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"panel_url\": \"" + server.url() + "\""), std::string::npos) << saved;
  // The spent token is not written to agent.json.
  EXPECT_EQ(saved.find("token"), std::string::npos) << saved;
  struct stat st {};
  ASSERT_EQ(::stat((cfg.data_dir + "/agent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The warning for a plain-HTTP panel URL appears exactly once per run.
  EXPECT_EQ(logs.Count("warning: panel URL is not HTTPS; use a reverse proxy with TLS in "
                       "production\n"),
            1);
  EXPECT_EQ(logs.Count("node registered: nod_fresh\n"), 1);
  EXPECT_EQ(logs.Count("FerryMesh agent started, node=nod_fresh panel=" + server.url() +
                       " dry_run=false\n"),
            1);
  EXPECT_EQ(logs.Count("agent shutting down\n"), 1);
}

TEST_F(AgentTest, StopEndsTheWaitBetweenHeartbeats) {
  LoopbackHttpServer server([](const HttpRequest&) { return jsonReply(heartbeatReply(1, {})); });
  AgentOptions options;
  // An hour-long interval: the run can only end in time if Stop interrupts the wait.
  options.heartbeat_interval = std::chrono::hours(1);
  auto agent = makeAgent(registeredConfig(server.url()), &server, options);
  Status result = Fail("not run");
  std::thread runner([&] { result = agent->Run(); });
  server.WaitForRequests(1);
  agent->Stop();
  agent->Stop();  // a second stop is harmless
  runner.join();
  EXPECT_TRUE(result);
  // Only the first heartbeat was sent before the stop.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Whatever a broken panel answers, the loop keeps running and the next
// heartbeat carries the failure in last_error; the one after a success
// carries none.
TEST_F(AgentTest, BrokenPanelRepliesAreReportedInTheNextHeartbeat) {
  LogCapture logs;
  struct Case {
    const char* name;
    std::function<HttpResponse()> broken;
    std::string want_prefix;
  } cases[] = {
      {"garbage", [] { return rawReply("\x01\x02 nonsense\r\n\r\n"); }, "Post \""},
      {"html", [] { return jsonReply("<html>maintenance</html>"); }, ""},
      {"502", [] { return jsonReply("upstream down", 502); },
       "panel returned HTTP 502: upstream down"},
      {"over 4 MiB", [] { return jsonReply(std::string(kCap + 1, ' ') + "{}"); }, ""},
      {"endless", [] { return endlessReply(200, std::make_shared<std::atomic<size_t>>()); }, ""},
      {"stalled", [] { return stalledReply(); }, ""},
  };
  for (const auto& c : cases) {
    std::atomic<int> beats{0};
    // A counter per case, so the broken reply is given exactly once, to the second request.
    LoopbackHttpServer server([&](const HttpRequest&) {
      // The first heartbeat is the initial one, whose failure is only
      // logged; the first tick meets the broken reply.
      if (++beats == 2) return c.broken();
      return jsonReply(heartbeatReply(1, {}));
    });
    AgentOptions options;
    options.heartbeat_interval = std::chrono::milliseconds(20);
    // The 500 ms limit bounds the endless and stalled cases.
    options.http.timeout = std::chrono::milliseconds(500);
    auto agent = makeAgent(registeredConfig(server.url()), &server, options);
    std::thread runner([&] { ASSERT_TRUE(agent->Run()); });
    // The first heartbeat that carries a non-empty last_error is the one after the broken reply.
    auto reported = server.WaitFor([](const HttpRequest& r) {
      AgentHeartbeatRequest hb;
      return json::Decode(r.body, hb) && !hb.last_error.empty();
    });
    // Waiting for five requests makes sure at least one heartbeat followed a success, so the last
    // one has an empty last_error.
    server.WaitForRequests(5);
    agent->Stop();
    runner.join();

    AgentHeartbeatRequest hb;
    ASSERT_TRUE(json::Decode(reported.body, hb));
    EXPECT_TRUE(hb.last_error.starts_with(c.want_prefix)) << c.name << ": " << hb.last_error;
    AgentHeartbeatRequest last;
    ASSERT_TRUE(json::Decode(server.requests().back().body, last));
    EXPECT_EQ(last.last_error, "") << c.name;
  }
  // Six cases: at least one failure line each, including the broken tick itself.
  EXPECT_GE(logs.Count("heartbeat failed: "), 6);
}

// The follow-up after an apply was lost; the next heartbeat that reaches the
// panel confirms instead, so the guard is kept.
TEST_F(AgentTest, AnyLaterHeartbeatConfirms) {
  std::atomic<int> n{0};
  LoopbackHttpServer server([&](const HttpRequest&) {
    int i = n++;
    // The follow-up after the apply (request 2) fails with a 503, so no confirm is noted there.
    if (i == 1) return jsonReply(R"({"error":"panel unavailable"})", 503);
    return jsonReply(
        heartbeatReply(5, i == 0 ? std::optional(std::vector{sampleRule()}) : std::nullopt));
  });
  auto agent = makeAgent(registeredConfig(server.url()), &server);
  ASSERT_FALSE(agent->heartbeatOnce());
  // Turned on only now, so the first call records no check.
  engine_log_->note_checks = true;
  ASSERT_TRUE(agent->heartbeatOnce());
  // The second heartbeatOnce first checks the kernel at @2; its reply has the same version 5 with
  // no rules, and the confirm follows at @3.
  EXPECT_EQ(engine_log_->Calls(),
            (std::vector<std::string>{"confirm@1", "apply@1", "check@2", "confirm@3"}));
}

// Start and stop around the loop: a pending rollback is settled first, the
// kernel is checked before every heartbeat, and a stop carries out a
// rollback still pending.
TEST_F(AgentTest, RunSettlesRollbacksAndChecksTheKernel) {
  LoopbackHttpServer server([](const HttpRequest&) { return jsonReply(heartbeatReply(1, {})); });
  AgentOptions options;
  options.heartbeat_interval = std::chrono::milliseconds(10);
  // Checks are noted here so each heartbeat's preceding check shows up in the call list.
  engine_log_->note_checks = true;
  auto agent = makeAgent(registeredConfig(server.url()), &server, options);
  std::thread runner([&] { EXPECT_TRUE(agent->Run()); });
  server.WaitForRequests(3);
  agent->Stop();
  runner.join();
  auto calls = engine_log_->Calls();
  ASSERT_GE(calls.size(), 5u);
  // Recovery runs before any request, then a kernel check precedes the first heartbeat and every
  // tick.
  EXPECT_EQ(calls[0], "recover@0");
  EXPECT_EQ(calls[1], "check@0");
  EXPECT_EQ(calls[2], "confirm@1");
  EXPECT_EQ(calls[3], "check@1");
  // The rollback at stop is the last call, after every request the server saw.
  EXPECT_EQ(calls.back(), "rollback-at-stop@" + std::to_string(server.requests().size()));
}

// A registration whose agent.json cannot be written at once is retried
// before it counts; one that never can be written ends the start without
// claiming success.
TEST_F(AgentTest, RegistrationIsSavedBeforeItCounts) {
  for (bool heals : {true, false}) {
    LogCapture logs;
    TestDir dir;
    LoopbackHttpServer server([](const HttpRequest& r) {
      if (r.path == "/api/agent/register") {
        return jsonReply(R"({"node_id":"nod_fresh","node_secret":"fresh-secret"})");
      }
      return jsonReply(heartbeatReply(1, {}));
    });
    // A directory where agent.json should go: the installation id can be
    // saved, agent.json cannot until the directory is gone.
    Config cfg = registeredConfig(server.url());
    cfg.node_id.clear();
    cfg.node_secret.clear();
    cfg.token = "tok";
    cfg.data_dir = dir.path() + "/data";
    const std::string blocker = cfg.data_dir + "/agent.json";
    // A directory at agent.json's path makes the save fail while installation-id can still be
    // written next to it.
    std::filesystem::create_directories(blocker);
    AgentOptions options;
    options.heartbeat_interval = std::chrono::hours(1);
    options.save_retry_delay = std::chrono::milliseconds(50);
    // Four attempts 50 ms apart. In the failing case the test expects three "attempt" log lines,
    // and the last failure comes back as the error of Run.
    options.save_attempts = 4;
    auto agent = makeAgent(cfg, &server, options);
    std::thread healer([&] {
      if (!heals) return;
      // Removes the blocker once the first failure is logged, so a later attempt succeeds.
      logs.WaitFor("saving agent.json failed (attempt 1)");
      std::filesystem::remove_all(blocker);
    });
    Status result;
    std::thread runner([&] { result = agent->Run(); });
    if (heals) {
      server.WaitForRequests(2);
      agent->Stop();
    }
    runner.join();
    healer.join();
    if (heals) {
      EXPECT_TRUE(result);
      EXPECT_EQ(logs.Count("node registered: nod_fresh\n"), 1);
      std::ifstream in(cfg.data_dir + "/agent.json");
      std::stringstream ss;
      ss << in.rdbuf();
      EXPECT_NE(ss.str().find("\"node_secret\": \"fresh-secret\""), std::string::npos);
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message().find("rename"), std::string::npos);
      EXPECT_EQ(logs.Count("saving agent.json failed (attempt "), 3);
      EXPECT_EQ(logs.Count("node registered"), 0);
    }
  }
}

// An installation id that cannot be read or saved stops the registration
// before the token is spent: nothing is sent.
TEST_F(AgentTest, NoRegistrationWithoutASavedInstallationId) {
  LoopbackHttpServer server([](const HttpRequest&) { return jsonReply(R"({"node_id":"n"})"); });
  const std::string blocker = dir_.path() + "/blocker";
  // A plain file used as a directory, so neither reading nor saving the installation id can work.
  std::ofstream(blocker) << "x";
  Config cfg = registeredConfig(server.url());
  cfg.node_id.clear();
  cfg.node_secret.clear();
  cfg.token = "tok";
  cfg.data_dir = blocker + "/data";
  auto st = makeAgent(cfg, &server)->Run();
  ASSERT_FALSE(st);
  // The open error names the id file path and "Not a directory".
  EXPECT_EQ(st.error().message(), "open " + blocker + "/data/installation-id: Not a directory");
  // No request at all, so the one-time token is still unspent.
  EXPECT_TRUE(server.requests().empty());
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// After an apply the rules and their version are cached beside agent.json,
// private, without the node secret.
TEST_F(AgentTest, AppliedRulesAreCached) {
  LoopbackHttpServer server(
      [](const HttpRequest&) { return jsonReply(heartbeatReply(5, std::vector{sampleRule()})); });
  auto agent = makeAgent(registeredConfig(server.url()), &server);
  ASSERT_TRUE(agent->heartbeatOnce());
  const std::string path = dir_.path() + "/data/rules-cache.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The cache file is owner-only (0600) like agent.json.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cache = LoadRuleCache(dir_.path() + "/data", "nod_test");
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->rule_version, 5);
  // The fingerprint comes from the engine's LoadedFingerprint() after the apply, not from the
  // panel.
  EXPECT_EQ(cache->fingerprint, 42);
  ASSERT_EQ(cache->rules.size(), 1u);
  EXPECT_EQ(cache->rules[0].id, "rul_aaaaaaaaaaaa");
  // The node secret must not appear anywhere in the cache file.
  EXPECT_EQ(fileText(path).find("node-secret"), std::string::npos);
}

// At start the cached rules are made current before the first heartbeat;
// the panel's version then matching the cached one means no second apply.
// A cache that cannot be trusted is ignored with one log line, and the
// rules are fetched again.
TEST_F(AgentTest, CachedRulesAreRestoredAtStart) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> prepare;
    bool restored;
    std::string log;
  } cases[] = {
      {"valid",
       [](const std::string& dir) {
         RuleCache c;
         c.node_id = "nod_test";
         c.rule_version = 5;
         c.fingerprint = 9;
         c.rules = std::vector{sampleRule()};
         ASSERT_TRUE(SaveRuleCache(dir, c));
       },
       true, "cached rules restored: 1 rules, rule version 5"},
      {"missing", [](const std::string&) {}, false, ""},
      {"another node",
       [](const std::string& dir) {
         RuleCache c;
         c.node_id = "nod_other";
         c.rules = std::vector{sampleRule()};
         ASSERT_TRUE(SaveRuleCache(dir, c));
       },
       false, "rule cache ignored: "},
      {"truncated",
       [](const std::string& dir) {
         std::filesystem::create_directories(dir);
         // Cut-off JSON with an owner-only mode, so the only problem is the decode.
         std::ofstream(dir + "/rules-cache.json") << R"({"node_id":"nod_test","rules":[{)";
         ::chmod((dir + "/rules-cache.json").c_str(), 0600);
       },
       false, "rule cache ignored: decode "},
      {"world readable",
       [](const std::string& dir) {
         RuleCache c;
         c.node_id = "nod_test";
         c.rules = std::vector{sampleRule()};
         // Saved correctly, then opened to 0644, so only the owner-only check refuses it.
         ASSERT_TRUE(SaveRuleCache(dir, c));
         ::chmod((dir + "/rules-cache.json").c_str(), 0644);
       },
       false, "are not owner-only"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    engine_log_ = std::make_shared<EngineLog>();
    // The fake engine asks for a reapply at start, so the cache is what gets restored.
    engine_log_->reapply_at_start = true;
    LoopbackHttpServer server([](const HttpRequest&) { return jsonReply(heartbeatReply(5, {})); });
    Config cfg = registeredConfig(server.url());
    cfg.data_dir = dir_.path() + "/" + c.name;
    c.prepare(cfg.data_dir);
    AgentOptions options;
    options.heartbeat_interval = std::chrono::hours(1);
    auto agent = makeAgent(cfg, &server, options);
    std::thread runner([&] { EXPECT_TRUE(agent->Run()); });
    // Restored: the version already matches 5, so one heartbeat suffices. Otherwise the version-1
    // heartbeat is answered with 5, and an apply and its follow-up make two.
    server.WaitForRequests(c.restored ? 1 : 2);
    agent->Stop();
    runner.join();
    auto calls = engine_log_->Calls();
    if (c.restored) {
      // calls[0] is "recover@0", so the restore is the second call, before any request.
      EXPECT_EQ(calls[1], "restore:1:9@0") << c.name;
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "apply@1"), 0) << c.name;
      EXPECT_EQ(agent->config().rule_version, 5) << c.name;
      EXPECT_EQ(server.requests().size(), 1u) << c.name;
    } else {
      for (const auto& call : calls) EXPECT_FALSE(call.starts_with("restore")) << c.name;
      EXPECT_NE(std::find(calls.begin(), calls.end(), "apply@1"), calls.end())
          << c.name << ": the rules are fetched and applied again";
    }
    if (!c.log.empty()) EXPECT_EQ(logs.Count(c.log), 1) << c.name;
    // Exactly one "ignored" line for each refused cache, and none when the cache was used or
    // simply missing.
    EXPECT_EQ(logs.Count("rule cache ignored"), c.restored || c.log.empty() ? 0 : 1) << c.name;
  }
}

}  // namespace
}  // namespace fm::agent
