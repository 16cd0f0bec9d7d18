// The real ferrymesh-panel and ferrymesh-agent programs together, inside
// network namespaces the test creates: registration, heartbeats, rules
// applied as nftables forwarding with real TCP and UDP traffic, a rule
// change, dry-run, the strict firewall kept or rolled back, and rescue.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/loopback_http_server.h"
#include "agent/runtime/host_info.h"
#include "agent/test_dir.h"
#include "child_process.h"
#include "common/json.h"
#include "common/records.h"
#include "netns/nft_lab.h"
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

// Polls pred until it holds or the limit passes (a broken build must fail,
// not hang); the limit is far above what a working system needs.
bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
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
    return trim(p.Stdout());
  }

  void startPanel() {
    std::filesystem::create_directories(dir_.path() + "/panel");
    panel_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "ip", "netns", "exec", lab_->node, kBin + "/ferrymesh-panel", "-addr", "127.0.0.1:10028",
        "-data", dir_.path() + "/panel", "-web", dir_.path() + "/web"});
    ASSERT_TRUE(panel_->WaitForStderr("panel listening on")) << panel_->Stderr();
  }
  void stopPanel() {
    panel_->Signal(SIGTERM);
    EXPECT_EQ(panel_->Wait(), 0) << panel_->Stderr();
    panel_.reset();
  }

  void startAgent(std::vector<std::string> args, const std::string& panel_url = kPanelURL) {
    std::vector<std::string> argv{
        "ip",     "netns",   "exec",  lab_->node, kBin + "/ferrymesh-agent",
        "-panel", panel_url, "-data", agentDir()};
    argv.insert(argv.end(), args.begin(), args.end());
    agent_ = std::make_unique<ChildProcess>(argv, kFastHeartbeats);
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
  EXPECT_TRUE(tableExists("ip", "ferrymesh"));
  EXPECT_NE(lab_->Exec(lab_->node, {"nft", "list", "chain", "ip", "filter", "FORWARD"})
                .find("ct mark 0x52435"),
            std::string::npos);
  ChildProcess rescue({"ip", "netns", "exec", lab_->node, kBin + "/ferrymesh-agent", "rescue"});
  EXPECT_EQ(rescue.Wait(), 0) << rescue.Stderr();
  const std::string out = rescue.Stdout();
  EXPECT_TRUE(out.starts_with("FerryMesh nftables rescue\n")) << out;
  EXPECT_NE(out.find("Deleting table ip ferrymesh...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("No table inet ferrymesh_guard found; nothing to clean up.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("FerryMesh nftables tables removed.\n")) << out;
  EXPECT_FALSE(tableExists("ip", "ferrymesh"));
  EXPECT_EQ(lab_->Exec(lab_->node, {"nft", "list", "chain", "ip", "filter", "FORWARD"})
                .find("ct mark 0x52435"),
            std::string::npos);
  EXPECT_NE(TcpAsk(lab_->client, kNodeClientSide, 18080), "tcp-A");
}

// Disabled until the forwarding ruleset replaces its sets and maps on
// reload: "flush table ip ferrymesh" empties the chains but keeps set and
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
  EXPECT_NE(document().nodes[node_id].last_ruleset.find("table ip ferrymesh"), std::string::npos);
  EXPECT_FALSE(tableExists("ip", "ferrymesh"));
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
  EXPECT_FALSE(tableExists("ip", "ferrymesh"));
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
  EXPECT_TRUE(tableExists("ip", "ferrymesh")) << "forwarding itself stays";
  AgentHeartbeatRequest last;
  ASSERT_TRUE(json::Decode(panel->requests().back().body, last));
  EXPECT_EQ(last.firewall_mode, "strict");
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

}  // namespace
}  // namespace fm
