// The agent API over real HTTP on a loopback port, against a panel with a
// real SQLite file. The agent side is a small signing client written here:
// HMAC-SHA256 straight from OpenSSL over the exact bytes it sends.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/records.h"
#include "common/strings.h"
#include "panel/http/server.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"
#include "test_http_client.h"

namespace fm::panel {
namespace {

using test::HeaderList;
using test::HttpResponse;

// Computes a lower-case hex HMAC-SHA256 of msg under key without using the panel's crypto code, so
// requests are signed the way an agent would sign them. A 32-byte digest becomes 64 hex
// characters.
std::string HmacHex(const std::string& key, const std::string& msg) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

// Upper-cases only the hex letters a-f. The result names the same MAC bytes, but the panel must
// refuse it.
std::string ToUpperHex(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// What one signed heartbeat request consists of; tests spoil single parts.
struct Signed {
  std::string node_id;
  std::string timestamp;
  std::string nonce;
  std::string signature;
  std::string body;
  // Tests blank a field to stand for a missing header; the panel answers these as unknown or
  // invalid values.
  HeaderList Headers() const {
    return {{"Content-Type", "application/json"},
            {"X-Node-ID", node_id},
            {"X-Timestamp", timestamp},
            {"X-Nonce", nonce},
            {"X-Signature", signature}};
  }
};

// Fixture that gives each test a fresh panel: a SQLite store in its own temporary directory, an
// HTTP server on a loopback port served from a background thread, and a fake clock. The clock is
// shared by the store and the signing helpers, so tests control time. Register must run before
// Sign or Send, because they read node_id_ and secret_.
class AgentAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so afterwards tmpl holds the path of the created
    // directory.
    char tmpl[] = "/tmp/fm-agent-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = OpenStore(dir_ + "/ferrymesh.db", "admin", "correct horse", clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    // admin_ takes the first user in the snapshot, the account created when the store was opened.
    // Tests use it for rule and node edits.
    admin_ = Snapshot(*store_).users.begin()->second;

    ServerOptions o;
    // Port 0 lets the system pick a free port; port() reads the bound port after Listen.
    o.addr = "127.0.0.1:0";
    o.web_dir = dir_;
    o.threads = 4;
    o.log = [](std::string_view) {};
    server_ = std::make_unique<Server>(store_.get(), std::move(o));
    auto st = server_->Listen();
    ASSERT_TRUE(st) << st.error().message();
    // Serve blocks until Stop, so it runs on its own thread, and its result is ignored.
    serve_ = std::thread([this] { (void)server_->Serve(); });
  }
  // The order matters: stop, join the serving thread, then destroy the server before the store,
  // because the server was built with the store's raw pointer. Each step is guarded, so a SetUp
  // that failed partway still cleans up.
  void TearDown() override {
    if (server_) server_->Stop();
    if (serve_.joinable()) serve_.join();
    server_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  uint16_t port() const { return server_->Port(); }

  HttpResponse Post(const std::string& path, const std::string& body, const HeaderList& h = {}) {
    return test::HttpDo(port(), "POST", path, h, body);
  }

  // Creates a node token and returns its plain form. If creation fails, the test is marked failed
  // and an empty string is returned, which the panel will refuse.
  std::string NewToken() {
    auto tok = CreateNodeToken(*store_, "lab", 1);
    EXPECT_TRUE(tok);
    return tok ? tok->plain_token : "";
  }

  // Registers over HTTP and keeps the identity.
  void Register() {
    // Each call spends a new token, so calling Register twice yields two separate nodes; the
    // pacing test relies on this.
    AgentRegisterRequest req;
    req.token = NewToken();
    req.name = "edge";
    req.hostname = "h1";
    HttpResponse res = Post("/api/agent/register", *json::Encode(req));
    ASSERT_EQ(res.status, 200) << res.body;
    AgentRegisterResponse reg;
    ASSERT_TRUE(json::Decode(res.body, reg));
    node_id_ = reg.node_id;
    secret_ = reg.node_secret;
  }

  // Builds a heartbeat for the registered node. Its hostname h2 differs from the h1 sent at
  // registration, so tests can see whether the panel stored the heartbeat.
  AgentHeartbeatRequest Beat(int64_t rule_version = 0) const {
    AgentHeartbeatRequest hb;
    hb.node_id = node_id_;
    hb.hostname = "h2";
    hb.agent_version = "0.1.0-dev";
    hb.rule_version = rule_version;
    hb.forwarding_mode = "nftables";
    hb.firewall_mode = "managed";
    return hb;
  }

  // A correctly signed request for body at the panel's current time.
  Signed Sign(const std::string& body) const {
    Signed s;
    s.node_id = node_id_;
    // The timestamp comes from the same fake clock the panel reads, so it stays inside the
    // acceptance window unless a test spoils it.
    s.timestamp = std::to_string(clock_.Now().Unix());
    // Each call draws a new random nonce, so separate Sign calls do not trip the panel's replay
    // record.
    s.nonce = *RandomToken(18);
    s.body = body;
    Resign(s);
    return s;
  }
  void Resign(Signed& s) const {
    // The signed message is the timestamp, the nonce and the body joined by newlines. The
    // X-Node-ID header is not covered by it.
    s.signature = HmacHex(secret_, s.timestamp + "\n" + s.nonce + "\n" + s.body);
  }

  HttpResponse Send(const Signed& s, const std::string& method = "POST") {
    return test::HttpDo(port(), method, "/api/agent/heartbeat", s.Headers(), s.body);
  }

  std::string dir_;
  // Starts at Unix 1700000000 and moves only when a test advances it.
  FakeClock clock_{Time::FromUnix(1700000000)};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  User admin_;
  // Set by Register and empty until then; Sign and Beat use it as it stands.
  std::string node_id_;
  std::string secret_;
};

// Builds the exact error body the panel writes, including the trailing newline. msg is inserted
// verbatim.
std::string ErrorBody(const std::string& msg) { return "{\"error\":\"" + msg + "\"}\n"; }

TEST_F(AgentAPI, RegisterGivesIdentityOnce) {
  std::string token = NewToken();
  AgentRegisterRequest req;
  // Spaces around the token are expected to be trimmed before lookup.
  req.token = "  " + token + " ";
  req.name = "edge-1";
  req.private_ips = {"10.0.0.2"};
  // Anything after the first JSON value is ignored.
  HttpResponse res = Post("/api/agent/register", *json::Encode(req) + " trailing");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  AgentRegisterResponse reg;
  ASSERT_TRUE(json::Decode(res.body, reg));
  // The body must be exactly the encoder's output plus one newline, not merely something that
  // decodes.
  EXPECT_EQ(res.body, *json::Encode(reg) + "\n");
  EXPECT_EQ(reg.node_secret.size(), 48u);
  EXPECT_EQ(reg.panel_name, "FerryMesh");
  EXPECT_EQ(reg.version, "0.1.0-dev");
  Node n = Snapshot(*store_).nodes.at(reg.node_id);
  EXPECT_EQ(n.secret, reg.node_secret);
  EXPECT_EQ(n.public_ip, "127.0.0.1");
  EXPECT_EQ(n.name, "edge-1");

  // Sending the same token a second time is refused and creates no second node.
  res = Post("/api/agent/register", *json::Encode(req));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, ErrorBody("unauthorized"));
  EXPECT_EQ(Snapshot(*store_).nodes.size(), 1u);
}

// A registration repeated after a lost reply gets the same identity only
// with the installation id of the first one; the spent token and the host
// name (both seen easily) are not enough.
TEST_F(AgentAPI, RepeatedRegistrationNeedsTheSameInstallation) {
  AgentRegisterRequest req;
  req.token = NewToken();
  req.hostname = "edge-host";
  req.installation_id = "Inst0000aaaaBBBBccccDDDDeeee1234";
  HttpResponse first = Post("/api/agent/register", *json::Encode(req));
  ASSERT_EQ(first.status, 200) << first.body;
  AgentRegisterResponse reg;
  ASSERT_TRUE(json::Decode(first.body, reg));

  // Repeating the exact request, with the same installation id, returns the stored identity
  // instead of being refused like a spent token.
  HttpResponse same = Post("/api/agent/register", *json::Encode(req));
  ASSERT_EQ(same.status, 200) << same.body;
  AgentRegisterResponse again;
  ASSERT_TRUE(json::Decode(same.body, again));
  EXPECT_EQ(again.node_id, reg.node_id);
  EXPECT_EQ(again.node_secret, reg.node_secret);

  struct Case {
    const char* name;
    std::string installation_id;
    int status;
    std::string body;
  } cases[] = {
      {"none", "", 401, ErrorBody("unauthorized")},
      {"another", "Other000aaaaBBBBccccDDDDeeee1234", 401, ErrorBody("unauthorized")},
      {"malformed", "../../etc/passwd", 400, ErrorBody("bad request: invalid installation id")},
  };
  for (const Case& c : cases) {
    AgentRegisterRequest other = req;
    other.installation_id = c.installation_id;
    HttpResponse res = Post("/api/agent/register", *json::Encode(other));
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
    // No refusal may echo the existing node's secret.
    EXPECT_EQ(res.body.find(reg.node_secret), std::string::npos) << c.name;
  }
  EXPECT_EQ(Snapshot(*store_).nodes.size(), 1u);
}

TEST_F(AgentAPI, RegisterRefusals) {
  // The token is created before the clock moves two hours, so it has expired by the time it is
  // used.
  std::string expired = NewToken();
  clock_.Advance(std::chrono::hours(2));
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    int status;
    std::string error;
  };
  // A PUT with a valid JSON body still gets 405, so the method is judged on its own. A JSON value
  // of the wrong type counts as invalid JSON, and a missing token is answered like an unknown one.
  const Case cases[] = {
      {"GET", "GET", "", 405, "method not allowed"},
      {"PUT", "PUT", "{}", 405, "method not allowed"},
      {"not json", "POST", "token=abc", 400, "invalid json"},
      {"cut json", "POST", "{\"token\":\"abc", 400, "invalid json"},
      {"empty body", "POST", "", 400, "invalid json"},
      {"wrong type", "POST", "{\"token\":5}", 400, "invalid json"},
      {"unknown token", "POST", "{\"token\":\"nope\"}", 401, "unauthorized"},
      {"no token", "POST", "{}", 401, "unauthorized"},
      {"expired token", "POST", "{\"token\":\"" + expired + "\"}", 401, "unauthorized"},
  };
  for (const auto& c : cases) {
    HttpResponse res = test::HttpDo(port(), c.method, "/api/agent/register", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, ErrorBody(c.error)) << c.name;
  }
  EXPECT_TRUE(Snapshot(*store_).nodes.empty());
}

TEST_F(AgentAPI, HeartbeatRepliesWithRulesOnlyWhenVersionsDiffer) {
  Register();
  // The rule version before any rule exists.
  int64_t version = RuleVersion(*store_);

  // No active rule and a stale version: an empty list, not null.
  Signed s = Sign(*json::Encode(Beat(-1)));
  HttpResponse res = Send(s);
  ASSERT_EQ(res.status, 200) << res.body;
  // This is checked on the raw body, where an empty array and null differ.
  EXPECT_NE(res.body.find("\"rules\":[]"), std::string::npos) << res.body;
  AgentHeartbeatResponse resp;
  ASSERT_TRUE(json::Decode(res.body, resp));
  EXPECT_EQ(resp.rule_version, version);
  EXPECT_EQ(resp.message, "rules updated");
  EXPECT_EQ(resp.server_time, clock_.Now());
  Node n = Snapshot(*store_).nodes.at(node_id_);
  EXPECT_EQ(n.hostname, "h2");
  EXPECT_EQ(n.public_ip, "127.0.0.1");
  // The node stores the version it reported, -1 here, not the panel's version.
  EXPECT_EQ(n.rule_version, -1);

  // Versions agree: rules null, message empty.
  s = Sign(*json::Encode(Beat(version)));
  res = Send(s);
  ASSERT_EQ(res.status, 200) << res.body;
  // Matching raw text checks both the null rules and the empty message.
  EXPECT_NE(res.body.find("\"rules\":null,\"message\":\"\""), std::string::npos) << res.body;

  // Rules of the node: enabled and unexpired ones, by listen port.
  auto rule = [&](int64_t port) {
    ForwardRule r;
    r.name = "r";
    r.node_id = node_id_;
    r.protocol = "tcp";
    r.listen_port = port;
    r.target_host = "10.0.0.9";
    r.target_port = 80;
    auto saved = SaveRule(*store_, admin_, r, "");
    EXPECT_TRUE(saved);
    return *saved;
  };
  ForwardRule p9000 = rule(9000);
  ForwardRule p80 = rule(80);
  ForwardRule off = rule(81);
  ForwardRule expired = rule(82);
  Time now = clock_.Now();
  // One rule is disabled and another expired one second ago, so both must drop out of the list.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    d.rules[off.id].enabled = false;
    d.rules[expired.id].expire_at = now.Add(-std::chrono::seconds(1));
  }));
  s = Sign(*json::Encode(Beat(version)));
  res = Send(s);
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(json::Decode(res.body, resp));
  // Saving rules changed the rule version, so the version the agent sends is stale again.
  EXPECT_EQ(resp.rule_version, RuleVersion(*store_));
  EXPECT_EQ(resp.message, "rules updated");
  // Only the two live rules come back, ordered by listen port: 80 comes first even though it was
  // saved after 9000.
  ASSERT_EQ(resp.rules.size(), 2u);
  EXPECT_EQ(resp.rules[0].id, p80.id);
  EXPECT_EQ(resp.rules[1].id, p9000.id);
}

TEST_F(AgentAPI, HeartbeatRefusalsInOrder) {
  Register();
  const std::string good = *json::Encode(Beat());
  AgentHeartbeatRequest other_node = Beat();
  other_node.node_id = "nod_someoneelse";
  // The clock moves 3 s per case, which keeps the node within its
  // heartbeat budget; times are taken from the case's own now.
  int64_t now = clock_.Now().Unix();

  struct Case {
    const char* name;
    // Changes one part of a freshly signed request.
    std::function<void(Signed&)> spoil;
    std::string method;
    int status;
    std::string error;  // "" for success
    // Records whether node_id|nonce is stored afterwards. The cases show the nonce is spent once
    // signature, clock and nonce form pass, even if the body is then refused.
    bool nonce_spent;
    bool resign = true;  // sign again after spoiling (false: keep the spoilt signature)
  };
  // The cases check each refusal and also which check wins when two parts are wrong. An unknown
  // node beats a bad timestamp, a bad timestamp beats a bad signature, and a bad signature beats
  // an out-of-window clock. The window is 300 s either way, inclusive. A leading '+' is accepted
  // and values that overflow int64 are invalid. Nonces must be 1 to 64 characters from a limited
  // alphabet.
  const std::vector<Case> cases = {
      {"GET", [](Signed&) {}, "GET", 405, "method not allowed", false},
      {"DELETE", [](Signed&) {}, "DELETE", 405, "method not allowed", false},
      {"no node header", [](Signed& s) { s.node_id = ""; }, "POST", 401, "unknown node", false},
      {"unknown node before bad timestamp",
       [](Signed& s) {
         s.node_id = "nod_unknown";
         s.timestamp = "soon";
       },
       "POST", 401, "unknown node", false},
      {"node id in other case", [](Signed& s) { s.node_id = fm::ToUpper(s.node_id); }, "POST", 401,
       "unknown node", false},
      {"missing timestamp", [](Signed& s) { s.timestamp = ""; }, "POST", 401, "invalid timestamp",
       false},
      {"non-numeric timestamp", [](Signed& s) { s.timestamp = "1700000000s"; }, "POST", 401,
       "invalid timestamp", false},
      {"fractional timestamp", [](Signed& s) { s.timestamp = "1700000000.5"; }, "POST", 401,
       "invalid timestamp", false},
      {"overflowing timestamp", [](Signed& s) { s.timestamp = "9223372036854775808"; }, "POST", 401,
       "invalid timestamp", false},
      {"timestamp before signature",
       [](Signed& s) {
         s.timestamp = "x";
         s.signature = "bad";
       },
       "POST", 401, "invalid timestamp", false, false},
      {"upper-case signature", [](Signed& s) { s.signature = ToUpperHex(s.signature); }, "POST",
       401, "invalid signature", false, false},
      {"missing signature", [](Signed& s) { s.signature = ""; }, "POST", 401, "invalid signature",
       false, false},
      {"signature of another body", [](Signed& s) { s.body += " "; }, "POST", 401,
       "invalid signature", false, false},
      {"signature with another secret",
       [](Signed& s) {
         s.signature = HmacHex("wrong", s.timestamp + "\n" + s.nonce + "\n" + s.body);
       },
       "POST", 401, "invalid signature", false, false},
      {"signature before clock",
       [&](Signed& s) {
         s.timestamp = std::to_string(now - 1000);
         s.signature[0] = s.signature[0] == '0' ? '1' : '0';
       },
       "POST", 401, "invalid signature", false, false},
      {"stale clock", [&](Signed& s) { s.timestamp = std::to_string(now - 301); }, "POST", 401,
       "replayed or expired request", false},
      {"future clock", [&](Signed& s) { s.timestamp = std::to_string(now + 301); }, "POST", 401,
       "replayed or expired request", false},
      {"int64 minimum", [](Signed& s) { s.timestamp = "-9223372036854775808"; }, "POST", 401,
       "replayed or expired request", false},
      {"missing nonce", [](Signed& s) { s.nonce = ""; }, "POST", 401, "invalid nonce", false},
      {"nonce of 65 characters", [](Signed& s) { s.nonce = std::string(65, 'a'); }, "POST", 401,
       "invalid nonce", false},
      {"60 KB nonce", [](Signed& s) { s.nonce = std::string(60000, 'a'); }, "POST", 401,
       "invalid nonce", false},
      {"nonce outside the alphabet", [](Signed& s) { s.nonce = "abc-def"; }, "POST", 401,
       "invalid nonce", false},
      {"nonce with a tab", [](Signed& s) { s.nonce = "abc\tdef"; }, "POST", 401, "invalid nonce",
       false},
      {"nonce with UTF-8", [](Signed& s) { s.nonce = "abc\xe4\xb8\xad"; }, "POST", 401,
       "invalid nonce", false},
      {"nonce of 64 characters", [](Signed& s) { s.nonce = std::string(64, 'Z'); }, "POST", 200, "",
       true},
      {"nonce of 1 character", [](Signed& s) { s.nonce = "7"; }, "POST", 200, "", true},
      {"300 s behind", [&](Signed& s) { s.timestamp = std::to_string(now - 300); }, "POST", 200, "",
       true},
      {"300 s ahead with a sign", [&](Signed& s) { s.timestamp = "+" + std::to_string(now + 300); },
       "POST", 200, "", true},
      {"not json", [](Signed& s) { s.body = "hello"; }, "POST", 400, "invalid json", true},
      {"two json values", [&](Signed& s) { s.body = good + good; }, "POST", 400, "invalid json",
       true},
      {"wrong json type", [](Signed& s) { s.body = "{\"rule_version\":\"1\"}"; }, "POST", 400,
       "invalid json", true},
      {"empty body", [](Signed& s) { s.body = ""; }, "POST", 400, "invalid json", true},
      {"node id mismatch", [&](Signed& s) { s.body = *json::Encode(other_node); }, "POST", 401,
       "node id mismatch", true},
      {"node id missing in body", [](Signed& s) { s.body = "{}"; }, "POST", 401, "node id mismatch",
       true},
  };

  for (const auto& c : cases) {
    // The spoil lambdas capture now by reference, so now must be updated before Sign and spoil
    // run.
    clock_.Advance(std::chrono::seconds(3));
    now = clock_.Now().Unix();
    Data before = Snapshot(*store_);
    Signed s = Sign(good);
    c.spoil(s);
    // Re-signing after the spoil leaves only the intended part wrong. Signature cases skip it so
    // they keep their bad signature.
    if (c.resign) Resign(s);
    HttpResponse res = Send(s, c.method);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (!c.error.empty()) EXPECT_EQ(res.body, ErrorBody(c.error)) << c.name;

    Data after = Snapshot(*store_);
    // Nonces are keyed by node under node_id|nonce, so a spoilt node id is part of the key.
    bool spent = after.seen_nonces.contains(s.node_id + "|" + s.nonce);
    EXPECT_EQ(spent, c.nonce_spent) << c.name;
    if (c.status != 200) {
      // Only the nonce may have changed.
      EXPECT_EQ(*json::Encode(after.nodes), *json::Encode(before.nodes)) << c.name;
      EXPECT_EQ(after.metric_history.size(), before.metric_history.size()) << c.name;
      EXPECT_EQ(after.seen_nonces.size(), before.seen_nonces.size() + (spent ? 1 : 0)) << c.name;
    }
  }
}

// A signed node may send 10 heartbeats at once, then one per 3 s; more get
// 429 without spending the nonce or touching the node. Forged requests
// (bad signature) do not spend the node's budget.
TEST_F(AgentAPI, HeartbeatsArePacedPerNode) {
  Register();
  // The identity from the first registration is set aside; that node keeps its full budget for
  // later.
  std::string other_id = node_id_, other_secret = secret_;
  Register();  // the node under test; the first keeps its own budget
  const std::string body = *json::Encode(Beat());
  // Twenty forgeries, twice the burst size, all get 401. They must leave the budget whole for the
  // good requests that follow.
  for (int i = 0; i < 20; ++i) {
    Signed forged = Sign(body);
    // Flipping the first hex digit keeps the signature's form but breaks the MAC.
    forged.signature[0] = forged.signature[0] == '0' ? '1' : '0';
    ASSERT_EQ(Send(forged).status, 401) << i;
  }
  // Ten good heartbeats at an unchanged clock use up the burst.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Send(Sign(body)).status, 200) << i;
  Data before = Snapshot(*store_);
  Signed over = Sign(body);
  HttpResponse res = Send(over);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.body, ErrorBody("too many heartbeats"));
  Data after = Snapshot(*store_);
  EXPECT_FALSE(after.seen_nonces.contains(over.node_id + "|" + over.nonce));
  // The refused heartbeat adds no metric entry for the node.
  EXPECT_EQ(after.metric_history.at(node_id_).size(), before.metric_history.at(node_id_).size());

  // The other node is not affected.
  std::swap(node_id_, other_id);
  std::swap(secret_, other_secret);
  EXPECT_EQ(Send(Sign(*json::Encode(Beat()))).status, 200);
  std::swap(node_id_, other_id);
  std::swap(secret_, other_secret);

  // After 3 s, exactly one more heartbeat is allowed, and the next one is refused again.
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(Send(Sign(body)).status, 200);
  EXPECT_EQ(Send(Sign(body)).status, 429);
}

TEST_F(AgentAPI, ReplayedHeartbeatIsRefused) {
  Register();
  Signed s = Sign(*json::Encode(Beat()));
  ASSERT_EQ(Send(s).status, 200);
  // Sending the same headers and body again is a replay because the nonce is already recorded.
  HttpResponse again = Send(s);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, ErrorBody("replayed or expired request"));
  // A fresh nonce and signature over the same body passes.
  EXPECT_EQ(Send(Sign(s.body)).status, 200);
}

TEST_F(AgentAPI, OversizedAndCutBodies) {
  Register();
  // Over 2 MiB: only the first 2 MiB are taken, so the signature fails.
  AgentHeartbeatRequest hb = Beat();
  hb.last_error = std::string(2 * 1024 * 1024, 'x');
  Signed big = Sign(*json::Encode(hb));
  HttpResponse res = Send(big);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, ErrorBody("invalid signature"));

  // A body cut short by the client gets no reply and changes nothing.
  Data before = Snapshot(*store_);
  Signed s = Sign(*json::Encode(Beat()));
  test::HttpConnection c(port());
  ASSERT_TRUE(c.connected());
  HeaderList h = s.Headers();
  // The declared length is 10 bytes more than the body that is sent.
  h.emplace_back("Content-Length", std::to_string(s.body.size() + 10));
  ASSERT_TRUE(c.Send(test::BuildRequest("POST", "/api/agent/heartbeat", h, s.body)));
  ::shutdown(c.fd(), SHUT_WR);
  // No response can be parsed, because the server closes without replying.
  EXPECT_FALSE(c.ReadResponse().has_value());
  Data after = Snapshot(*store_);
  EXPECT_EQ(*json::Encode(after.nodes), *json::Encode(before.nodes));
  EXPECT_EQ(after.seen_nonces.size(), before.seen_nonces.size());
}

// A report past a field's bound or form is refused whole: neither the
// node's state nor the rule's report changes, and the next good one is taken.
TEST_F(AgentAPI, ReportsBeyondTheirBoundsAreRefusedWhole) {
  Register();
  ForwardRule r;
  r.name = "r";
  r.node_id = node_id_;
  r.protocol = "tcp";
  r.listen_port = 9000;
  r.target_host = "10.0.0.9";
  r.target_port = 80;
  auto saved = SaveRule(*store_, admin_, r, "");
  ASSERT_TRUE(saved);
  auto report = [&](const std::string& target_ip) {
    AgentHeartbeatRequest hb = Beat();
    RuleApplyReport rep;
    rep.rule_id = saved->id;
    rep.state = "applied";
    rep.target_ip = target_ip;
    hb.rule_reports = std::vector<RuleApplyReport>{rep};
    hb.hostname = "h3";
    return hb;
  };
  const Data before = Snapshot(*store_);
  // A target IP of 1.9 MB is refused on its form, and the message names the field path.
  HttpResponse res = Send(Sign(*json::Encode(report(std::string(1900000, '9')))));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, ErrorBody("invalid report: rule_reports[0].target_ip: not an IP address"));
  AgentHeartbeatRequest bad_finding = report("10.0.0.9");
  // The 5000-byte detail is over the 4096-byte bound. target_ip is valid here, so only the finding
  // fails.
  bad_finding.diagnostics = std::vector<Finding>{{"critical", "x", "t", std::string(5000, 'd'), {}}};
  res = Send(Sign(*json::Encode(bad_finding)));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, ErrorBody("invalid report: diagnostics[0].detail: longer than 4096 bytes"));
  const Data after = Snapshot(*store_);
  // Neither refusal touched the node, even though both carried hostname h3.
  EXPECT_EQ(*json::Encode(after.nodes), *json::Encode(before.nodes));
  EXPECT_EQ(after.rule_reports.count(saved->id), 0u);

  // The same report with valid fields is then accepted, so the refusals left nothing behind that
  // blocks it.
  res = Send(Sign(*json::Encode(report("10.0.0.9"))));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Snapshot(*store_).rule_reports.at(saved->id).target_ip, "10.0.0.9");
  EXPECT_EQ(Snapshot(*store_).nodes.at(node_id_).hostname, "h3");
}

TEST_F(AgentAPI, DeletedNodeIsUnknown) {
  Register();
  // After deletion, the node's id and secret no longer authenticate.
  ASSERT_TRUE(DeleteNode(*store_, admin_, node_id_, ""));
  HttpResponse res = Send(Sign(*json::Encode(Beat())));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, ErrorBody("unknown node"));
}

TEST_F(AgentAPI, FailedCommitAnswers500AndChangesNothing) {
  Register();
  const std::string before = Snapshot(*store_).nodes.at(node_id_).hostname;
  // query_only makes SQLite refuse every write, so the heartbeat's commit fails after all checks
  // have passed.
  ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=1"));
  HttpResponse res = Send(Sign(*json::Encode(Beat())));
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("sqlite "), std::string::npos) << res.body;
  // Registration set hostname h1, so a stored h2 would show that the failed commit leaked.
  EXPECT_NE(before, "h2");
  EXPECT_EQ(Snapshot(*store_).nodes.at(node_id_).hostname, before);
}

TEST_F(AgentAPI, OneTokenRegistersOneNodeUnderConcurrency) {
  const std::string body = "{\"token\":\"" + NewToken() + "\"}";
  constexpr int kAgents = 8;
  std::vector<int> statuses(kAgents);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAgents; ++i) {
    threads.emplace_back([&, i] {
      // Each thread connects first and then spins until every thread has connected, so the
      // requests arrive close together.
      test::HttpConnection c(port());
      ready.fetch_add(1);
      while (ready.load() < kAgents) std::this_thread::yield();
      auto res = c.Do("POST", "/api/agent/register", {}, body);
      // A status of 0 marks a request that got no response.
      statuses[i] = res ? res->status : 0;
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one registration wins, and every other request sees a spent token.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), kAgents - 1);
  EXPECT_EQ(Snapshot(*store_).nodes.size(), 1u);
}

TEST_F(AgentAPI, OneNonceIsAcceptedOnceUnderConcurrency) {
  Register();
  // One signed request is sent eight times in parallel.
  const Signed s = Sign(*json::Encode(Beat()));
  constexpr int kCopies = 8;
  std::vector<HttpResponse> replies(kCopies);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCopies; ++i) {
    threads.emplace_back([&, i] {
      test::HttpConnection c(port());
      ready.fetch_add(1);
      while (ready.load() < kCopies) std::this_thread::yield();
      auto res = c.Do("POST", "/api/agent/heartbeat", s.Headers(), s.body);
      if (res) replies[i] = *res;
    });
  }
  for (auto& t : threads) t.join();
  int ok = 0;
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++ok;
    } else {
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(r.body, ErrorBody("replayed or expired request"));
    }
  }
  EXPECT_EQ(ok, 1);
  // Only the accepted copy stored metrics.
  EXPECT_EQ(Snapshot(*store_).metric_history.at(node_id_).size(), 1u);
}

}  // namespace
}  // namespace fm::panel
