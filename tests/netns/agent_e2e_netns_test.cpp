// The real ferrymesh-panel and ferrymesh-agent programs together, inside
// network namespaces the test creates: registration, heartbeats, rules
// applied as nftables forwarding with real TCP and UDP traffic, a rule
// change, dry-run, the strict firewall kept or rolled back, and rescue.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/loopback_http_server.h"
#include "agent/nft/process_runner.h"
#include "agent/runtime/host_info.h"
#include "agent/test_dir.h"
#include "child_process.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/records.h"
#include "netns/nft_lab.h"
#include "netns/panel_agent_lab.h"
#include "panel/store/data.h"
#include "panel/store/persist.h"

namespace fm {
namespace {

using fm::nft::lab::InNetns;
using fm::nft::lab::kNodeClientSide;
using fm::nft::lab::kTargetIP;
using fm::nft::lab::Lab;
using fm::nft::lab::Responder;
using fm::nft::lab::TcpAsk;
using fm::nft::lab::UdpAsk;
using fm::test::ChildProcess;
using fm::test::Eventually;
using fm::test::TrimLineEnd;
using fm::testing::HttpRequest;
using fm::testing::HttpResponse;
using fm::testing::LoopbackHttpServer;
using namespace std::chrono_literals;

const std::string kBin = FM_BINARY_DIR;
const std::string kPanelURL = "http://127.0.0.1:10028";
// Short enough that the test does not wait long for the next heartbeat;
// hidden from the agent's documented command line.
const std::map<std::string, std::string> kFastHeartbeats = {
    {"FERRYMESH_HEARTBEAT_INTERVAL_MS", "300"}};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AgentEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FM_SKIP_WITHOUT_LAB();
    lab_ = std::make_unique<Lab>();
    std::filesystem::create_directories(dir_.path() + "/web");
  }

  std::string dbPath() const { return dir_.path() + "/panel/ferrymesh.db"; }
  std::string agentDir() const { return dir_.path() + "/agent"; }

  // Runs the seeding tool and returns what it printed.
  std::string seed(std::vector<std::string> args) {
    args.insert(args.begin(), {kBin + "/fm_store_seed", dbPath()});
    ChildProcess p(args);
    EXPECT_EQ(p.Wait(), 0) << p.Stderr();
    return TrimLineEnd(p.Stdout());
  }

  void startPanel() {
    std::filesystem::create_directories(dir_.path() + "/panel");
    panel_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ip", "netns", "exec", lab_->node, kBin + "/ferrymesh-panel",
                                 "-addr", "127.0.0.1:10028", "-data", dir_.path() + "/panel",
                                 "-web", dir_.path() + "/web"},
        std::map<std::string, std::string>{{"FERRYMESH_HEARTBEAT_BURST", "100000"}});
    ASSERT_TRUE(panel_->WaitForStderr("panel listening on")) << panel_->Stderr();
  }
  void stopPanel() {
    panel_->Signal(SIGTERM);
    EXPECT_EQ(panel_->Wait(), 0) << panel_->Stderr();
    panel_.reset();
  }

  void startAgent(std::vector<std::string> args, const std::string& panel_url = kPanelURL,
                  std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{
        "ip",     "netns",   "exec",  lab_->node, kBin + "/ferrymesh-agent",
        "-panel", panel_url, "-data", agentDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(kFastHeartbeats.begin(), kFastHeartbeats.end());
    agent_ = std::make_unique<ChildProcess>(argv, env);
  }
  // The node id the agent registered as, once it has saved it.
  std::string waitForRegistration() {
    const std::string mark = "node registered: ";
    EXPECT_TRUE(agent_->WaitForStderr("agent started")) << agent_->Stderr();
    std::string err = agent_->Stderr();
    size_t at = err.find(mark) + mark.size();
    return err.substr(at, err.find('\n', at) - at);
  }
  void stopAgent() {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0) << agent_->Stderr();
  }

  // The panel's stored document, read from its database (as export reads it).
  panel::Data document() {
    panel::Data data;
    auto text = panel::ExportDocument(dbPath());
    EXPECT_TRUE(text) << text.error().message();
    if (text) EXPECT_TRUE(json::Decode(*text, data));
    return data;
  }

  bool tableExists(const std::string& family, const std::string& name) {
    return lab_->ExecOk(lab_->node, {"nft", "list", "table", family, name});
  }

  TestDir dir_;
  std::unique_ptr<Lab> lab_;
  std::unique_ptr<ChildProcess> panel_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(AgentEndToEndTest, RegistersAppliesForwardsReportsAndRescues) {
  // A host firewall that drops forwarded traffic unless the agent's mark
  // rule lets it through.
  ASSERT_TRUE(lab_->ExecOk(lab_->node, {"nft", "add", "table", "ip", "filter"}));
  ASSERT_TRUE(lab_->ExecOk(lab_->node, {"nft", "add", "chain", "ip", "filter", "FORWARD",
                                        "{ type filter hook forward priority 0; policy drop; }"}));
  Responder tcp_a(lab_->target, kTargetIP, 8080, true, false, "tcp-A");
  Responder udp_a(lab_->target, kTargetIP, 9090, false, true, "udp-A");

  const std::string token = seed({"token", "edge"});
  ASSERT_EQ(token.size(), 32u);
  startPanel();
  startAgent({"-token", token, "-name", "edge-1"});
  const std::string node_id = waitForRegistration();
  ASSERT_TRUE(node_id.starts_with("nod_")) << node_id;

  // agent.json: owner-only, identity saved, token gone.
  struct stat st {};
  ASSERT_EQ(::stat((agentDir() + "/agent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string saved = readFile(agentDir() + "/agent.json");
  EXPECT_NE(saved.find("\"node_id\": \"" + node_id + "\""), std::string::npos) << saved;
  EXPECT_EQ(saved.find("token"), std::string::npos) << saved;

  // Heartbeats arrive with metrics.
  ASSERT_TRUE(Eventually([&] {
    auto doc = document();
    auto it = doc.nodes.find(node_id);
    return it != doc.nodes.end() && it->second.last_seen_at.has_value() &&
           it->second.last_metrics.memory_total > 0;
  }));

  // Two rules put into the store while the panel is down; the agent keeps
  // retrying and picks them up once it is back.
  stopPanel();
  const std::string tcp_rule = seed({"rule", node_id, "web", "tcp", "18080", kTargetIP, "8080"});
  const std::string udp_rule = seed({"rule", node_id, "dns", "udp", "19090", kTargetIP, "9090"});
  startPanel();

  ASSERT_TRUE(Eventually([&] { return TcpAsk(lab_->client, kNodeClientSide, 18080) == "tcp-A"; }))
      << agent_->Stderr();
  ASSERT_TRUE(Eventually([&] { return UdpAsk(lab_->client, kNodeClientSide, 19090) == "udp-A"; }));
  ASSERT_TRUE(Eventually([&] {
    auto doc = document();
    auto tcp = doc.counters.find(tcp_rule + "|tcp");
    auto udp = doc.counters.find(udp_rule + "|udp");
    return doc.rules[tcp_rule].last_apply_state == "applied" &&
           doc.rules[udp_rule].last_apply_state == "applied" && tcp != doc.counters.end() &&
           tcp->second.packets > 0 && udp != doc.counters.end() && udp->second.packets > 0;
  })) << readFile(agentDir() + "/agent.json");
  {
    auto doc = document();
    const Node& node = doc.nodes.at(node_id);
    EXPECT_EQ(node.name, "edge-1");
    EXPECT_EQ(node.firewall_mode, "managed");
    EXPECT_EQ(node.forwarding_mode, "nftables");
    EXPECT_EQ(node.rule_version, doc.rule_version);
    EXPECT_GT(node.last_metrics.uptime, 0u);
    EXPECT_EQ(node.last_metrics.forwarding_rule_count, 2);
    EXPECT_LT(Time::FromUnix(std::time(nullptr)).Sub(*node.last_seen_at), std::chrono::seconds(90))
        << "online: seen within the last 90 seconds";
    EXPECT_NE(readFile(agentDir() + "/agent.json")
                  .find("\"rule_version\": " + std::to_string(doc.rule_version)),
              std::string::npos);
  }

  // Stopping the agent leaves forwarding in place; rescue removes it all.
  stopAgent();
  stopPanel();
  EXPECT_TRUE(tableExists("inet", "ferrymesh"));
  EXPECT_NE(lab_->Exec(lab_->node, {"nft", "list", "chain", "ip", "filter", "FORWARD"})
                .find("ct mark 0x52435"),
            std::string::npos);
  ChildProcess rescue({"ip", "netns", "exec", lab_->node, kBin + "/ferrymesh-agent", "rescue"});
  EXPECT_EQ(rescue.Wait(), 0) << rescue.Stderr();
  const std::string out = rescue.Stdout();
  EXPECT_TRUE(out.starts_with("FerryMesh nftables rescue\n")) << out;
  EXPECT_NE(out.find("Deleting table inet ferrymesh...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("No table inet ferrymesh_guard found; nothing to clean up.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("FerryMesh nftables tables removed.\n")) << out;
  EXPECT_FALSE(tableExists("inet", "ferrymesh"));
  EXPECT_EQ(lab_->Exec(lab_->node, {"nft", "list", "chain", "ip", "filter", "FORWARD"})
                .find("ct mark 0x52435"),
            std::string::npos);
  EXPECT_NE(TcpAsk(lab_->client, kNodeClientSide, 18080), "tcp-A");
}

// Disabled until the forwarding ruleset replaces its sets and maps on
// reload: "flush table inet ferrymesh" empties the chains but keeps set and
// map elements, so a new target for an existing listen port fails with
// "File exists" at every apply, and a removed rule's port keeps forwarding.
TEST_F(AgentEndToEndTest, ChangedAndRemovedRulesTakeEffect) {
  Responder tcp_a(lab_->target, kTargetIP, 8080, true, false, "tcp-A");
  Responder tcp_b(lab_->target, kTargetIP, 8081, true, false, "tcp-B");
  Responder udp_a(lab_->target, kTargetIP, 9090, false, true, "udp-A");
  const std::string token = seed({"token"});
  startPanel();
  startAgent({"-token", token});
  const std::string node_id = waitForRegistration();
  stopPanel();
  const std::string tcp_rule = seed({"rule", node_id, "web", "tcp", "18080", kTargetIP, "8080"});
  const std::string udp_rule = seed({"rule", node_id, "dns", "udp", "19090", kTargetIP, "9090"});
  startPanel();
  ASSERT_TRUE(Eventually([&] { return TcpAsk(lab_->client, kNodeClientSide, 18080) == "tcp-A"; }));
  ASSERT_TRUE(Eventually([&] { return UdpAsk(lab_->client, kNodeClientSide, 19090) == "udp-A"; }));

  // A new target for the TCP rule and the UDP rule gone: both reach the
  // node on a following heartbeat.
  stopPanel();
  seed({"rule", node_id, "web", "tcp", "18080", kTargetIP, "8081", tcp_rule});
  seed({"delete", udp_rule});
  startPanel();
  ASSERT_TRUE(Eventually([&] { return TcpAsk(lab_->client, kNodeClientSide, 18080) == "tcp-B"; }))
      << agent_->Stderr();
  EXPECT_TRUE(Eventually([&] { return UdpAsk(lab_->client, kNodeClientSide, 19090) != "udp-A"; }));
  ASSERT_TRUE(Eventually([&] { return document().rules[tcp_rule].last_apply_state == "applied"; }));
  stopAgent();
}

TEST_F(AgentEndToEndTest, DryRunForwardsNothingButReportsDryRun) {
  Responder tcp_a(lab_->target, kTargetIP, 8080, true, false, "tcp-A");
  const std::string token = seed({"token"});
  startPanel();
  startAgent({"-token", token, "-dry-run"});
  const std::string node_id = waitForRegistration();
  stopPanel();
  const std::string rule = seed({"rule", node_id, "web", "tcp", "18080", kTargetIP, "8080"});
  startPanel();

  ASSERT_TRUE(Eventually([&] {
    auto doc = document();
    return doc.rules[rule].last_apply_state == "dry_run" &&
           !doc.nodes[node_id].last_ruleset.empty();
  })) << agent_->Stderr();
  EXPECT_NE(document().nodes[node_id].last_ruleset.find("table inet ferrymesh"), std::string::npos);
  EXPECT_FALSE(tableExists("inet", "ferrymesh"));
  EXPECT_TRUE(TcpAsk(lab_->client, kNodeClientSide, 18080).starts_with("ERR:"));
  stopAgent();
}

TEST_F(AgentEndToEndTest, StrictGuardIsKeptWhenTheFollowUpReachesThePanel) {
  const std::string token = seed({"token"});
  startPanel();
  startAgent({"-token", token, "-firewall", "strict", "-rollback-seconds", "15"});
  const std::string node_id = waitForRegistration();
  stopPanel();
  seed({"rule", node_id, "web", "tcp", "18080", kTargetIP, "8080"});
  startPanel();

  // The follow-up heartbeat confirmed reachability: the node reports plain
  // "strict" (no rollback pending) with the guard in place.
  ASSERT_TRUE(Eventually([&] {
    auto doc = document();
    return doc.rules.begin()->second.last_apply_state == "applied" &&
           doc.nodes[node_id].firewall_mode == "strict";
  })) << agent_->Stderr();
  EXPECT_TRUE(tableExists("inet", "ferrymesh_guard"));
  stopAgent();
  stopPanel();
  ChildProcess rescue({"ip", "netns", "exec", lab_->node, kBin + "/ferrymesh-agent", "rescue"});
  EXPECT_EQ(rescue.Wait(), 0) << rescue.Stderr();
  EXPECT_FALSE(tableExists("inet", "ferrymesh_guard"));
  EXPECT_FALSE(tableExists("inet", "ferrymesh"));
}

TEST_F(AgentEndToEndTest, StrictGuardRollsBackWhenTheFollowUpFails) {
  // A scripted panel inside the node namespace: it registers the node,
  // answers the first heartbeat with a rule and refuses every later one.
  std::atomic<int> beats{0};
  auto panel = InNetns(lab_->node, [&] {
    return std::make_unique<LoopbackHttpServer>([&](const HttpRequest& r) {
      HttpResponse resp;
      if (r.path == "/api/agent/register") {
        resp.body = R"({"node_id":"nod_scripted","node_secret":"scripted-secret"})";
      } else if (beats++ == 0) {
        AgentHeartbeatResponse hb;
        hb.rule_version = 1;
        ForwardRule rule;
        rule.id = "rul_scripted0001";
        rule.name = "web";
        rule.node_id = "nod_scripted";
        rule.protocol = "tcp";
        rule.listen_port = 18080;
        rule.target_host = kTargetIP;
        rule.target_port = 8080;
        rule.enabled = true;
        hb.rules = std::vector<ForwardRule>{rule};
        resp.body = json::Encode(hb).value();
      } else {
        resp.status = 503;
        resp.body = R"({"error":"panel unavailable"})";
      }
      return resp;
    });
  });
  startAgent({"-token", "scripted-token", "-firewall", "strict", "-rollback-seconds", "15"},
             panel->url());
  // The guard is loaded by the apply; the refused follow-up leaves its
  // rollback armed, and after the delay the guard is gone again.
  ASSERT_TRUE(Eventually([&] { return beats >= 2; }));
  EXPECT_TRUE(tableExists("inet", "ferrymesh_guard"));
  auto rolled_back = [](const HttpRequest& r) {
    AgentHeartbeatRequest hb;
    if (!json::Decode(r.body, hb)) return false;
    for (const auto& f : hb.diagnostics) {
      if (f.code == "firewall.rollback") return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(
      [&] {
        auto reqs = panel->requests();
        return std::any_of(reqs.begin(), reqs.end(), rolled_back);
      },
      90s))
      << agent_->Stderr();
  EXPECT_FALSE(tableExists("inet", "ferrymesh_guard"));
  EXPECT_TRUE(tableExists("inet", "ferrymesh")) << "forwarding itself stays";
  AgentHeartbeatRequest last;
  ASSERT_TRUE(json::Decode(panel->requests().back().body, last));
  // The guard is reported as the kernel holds it: gone.
  EXPECT_EQ(last.firewall_mode, "managed");
  EXPECT_EQ(last.last_error, "panel unavailable");
  stopAgent();
}

TEST_F(AgentEndToEndTest, PrivateIPsListAddressesOfInterfacesThatAreUp) {
  auto list = [&] { return InNetns(lab_->node, [] { return agent::privateIPs(); }); };
  auto has = [](const std::vector<std::string>& ips, const std::string& ip) {
    return std::find(ips.begin(), ips.end(), ip) != ips.end();
  };
  std::vector<std::string> ips = list();
  EXPECT_TRUE(has(ips, "10.201.1.1"));
  EXPECT_TRUE(has(ips, "10.201.2.1"));
  EXPECT_FALSE(has(ips, "127.0.0.1"));
  EXPECT_FALSE(has(ips, "::1"));
  // Each interface's IPv4 address comes before its IPv6 link-local ones.
  ASSERT_FALSE(ips.empty());
  EXPECT_TRUE(ips[0] == "10.201.1.1" || ips[0] == "10.201.2.1") << ips[0];

  ASSERT_TRUE(lab_->ExecOk(lab_->node, {"ip", "link", "set", "nt0", "down"}));
  ips = list();
  EXPECT_TRUE(has(ips, "10.201.1.1"));
  EXPECT_FALSE(has(ips, "10.201.2.1")) << "an interface that is down contributes nothing";
}

// The forwarding table as nft lists it, with counter values blanked: equal
// listings mean the same load (rule handles change with every load).
std::string structureOf(const std::string& listing) {
  std::string out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    auto p = line.find("packets ");
    if (p != std::string::npos) line = line.substr(0, p);
    out += line + "\n";
  }
  return out;
}

class AgentResilienceTest : public AgentEndToEndTest {
 protected:
  // Registers an agent with the real panel and gives it one TCP rule that
  // forwards; returns the node id.
  std::string forwardingNode(std::vector<std::string> agent_args = {}) {
    const std::string token = seed({"token"});
    startPanel();
    std::vector<std::string> args{"-token", token};
    args.insert(args.end(), agent_args.begin(), agent_args.end());
    startAgent(args);
    const std::string node_id = waitForRegistration();
    stopPanel();
    rule_ = seed({"rule", node_id, "web", "tcp", "18080", kTargetIP, "8080"});
    startPanel();
    EXPECT_TRUE(Eventually([&] { return forwards(); })) << agent_->Stderr();
    // The cache is written right after the load.
    EXPECT_TRUE(
        Eventually([&] { return std::filesystem::exists(agentDir() + "/rules-cache.json"); }));
    return node_id;
  }
  bool forwards() { return TcpAsk(lab_->client, kNodeClientSide, 18080) == "tcp-A"; }
  std::string listing() {
    return lab_->Exec(lab_->node, {"nft", "-a", "list", "table", "inet", "ferrymesh"});
  }
  void reboot() {
    stopAgent();
    ASSERT_TRUE(lab_->ExecOk(lab_->node, {"nft", "flush", "ruleset"}));
    ASSERT_FALSE(forwards());
  }

  std::string rule_;
};

// A rebooted node (agent stopped, packet filter emptied, agent started)
// forwards again, and a table lost while the agent runs is put back at the
// next heartbeat.
TEST_F(AgentResilienceTest, RebootWithThePanelReachableRestoresTheTable) {
  Responder tcp_a(lab_->target, kTargetIP, 8080, true, false, "tcp-A");
  const std::string node_id = forwardingNode();
  reboot();
  startAgent({});
  ASSERT_TRUE(Eventually([&] { return forwards(); }, 20s)) << agent_->Stderr();
  EXPECT_EQ(document().rules[rule_].last_apply_state, "applied");

  ASSERT_TRUE(lab_->ExecOk(lab_->node, {"nft", "flush", "ruleset"}));
  ASSERT_TRUE(Eventually([&] { return forwards(); }, 20s)) << agent_->Stderr();
  EXPECT_NE(
      agent_->Stderr().find("nftables table inet ferrymesh is missing; applying the rules again"),
      std::string::npos);
  stopAgent();
  stopPanel();
}

// With the panel down at boot the cached rules forward within seconds; when
// the panel returns heartbeats resume and, the version matching, nothing is
// loaded a second time.
TEST_F(AgentResilienceTest, RebootWithThePanelStoppedForwardsFromTheCache) {
  Responder tcp_a(lab_->target, kTargetIP, 8080, true, false, "tcp-A");
  const std::string node_id = forwardingNode();
  struct stat st {};
  ASSERT_EQ(::stat((agentDir() + "/rules-cache.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(agentDir() + "/rules-cache.json").find("node_secret"), std::string::npos);

  stopPanel();
  reboot();
  startAgent({});
  ASSERT_TRUE(Eventually([&] { return forwards(); }, 5s)) << agent_->Stderr();
  const std::string restored = structureOf(listing());

  const auto before = document().nodes[node_id].last_seen_at;
  startPanel();
  ASSERT_TRUE(Eventually([&] { return document().nodes[node_id].last_seen_at != before; }, 20s));
  std::this_thread::sleep_for(2s);  // several more heartbeats
  EXPECT_EQ(structureOf(listing()), restored) << "no second apply";
  EXPECT_TRUE(forwards());
  stopAgent();
  stopPanel();
}

// A scripted panel inside the node namespace for the strict-mode tests: it
// registers the node, answers a heartbeat that has not got the rule yet with
// it, and answers the others as beat_reply says (by beat number).
class ScriptedPanel {
 public:
  ScriptedPanel(Lab& lab, std::function<int(int beat)> status_of_beat)
      : status_of_beat_(std::move(status_of_beat)) {
    server_ = InNetns(lab.node, [&] {
      return std::make_unique<LoopbackHttpServer>([this](const HttpRequest& r) {
        HttpResponse resp;
        if (r.path == "/api/agent/register") {
          resp.body = R"({"node_id":"nod_scripted","node_secret":"scripted-secret"})";
          return resp;
        }
        AgentHeartbeatRequest req;
        (void)json::Decode(r.body, req);
        int beat = beats++;
        if (req.rule_version != 1 && give_rules) {
          AgentHeartbeatResponse hb;
          hb.rule_version = 1;
          ForwardRule rule;
          rule.id = "rul_scripted0001";
          rule.name = "web";
          rule.node_id = "nod_scripted";
          rule.protocol = "tcp";
          rule.listen_port = 18080;
          rule.target_host = kTargetIP;
          rule.target_port = 8080;
          rule.enabled = true;
          hb.rules = std::vector<ForwardRule>{rule};
          resp.body = json::Encode(hb).value();
          return resp;
        }
        resp.status = status_of_beat_(beat);
        resp.body =
            resp.status == 200 ? R"({"rule_version":1})" : R"({"error":"panel unavailable"})";
        return resp;
      });
    });
  }
  std::string url() const { return server_->url(); }
  std::vector<HttpRequest> requests() const { return server_->requests(); }
  bool AnyHeartbeat(const std::function<bool(const AgentHeartbeatRequest&)>& pred) const {
    for (const auto& r : server_->requests()) {
      AgentHeartbeatRequest hb;
      if (r.path == "/api/agent/heartbeat" && json::Decode(r.body, hb) && pred(hb)) return true;
    }
    return false;
  }

  std::atomic<int> beats{0};
  std::atomic<bool> give_rules{true};

 private:
  std::function<int(int)> status_of_beat_;
  std::unique_ptr<LoopbackHttpServer> server_;
};

bool reportsRollback(const AgentHeartbeatRequest& hb) {
  for (const auto& f : hb.diagnostics) {
    if (f.code == "firewall.rollback") return true;
  }
  return false;
}

// One lost follow-up heartbeat: the heartbeats after it reach the panel and
// confirm the guard, so it stays past the rollback delay.
TEST_F(AgentResilienceTest, StrictGuardSurvivesOneLostFollowUp) {
  // Beat 0 brings the rule; beat 1 (the follow-up) is lost; the rest succeed.
  ScriptedPanel panel(*lab_, [](int beat) { return beat == 1 ? 503 : 200; });
  startAgent({"-token", "scripted-token", "-firewall", "strict", "-rollback-seconds", "15"},
             panel.url());
  ASSERT_TRUE(Eventually([&] { return panel.beats >= 3; })) << agent_->Stderr();
  const auto applied = std::chrono::steady_clock::now();
  ASSERT_TRUE(tableExists("inet", "ferrymesh_guard"));
  std::this_thread::sleep_until(applied + 18s);
  EXPECT_TRUE(tableExists("inet", "ferrymesh_guard")) << agent_->Stderr();
  EXPECT_FALSE(panel.AnyHeartbeat(reportsRollback));
  AgentHeartbeatRequest last;
  ASSERT_TRUE(json::Decode(panel.requests().back().body, last));
  EXPECT_EQ(last.firewall_mode, "strict");
  EXPECT_FALSE(std::filesystem::exists(agentDir() + "/firewall-rollback.json"));
  stopAgent();
}

// A stop inside the rollback window carries the rollback out; a kill -9
// inside it leaves the record, and the next start carries out the expired
// rollback before anything else.
TEST_F(AgentResilienceTest, UnconfirmedGuardDoesNotOutliveItsWindow) {
  ScriptedPanel panel(*lab_, [](int) { return 503; });
  const std::vector<std::string> strict = {"-token", "scripted-token",    "-firewall",
                                           "strict", "-rollback-seconds", "15"};
  startAgent(strict, panel.url());
  ASSERT_TRUE(
      Eventually([&] { return panel.beats >= 2 && tableExists("inet", "ferrymesh_guard"); }));
  EXPECT_TRUE(std::filesystem::exists(agentDir() + "/firewall-rollback.json"));
  stopAgent();  // SIGTERM, well inside the window
  EXPECT_FALSE(tableExists("inet", "ferrymesh_guard")) << agent_->Stderr();
  EXPECT_FALSE(std::filesystem::exists(agentDir() + "/firewall-rollback.json"));

  const int before = panel.beats;
  startAgent(strict, panel.url());
  ASSERT_TRUE(Eventually(
      [&] { return panel.beats >= before + 2 && tableExists("inet", "ferrymesh_guard"); }));
  const auto armed = std::chrono::steady_clock::now();
  agent_->Signal(SIGKILL);
  agent_->Wait();
  ASSERT_TRUE(tableExists("inet", "ferrymesh_guard"));
  ASSERT_TRUE(std::filesystem::exists(agentDir() + "/firewall-rollback.json"));

  panel.give_rules = false;  // the panel stays unreachable from now on
  std::this_thread::sleep_until(armed + 16s);
  ASSERT_TRUE(tableExists("inet", "ferrymesh_guard")) << "nothing removes it without the agent";
  startAgent(strict, panel.url());
  ASSERT_TRUE(Eventually([&] { return !tableExists("inet", "ferrymesh_guard"); }, 10s))
      << agent_->Stderr();
  EXPECT_TRUE(Eventually([&] { return panel.AnyHeartbeat(reportsRollback); }, 10s));
  EXPECT_FALSE(std::filesystem::exists(agentDir() + "/firewall-rollback.json"));
  EXPECT_TRUE(tableExists("inet", "ferrymesh")) << "forwarding itself stays";
  stopAgent();
}

// Whether a process whose command line contains needle is running.
bool processRunning(const std::string& needle) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readFile(e.path().string() + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(needle) != std::string::npos) return true;
  }
  return false;
}

// An nft that hangs on its check run: the run is killed at the time limit
// (and its child with it), the apply fails naming the limit, heartbeats go
// on, and SIGTERM still ends the agent promptly.
TEST_F(AgentResilienceTest, HangingNftHitsTheTimeLimit) {
  GTEST_SKIP() << "nft runs inside the agent now: no nft program is started, so a hanging one "
                  "cannot hold up an apply";
  const std::string bin = dir_.path() + "/standin";
  std::filesystem::create_directories(bin);
  nft::PosixProcessRunner r;
  const std::string real_nft = r.LookPath("nft").value();
  // Unique to this run, so that no other process can be mistaken for it.
  const std::string hang = "sleep " + std::to_string(70000 + ::getpid() % 10000);
  {
    std::ofstream f(bin + "/nft");
    f << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -c ] && { " << hang
      << "; exit 1; }; done\nexec " << real_nft << " \"$@\"\n";
  }
  ::chmod((bin + "/nft").c_str(), 0755);
  const char* path = std::getenv("PATH");

  const std::string token = seed({"token"});
  startPanel();
  startAgent({"-token", token}, kPanelURL,
             {{"PATH", bin + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")},
              {"FERRYMESH_PROGRAM_TIMEOUT_MS", "1000"}});
  const std::string node_id = waitForRegistration();
  stopPanel();
  const std::string rule = seed({"rule", node_id, "web", "tcp", "18080", kTargetIP, "8080"});
  startPanel();
  ASSERT_TRUE(Eventually([&] {
    auto doc = document();
    return doc.rules[rule].last_apply_state == "error";
  })) << agent_->Stderr();
  EXPECT_NE(document().rules[rule].last_error.find(
                "nftables check failed: nft did not finish within 1s; killed"),
            std::string::npos)
      << document().rules[rule].last_error;
  const auto seen = document().nodes[node_id].last_seen_at;
  ASSERT_TRUE(Eventually([&] { return document().nodes[node_id].last_seen_at != seen; }))
      << "heartbeats go on";

  auto start = std::chrono::steady_clock::now();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0) << agent_->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Every hung check (one per heartbeat) was killed together with its child.
  EXPECT_TRUE(Eventually([&] { return !processRunning(hang); }, 5s));
  stopPanel();
}

// A registration whose agent.json could not be saved: the token is spent,
// but the same registration (same token, host name and installation) is
// answered again with the same identity, and nobody else can use the token.
TEST_F(AgentResilienceTest, RepeatedRegistrationGetsTheSameIdentity) {
  const std::string token = seed({"token"});
  startPanel();
  // A directory where agent.json should go: the installation id is saved,
  // agent.json is not until the directory is gone.
  std::filesystem::create_directories(agentDir() + "/agent.json");
  startAgent({"-token", token});
  EXPECT_EQ(agent_->Wait(), 1);
  EXPECT_NE(agent_->Stderr().find("saving agent.json failed (attempt 1)"), std::string::npos)
      << agent_->Stderr();
  EXPECT_EQ(agent_->Stderr().find("node registered"), std::string::npos);
  ASSERT_EQ(document().nodes.size(), 1u);
  const std::string first = document().nodes.begin()->first;

  // Someone else with the token: refused.
  AgentRegisterRequest other;
  other.token = token;
  other.name = "intruder";
  other.hostname = "intruder-host";
  auto reply = InNetns(lab_->node, [&] {
    HttpClient client;
    return client.Post(kPanelURL + "/api/agent/register", json::Encode(other).value(),
                       {{"Content-Type", "application/json"}});
  });
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 401);

  std::filesystem::remove(agentDir() + "/agent.json");
  startAgent({"-token", token});
  EXPECT_EQ(waitForRegistration(), first);
  EXPECT_EQ(document().nodes.size(), 1u);
  EXPECT_NE(readFile(agentDir() + "/agent.json").find(first), std::string::npos);
  stopAgent();
  stopPanel();
}

}  // namespace
}  // namespace fm
