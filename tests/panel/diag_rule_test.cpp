// Rule findings and the likely cause, with the staleness and address-change
// edges.
#include <gtest/gtest.h>

#include <optional>

#include "diag_test_util.h"
#include "panel/diag/likely_cause.h"
#include "panel/diag/rule_analysis.h"

namespace fm::panel {
namespace {

// Fixed reference instant: every sample time is an offset from it, so expected created_at values
// compare exactly and the threshold cases never depend on the wall clock.
const Time kNow = Time::FromUnix(1700000000);
// Instant s seconds before kNow; secondsAgo(121) sits one second past the two-minute limit that
// secondsAgo(120) still meets.
Time secondsAgo(int64_t s) { return kNow.Add(-std::chrono::seconds(s)); }

// Baseline enabled TCP rule on nod_a; its name "web" and target app.example.com:80 are quoted in
// most expected detail strings, so editing these fields means editing those strings.
ForwardRule webRule() {
  ForwardRule r;
  r.id = "rul_web";
  r.name = "web";
  r.node_id = "nod_a";
  r.protocol = "tcp";
  r.listen_port = 8080;
  r.target_host = "app.example.com";
  r.target_port = 80;
  r.enabled = true;
  return r;
}

// Node whose id matches webRule's node_id; only the status varies, and the name edge-1 appears in
// the node_offline detail.
Node node(const char* status) {
  Node n;
  n.id = "nod_a";
  n.name = "edge-1";
  n.status = status;
  return n;
}

// Apply report for rul_web checked seconds_ago before kNow; the apply_failed, dry_run and
// targets_all_down findings take their created_at from this time, while the stale findings are
// dated kNow.
RuleApplyReport report(const char* state, int64_t seconds_ago, const char* message = "") {
  RuleApplyReport r;
  r.rule_id = "rul_web";
  r.state = state;
  r.message = message;
  r.checked_at = secondsAgo(seconds_ago);
  return r;
}

// The fourth field is always packets * 100, so a nonzero packet count never pairs with a zero
// there; updated_ago is the age the 120 s versus 121 s staleness case moves.
RuleCounter counter(const char* proto, uint64_t packets, int64_t updated_ago) {
  return RuleCounter{"rul_web", proto, packets, packets * 100, secondsAgo(updated_ago)};
}

// A failed probe carries "connection refused", which the expected detail repeats after the colon,
// and its checked_at becomes the finding's created_at.
RuleProbeResult probe(const char* proto, bool ok, int64_t ago) {
  RuleProbeResult p;
  p.rule_id = "rul_web";
  p.protocol = proto;
  p.target_host = "app.example.com";
  p.target_port = 80;
  p.ok = ok;
  p.error = ok ? "" : "connection refused";
  p.checked_at = secondsAgo(ago);
  return p;
}

// Expected for an enabled rule with a present node and an empty counter list; it comes after the
// pending findings and is dated kNow.
const Want kNoCounter{"info", "rule.no_counter", "规则暂无计数",
                      "web 暂未收到 nftables counter，等待 Agent 下一次心跳", kNow};

// Expected findings are compared position by position, so each list also fixes the order in which
// analyzeRule emits them.
TEST(AnalyzeRuleTest, Cases) {
  struct Case {
    const char* name;
    bool enabled = true;
    std::optional<Node> node;
    RuleApplyReport report;
    std::vector<RuleCounter> counters;
    std::vector<Want> want;
  };
  // Three probes: the failed TCP probe at 12 s yields a warn, the successful UDP probe yields
  // nothing, and the failed UDP probe at 13 s yields an info, each dated at its own probe.
  RuleApplyReport with_probes = report("applied", 10);
  with_probes.probes = List<RuleProbeResult>(
      {probe("tcp", false, 12), probe("udp", true, 12), probe("udp", false, 13)});
  // Boundaries the table pins down: a disabled rule gives nothing even on an offline node with an
  // error report; a report or counter 120 s old is fresh and 121 s old is stale; all-zero counters
  // give no_traffic at 61 s after the report but not at 60 s; packets on one protocol suppress it;
  // skipped reports give nothing.
  const Case cases[] = {
      {"disabled", false, node("offline"), report("error", 5, "x"), {}, {}},
      {"node missing",
       true,
       std::nullopt,
       report("error", 5, "x"),
       {},
       {{"critical", "rule.node_missing", "规则节点不存在", "web 绑定的节点不存在", kNow}}},
      {"new rule without report",
       true,
       node("online"),
       {},
       {},
       {{"info", "rule.apply_pending", "规则等待下发", "web 已保存，等待 Agent 拉取并应用", kNow},
        kNoCounter}},
      {"offline node, pending report",
       true,
       node("offline"),
       report("pending", 5),
       {},
       {{"critical", "rule.node_offline", "规则所在节点离线", "web 所在节点 edge-1 离线", kNow},
        {"info", "rule.apply_pending", "规则等待下发", "web 等待 Agent 应用", kNow},
        kNoCounter}},
      {"apply failed, dated at the report",
       true,
       node("online"),
       report("error", 40, "nft: syntax error"),
       {counter("tcp", 5, 10)},
       {{"critical", "rule.apply_failed", "规则应用失败", "web：nft: syntax error",
         secondsAgo(40)}}},
      {"applied 120 s ago is not stale",
       true,
       node("online"),
       report("applied", 120),
       {counter("tcp", 5, 10)},
       {}},
      {"applied 121 s ago is stale",
       true,
       node("online"),
       report("applied", 121),
       {counter("tcp", 5, 10)},
       {{"warn", "rule.apply_stale", "规则应用状态过期", "web 超过 2 分钟没有新的应用状态回报",
         kNow}}},
      {"dry run",
       true,
       node("online"),
       report("dry_run", 7),
       {counter("tcp", 5, 10)},
       {{"info", "rule.dry_run", "规则处于 dry-run",
         "web 已生成 nftables ruleset，但 Agent 未实际应用", secondsAgo(7)}}},
      {"skipped gives nothing",
       true,
       node("online"),
       report("skipped", 7),
       {counter("tcp", 5, 1)},
       {}},
      {"failed probes",
       true,
       node("online"),
       with_probes,
       {counter("tcp", 5, 10)},
       {{"warn", "rule.target_tcp_failed", "目标 TCP 检测失败",
         "web 目标 app.example.com:80 不可达：connection refused", secondsAgo(12)},
        {"info", "rule.target_udp_probe", "UDP 探测未确认",
         "web UDP 目标 app.example.com:80 未确认：connection refused", secondsAgo(13)}}},
      {"counter 120 s old is fresh, 121 s stale",
       true,
       node("online"),
       report("applied", 10),
       {counter("tcp", 5, 120), counter("udp", 5, 121)},
       {{"warn", "rule.counter_stale", "规则计数过期", "web 的 udp counter 超过 2 分钟未更新",
         kNow}}},
      {"no traffic 60 s after the report",
       true,
       node("online"),
       report("applied", 60),
       {counter("tcp", 0, 5)},
       {}},
      {"no traffic 61 s after the report",
       true,
       node("online"),
       report("applied", 61),
       {counter("tcp", 0, 5), counter("udp", 0, 5)},
       {{"info", "rule.no_traffic", "规则暂未命中",
         "web 已应用，但 counter 仍为 0，可能暂无流量或访问未命中该端口", kNow}}},
      {"traffic on one protocol",
       true,
       node("online"),
       report("applied", 61),
       {counter("tcp", 0, 5), counter("udp", 1, 5)},
       {}},
  };
  // The enabled flag is the only field each case changes on webRule.
  for (const auto& c : cases) {
    ForwardRule r = webRule();
    r.enabled = c.enabled;
    // An empty optional becomes a null node pointer, which is how the node-missing case reaches
    // analyzeRule; the pointer refers into the case, which outlives the call.
    const Node* n = c.node ? &*c.node : nullptr;
    expectFindings(analyzeRule(c.counters, r, n, c.report, kNow), c.want, c.name);
  }
}

// Its host is old.example.com, yet the expected detail names app.example.com, so the message takes
// the host from the rule; the same-IP case shows only a change of address counts.
TargetIPSample target(const char* ip, int64_t ago) {
  return TargetIPSample{secondsAgo(ago), "rul_web", "old.example.com", ip};
}

// Each rate below is written as protocol, window seconds, packet delta, byte delta, packets per
// second and bytes per second.
TEST(AnalyzeRuleTrendTest, Cases) {
  struct Case {
    const char* name;
    std::vector<RuleCounterRate> rates;
    std::vector<TargetIPSample> history;
    std::vector<Want> want;
  };
  // Packets with zero bytes warn once per protocol, but not when the window is 0; an IP change
  // whose newer sample is 29 minutes old is reported and dated at that sample, one 31 minutes old
  // is not, and a single sample never is.
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"packets without bytes, per protocol",
       {{"tcp", 60, 10, 0, 0.1, 0}, {"udp", 60, 10, 0, 0.1, 0}},
       {},
       {{"warn", "rule.counter_packets_no_bytes", "规则计数异常", "web tcp 最近有包计数但字节为 0",
         kNow},
        {"warn", "rule.counter_packets_no_bytes", "规则计数异常", "web udp 最近有包计数但字节为 0",
         kNow}}},
      {"packets with bytes", {{"tcp", 60, 10, 500, 0.1, 8}}, {}, {}},
      {"zero window", {{"tcp", 0, 10, 0, 20, 0}}, {}, {}},
      {"address changed 29 minutes ago",
       {},
       {target("192.0.2.1", 7200), target("192.0.2.9", 29 * 60)},
       {{"info", "target.ip_changed", "目标解析地址发生变化",
         "app.example.com 从 192.0.2.1 变为 192.0.2.9", secondsAgo(29 * 60)}}},
      {"address changed 31 minutes ago",
       {},
       {target("192.0.2.1", 7200), target("192.0.2.9", 31 * 60)},
       {}},
      {"only the host changed", {}, {target("192.0.2.1", 7200), target("192.0.2.1", 60)}, {}},
      {"one entry", {}, {target("192.0.2.1", 60)}, {}},
  };
  for (const auto& c : cases) {
    expectFindings(analyzeRuleTrend(c.rates, c.history, webRule(), kNow), c.want, c.name);
  }
}

// likelyRuleCause returns one sentence; the cases pair inputs that would each match a line to show
// which line wins.
TEST(LikelyRuleCauseTest, FirstMatchingLine) {
  struct Case {
    const char* name;
    bool enabled = true;
    std::optional<Node> node;
    RuleApplyReport report;
    std::vector<RuleCounter> counters;
    std::vector<RuleCounterRate> rates;
    std::vector<TargetIPSample> history;
    std::vector<std::string> finding_codes;
    std::string want;
  };
  // conntrack_node has 75 of 100 conntrack entries in use and retrans_node 9 retransmitted of 100
  // sent segments; at these levels the metrics alone, with no finding, select the conntrack and
  // retransmission lines.
  Node online = node("online");
  Node conntrack_node = online;
  conntrack_node.last_metrics.conntrack_count = 75;
  conntrack_node.last_metrics.conntrack_max = 100;
  Node retrans_node = online;
  retrans_node.last_metrics.tcp_retrans_segments = 9;
  retrans_node.last_metrics.tcp_out_segments = 100;
  // Error report with a failed TCP probe, showing the apply-failed line ranks above the probe
  // line.
  RuleApplyReport error_with_probe = report("error", 5, "x");
  error_with_probe.probes = List<RuleProbeResult>({probe("tcp", false, 5)});
  RuleApplyReport tcp_probe_failed = report("applied", 5);
  tcp_probe_failed.probes = List<RuleProbeResult>({probe("tcp", false, 5)});
  // A failed UDP probe has no cause line of its own, so that case falls through to the
  // flowing-traffic line.
  RuleApplyReport udp_probe_failed = report("applied", 5);
  udp_probe_failed.probes = List<RuleProbeResult>({probe("udp", false, 5)});
  // Newer samples 29 and 31 minutes old, on either side of the same recency bound analyzeRuleTrend
  // uses.
  std::vector<TargetIPSample> changed29 = {target("192.0.2.1", 7200), target("192.0.2.9", 29 * 60)};
  std::vector<TargetIPSample> changed31 = {target("192.0.2.1", 7200), target("192.0.2.9", 31 * 60)};
  // traffic has TCP packets but no rate; flowing adds a 60 s window with 60 packets and 600 bytes,
  // 1 packet and 10 bytes per second.
  std::vector<RuleCounter> traffic = {counter("tcp", 5, 1)};
  std::vector<RuleCounterRate> flowing = {{"tcp", 60, 60, 600, 1, 10}};

  const std::string kApplyFailed = "nftables 规则应用失败，优先查看 apply message 和 Agent 权限。";
  const std::string kTcpDown = "目标 TCP 服务不可达，优先检查目标服务、防火墙和目标地址解析。";
  const std::string kNewIP =
      "目标域名近期解析到新 IP，若转发突然变慢，优先检查新目标 IP 的链路和服务状态。";
  const std::string kConntrackFindings = "节点 conntrack 压力较高，新连接建立可能变慢或失败。";
  const std::string kConntrackMetrics = "节点 conntrack 使用率较高，新连接建立可能变慢或失败。";
  const std::string kRetransFindings =
      "近期 TCP 重传偏高，更像链路质量、目标端拥塞或跨网路由问题。";
  const std::string kRetransMetrics =
      "节点累计 TCP 重传偏高，更像链路质量、目标端拥塞或跨网路由问题。";
  const std::string kNoHits =
      "规则已应用但没有命中流量，优先检查云安全组、公网端口、源 CIDR 和访问入口。";
  const std::string kFlowing = "规则近期有流量命中，当前未发现明确瓶颈；继续观察速率和节点趋势。";
  const std::string kTooEarly = "暂无足够趋势样本，等待更多 Agent 心跳和 counter 数据。";

  // Orderings the cases establish: disabled over a missing node; node offline over an apply error;
  // apply error over a failed TCP probe; a failed TCP probe over a recent IP change; the IP change
  // over conntrack.high. Empty or all-zero counters give the no-hits line even with flowing rates;
  // counters without rates, or no report at all, give the too-early line.
  const Case cases[] = {
      {"disabled beats everything",
       false,
       std::nullopt,
       report("error", 5),
       {},
       {},
       {},
       {},
       "规则已停用，不会参与转发。"},
      {"node missing",
       true,
       std::nullopt,
       report("error", 5),
       {},
       {},
       {},
       {},
       "规则绑定的节点不存在，无法下发。"},
      {"node offline",
       true,
       node("offline"),
       report("error", 5),
       {},
       {},
       {},
       {},
       "节点离线或 Agent 心跳中断，先恢复节点连通性。"},
      {"apply error beats a failed probe",
       true,
       online,
       error_with_probe,
       {},
       {},
       {},
       {},
       kApplyFailed},
      {"failed tcp probe", true, online, tcp_probe_failed, traffic, {}, changed29, {}, kTcpDown},
      {"failed udp probe has no line",
       true,
       online,
       udp_probe_failed,
       traffic,
       flowing,
       {},
       {},
       kFlowing},
      {"address change 29 minutes ago",
       true,
       conntrack_node,
       report("applied", 5),
       traffic,
       {},
       changed29,
       {"conntrack.high"},
       kNewIP},
      {"address change 31 minutes ago",
       true,
       online,
       report("applied", 5),
       traffic,
       {},
       changed31,
       {},
       kTooEarly},
      {"node conntrack findings",
       true,
       conntrack_node,
       report("applied", 5),
       traffic,
       {},
       {},
       {"conntrack.high"},
       kConntrackFindings},
      {"conntrack rising finding",
       true,
       online,
       report("applied", 5),
       traffic,
       {},
       {},
       {"conntrack.rising"},
       kConntrackFindings},
      {"conntrack metrics without findings",
       true,
       conntrack_node,
       report("applied", 5),
       traffic,
       {},
       {},
       {},
       kConntrackMetrics},
      {"recent retransmission finding",
       true,
       online,
       report("applied", 5),
       traffic,
       {},
       {},
       {"tcp.retrans_delta"},
       kRetransFindings},
      {"retransmission metrics without findings",
       true,
       retrans_node,
       report("applied", 5),
       traffic,
       {},
       {},
       {},
       kRetransMetrics},
      {"applied without counters",
       true,
       online,
       report("applied", 5),
       {},
       flowing,
       {},
       {},
       kNoHits},
      {"applied with zero counters",
       true,
       online,
       report("applied", 5),
       {counter("tcp", 0, 1), counter("udp", 0, 1)},
       flowing,
       {},
       {},
       kNoHits},
      {"traffic flowing", true, online, report("applied", 5), traffic, flowing, {}, {}, kFlowing},
      {"no report yet", true, online, {}, {}, {}, {}, {}, kTooEarly},
  };
  for (const auto& c : cases) {
    ForwardRule r = webRule();
    r.enabled = c.enabled;
    const Node* n = c.node ? &*c.node : nullptr;
    std::vector<Finding> findings;
    // Each code becomes a bare warn finding with empty title and detail, which is enough to pick
    // the lines worded by finding.
    for (const auto& code : c.finding_codes) findings.push_back({"warn", code, "", "", kNow});
    EXPECT_EQ(likelyRuleCause(c.counters, c.rates, c.history, r, n, c.report, findings, kNow),
              c.want)
        << c.name;
  }
}

// since marks when the state began and becomes the target_down finding's created_at; an unhealthy
// entry carries the error the detail quotes at its end.
TargetStatus status(const char* host, int64_t port, bool healthy, int64_t since_ago) {
  TargetStatus t;
  t.host = host;
  t.port = port;
  t.healthy = healthy;
  t.since = secondsAgo(since_ago);
  t.error = healthy ? "" : "connect: connection refused";
  return t;
}

// A rule of three targets: a finding per target down (dated when it went
// down, naming it, with an English title and a fix), the critical one when
// all are down in place of the agent's "error" state, nothing for targets the
// report does not name (a target just added) nor for a rule of one target.
TEST(AnalyzeRuleTest, TargetsOfARuleWithSeveral) {
  // The expected findings list the targets in the order given here, which the reports below also
  // follow.
  ForwardRule r = webRule();
  r.targets =
      List<RuleTarget>({{"app.example.com", 80, 1}, {"10.0.0.6", 8080, 2}, {"10.0.0.7", 8080, 1}});
  Node online = node("online");
  const std::vector<RuleCounter> traffic = {counter("tcp", 5, 1)};
  // Dated at the target's since (30 s ago), not at the report's checked_at (5 s ago).
  const Want down6{"warn", "rule.target_down", "规则目标不可达",
                   "web 目标 10.0.0.6:8080 健康检查失败，新连接不再发往它：connect: connection "
                   "refused",
                   secondsAgo(30)};
  struct Case {
    const char* name;
    RuleApplyReport report;
    // Targets kept after resize; 1 makes the rule single-target, for which the report's
    // target_status produces nothing.
    size_t targets = 3;
    std::vector<Want> want;
    std::string cause;
  };
  RuleApplyReport one_down = report("applied", 5);
  one_down.target_status = List<TargetStatus>({status("app.example.com", 80, true, 100),
                                               status("10.0.0.6", 8080, false, 30),
                                               status("10.0.0.7", 8080, true, 100)});
  // No rule.apply_failed is expected for this error report, only one warn per target and then a
  // critical targets_all_down dated at the report and listing all three.
  RuleApplyReport all_down = report("error", 5, "all targets down: app.example.com:80, ...");
  all_down.target_status = List<TargetStatus>({status("app.example.com", 80, false, 40),
                                               status("10.0.0.6", 8080, false, 30),
                                               status("10.0.0.7", 8080, false, 20)});
  // The third target is absent from the report, so it is not counted down: no all-down finding,
  // and the partial cause names the first down target, app.example.com:80.
  RuleApplyReport two_named_down = report("applied", 5);
  two_named_down.target_status = List<TargetStatus>(
      {status("app.example.com", 80, false, 40), status("10.0.0.6", 8080, false, 30)});
  RuleApplyReport none_down = report("applied", 5);
  none_down.target_status =
      List<TargetStatus>({status("app.example.com", 80, true, 40),
                          status("10.0.0.6", 8080, true, 30), status("10.0.0.7", 8080, true, 20)});
  const std::string kPartial =
      "目标 10.0.0.6:8080 未通过健康检查，新连接只发往健康的目标；检查该目标的服务和防火墙。";
  const std::string kAll =
      "规则的全部目标都未通过健康检查，节点仍向全部目标转发；优先检查各目标服务和目标防火墙。";
  const Case cases[] = {
      {"one down", one_down, 3, {down6}, kPartial},
      {"all down",
       all_down,
       3,
       {{"warn", "rule.target_down", "规则目标不可达",
         "web 目标 app.example.com:80 健康检查失败，新连接不再发往它：connect: connection "
         "refused",
         secondsAgo(40)},
        down6,
        {"warn", "rule.target_down", "规则目标不可达",
         "web 目标 10.0.0.7:8080 健康检查失败，新连接不再发往它：connect: connection refused",
         secondsAgo(20)},
        {"critical", "rule.targets_all_down", "规则全部目标不可达",
         "web 的全部目标都不可达（app.example.com:80, 10.0.0.6:8080, 10.0.0.7:8080），"
         "节点仍向全部目标转发",
         secondsAgo(5)}},
       kAll},
      {"a target not reported yet is not down",
       two_named_down,
       3,
       {{"warn", "rule.target_down", "规则目标不可达",
         "web 目标 app.example.com:80 健康检查失败，新连接不再发往它：connect: connection "
         "refused",
         secondsAgo(40)},
        down6},
       "目标 app.example.com:80 "
       "未通过健康检查，新连接只发往健康的目标；检查该目标的服务和防火墙。"},
      {"all healthy", none_down, 3, {}, ""},
      {"one target: the list is not read", one_down, 1, {}, ""},
  };
  for (const auto& c : cases) {
    ForwardRule rule = r;
    rule.targets.resize(c.targets);
    const std::vector<Finding> got = analyzeRule(traffic, rule, &online, c.report, kNow);
    expectFindings(got, c.want, c.name);
    // Every finding also needs a non-empty English title and fix, which Want does not compare.
    for (const Finding& f : got) {
      EXPECT_FALSE(f.title_en.empty()) << c.name;
      EXPECT_FALSE(f.fix.empty()) << c.name;
    }
    // The cause is checked only where the case names one; it receives the findings just produced,
    // with no rates or history.
    if (!c.cause.empty()) {
      EXPECT_EQ(likelyRuleCause(traffic, {}, {}, rule, &online, c.report, got, kNow), c.cause)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace fm::panel
