// Trends and rates over history samples: the five-minute window, the
// two-newest fallback and counters that went backwards.
#include <gtest/gtest.h>

#include "common/json.h"
#include "panel/diag/trends.h"

namespace fm::panel {
namespace {

const Time kNow = Time::FromUnix(1700000000);

Time ago(double seconds) { return kNow.Add(-Duration(static_cast<int64_t>(seconds * 1e9))); }

// Fields fill in order in the brace lists below and default to 0; {100, 150} is a sample 100 s ago
// with 150 conntrack entries.
struct MetricPoint {
  double ago_s;
  uint64_t conntrack = 0;
  uint64_t retrans = 0;
  uint64_t out = 0;
  uint64_t net_in = 0;
  uint64_t net_out = 0;
};

std::vector<NodeMetricSample> metricSamples(const std::vector<MetricPoint>& pts) {
  std::vector<NodeMetricSample> out;
  for (const auto& p : pts) {
    NodeMetricSample s;
    s.at = ago(p.ago_s);
    s.metrics.conntrack_count = p.conntrack;
    s.metrics.tcp_retrans_segments = p.retrans;
    s.metrics.tcp_out_segments = p.out;
    s.metrics.net_in = p.net_in;
    s.metrics.net_out = p.net_out;
    s.metrics.load1 = 9;  // load takes no part in the trend
    out.push_back(s);
  }
  return out;
}

// Samples are given oldest first. The window keeps a sample exactly 300 s old and drops one 301 s
// old; when none falls inside, only the newest is returned.
TEST(RecentSamplesTest, TailOfTheWindowOrTheNewestAlone) {
  struct Case {
    const char* name;
    std::vector<double> ago_s;
    size_t want_first;  // index into the input of the first returned sample
    size_t want_count;
  };
  const Case cases[] = {
      {"empty", {}, 0, 0},
      {"all recent", {250, 100, 0}, 0, 3},
      {"older ones cut", {400, 301, 300, 10}, 2, 2},  // exactly at the cutoff counts
      {"all older", {900, 600, 301}, 2, 1},
  };
  for (const auto& c : cases) {
    std::vector<MetricPoint> pts;
    for (double a : c.ago_s) pts.push_back({a});
    auto in = metricSamples(pts);
    auto got = recentMetricSamples(in, kNow, kRecentWindow);
    ASSERT_EQ(got.size(), c.want_count) << c.name;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].at, in[c.want_first + i].at) << c.name;

    // Counter samples at the same instants must be cut the same way.
    std::vector<RuleCounterSample> counters;
    for (const auto& s : in) counters.push_back({s.at, "r1", "tcp", 0, 0});
    EXPECT_EQ(recentCounterSamples(counters, kNow, kRecentWindow).size(), c.want_count) << c.name;
  }
}

// buildNodeTrend compares the oldest and newest samples kept. Worked case: samples at 250 s and 0
// s give window 250, conntrack 100 to 160 so delta 60 and rising, 10 retransmits of 200 sent for
// ratio 0.05, and 5000 and 2500 bytes over 250 s for 20 and 10 bytes per second.
TEST(NodeTrendTest, Cases) {
  struct Case {
    const char* name;
    std::vector<MetricPoint> pts;
    NodeTrend want;
  };
  // A net counter dropping from 5000 to 2000 counts the new value, 2000 over 60 s; retransmits
  // with nothing sent give ratio 0; a single sample or two at one instant leave every field zero
  // but the count; a 90.5 s span reports window 90 yet rate 181 / 90.5 = 2.
  const Case cases[] = {
      {"no samples", {}, {}},
      {"one sample", {{10, 500, 5, 100}}, {.sample_count = 1}},
      {"three within the window",
       {{250, 100, 0, 0, 0, 0}, {100, 150}, {0, 160, 10, 200, 5000, 2500}},
       {3, 250, 60, "rising", 10, 200, 0.05, 20, 10}},
      {"older sample outside the window ignored",
       {{400, 1000, 0, 0}, {200, 300, 10, 100}, {10, 200, 30, 500}},
       {2, 190, -100, "falling", 20, 400, 0.05, 0, 0}},
      {"all older than the window: the two newest",
       {{1000, 1}, {900, 2}, {700, 2}},
       {2, 200, 0, "flat", 0, 0, 0, 0, 0}},
      {"counter reset counts the new value",
       {{60, 0, 0, 0, 5000, 0}, {0, 0, 0, 0, 2000, 0}},
       {2, 60, 0, "flat", 0, 0, 0, 2000.0 / 60, 0}},
      {"nothing sent gives ratio zero",
       {{60, 0, 100, 1000}, {0, 0, 150, 1000}},
       {2, 60, 0, "flat", 50, 0, 0, 0, 0}},
      {"same time gives a zero trend", {{30, 1}, {30, 900, 5, 10}}, {.sample_count = 2}},
      {"window truncated, rates exact",
       {{90.5, 0, 0, 0, 0}, {0, 0, 0, 0, 181}},
       {2, 90, 0, "flat", 0, 0, 0, 2, 0}},
  };
  for (const auto& c : cases) {
    NodeTrend got = buildNodeTrend(metricSamples(c.pts), kNow);
    EXPECT_EQ(got.sample_count, c.want.sample_count) << c.name;
    EXPECT_EQ(got.window_seconds, c.want.window_seconds) << c.name;
    EXPECT_EQ(got.conntrack_delta, c.want.conntrack_delta) << c.name;
    EXPECT_EQ(got.conntrack_direction, c.want.conntrack_direction) << c.name;
    EXPECT_EQ(got.tcp_retrans_delta, c.want.tcp_retrans_delta) << c.name;
    EXPECT_EQ(got.tcp_out_delta, c.want.tcp_out_delta) << c.name;
    EXPECT_DOUBLE_EQ(got.tcp_retrans_ratio, c.want.tcp_retrans_ratio) << c.name;
    EXPECT_DOUBLE_EQ(got.net_in_bytes_per_sec, c.want.net_in_bytes_per_sec) << c.name;
    EXPECT_DOUBLE_EQ(got.net_out_bytes_per_sec, c.want.net_out_bytes_per_sec) << c.name;
  }
}

// An empty trend still encodes every field, zeros and an empty direction, in this fixed order.
TEST(NodeTrendTest, JsonOfAnEmptyTrend) {
  auto text = json::Encode(buildNodeTrend({}, kNow));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"sample_count":0,"window_seconds":0,"conntrack_delta":0,"conntrack_direction":"",)"
            R"("tcp_retrans_delta":0,"tcp_out_delta":0,"tcp_retrans_ratio":0,)"
            R"("net_in_bytes_per_sec":0,"net_out_bytes_per_sec":0})");
}

struct CounterPoint {
  double ago_s;
  uint64_t packets;
  uint64_t bytes;
};

// Samples for one rule and protocol, oldest first by the ages given.
std::vector<RuleCounterSample> counterSamples(const std::string& rule, const std::string& proto,
                                              const std::vector<CounterPoint>& pts) {
  std::vector<RuleCounterSample> out;
  for (const auto& p : pts) out.push_back({ago(p.ago_s), rule, proto, p.packets, p.bytes});
  return out;
}

// History keys are rule id, a bar and protocol; only exact r1|tcp and r1|udp keys are read, so
// r10|tcp and r1|icmp are ignored, and tcp is listed before udp. Worked case: packets 100 to 400
// over 60 s give delta 300 at 5 per second, bytes 0 to 6000 at 100 per second.
TEST(RuleCounterRatesTest, Cases) {
  using History = std::map<std::string, std::vector<RuleCounterSample>>;
  struct Case {
    const char* name;
    History history;
    std::vector<RuleCounterRate> want;
  };
  // A count that went backwards, 5000 to 40, is taken as 40 new packets; with no sample in the
  // window, the two newest, 1000 s and 900 s old, give window 100 and 200 packets.
  const Case cases[] = {
      {"no history", {}, {}},
      {"udp only",
       {{"r1|udp", counterSamples("r1", "udp", {{30, 10, 1000}, {0, 40, 4000}})}},
       {{"udp", 30, 30, 3000, 1, 100}}},
      {"tcp before udp, 300 packets over 60 s",
       {{"r1|udp", counterSamples("r1", "udp", {{60, 0, 0}, {0, 60, 600}})},
        {"r1|tcp", counterSamples("r1", "tcp", {{60, 100, 0}, {0, 400, 6000}})}},
       {{"tcp", 60, 300, 6000, 5, 100}, {"udp", 60, 60, 600, 1, 10}}},
      {"other rules and protocols are not looked at",
       {{"r10|tcp", counterSamples("r10", "tcp", {{60, 0, 0}, {0, 60, 60}})},
        {"r1|icmp", counterSamples("r1", "icmp", {{60, 0, 0}, {0, 60, 60}})}},
       {}},
      {"one sample gives nothing", {{"r1|tcp", counterSamples("r1", "tcp", {{10, 5, 5}})}}, {}},
      {"same time gives nothing",
       {{"r1|tcp", counterSamples("r1", "tcp", {{10, 5, 5}, {10, 50, 50}})}},
       {}},
      {"counter went backwards",
       {{"r1|tcp", counterSamples("r1", "tcp", {{20, 5000, 900000}, {0, 40, 2000}})}},
       {{"tcp", 20, 40, 2000, 2, 100}}},
      {"stale history falls back to the two newest",
       {{"r1|tcp",
         counterSamples("r1", "tcp", {{1200, 0, 0}, {1000, 100, 1000}, {900, 300, 1000}})}},
       {{"tcp", 100, 200, 0, 2, 0}}},
  };
  for (const auto& c : cases) {
    auto got = buildRuleCounterRates("r1", c.history, kNow);
    // An empty result is still a list, not null, and encodes as [].
    EXPECT_FALSE(got.IsNull()) << c.name;
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].protocol, c.want[i].protocol) << c.name;
      EXPECT_EQ(got[i].window_seconds, c.want[i].window_seconds) << c.name;
      EXPECT_EQ(got[i].packets_delta, c.want[i].packets_delta) << c.name;
      EXPECT_EQ(got[i].bytes_delta, c.want[i].bytes_delta) << c.name;
      EXPECT_DOUBLE_EQ(got[i].packets_per_second, c.want[i].packets_per_second) << c.name;
      EXPECT_DOUBLE_EQ(got[i].bytes_per_second, c.want[i].bytes_per_second) << c.name;
    }
  }
  auto none = json::Encode(buildRuleCounterRates("r1", {}, kNow));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "[]");
}

}  // namespace
}  // namespace fm::panel
