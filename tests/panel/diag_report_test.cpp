// Diagnosis reports of whole documents: a real store on a SQLite file with a
// fake clock, seeded with crafted nodes, rules, reports and histories.
#include <gtest/gtest.h>

#include <functional>

#include "common/json.h"
#include "fleet_store_fixture.h"
#include "panel/diag/diagnostics.h"
#include "panel/diag/findings.h"
#include "panel/diag/node_analysis.h"
#include "panel/store/heartbeat.h"
#include "panel/store/history.h"
#include "panel/store/rule_store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

using testing::FleetStoreTest;

// The fixture's clock reads kNow, as the generated_at check below confirms, so every seeded time
// is relative to it.
const Time kNow = Time::FromUnix(1700000000);
Time secondsAgo(int64_t s) { return kNow.Add(-std::chrono::seconds(s)); }

// Default metrics sit well below every node threshold (memory 50%, conntrack 10%, retransmissions
// 0.1%), so a node seen within 90 s has no findings unless a scenario changes it.
Node makeNode(const std::string& id, const std::string& name, int64_t seen_ago) {
  Node n;
  n.id = id;
  n.name = name;
  n.secret = "s3cret";
  n.status = "online";
  n.last_seen_at = secondsAgo(seen_ago);
  n.last_ruleset = "table ip ferrymesh {}";
  n.last_metrics.memory_total = 1000;
  n.last_metrics.memory_used = 500;
  n.last_metrics.conntrack_max = 1000;
  n.last_metrics.conntrack_count = 100;
  n.last_metrics.tcp_out_segments = 100000;
  n.last_metrics.tcp_retrans_segments = 100;
  return n;
}

// Rules start enabled and applied. created_ago also sets where the rule appears in the report's
// list, as the expected orders below show.
ForwardRule makeRule(const std::string& id, const std::string& name, const std::string& node_id,
                     int64_t created_ago) {
  ForwardRule r;
  r.id = id;
  r.name = name;
  r.node_id = node_id;
  r.protocol = "tcp";
  r.listen_port = 8080;
  r.target_host = "app.example.com";
  r.target_port = 80;
  r.enabled = true;
  r.created_at = secondsAgo(created_ago);
  r.last_apply_state = "applied";
  return r;
}

// An applied report whose checked_at is ago seconds back. Its age is what the 60 s no-traffic
// threshold is measured against.
RuleApplyReport applied(const std::string& rule_id, int64_t ago) {
  RuleApplyReport r;
  r.rule_id = rule_id;
  r.state = "applied";
  r.target_ip = "192.0.2.10";
  r.checked_at = secondsAgo(ago);
  return r;
}

// Gives a rule a fresh tcp counter and a history rising by 10 packets a second.
void addTraffic(Data& d, const std::string& rule_id) {
  // Counters and counter histories are keyed by rule id plus "|tcp". This counter holds 3000
  // packets and 300000 bytes and is 5 s old.
  d.counters[rule_id + "|tcp"] = {rule_id, "tcp", 3000, 300000, secondsAgo(5)};
  auto& h = d.counter_history[rule_id + "|tcp"];
  // Packets are 3000 minus 10 per second of age: 250, 550 and 2950 at 275, 245 and 5 s back, each
  // with 100 bytes per packet. That gives a steady rate of 10 packets a second.
  for (int64_t ago : {275, 245, 5}) {
    uint64_t p = static_cast<uint64_t>(3000 - 10 * ago);
    h.push_back({secondsAgo(ago), rule_id, "tcp", p, p * 100});
  }
}

// Samples are appended in the given order, so callers list them oldest first.
void addMetricHistory(Data& d, const Node& n, std::vector<std::pair<int64_t, NodeMetrics>> pts) {
  auto& h = d.metric_history[n.id];
  for (auto& [ago, m] : pts) h.push_back({secondsAgo(ago), m});
}

// One expected node row of the report, compared field by field. Findings are compared by code
// only.
struct NodeWant {
  std::string id;
  std::string status;
  int64_t health;
  std::string summary;
  std::vector<std::string> codes;
};

struct RuleWant {
  std::string id;
  std::vector<std::string> codes;
  // cause is compared with the rule's likely_cause text exactly.
  std::string cause;
};

struct Scenario {
  const char* name;
  // seed runs inside Mutate after every collection has been cleared, so each scenario sees only
  // its own data.
  std::function<void(Data&)> seed;
  std::vector<NodeWant> nodes;
  std::vector<RuleWant> rules;
};

// Reduces findings to their codes in order, so both contents and order are compared.
std::vector<std::string> codes(const std::vector<Finding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.code);
  return out;
}

const std::string kHealthy = "节点健康，当前没有明显瓶颈";
const std::string kOffline = "节点离线，规则状态无法确认";
const std::string kForwardingOffCause =
    "节点未开启 IP 转发，规则虽已应用，内核不会转发任何连接；按诊断中的修复命令开启 "
    "net.ipv4.ip_forward。";
const std::string kForwardBlockedCause =
    "有新连接但没有转发流量：节点上其他防火墙的 forward 链在 DNAT 之后丢弃了连接，"
    "按诊断中的修复命令放行 FerryMesh 的连接标记。";
const std::string kUnrepliedCause =
    "经节点转发的连接超过 10 秒没有收到目标回应，检查目标服务、目标防火墙和目标的回程路由。";

// A finding as an agent's kernel checks send it.
Finding agentFinding(const std::string& severity, const std::string& code,
                     const std::string& title) {
  // Agent findings also carry an English title and a fix command, and are dated 10 s back.
  Finding f = makeFinding(severity, code, title, "detail", secondsAgo(10));
  f.title_en = "english";
  f.fix = "the command";
  return f;
}

const std::string kFlowing = "规则近期有流量命中，当前未发现明确瓶颈；继续观察速率和节点趋势。";

class DiagnosisScenarioTest : public FleetStoreTest {};

TEST_F(DiagnosisScenarioTest, Scenarios) {
  const Scenario scenarios[] = {
      {"healthy node with flowing traffic",
       [](Data& d) {
         Node a = makeNode("nod_a", "alpha", 10);
         d.nodes[a.id] = a;
         NodeMetrics m = a.last_metrics;
         // Three identical samples spread over 240 s give zero deltas, so no trend finding
         // appears.
         addMetricHistory(d, a, {{250, m}, {100, m}, {10, m}});
         d.rules["rul_web"] = makeRule("rul_web", "web", a.id, 100);
         d.rule_reports["rul_web"] = applied("rul_web", 10);
         addTraffic(d, "rul_web");
       },
       {{"nod_a", "online", 100, kHealthy, {}}},
       {{"rul_web", {}, kFlowing}}},
      {"node seen 90 s ago is online, 91 s ago offline",
       [](Data& d) {
         // 90 s since last seen is still online and 91 s is offline. An offline node scores 15,
         // and its rule shows rule.node_offline with the matching cause even though traffic is
         // recent.
         d.nodes["nod_a"] = makeNode("nod_a", "alpha", 90);
         d.nodes["nod_b"] = makeNode("nod_b", "beta", 91);
         d.rules["rul_b"] = makeRule("rul_b", "on-beta", "nod_b", 100);
         d.rule_reports["rul_b"] = applied("rul_b", 100);
         addTraffic(d, "rul_b");
       },
       {{"nod_a", "online", 100, kHealthy, {}},
        {"nod_b", "offline", 15, kOffline, {"node.offline"}}},
       {{"rul_b", {"rule.node_offline"}, "节点离线或 Agent 心跳中断，先恢复节点连通性。"}}},
      {"node conntrack pressure names the rule's cause",
       [](Data& d) {
         Node a = makeNode("nod_a", "alpha", 10);
         // 800/1000 is 80%, between the warn and critical levels. The node gets conntrack.high and
         // 88, while its rule gets no finding of its own but takes node conntrack pressure as its
         // cause.
         a.last_metrics.conntrack_count = 800;
         d.nodes[a.id] = a;
         d.rules["rul_web"] = makeRule("rul_web", "web", a.id, 100);
         d.rule_reports["rul_web"] = applied("rul_web", 10);
         addTraffic(d, "rul_web");
       },
       {{"nod_a", "online", 88, "conntrack 使用率偏高", {"conntrack.high"}}},
       {{"rul_web", {}, "节点 conntrack 压力较高，新连接建立可能变慢或失败。"}}},
      {"recent retransmissions on the node name the rule's cause",
       [](Data& d) {
         Node a = makeNode("nod_a", "alpha", 10);
         d.nodes[a.id] = a;
         NodeMetrics first = a.last_metrics, last = a.last_metrics;
         first.tcp_out_segments = 90000;
         first.tcp_retrans_segments = 0;
         last.tcp_out_segments = 100000;
         last.tcp_retrans_segments = 1000;  // 10 % of the recent sends
         // Over 60 s sends rose by 10000 and retransmissions by 1000, a ratio of 0.1, which is
         // above the 0.05 trend limit. The lifetime ratio of 1000/100000 is 0.01, under 0.08, so
         // only tcp.retrans_delta appears.
         addMetricHistory(d, a, {{70, first}, {10, last}});
         d.rules["rul_web"] = makeRule("rul_web", "web", a.id, 100);
         d.rule_reports["rul_web"] = applied("rul_web", 10);
         addTraffic(d, "rul_web");
       },
       {{"nod_a", "online", 88, "近期 TCP 重传偏高", {"tcp.retrans_delta"}}},
       {{"rul_web", {}, "近期 TCP 重传偏高，更像链路质量、目标端拥塞或跨网路由问题。"}}},
      {"rule of a deleted node, disabled rule, new rule",
       [](Data& d) {
         d.nodes["nod_a"] = makeNode("nod_a", "alpha", 10);
         // A rule bound to a missing node gets rule.node_missing. A disabled rule on the same
         // missing node gets no finding, only its disabled cause. A pending rule with no counter
         // gets two info findings. The expected lists order rules newest created first.
         d.rules["rul_gone"] = makeRule("rul_gone", "orphan", "nod_deleted", 300);
         ForwardRule off = makeRule("rul_off", "off", "nod_deleted", 200);
         off.enabled = false;
         d.rules[off.id] = off;
         ForwardRule fresh = makeRule("rul_new", "fresh", "nod_a", 100);
         fresh.last_apply_state = "pending";
         d.rules[fresh.id] = fresh;
       },
       {{"nod_a", "online", 100, kHealthy, {}}},
       {{"rul_new",
         {"rule.apply_pending", "rule.no_counter"},
         "暂无足够趋势样本，等待更多 Agent 心跳和 counter 数据。"},
        {"rul_off", {}, "规则已停用，不会参与转发。"},
        {"rul_gone", {"rule.node_missing"}, "规则绑定的节点不存在，无法下发。"}}},
      {"applied without packets: cause at once, finding after 60 s",
       [](Data& d) {
         d.nodes["nod_a"] = makeNode("nod_a", "alpha", 10);
         d.rules["rul_1"] = makeRule("rul_1", "quiet-new", "nod_a", 300);
         // Reports 60 and 61 s old with zero-packet counters: both get the no-traffic cause at
         // once, but only the rule applied more than 60 s ago gets rule.no_traffic.
         d.rule_reports["rul_1"] = applied("rul_1", 60);
         d.counters["rul_1|tcp"] = {"rul_1", "tcp", 0, 0, secondsAgo(5)};
         d.rules["rul_2"] = makeRule("rul_2", "quiet-old", "nod_a", 200);
         d.rule_reports["rul_2"] = applied("rul_2", 61);
         d.counters["rul_2|tcp"] = {"rul_2", "tcp", 0, 0, secondsAgo(5)};
       },
       {{"nod_a", "online", 100, kHealthy, {}}},
       {{"rul_2",
         {"rule.no_traffic"},
         "规则已应用但没有命中流量，优先检查云安全组、公网端口、源 CIDR 和访问入口。"},
        {"rul_1",
         {},
         "规则已应用但没有命中流量，优先检查云安全组、公网端口、源 CIDR 和访问入口。"}}},
      {"target address changed 29 and 31 minutes ago",
       [](Data& d) {
         d.nodes["nod_a"] = makeNode("nod_a", "alpha", 10);
         // The address change 29 min back falls inside the 30 min window and gives
         // target.ip_changed. The one 31 min back shows only the flowing cause. Creation ages 100
         // and 200 fix their order.
         for (auto [id, ago] : {std::pair{"rul_29", 29 * 60}, std::pair{"rul_31", 31 * 60}}) {
           d.rules[id] = makeRule(id, id, "nod_a", ago == 29 * 60 ? 100 : 200);
           d.rule_reports[id] = applied(id, 10);
           addTraffic(d, id);
           d.target_history[id] = {{secondsAgo(7200), id, "app.example.com", "192.0.2.1"},
                                   {secondsAgo(ago), id, "app.example.com", "192.0.2.10"}};
         }
       },
       {{"nod_a", "online", 100, kHealthy, {}}},
       {{"rul_29",
         {"target.ip_changed"},
         "目标域名近期解析到新 IP，若转发突然变慢，优先检查新目标 IP 的链路和服务状态。"},
        {"rul_31", {}, kFlowing}}},
      {"forwarding off on the node: its rules are not healthy and the cause names it",
       [](Data& d) {
         Node a = makeNode("nod_a", "alpha", 10);
         // The agent's forwarding_off finding drops the node to kBlockedNodeHealth. Its rule shows
         // that same finding as its own and names it as the cause even though traffic flows.
         a.last_diagnostics = {
             agentFinding("critical", "node.forwarding_off", "节点未开启 IPv4 转发")};
         d.nodes[a.id] = a;
         d.rules["rul_web"] = makeRule("rul_web", "web", a.id, 100);
         d.rule_reports["rul_web"] = applied("rul_web", 10);
         addTraffic(d, "rul_web");
       },
       {{"nod_a", "online", kBlockedNodeHealth, "节点未开启 IPv4 转发", {"node.forwarding_off"}}},
       {{"rul_web", {"node.forwarding_off"}, kForwardingOffCause}}},
      {"another firewall's forward chain: new connections and no traffic",
       [](Data& d) {
         Node a = makeNode("nod_a", "alpha", 10);
         a.last_diagnostics = {
             agentFinding("critical", "node.forward_blocked", "其他防火墙丢弃转发流量")};
         d.nodes[a.id] = a;
         d.rules["rul_web"] = makeRule("rul_web", "web", a.id, 100);
         d.rule_reports["rul_web"] = applied("rul_web", 10);
         // Four connections against only 12 packets is the forward_blocked pattern. Here the
         // node's finding is copied onto the rule the same way.
         RuleCounter c{"rul_web", "tcp", 12, 720, secondsAgo(5)};
         c.connections = 4;
         d.counters["rul_web|tcp"] = c;
       },
       {{"nod_a",
         "online",
         kBlockedNodeHealth,
         "其他防火墙丢弃转发流量",
         {"node.forward_blocked"}}},
       {{"rul_web", {"node.forward_blocked"}, kForwardBlockedCause}}},
      {"an agent's per-rule finding shows with its rule only, and names the cause",
       [](Data& d) {
         Node a = makeNode("nod_a", "alpha", 10);
         // A finding with a rule_id leaves the node's own list and lands only on that rule. The
         // node stays at 100 with the healthy summary.
         Finding unreplied = agentFinding("warn", "rule.target_unreplied", "目标未回应转发的连接");
         unreplied.rule_id = "rul_web";
         Finding elsewhere = unreplied;
         elsewhere.rule_id = "rul_b";  // a rule of another node: not this node's to judge
         a.last_diagnostics = {unreplied, elsewhere};
         d.nodes[a.id] = a;
         d.nodes["nod_b"] = makeNode("nod_b", "beta", 10);
         d.rules["rul_web"] = makeRule("rul_web", "web", a.id, 100);
         d.rule_reports["rul_web"] = applied("rul_web", 10);
         addTraffic(d, "rul_web");
         d.rules["rul_b"] = makeRule("rul_b", "other", "nod_b", 200);
         d.rule_reports["rul_b"] = applied("rul_b", 10);
         addTraffic(d, "rul_b");
       },
       {{"nod_a", "online", 100, kHealthy, {}}, {"nod_b", "online", 100, kHealthy, {}}},
       {{"rul_web", {"rule.target_unreplied"}, kUnrepliedCause}, {"rul_b", {}, kFlowing}}},
  };

  for (const auto& sc : scenarios) {
    // Every collection is cleared before seeding, so data left over from the previous scenario
    // cannot change this one's report.
    ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
      d.nodes.clear();
      d.rules.clear();
      d.counters.clear();
      d.rule_reports.clear();
      d.metric_history.clear();
      d.counter_history.clear();
      d.target_history.clear();
      sc.seed(d);
    }));
    DiagnosisReport rep = Diagnostics(*store_);
    EXPECT_EQ(rep.generated_at, kNow) << sc.name;

    ASSERT_EQ(rep.nodes.size(), sc.nodes.size()) << sc.name;
    // total rebuilds the report-wide list: every node finding plus every rule finding, less the
    // copy of a blocking node finding that a blocked rule carries.
    size_t total = 0;
    for (size_t i = 0; i < sc.nodes.size(); ++i) {
      const auto& got = rep.nodes[i];
      const auto& want = sc.nodes[i];
      EXPECT_EQ(got.node_id, want.id) << sc.name;
      EXPECT_EQ(got.status, want.status) << sc.name << " " << want.id;
      EXPECT_EQ(got.health, want.health) << sc.name << " " << want.id;
      EXPECT_EQ(got.summary, want.summary) << sc.name << " " << want.id;
      EXPECT_EQ(codes(got.findings), want.codes) << sc.name << " " << want.id;
      total += got.findings.size();
    }
    ASSERT_EQ(rep.rules.size(), sc.rules.size()) << sc.name;
    for (size_t i = 0; i < sc.rules.size(); ++i) {
      const auto& got = rep.rules[i];
      const auto& want = sc.rules[i];
      EXPECT_EQ(got.rule_id, want.id) << sc.name;
      EXPECT_EQ(codes(got.findings), want.codes) << sc.name << " " << want.id;
      EXPECT_EQ(got.likely_cause, want.cause) << sc.name << " " << want.id;
      // A blocked rule shows its node's blocking finding, counted once in
      // the whole report (as the node's).
      EXPECT_EQ(got.blocked_by.empty(), blockingFinding(rep.findings) == nullptr)
          << sc.name << " " << want.id;
      // Subtracting one for a blocked rule keeps the node's blocking finding from being counted
      // twice.
      total += got.findings.size() - (got.blocked_by.empty() ? 0 : 1);
    }
    EXPECT_EQ(rep.findings.size(), total) << sc.name;
    // The report-wide list must never rise in severity rank from one entry to the next.
    for (size_t i = 1; i < rep.findings.size(); ++i) {
      EXPECT_GE(severityRank(rep.findings[i - 1].severity), severityRank(rep.findings[i].severity))
          << sc.name;
    }
  }
}

// The report's JSON: key order, null and empty lists, omitted members.
TEST_F(DiagnosisScenarioTest, ReportJsonShape) {
  // A node with no metrics or ruleset and a pending rule shows which members encode as zeros,
  // empty strings, empty lists or null.
  ASSERT_TRUE(Mutate(*store_, [](Data& d) {
    Node a = makeNode("nod_a", "alpha", 10);
    a.last_ruleset.clear();
    a.last_metrics = {};
    d.nodes[a.id] = a;
    ForwardRule r = makeRule("rul_x", "x", a.id, 100);
    r.last_apply_state = "pending";
    d.rules[r.id] = r;
  }));
  auto text = json::Encode(Diagnostics(*store_));
  ASSERT_TRUE(text);
  // All metric fields are written even when zero, in this fixed order. The trend below works the
  // same way.
  const std::string metrics =
      R"({"load1":0,"cpu_percent":0,"memory_total":0,"memory_used":0,"disk_total":0,)"
      R"("disk_used":0,"net_in":0,"net_out":0,"uptime":0,"conntrack_count":0,"conntrack_max":0,)"
      R"("tcp_retrans_segments":0,"tcp_out_segments":0,"forwarding_rule_count":0})";
  const std::string trend =
      R"({"sample_count":0,"window_seconds":0,"conntrack_delta":0,"conntrack_direction":"",)"
      R"("tcp_retrans_delta":0,"tcp_out_delta":0,"tcp_retrans_ratio":0,)"
      R"("net_in_bytes_per_sec":0,"net_out_bytes_per_sec":0})";
  // The finding JSON has no rule_id, title_en or fix keys here, since these fields are empty in
  // the rule's findings.
  const std::string pending =
      R"({"severity":"info","code":"rule.apply_pending","title":"规则等待下发",)"
      R"("detail":"x 已保存，等待 Agent 拉取并应用","created_at":"2023-11-14T22:13:20Z"})";
  const std::string no_counter =
      R"({"severity":"info","code":"rule.no_counter","title":"规则暂无计数",)"
      R"("detail":"x 暂未收到 nftables counter，等待 Agent 下一次心跳",)"
      R"("created_at":"2023-11-14T22:13:20Z"})";
  // The rule's two info findings appear both at the top level and under the rule, while the node's
  // findings are an empty list. counters, probes and target_history are null when nothing was
  // recorded, but counter_rates is an empty list.
  EXPECT_EQ(
      *text,
      R"({"generated_at":"2023-11-14T22:13:20Z","findings":[)" + pending + "," + no_counter +
          R"(],"nodes":[{"node_id":"nod_a","node_name":"alpha","status":"online",)"
          R"("health":100,"summary":"节点健康，当前没有明显瓶颈","metrics":)" +
          metrics + R"(,"trend":)" + trend +
          R"(,"findings":[]}],"rules":[{"rule_id":"rul_x","rule_name":"x",)"
          R"("node_id":"nod_a","node_name":"alpha","protocol":"tcp","listen":8080,)"
          R"("target":"app.example.com:80","enabled":true,"apply_state":"pending",)"
          R"("apply_message":"","counters":null,"counter_rates":[],"probes":null,)"
          R"("target_history":null,"likely_cause":"暂无足够趋势样本，等待更多 Agent 心跳和 counter 数据。",)"
          R"("findings":[)" +
          pending + "," + no_counter + "]}]}");

  // An empty document: empty lists, never null.
  ASSERT_TRUE(Mutate(*store_, [](Data& d) {
    // With nothing stored, all three lists encode as [] rather than null.
    d.nodes.clear();
    d.rules.clear();
  }));
  text = json::Encode(Diagnostics(*store_));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"generated_at":"2023-11-14T22:13:20Z","findings":[],"nodes":[],"rules":[]})");
}

// Heartbeats build the histories; time alone then changes the judgement.
TEST_F(DiagnosisScenarioTest, HeartbeatsThenSilence) {
  std::string node_id = AddNode("edge");
  ForwardRule rule = AddRule(node_id);
  // Six heartbeats 30 s apart, with no advance after the last, span 150 s. Conntrack climbs 50 per
  // beat from 100 to 350, a delta of 250 against a tenth of 1000, so conntrack.rising fires.
  // Counters climb 300 packets per beat, giving 10 a second. The target address switches only on
  // the final beat.
  for (int i = 0; i < 6; ++i) {
    AgentHeartbeatRequest hb;
    hb.node_id = node_id;
    hb.metrics.conntrack_max = 1000;
    hb.metrics.conntrack_count = 100 + 50 * static_cast<uint64_t>(i);
    hb.counters = List<RuleCounter>(
        {{rule.id, "tcp", 300u * static_cast<uint64_t>(i), 30000u * static_cast<uint64_t>(i), {}}});
    RuleApplyReport rep;
    rep.rule_id = rule.id;
    rep.state = "applied";
    rep.target_ip = i < 5 ? "10.0.0.5" : "10.0.0.6";
    hb.rule_reports = List<RuleApplyReport>({rep});
    ASSERT_TRUE(UpdateHeartbeat(*store_, "198.51.100.7", hb));
    if (i < 5) clock_.Advance(std::chrono::seconds(30));
  }

  DiagnosisReport rep = Diagnostics(*store_);
  ASSERT_EQ(rep.nodes.size(), 1u);
  EXPECT_EQ(rep.nodes[0].trend.sample_count, 6);
  EXPECT_EQ(rep.nodes[0].trend.window_seconds, 150);
  EXPECT_EQ(rep.nodes[0].trend.conntrack_delta, 250);
  EXPECT_EQ(codes(rep.nodes[0].findings), std::vector<std::string>{"conntrack.rising"});
  EXPECT_EQ(rep.nodes[0].findings[0].detail, "edge 最近 150 秒 conntrack 增加 250");
  ASSERT_EQ(rep.rules.size(), 1u);
  ASSERT_EQ(rep.rules[0].counter_rates.size(), 1u);
  EXPECT_DOUBLE_EQ(rep.rules[0].counter_rates[0].packets_per_second, 10);
  EXPECT_EQ(rep.rules[0].target_ip, "10.0.0.6");
  EXPECT_EQ(rep.rules[0].target_history.size(), 2u);
  EXPECT_EQ(codes(rep.rules[0].findings), std::vector<std::string>{"target.ip_changed"});
  // The detail shown names both the old and the new address.
  EXPECT_EQ(rep.rules[0].findings[0].detail, "10.0.0.5 从 10.0.0.5 变为 10.0.0.6");

  // Six minutes without heartbeats: offline, stale report and counter.
  clock_.Advance(std::chrono::minutes(6));
  // Six minutes later the node is past 90 s and offline. The rule gets offline, stale-report and
  // stale-counter findings, and the address change within 30 min still shows.
  rep = Diagnostics(*store_);
  EXPECT_EQ(rep.nodes[0].status, "offline");
  EXPECT_EQ(codes(rep.nodes[0].findings), (std::vector<std::string>{"node.offline"}));
  EXPECT_EQ(codes(rep.rules[0].findings),
            (std::vector<std::string>{"rule.node_offline", "rule.apply_stale", "rule.counter_stale",
                                      "target.ip_changed"}));
  EXPECT_EQ(rep.rules[0].likely_cause, "节点离线或 Agent 心跳中断，先恢复节点连通性。");
  // Trend and rates fall back to the two newest samples.
  EXPECT_EQ(rep.nodes[0].trend.sample_count, 2);
  EXPECT_EQ(rep.nodes[0].trend.window_seconds, 30);
  ASSERT_EQ(rep.rules[0].counter_rates.size(), 1u);
  EXPECT_EQ(rep.rules[0].counter_rates[0].window_seconds, 30);
  std::vector<std::string> sorted;
  for (const auto& f : rep.findings) sorted.push_back(f.severity);
  // The report-wide list has two criticals, then two warns, then the info finding.
  EXPECT_EQ(sorted, (std::vector<std::string>{"critical", "critical", "warn", "warn", "info"}));

  // Thirty-one minutes after the change the address news is gone.
  clock_.Advance(std::chrono::minutes(25));
  rep = Diagnostics(*store_);
  EXPECT_EQ(
      codes(rep.rules[0].findings),
      (std::vector<std::string>{"rule.node_offline", "rule.apply_stale", "rule.counter_stale"}));
}

TEST_F(DiagnosisScenarioTest, Dashboard) {
  DashboardView empty = Dashboard(*store_);
  auto text = json::Encode(empty);
  ASSERT_TRUE(text);
  // With an empty store, keys are written in alphabetical order and rule_version still follows the
  // store's current version.
  EXPECT_EQ(*text,
            R"({"enabled_rules":0,"findings":[],"nodes":0,"online_nodes":0,"rule_version":)" +
                std::to_string(RuleVersion(*store_)) + R"(,"rules":0})");

  std::string a = AddNode("a");
  std::string b = AddNode("b");
  AddRule(a, 1000);
  // Saving the rule switched off keeps it in the rule count but takes it out of enabled_rules.
  ForwardRule off = AddRule(b, 2000);  // created enabled, then switched off
  off.enabled = false;
  ASSERT_TRUE(SaveRule(*store_, admin_, off, "203.0.113.1"));
  clock_.Advance(std::chrono::seconds(91));
  AgentHeartbeatRequest hb;
  hb.node_id = a;
  // After 91 s only node a sends a heartbeat, so b counts as offline and online_nodes is 1.
  ASSERT_TRUE(UpdateHeartbeat(*store_, "198.51.100.7", hb));

  DashboardView v = Dashboard(*store_);
  EXPECT_EQ(v.nodes, 2);
  EXPECT_EQ(v.online_nodes, 1);
  EXPECT_EQ(v.rules, 2);
  EXPECT_EQ(v.enabled_rules, 1);
  EXPECT_EQ(v.rule_version, RuleVersion(*store_));
  DiagnosisReport rep = Diagnostics(*store_);
  // The dashboard's findings match the report's in code and order, so node.offline, a critical,
  // comes first.
  EXPECT_EQ(codes(v.findings), codes(rep.findings));
  ASSERT_FALSE(v.findings.empty());
  EXPECT_EQ(v.findings[0].code, "node.offline");
}

// The bounded history copy gives the same figures as the full one.
TEST_F(DiagnosisScenarioTest, RecentHistoryCopyMatchesTheFullOne) {
  ASSERT_TRUE(Mutate(*store_, [](Data& d) {
    auto& m = d.metric_history["n"];
    auto& c = d.counter_history["r|tcp"];
    // Samples straddle the recent cutoff at several ages. "old" is all stale, "one" has a single
    // sample, "none" is empty, and "q|tcp" repeats a timestamp.
    for (int64_t ago : {4000, 3000, 900, 301, 300, 200, 5}) {
      NodeMetrics x;
      x.conntrack_count = static_cast<uint64_t>(ago);
      m.push_back({secondsAgo(ago), x});
      c.push_back({secondsAgo(ago), "r", "tcp", static_cast<uint64_t>(ago), 1});
    }
    d.metric_history["old"] = {{secondsAgo(5000), {}}, {secondsAgo(4000), {}}};
    d.metric_history["one"] = {{secondsAgo(5000), {}}};
    d.metric_history["none"] = {};
    d.counter_history["r|udp"] = {{secondsAgo(10), "r", "udp", 5, 5}};
    d.counter_history["q|tcp"] = {{secondsAgo(900), "q", "tcp", 5, 5},
                                  {secondsAgo(10), "q", "tcp", 9, 9},
                                  {secondsAgo(10), "q", "tcp", 7, 7}};
  }));
  // Moving now forward drops different samples out of kRecentWindow, and the bounded copy must
  // still yield the same trends and rates.
  for (int64_t shift : {0, 100, 250, 400, 10000}) {
    Time now = kNow.Add(std::chrono::seconds(shift));
    auto full = historySnapshots(*store_);
    auto recent = recentHistorySnapshots(*store_, now.Add(-kRecentWindow));
    // The bounded copy keeps a key for every node, even one with no recent samples.
    ASSERT_EQ(full.metrics.size(), recent.metrics.size());
    for (const auto& [id, samples] : full.metrics) {
      auto a = buildNodeTrend(samples, now);
      auto b = buildNodeTrend(recent.metrics[id], now);
      EXPECT_EQ(a.sample_count, b.sample_count) << id << " +" << shift;
      EXPECT_EQ(a.window_seconds, b.window_seconds) << id << " +" << shift;
      EXPECT_EQ(a.conntrack_delta, b.conntrack_delta) << id << " +" << shift;
    }
    for (const char* rule : {"r", "q"}) {
      auto ra = buildRuleCounterRates(rule, full.counters, now);
      auto rb = buildRuleCounterRates(rule, recent.counters, now);
      ASSERT_EQ(ra.size(), rb.size()) << rule << " +" << shift;
      for (size_t i = 0; i < ra.size(); ++i) {
        EXPECT_EQ(ra[i].protocol, rb[i].protocol) << rule << " +" << shift;
        EXPECT_EQ(ra[i].window_seconds, rb[i].window_seconds) << rule << " +" << shift;
        EXPECT_EQ(ra[i].packets_delta, rb[i].packets_delta) << rule << " +" << shift;
        EXPECT_EQ(ra[i].bytes_per_second, rb[i].bytes_per_second) << rule << " +" << shift;
      }
    }
  }
}

}  // namespace
}  // namespace fm::panel
