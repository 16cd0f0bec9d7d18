// Chart history roll-up as pure code: counter deltas across resets, bucket
// sums, metric summaries, chart ranges and points, and the bucket upserts
// run on a real SQLite database against the in-memory merge.
#include "panel/store/traffic_history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <random>

#include "panel/store/traffic_history_db.h"

namespace fm::panel {
namespace {

// Each case feeds CounterDelta a stored reading and a new one as {packets, bytes, connections}.
// The delta is the component-wise difference. If any one component went backwards, the new reading
// is taken whole as a reset. For example, {500,90000,7} then {3,180,1} gives {3,180,1}, not an
// underflow.
TEST(CounterDeltaTest, Cases) {
  struct Case {
    const char* name;
    std::optional<CounterReading> prev;
    CounterReading cur;
    CounterReading want;
  };
  const Case cases[] = {
      {"first reading is taken whole", std::nullopt, {10, 1000, 2}, {10, 1000, 2}},
      {"growth is the difference", CounterReading{10, 1000, 2}, {15, 1600, 3}, {5, 600, 1}},
      {"no change", CounterReading{10, 1000, 2}, {10, 1000, 2}, {0, 0, 0}},
      {"reset: new reading whole", CounterReading{500, 90000, 7}, {3, 180, 1}, {3, 180, 1}},
      {"reset to zero", CounterReading{500, 90000, 7}, {0, 0, 0}, {0, 0, 0}},
      {"bytes backwards alone is a reset", CounterReading{10, 1000, 0}, {12, 900, 0}, {12, 900, 0}},
      {"connections backwards alone is a reset",
       CounterReading{10, 1000, 5},
       {11, 1100, 1},
       {11, 1100, 1}},
      {"older agent without connections",
       CounterReading{10, 1000, 0},
       {20, 2000, 0},
       {10, 1000, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CounterDelta(c.prev, c.cur), c.want) << c.name;
  }
}

// AddCounter keeps one entry per rule id, in the order the ids first appear, and adds each
// protocol's reading into that protocol's fields. TrafficTotals reads {tcp_bytes, tcp_packets,
// tcp_connections, udp_bytes, udp_packets, udp_connections}. Only tcp and udp land anywhere.
TEST(CounterDeltaTest, ProtocolsFoldIntoOneRuleEntry) {
  HeartbeatRollup r;
  r.AddCounter("rul_a", "tcp", {1, 100, 1});
  r.AddCounter("rul_b", "udp", {2, 200, 0});
  r.AddCounter("rul_a", "udp", {3, 300, 2});
  r.AddCounter("rul_a", "icmp", {9, 900, 9});  // not a forwarded protocol: nothing
  ASSERT_EQ(r.rules.size(), 2u);
  EXPECT_EQ(r.rules[0].rule_id, "rul_a");
  // rul_a's tcp {1,100,1} and udp {3,300,2} fill both halves; the summed accessors then give bytes
  // 100+300=400 and connections 1+2=3.
  EXPECT_EQ(r.rules[0].totals, (TrafficTotals{100, 1, 1, 300, 3, 2}));
  EXPECT_EQ(r.rules[0].totals.bytes(), 400u);
  EXPECT_EQ(r.rules[0].totals.packets(), 4u);
  EXPECT_EQ(r.rules[0].totals.connections(), 3u);
  EXPECT_EQ(r.rules[1].totals, (TrafficTotals{0, 0, 0, 200, 2, 0}));
}

// A rule's heartbeats every 30 s over 40 minutes, with the agent restarting
// (counters from zero) at 12:00 and the ruleset re-applied at 25:30; the
// five-minute and hourly buckets must sum to exactly the traffic that moved.
TEST(RollupTest, BucketsAcrossCounterResetsHoldTheTrafficThatMoved) {
  // Aligning t0 to 300 puts a five-minute boundary every ten heartbeats, so 80 heartbeats over
  // 2400 s fill exactly 8 fine buckets.
  const int64_t t0 = 1700000100;  // 1700000100 is a multiple of 300
  ASSERT_EQ(BucketStart(t0, 300), t0);
  std::map<int64_t, TrafficTotals> fine, coarse;
  std::optional<CounterReading> prev;
  uint64_t cumulative = 0, moved_total = 0;
  for (int i = 0; i < 80; ++i) {
    const int64_t at = t0 + 30 * i;
    const uint64_t moved = 1000 + static_cast<uint64_t>(i);  // bytes in this interval
    // Heartbeat 24 is minute 12:00 and heartbeat 51 is minute 25:30. Zeroing before adding makes
    // the new cumulative equal just this interval's bytes, which is below the previous reading, so
    // CounterDelta sees a reset and takes it whole.
    if (i == 24 || i == 51) cumulative = 0;                  // counters begin again
    cumulative += moved;
    moved_total += moved;
    // Packets are derived as bytes/100. Connections stay 0, so only a backward byte or packet
    // count can signal a reset.
    CounterReading cur{cumulative / 100, cumulative, 0};
    CounterReading d = CounterDelta(prev, cur);
    // prev must be replaced only after the delta is taken; updating it first would make every
    // delta zero.
    prev = cur;
    TrafficTotals t;
    AddProtocolDelta(t, "tcp", d);
    // The same delta goes into both spans, so each span's sum must equal moved_total
    // independently.
    fine[BucketStart(at, kFineSpan.seconds)].Add(t);
    coarse[BucketStart(at, kCoarseSpan.seconds)].Add(t);
  }
  uint64_t fine_sum = 0;
  for (const auto& [start, t] : fine) {
    fine_sum += t.tcp_bytes;
    EXPECT_EQ(t.udp_bytes, 0u);
  }
  uint64_t coarse_sum = 0;
  for (const auto& [start, t] : coarse) coarse_sum += t.tcp_bytes;
  EXPECT_EQ(fine.size(), 8u);
  EXPECT_EQ(fine_sum, moved_total);
  EXPECT_EQ(coarse_sum, moved_total);
  // Bucket 2 (minutes 10-15) holds heartbeats 20..29 with the restart at
  // 24: no negative or doubled amount, exactly what moved.
  uint64_t want = 0;
  // Heartbeats 20..29 fall at t0+600..t0+870, so the bucket should hold 10×1000 + (20+…+29) =
  // 10245 bytes, including heartbeat 24, which came just after the restart.
  for (int i = 20; i < 30; ++i) want += 1000 + static_cast<uint64_t>(i);
  EXPECT_EQ(fine[t0 + 600].tcp_bytes, want);
}

// StartRollup compares the incoming metrics with the node's stored last_metrics and last_seen_at.
// A node never seen contributes no traffic and asks for pruning, since EntersNewBucket of nothing
// is true.
TEST(RollupTest, HeartbeatRollupReadsTheStoredStateBeforeIt) {
  const Time t0 = Time::FromUnix(1700000100);
  Node node;
  node.id = "nod_a";
  NodeMetrics m;
  m.net_in = 5000;
  HeartbeatRollup first = StartRollup(node, m, t0);
  EXPECT_EQ(first.at, t0.Unix());
  EXPECT_EQ(first.node_id, "nod_a");
  EXPECT_EQ(first.node.net_in, 0u) << "never seen: nothing known to have moved";
  EXPECT_TRUE(first.prune_node);

  RuleCounter reported{"rul_a", "tcp", 10, 1000, t0};
  // With no stored counter (nullptr), the reported totals are taken whole. Both protocols of one
  // rule fold into a single entry and a single prune_rules name.
  AddCounterToRollup(first, nullptr, reported);
  RuleCounter udp{"rul_a", "udp", 1, 50, t0};
  AddCounterToRollup(first, nullptr, udp);
  ASSERT_EQ(first.rules.size(), 1u);
  EXPECT_EQ(first.rules[0].totals, (TrafficTotals{1000, 10, 0, 50, 1, 0}));
  EXPECT_EQ(first.prune_rules, std::vector<std::string>{"rul_a"}) << "named once";

  node.last_seen_at = t0;
  node.last_metrics = m;
  NodeMetrics m2 = m;
  m2.net_in = 5600;
  HeartbeatRollup second = StartRollup(node, m2, t0.Add(seconds(30)));
  // 5600 − 5000 = 600 bytes moved since the stored heartbeat 30 s earlier.
  EXPECT_EQ(second.node.net_in, 600u);
  EXPECT_FALSE(second.prune_node) << "same five-minute bucket";
  RuleCounter again{"rul_a", "tcp", 4, 300, t0.Add(seconds(30))};  // agent restarted
  // The stored tcp reading was 1000 bytes and the new one is 300, so this counts as a reset and
  // all 300 bytes count. The stored counter sits in the same five-minute bucket, so the rule is
  // not named for pruning.
  AddCounterToRollup(second, &reported, again);
  EXPECT_EQ(second.rules[0].totals.tcp_bytes, 300u);
  EXPECT_TRUE(second.prune_rules.empty());

  // t0 is bucket-aligned, so t0+300 starts the next five-minute bucket and pruning is requested
  // again.
  HeartbeatRollup later = StartRollup(node, m2, t0.Add(seconds(300)));
  EXPECT_TRUE(later.prune_node);
}

// Gauges become milli-units and count one sample. Cumulative host counters contribute only their
// growth since the previous metrics, and zero when there are none.
TEST(MetricSummaryTest, ContributionCountsHostTrafficSinceThePreviousHeartbeat) {
  NodeMetrics a;
  a.load1 = 0.5;
  a.cpu_percent = 12.3456;
  a.memory_used = 400;
  a.memory_total = 1000;
  a.conntrack_count = 30;
  a.conntrack_max = 100;
  a.net_in = 5000;
  a.net_out = 7000;
  a.tcp_out_segments = 100;
  a.tcp_retrans_segments = 4;

  MetricSummary first = MetricContribution(std::nullopt, a);
  EXPECT_EQ(first.samples, 1u);
  EXPECT_EQ(first.load1_milli_sum, 500u);
  // 12.3456 × 1000 = 12345.6, which rounds to 12346; the conversion rounds rather than truncates.
  EXPECT_EQ(first.cpu_milli_max, 12346u);
  EXPECT_EQ(first.net_in, 0u) << "nothing is known to have moved before the first heartbeat";
  EXPECT_EQ(first.tcp_out_segments, 0u);

  NodeMetrics b = a;
  b.net_in = 6000;
  b.net_out = 7500;
  b.tcp_out_segments = 150;
  b.tcp_retrans_segments = 5;
  MetricSummary next = MetricContribution(a, b);
  EXPECT_EQ(next.net_in, 1000u);
  EXPECT_EQ(next.net_out, 500u);
  EXPECT_EQ(next.tcp_out_segments, 50u);
  EXPECT_EQ(next.tcp_retrans_segments, 1u);

  NodeMetrics rebooted = b;
  rebooted.net_in = 300;  // since boot
  rebooted.tcp_out_segments = 20;
  rebooted.tcp_retrans_segments = 9;  // grew, but its pair began again
  // net_in and net_out are judged separately: net_in fell to 300 and counts whole, while net_out
  // did not move and counts 0. The two tcp segment counters are judged as a pair. Because out fell
  // from 150 to 20, retrans is also taken whole as 9, not as its growth of 4.
  MetricSummary after = MetricContribution(b, rebooted);
  EXPECT_EQ(after.net_in, 300u);
  EXPECT_EQ(after.net_out, 0u);
  EXPECT_EQ(after.tcp_out_segments, 20u);
  EXPECT_EQ(after.tcp_retrans_segments, 9u);
}

// Negative and NaN gauges give 0. Huge values stop at 2^53, the largest range in which a double
// holds every integer exactly. Fractions of a milli-unit round to the nearest whole unit.
TEST(MetricSummaryTest, GaugesOutOfRangeBecomeZeroOrBounded) {
  EXPECT_EQ(ToMilli(-1), 0u);
  EXPECT_EQ(ToMilli(std::nan("")), 0u);
  EXPECT_EQ(ToMilli(1e300), 9007199254740992u);
  EXPECT_EQ(ToMilli(0.0004), 0u);
  EXPECT_EQ(ToMilli(0.0005), 1u);
}

TEST(MetricSummaryTest, MergeAddsSumsKeepsPeaksAndTakesTheNewerLatestValues) {
  MetricSummary a;
  a.samples = 2;
  a.load1_milli_sum = 3000;
  a.load1_milli_max = 2000;
  a.memory_total = 1000;
  a.disk_used = 50;
  a.conntrack_peak = 90;
  a.net_in = 10;
  MetricSummary b;
  b.samples = 1;
  b.load1_milli_sum = 500;
  b.load1_milli_max = 500;
  b.memory_total = 2000;
  b.disk_used = 60;
  b.conntrack_peak = 40;
  b.net_in = 5;
  MetricSummary m = a;
  // Merge adds samples, sums and counter amounts, keeps the larger of the peaks, and takes
  // memory_total and disk_used from the merged-in summary.
  m.Merge(b);
  EXPECT_EQ(m.samples, 3u);
  EXPECT_EQ(m.load1_milli_sum, 3500u);
  EXPECT_EQ(m.load1_milli_max, 2000u);
  EXPECT_EQ(m.memory_total, 2000u);
  EXPECT_EQ(m.disk_used, 60u);
  EXPECT_EQ(m.conntrack_peak, 90u);
  EXPECT_EQ(m.net_in, 15u);

  MetricSummary empty;
  MetricSummary kept = a;
  // In both directions an empty summary leaves the other unchanged; its zero latest values do not
  // overwrite real ones.
  kept.Merge(empty);
  EXPECT_EQ(kept, a) << "an empty summary changes nothing";
  empty.Merge(a);
  EXPECT_EQ(empty, a);
}

// BucketStart floors toward negative infinity, so −1 maps to −300 rather than the 0 that
// truncating division gives. EntersNewBucket is true when the earlier time is absent or lies in a
// different bucket: 310 and 599 share [300,600), while 599 and 600 do not.
TEST(BucketStartTest, FloorsAlsoBeforeTheEpoch) {
  EXPECT_EQ(BucketStart(0, 300), 0);
  EXPECT_EQ(BucketStart(299, 300), 0);
  EXPECT_EQ(BucketStart(300, 300), 300);
  EXPECT_EQ(BucketStart(-1, 300), -300);
  EXPECT_EQ(BucketStart(-300, 300), -300);
  EXPECT_FALSE(EntersNewBucket(int64_t{310}, 599));
  EXPECT_TRUE(EntersNewBucket(int64_t{599}, 600));
  EXPECT_TRUE(EntersNewBucket(std::nullopt, 600));
}

TEST(HistoryRangeTest, NamesStepsAndPointCounts) {
  struct Case {
    const char* name;
    int64_t span;
    int64_t step;
    int64_t points;
  };
  const Case cases[] = {
      {"1h", 300, 300, 12},      {"24h", 300, 300, 288},    {"7d", 3600, 3600, 168},
      {"30d", 3600, 10800, 240}, {"90d", 3600, 28800, 270},
  };
  // The point count is range seconds divided by step: 1h is 3600/300=12, 30d is 2592000/10800=240,
  // 90d is 7776000/28800=270. A step that is a multiple of the span's bucket size means each point
  // merges only whole buckets.
  for (const Case& c : cases) {
    auto r = ParseHistoryRange(c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->span.seconds, c.span) << c.name;
    EXPECT_EQ(r->step, c.step) << c.name;
    EXPECT_EQ(r->points(), c.points) << c.name;
    EXPECT_LE(r->points(), 300) << c.name;
    EXPECT_EQ(r->step % r->span.seconds, 0) << c.name;
    // The oldest point of the range is still kept by its span.
    EXPECT_LE(r->seconds, r->span.keep_seconds) << c.name;
  }
  // Names match exactly: case, whitespace, signs, trailing text and unlisted ranges are all
  // refused.
  for (const char* bad : {"", "2h", "24H", "1h ", "7", "-1h", "1h&x", "365d"}) {
    EXPECT_FALSE(ParseHistoryRange(bad)) << "'" << bad << "'";
  }
  EXPECT_EQ(HistoryRangeNames(), "1h, 24h, 7d, 30d, 90d");
}

TEST(HistoryRangeTest, WindowEndsWithTheStepHoldingNow) {
  auto r = ParseHistoryRange("30d");
  ASSERT_TRUE(r);
  const int64_t now = 1700000000 + 5000;
  // The window ends at the end of the step containing now and reaches back 240 steps, so from
  // stays aligned to the 10800-second step.
  HistoryWindow w = WindowAt(*r, now);
  EXPECT_EQ(w.points, 240);
  EXPECT_EQ(w.to - w.from, 240 * 10800);
  EXPECT_LE(w.to - w.step, now);
  EXPECT_GT(w.to, now);
  EXPECT_EQ(w.from % 10800, 0);
}

// The three steps cover [36000,46800), [46800,57600) and [57600,68400). A bucket counts in the
// step holding its start, and the window end is exclusive, so 68400 is left out.
TEST(HistoryPointsTest, StepsMergeTheirBucketsAndEmptyStepsAreNull) {
  HistoryWindow w;
  w.from = 36000;
  w.step = 10800;  // three hourly buckets per point
  w.points = 3;
  w.to = w.from + w.points * w.step;
  auto tcp = [](uint64_t bytes) { return TrafficTotals{bytes, 1, 0, 0, 0, 0}; };
  std::vector<TrafficBucket> buckets = {
      {32400, tcp(999)},  // before the window
      {36000, tcp(10)},
      {39600, tcp(20)},
      {43200, tcp(30)},
      // nothing in the second step
      {57600 + 3600, tcp(5)},  // third step
      {68400, tcp(999)},       // after the window
  };
  auto points = TrafficPoints(w, buckets);
  ASSERT_EQ(points.size(), 3u);
  ASSERT_TRUE(points[0]);
  // 10+20+30 bytes and one packet from each of the three hourly buckets merged into the first
  // point.
  EXPECT_EQ(points[0]->tcp_bytes, 60u);
  EXPECT_EQ(points[0]->tcp_packets, 3u);
  EXPECT_FALSE(points[1]);
  ASSERT_TRUE(points[2]);
  EXPECT_EQ(points[2]->tcp_bytes, 5u);

  MetricSummary one;
  one.samples = 1;
  one.conntrack_peak = 7;
  // Metric points merge summaries the same way: two one-sample buckets in the first step give 2
  // samples, and a step with no bucket is null.
  auto metric_points = MetricPoints(w, {{36000, one}, {39600, one}});
  ASSERT_TRUE(metric_points[0]);
  EXPECT_EQ(metric_points[0]->samples, 2u);
  EXPECT_FALSE(metric_points[2]);
}

// ---- The bucket statements on a real database ------------------------------

class BucketSqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // Each schema statement runs alone with no bound arguments.
    for (std::string_view sql : kHistoryBucketSchema) Exec({sql, {}});
  }
  void TearDown() override { sqlite3_close(db_); }

  // Prepares one statement, binds its arguments, steps it to completion, and hands each result row
  // to the optional callback. A prepare failure ends the helper early through ASSERT.
  void Exec(const BucketStatement& st, const std::function<void(sqlite3_stmt*)>& row = {}) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, st.sql.data(), static_cast<int>(st.sql.size()), &s, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db_);
    for (size_t i = 0; i < st.args.size(); ++i) {
      // SQLite parameter indexes start at 1, so argument i binds to i+1.
      const int idx = static_cast<int>(i) + 1;
      if (const auto* v = std::get_if<int64_t>(&st.args[i])) {
        sqlite3_bind_int64(s, idx, *v);
      } else {
        const auto& t = std::get<std::string>(st.args[i]);
        // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on the
        // argument's storage after this call.
        sqlite3_bind_text(s, idx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      }
    }
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      if (row) row(s);
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(s);
  }
  void Write(const HeartbeatRollup& r) {
    for (const auto& st : BucketWrites(r)) Exec(st);
  }
  std::vector<TrafficBucket> Rule(const std::string& id, int64_t span) {
    std::vector<TrafficBucket> out;
    // Bounds of INT64_MIN and INT64_MAX select every bucket of the given span for the id.
    Exec(SelectRuleBuckets(id, span, INT64_MIN, INT64_MAX), [&](sqlite3_stmt* s) {
      out.push_back(TrafficBucketFromRow([s](int c) { return sqlite3_column_int64(s, c); }));
    });
    return out;
  }
  std::vector<MetricBucket> Node(const std::string& id, int64_t span) {
    std::vector<MetricBucket> out;
    Exec(SelectNodeBuckets(id, span, INT64_MIN, INT64_MAX), [&](sqlite3_stmt* s) {
      out.push_back(MetricBucketFromRow([s](int c) { return sqlite3_column_int64(s, c); }));
    });
    return out;
  }

  sqlite3* db_ = nullptr;
};

// The upserts add in the database exactly what Add and Merge add in memory,
// also for amounts above 2^63 (stored bit for bit).
TEST_F(BucketSqlTest, UpsertsMatchTheInMemoryMerge) {
  // A fixed seed makes the random heartbeats, and so any failure, repeat on every run.
  std::mt19937_64 rng(7);
  std::map<std::pair<int64_t, int64_t>, MetricSummary> want_node;  // (span, start)
  std::map<std::pair<int64_t, int64_t>, TrafficTotals> want_rule;
  const int64_t t0 = 1700000000;
  for (int i = 0; i < 300; ++i) {
    HeartbeatRollup r;
    // Up to 19 s of jitter on a 30-second cadence varies where heartbeats land inside buckets.
    r.at = t0 + 30 * i + static_cast<int64_t>(rng() % 20);
    r.node_id = "nod_a";
    NodeMetrics m;
    m.load1 = static_cast<double>(rng() % 5000) / 1000;
    m.cpu_percent = static_cast<double>(rng() % 100000) / 1000;
    m.memory_used = rng() % (1ull << 40);
    m.memory_total = 1ull << 40;
    m.disk_used = rng() % 1000;
    m.conntrack_count = rng() % 100000;
    m.conntrack_max = 262144;
    r.node = MetricContribution(std::nullopt, m);
    // MetricContribution without previous metrics leaves net_in at 0, so it is set directly here
    // to exercise the summed counter columns.
    r.node.net_in = rng() % 1000000;
    TrafficTotals t{rng() % 100000, rng() % 1000, rng() % 10, rng() % 100000, rng() % 1000, 0};
    if (i == 5) t.tcp_bytes = (1ull << 63) + 12345;  // beyond the signed range
    r.rules.push_back({"rul_a", t});
    Write(r);
    for (const BucketSpan& span : kBucketSpans) {
      auto key = std::make_pair(span.seconds, BucketStart(r.at, span.seconds));
      want_node[key].Merge(r.node);
      want_rule[key].Add(t);
    }
  }
  for (const BucketSpan& span : kBucketSpans) {
    auto nodes = Node("nod_a", span.seconds);
    auto rules = Rule("rul_a", span.seconds);
    size_t want_count = 0;
    // Every rollup writes one node and one rule amount under the same (span, start) keys, so both
    // tables must hold exactly this many buckets per span.
    for (const auto& [key, v] : want_node) want_count += key.first == span.seconds;
    ASSERT_EQ(nodes.size(), want_count) << span.seconds;
    ASSERT_EQ(rules.size(), want_count) << span.seconds;
    for (const auto& b : nodes) {
      // operator[] on an unexpected start inserts an empty summary, so a stray database bucket
      // shows up as a mismatch rather than a crash.
      EXPECT_EQ(b.summary, (want_node[{span.seconds, b.start}])) << span.seconds << " " << b.start;
    }
    for (const auto& b : rules) {
      EXPECT_EQ(b.totals, (want_rule[{span.seconds, b.start}])) << span.seconds << " " << b.start;
    }
  }
}

TEST_F(BucketSqlTest, PruningDropsOnlyExpiredBucketsOfTheNamedKeys) {
  const int64_t day = 86400;
  const int64_t t0 = 1700000000;
  // Each heartbeat writes one bucket per span for the node and both rules. Only when prune is set
  // are the node and rul_a named for dropping expired buckets.
  auto heartbeat = [&](int64_t at, bool prune) {
    HeartbeatRollup r;
    r.at = at;
    r.node_id = "nod_a";
    r.node.samples = 1;
    r.rules.push_back({"rul_a", TrafficTotals{1, 1, 0, 0, 0, 0}});
    r.rules.push_back({"rul_b", TrafficTotals{1, 1, 0, 0, 0, 0}});
    if (prune) {
      r.prune_node = true;
      r.prune_rules = {"rul_a"};
    }
    Write(r);
  };
  heartbeat(t0, false);
  heartbeat(t0 + 6 * day, false);
  heartbeat(t0 + 8 * day, true);  // the first is now past the week
  // Five-minute buckets are kept for a week: at t0+8d the bucket from t0 goes, and t0+6d and t0+8d
  // remain.
  EXPECT_EQ(Rule("rul_a", 300).size(), 2u);
  EXPECT_EQ(Rule("rul_a", 3600).size(), 3u) << "hourly buckets stay 90 days";
  EXPECT_EQ(Rule("rul_b", 300).size(), 3u) << "not named for pruning";
  EXPECT_EQ(Node("nod_a", 300).size(), 2u);
  // Buckets come back in ascending start order, so front is the older survivor.
  EXPECT_EQ(Node("nod_a", 300).front().start, BucketStart(t0 + 6 * day, 300));

  heartbeat(t0 + 91 * day, true);
  // At t0+91d both earlier five-minute buckets are over a week old, which leaves only the new one.
  EXPECT_EQ(Rule("rul_a", 300).size(), 1u);
  EXPECT_EQ(Rule("rul_a", 3600).size(), 3u) << "only the 91-day-old hourly bucket goes";
  EXPECT_EQ(Node("nod_a", 3600).size(), 3u);

  // The delete statements drop the id's buckets in every span. rul_b keeps its four hourly buckets
  // because it was never named.
  Exec(DeleteRuleBuckets("rul_a"));
  Exec(DeleteNodeBuckets("nod_a"));
  EXPECT_TRUE(Rule("rul_a", 3600).empty());
  EXPECT_TRUE(Node("nod_a", 300).empty());
  EXPECT_EQ(Rule("rul_b", 3600).size(), 4u);
}

}  // namespace
}  // namespace fm::panel
