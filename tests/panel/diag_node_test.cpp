// Node findings, health and summary at their thresholds.
#include <gtest/gtest.h>

#include "panel/diag/node_analysis.h"
#include "diag_test_util.h"

namespace fm::panel {
namespace {

const Time kNow = Time::FromUnix(1700000000);

Node onlineNode() {
  Node n;
  n.id = "nod_a";
  n.name = "edge-1";
  n.status = "online";
  return n;
}

// Each case seeds one node with a single metric pair and checks the exact findings, so every
// threshold is pinned on both sides.
TEST(AnalyzeNodeTest, MetricThresholds) {
  struct Case {
    const char* name;
    NodeMetrics m;
    std::vector<Want> want;
  };
  // Each builder sets only one numerator/denominator pair and leaves every other metric zero, so
  // at most one metric rule can fire per case.
  auto conntrack = [](uint64_t count, uint64_t max) {
    NodeMetrics m;
    m.conntrack_count = count;
    m.conntrack_max = max;
    return m;
  };
  auto memory = [](uint64_t used, uint64_t total) {
    NodeMetrics m;
    m.memory_used = used;
    m.memory_total = total;
    return m;
  };
  auto tcp = [](uint64_t retrans, uint64_t out) {
    NodeMetrics m;
    m.tcp_retrans_segments = retrans;
    m.tcp_out_segments = out;
    return m;
  };
  // Conntrack warns from 75% and turns critical from 90%, but 896/1000 stays a warning while its
  // text shows 90%: the level follows the exact ratio and only the message rounds. 300/200 prints
  // 150%, so the ratio is not capped. Memory warns only above 90% (9001/10000) and retransmissions
  // only above 0.08 (801/10000 = 0.0801). A zero maximum, total or send count gives nothing rather
  // than a division.
  const Case cases[] = {
      {"nothing reported", {}, {}},
      {"conntrack 74%", conntrack(74, 100), {}},
      {"conntrack 75%",
       conntrack(75, 100),
       {{"warn", "conntrack.high", "conntrack 使用率偏高", "edge-1 conntrack 使用率 75%"}}},
      {"conntrack 89.6% rounds to 90 but stays high",
       conntrack(896, 1000),
       {{"warn", "conntrack.high", "conntrack 使用率偏高", "edge-1 conntrack 使用率 90%"}}},
      {"conntrack 90%",
       conntrack(90, 100),
       {{"critical", "conntrack.full", "conntrack 接近上限",
         "edge-1 conntrack 使用率 90%，新连接可能变慢或失败"}}},
      {"conntrack over the maximum",
       conntrack(300, 200),
       {{"critical", "conntrack.full", "conntrack 接近上限",
         "edge-1 conntrack 使用率 150%，新连接可能变慢或失败"}}},
      {"conntrack without a maximum", conntrack(1000, 0), {}},
      {"memory exactly 90%", memory(900, 1000), {}},
      {"memory just above 90%",
       memory(9001, 10000),
       {{"warn", "memory.high", "节点内存压力高", "edge-1 内存使用率超过 90%"}}},
      {"memory without a total", memory(5, 0), {}},
      {"retransmissions exactly 0.08", tcp(8, 100), {}},
      {"retransmissions above 0.08",
       tcp(801, 10000),
       {{"warn", "tcp.retrans", "TCP 重传偏高",
         "edge-1 TCP 重传比例偏高，可能存在链路或目标端问题"}}},
      {"retransmissions without sends", tcp(50, 0), {}},
  };
  for (const auto& c : cases) {
    Node n = onlineNode();
    n.last_metrics = c.m;
    auto got = analyzeNode(n, kNow);
    expectFindings(got, c.want, c.name);
    // Every finding analyzeNode makes must carry the time passed in, not a clock of its own.
    for (const auto& f : got) EXPECT_EQ(f.created_at, kNow) << c.name;
  }
}

// Findings come out in a fixed order: offline, the agent's error, the agent's own diagnostics as
// listed, then metric findings.
TEST(AnalyzeNodeTest, OfflineErrorAndAgentFindingsInOrder) {
  Node n = onlineNode();
  n.status = "offline";
  n.last_error = "nft: permission denied";
  // The agent findings are dated 500 s back so that keeping their own timestamp can be told apart
  // from restamping with kNow.
  Time agent_time = kNow.Add(-std::chrono::seconds(500));
  n.last_diagnostics = List<Finding>({{"critical", "agent.nft_missing", "a", "b", agent_time},
                                      {"info", "agent.note", "c", "d", agent_time}});
  // 10 of 10 is 100% memory, so memory.high still appears on an offline node.
  n.last_metrics.memory_total = 10;
  n.last_metrics.memory_used = 10;
  auto got = analyzeNode(n, kNow);
  expectFindings(
      got,
      {{"critical", "node.offline", "节点离线", "edge-1 未在 90 秒内上报心跳，规则不会继续更新"},
       {"critical", "agent.error", "Agent 上报错误", "edge-1：nft: permission denied"},
       {"critical", "agent.nft_missing", "a", "b"},
       {"info", "agent.note", "c", "d"},
       {"warn", "memory.high", "节点内存压力高", "edge-1 内存使用率超过 90%"}},
      "offline");
  EXPECT_EQ(got[2].created_at, agent_time);  // agent findings are kept unchanged
  // Offline with this list of findings scores 0.
  EXPECT_EQ(nodeHealth("offline", got), 0);
}

TEST(AnalyzeNodeTrendTest, Thresholds) {
  struct Case {
    const char* name;
    NodeTrend trend;
    uint64_t conntrack_max;
    std::vector<Want> want;
  };
  // With one sample nothing is reported even for large deltas. Conntrack rising must exceed a
  // tenth of conntrack_max (101 against 1000, not 100) and is skipped when the maximum is 0. The
  // recent ratio must exceed 0.05 and is shown with two decimals (2/3 gives 66.67%, 0.0612 gives
  // 6.12%), alongside the window in seconds. When both fire, conntrack comes first.
  const Case cases[] = {
      {"fewer than two samples",
       {.sample_count = 1,
        .window_seconds = 60,
        .conntrack_delta = 900,
        .tcp_out_delta = 10,
        .tcp_retrans_ratio = 0.5},
       1000,
       {}},
      {"conntrack rising by exactly a tenth",
       {.sample_count = 3, .window_seconds = 250, .conntrack_delta = 100},
       1000,
       {}},
      {"conntrack rising by more than a tenth",
       {.sample_count = 3, .window_seconds = 250, .conntrack_delta = 101},
       1000,
       {{"warn", "conntrack.rising", "conntrack 增长较快",
         "edge-1 最近 250 秒 conntrack 增加 101"}}},
      {"conntrack rising without a maximum",
       {.sample_count = 3, .window_seconds = 250, .conntrack_delta = 101},
       0,
       {}},
      {"recent retransmissions at 0.05",
       {.sample_count = 2, .window_seconds = 60, .tcp_out_delta = 100, .tcp_retrans_ratio = 0.05},
       0,
       {}},
      {"recent retransmissions above 0.05",
       {.sample_count = 2, .window_seconds = 60, .tcp_out_delta = 3, .tcp_retrans_ratio = 2.0 / 3},
       0,
       {{"warn", "tcp.retrans_delta", "近期 TCP 重传偏高",
         "edge-1 最近 60 秒 TCP 重传比例 66.67%"}}},
      {"both",
       {.sample_count = 2,
        .window_seconds = 30,
        .conntrack_delta = 500,
        .tcp_out_delta = 1000,
        .tcp_retrans_ratio = 0.0612},
       1000,
       {{"warn", "conntrack.rising", "conntrack 增长较快", "edge-1 最近 30 秒 conntrack 增加 500"},
        {"warn", "tcp.retrans_delta", "近期 TCP 重传偏高",
         "edge-1 最近 30 秒 TCP 重传比例 6.12%"}}},
  };
  for (const auto& c : cases) {
    Node n = onlineNode();
    // The conntrack limit comes from the node's last metrics, not from the trend.
    n.last_metrics.conntrack_max = c.conntrack_max;
    expectFindings(analyzeNodeTrend(c.trend, n, kNow), c.want, c.name);
  }
}

TEST(NodeHealthTest, ScoreAndSummary) {
  // Only severity and title matter to health and summary; code and detail are placeholders.
  auto f = [](const char* severity, const char* title) {
    return Finding{severity, "x", title, "", kNow};
  };
  struct Case {
    const char* name;
    std::string status;
    std::vector<Finding> findings;
    int want_health;
    std::string want_summary;
  };
  // A warn costs 12 (88), a warn plus a critical gives 63, four criticals reach exactly 0, and
  // offline with one critical gives 15. Info and unknown severities cost nothing. The summary is
  // the first warn or critical title in list order (w1 even before c1), and offline has its own
  // fixed text.
  const Case cases[] = {
      {"healthy", "online", {}, 100, "节点健康，当前没有明显瓶颈"},
      {"info only", "online", {f("info", "i")}, 100, "节点健康，当前没有明显瓶颈"},
      {"one warn", "online", {f("info", "i"), f("warn", "w1")}, 88, "w1"},
      {"critical after warn", "online", {f("warn", "w1"), f("critical", "c1")}, 63, "w1"},
      {"four criticals",
       "online",
       {f("critical", "c1"), f("critical", "c2"), f("critical", "c3"), f("critical", "c4")},
       0,
       "c1"},
      {"offline", "offline", {f("critical", "off")}, 15, "节点离线，规则状态无法确认"},
      {"unknown severity costs nothing",
       "online",
       {f("urgent", "u")},
       100,
       "节点健康，当前没有明显瓶颈"},
  };
  for (const auto& c : cases) {
    // nodeSummary takes the computed health as an input, so health is worked out first.
    int health = nodeHealth(c.status, c.findings);
    EXPECT_EQ(health, c.want_health) << c.name;
    EXPECT_EQ(nodeSummary(c.status, health, c.findings), c.want_summary) << c.name;
  }
}

}  // namespace
}  // namespace fm::panel
