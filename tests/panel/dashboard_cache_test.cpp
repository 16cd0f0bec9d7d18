// The dashboard the store keeps up to date against the one computed afresh
// from a whole diagnosis: after every step of random sequences of
// heartbeats, rule and node changes, liveness sweeps and clock moves (also
// backwards, and by exactly the distances at which judgements turn), both
// must encode to the same bytes, and so must pages of the diagnosis lists
// chosen from the kept findings and pages of a whole report.
#include <gtest/gtest.h>

#include <array>
#include <random>

#include "common/json.h"
#include "fleet_store_fixture.h"
#include "panel/diag/diagnostics.h"
#include "panel/diag/findings.h"
#include "panel/store/heartbeat.h"
#include "panel/store/listing.h"
#include "panel/store/rule_store.h"
#include "panel/store/settings.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

using testing::FleetStoreTest;

class DashboardCacheTest : public FleetStoreTest {
 protected:
  // The cached dashboard, whole and limited, against the fresh one.
  void ExpectSameAsAfresh(const std::string& step) {
    // The fresh view is computed once, and the whole comparison, the expected counts and the
    // expected first page all come from it. All of them therefore describe the same instant of the
    // fake clock.
    const DashboardView fresh = DashboardAfresh(*store_);
    // Comparing encoded JSON strings catches a difference in any encoded field, including the
    // order of the findings.
    const std::string want = *json::Encode(fresh);
    ASSERT_EQ(*json::Encode(Dashboard(*store_)), want) << step;

    // A limited dashboard must keep the first `limit` findings in fresh order, while
    // finding_counts still counts all of them. For example, 5 fresh findings (2 critical, 3 warn)
    // give a page of 3 findings with counts critical 2, warn 3, info 0 and total 5.
    const size_t limit = 3;
    DashboardView page = Dashboard(*store_, limit);
    // Indexed by severityRank. Ranks 1 to 3 are checked as info, warn and critical; anything
    // counted at index 0 is never checked.
    int64_t by_rank[4] = {};
    for (const Finding& f : fresh.findings) ++by_rank[severityRank(f.severity)];
    EXPECT_EQ(page.finding_counts["critical"], by_rank[3]) << step;
    EXPECT_EQ(page.finding_counts["warn"], by_rank[2]) << step;
    EXPECT_EQ(page.finding_counts["info"], by_rank[1]) << step;
    EXPECT_EQ(page.finding_counts["total"], static_cast<int64_t>(fresh.findings.size())) << step;
    DashboardView first = fresh;
    if (first.findings.size() > limit) first.findings.resize(limit);
    // The whole view is expected to encode like one with empty counts, so clearing them lets the
    // rest of the page compare byte for byte with the truncated fresh view.
    page.finding_counts.clear();
    ASSERT_EQ(*json::Encode(page), *json::Encode(first)) << step;
    ExpectPagesAsAfresh(step);
  }

  // Pages of the diagnosis lists chosen from the kept findings against the
  // same pages of a whole report computed afresh.
  void ExpectPagesAsAfresh(const std::string& step) {
    // Builds one query for a list, with sort key, sort direction and an offset/limit window.
    auto q = [](std::string list, std::string sort, bool desc, size_t offset, size_t limit) {
      ReportPageQuery query;
      query.list = std::move(list);
      query.sort = ListSort{std::move(sort), desc};
      query.window = ListWindow{offset, limit};
      return query;
    };
    // Covers both lists and several sort keys in each direction. Windows reach past the end (limit
    // 500) and start at a large offset (1000), so short and empty pages are compared too.
    std::vector<ReportPageQuery> queries = {
        q("rules", "created_at", true, 0, 5), q("rules", "created_at", false, 2, 4),
        q("rules", "severity", true, 1, 6),   q("rules", "name", false, 0, 500),
        q("rules", "node", true, 0, 3),       q("rules", "state", false, 0, 7),
        q("nodes", "name", false, 0, 2),      q("nodes", "name", true, 1, 500),
        q("nodes", "health", false, 0, 3),    q("nodes", "severity", true, 0, 4),
        q("nodes", "status", false, 0, 500),  q("rules", "created_at", true, 1000, 5),
    };
    // Copies a base query, lets the given lambda set one filter on it, then appends it. The
    // filters covered are severity, state, text q, node status, owner rule_ids and explicit ids.
    auto with = [&](ReportPageQuery query, auto set) {
      set(query);
      queries.push_back(std::move(query));
    };
    with(q("rules", "created_at", true, 0, 10), [](auto& x) { x.severity = "warn"; });
    with(q("rules", "severity", false, 0, 10), [](auto& x) { x.severity = "critical"; });
    with(q("rules", "name", false, 0, 10), [](auto& x) { x.state = "error"; });
    with(q("rules", "name", false, 0, 10), [](auto& x) { x.state = "disabled"; });
    with(q("rules", "created_at", true, 0, 10), [](auto& x) { x.q = "example"; });
    with(q("rules", "created_at", true, 0, 10), [](auto& x) { x.q = "edge-"; });
    with(q("rules", "created_at", true, 0, 10), [](auto& x) { x.q = "renamed"; });
    with(q("nodes", "name", false, 0, 10), [](auto& x) { x.status = "offline"; });
    with(q("nodes", "health", true, 0, 10), [](auto& x) { x.status = "online"; });
    with(q("nodes", "name", false, 0, 10), [](auto& x) { x.severity = "warn"; });
    with(q("nodes", "name", false, 0, 10), [](auto& x) { x.q = "late"; });
    // Read at each call, so the owner filters follow the rules the random steps have added or
    // deleted so far.
    const std::set<std::string> owned = RuleIdsOfOwner(*store_, admin_.id);
    with(q("rules", "created_at", true, 0, 10), [&](auto& x) { x.rule_ids = owned; });
    with(q("nodes", "name", false, 0, 10), [&](auto& x) {
      // Keeps the first half of the owned ids in set order. Five owned ids give the first 2; zero
      // or one give an empty set.
      x.rule_ids = std::set<std::string>(owned.begin(), std::next(owned.begin(), owned.size() / 2));
    });
    {
      const Data d = Snapshot(*store_);
      std::set<std::string> some;
      // Takes the first three rule ids in the snapshot's map order, or fewer when there are fewer
      // rules.
      for (const auto& [id, r] : d.rules) {
        if (some.size() < 3) some.insert(id);
      }
      with(q("rules", "name", true, 0, 10), [&](auto& x) { x.ids = some; });
    }
    // Both detail levels are checked. Against Full, only every fourth query runs (indices 0, 4, 8,
    // ...).
    for (ReportDetail detail : {ReportDetail::Summary, ReportDetail::Full}) {
      auto fresh = Diagnostics(*store_, admin_, DiagnosisScope{}, detail);
      ASSERT_TRUE(fresh.has_value()) << step;
      for (size_t i = 0; i < queries.size(); ++i) {
        if (detail == ReportDetail::Full && i % 4 != 0) continue;
        // Each query gets its own copy because PageReport works on the report passed by reference.
        // Its return value is the total the cached page must also report.
        DiagnosisReport want = *fresh;
        const size_t want_total = PageReport(want, queries[i]);
        // Answers from the findings kept in the store. It must give the same total and the same
        // encoded page as paging the fresh report.
        auto got = DiagnosisPage(*store_, admin_, DiagnosisScope{}, detail, queries[i]);
        ASSERT_TRUE(got.has_value()) << step;
        EXPECT_EQ(got->second, want_total) << step << ", page " << i;
        ASSERT_EQ(*json::Encode(got->first), *json::Encode(want)) << step << ", page " << i;
      }
    }
  }

  // Every value comes from the shared rng, so a given seed replays the same heartbeats. Metrics
  // come from small fixed sets, e.g. conntrack 740 or 750 of a maximum of 1000, so the same levels
  // recur across steps.
  AgentHeartbeatRequest RandomHeartbeat(std::mt19937& rng, const std::string& node_id) {
    // Yields 0..n-1 and advances rng. Adding, removing or reordering a pick changes every later
    // event for that seed.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    AgentHeartbeatRequest hb;
    hb.node_id = node_id;
    hb.hostname = "host-" + node_id;
    NodeMetrics& m = hb.metrics;
    m.conntrack_max = 1000;
    m.conntrack_count = static_cast<uint64_t>(std::array{100, 740, 750, 900, 400}[pick(5)]);
    m.memory_total = 1000;
    m.memory_used = static_cast<uint64_t>(std::array{100, 900, 950}[pick(3)]);
    // Outgoing segments run from 100000 to 149000 in steps of 1000.
    m.tcp_out_segments = 100000 + 1000 * static_cast<uint64_t>(pick(50));
    m.tcp_retrans_segments = static_cast<uint64_t>(std::array{10, 9000, 20000}[pick(3)]);
    m.net_in = static_cast<uint64_t>(pick(1000000));
    if (pick(8) == 0) hb.last_error = "nft: permission denied";
    std::vector<Finding> diagnostics;
    if (pick(8) == 0) {
      diagnostics.push_back(makeFinding(pick(2) ? "warn" : "notice", "agent.own", "agent",
                                        "from the agent",
                                        clock_.Now().Add(-std::chrono::seconds(pick(100)))));
    }
    if (pick(6) == 0) {
      diagnostics.push_back(makeFinding("critical", "node.forwarding_off", "forwarding off",
                                        "net.ipv4.ip_forward = 0", clock_.Now()));
    }
    std::vector<RuleCounter> counters;
    std::vector<RuleApplyReport> reports;
    // Only rules on this node get counters, apply reports and rule findings, taken from the store
    // as it is at this call.
    for (const auto& [id, r] : Snapshot(*store_).rules) {
      if (r.node_id != node_id) continue;
      if (pick(4) != 0) {
        // counter_ grows by one per counter, so totals never repeat: pick 2 with counter_ 7 gives
        // 2007 packets. About one tcp counter in five carries zero bytes.
        const uint64_t packets = static_cast<uint64_t>(pick(3)) * 1000 + counter_++;
        counters.push_back({id, "tcp", packets, pick(5) == 0 ? 0 : packets * 100, {}});
        if (pick(3) == 0) counters.push_back({id, "udp", packets / 2, packets * 10, {}});
      }
      if (pick(5) == 0) {
        // What the agent's checks say of one rule; shown with that rule only.
        Finding f = makeFinding("warn", "rule.target_unreplied", "unanswered", "3 connections",
                                clock_.Now());
        f.rule_id = id;
        diagnostics.push_back(f);
      }
      if (pick(4) != 0) {
        RuleApplyReport rep;
        rep.rule_id = id;
        rep.state = std::array{"applied", "applied", "error", "dry_run", "pending"}[pick(5)];
        // Only the error state carries a message; every other state sends an empty one.
        rep.message = rep.state == "error" ? "nft failed" : "";
        rep.target_ip = std::array{"10.0.0.5", "10.0.0.6"}[pick(2)];
        if (pick(4) == 0) {
          RuleProbeResult p;
          p.protocol = pick(2) ? "tcp" : "udp";
          p.target_host = r.target_host;
          p.target_port = r.target_port;
          p.error = "refused";
          p.checked_at = clock_.Now();
          rep.probes.push_back(p);
        }
        // Each target's health for rules with several.
        if (r.targets.size() > 1) {
          for (const RuleTarget& t : r.targets) {
            TargetStatus ts;
            ts.host = t.host;
            ts.port = t.port;
            ts.healthy = pick(3) != 0;
            ts.since = clock_.Now();
            rep.target_status.push_back(ts);
          }
        }
        // About three rules in four get an apply report. The others are left out of this heartbeat
        // entirely.
        reports.push_back(rep);
      }
    }
    hb.diagnostics = List<Finding>(std::move(diagnostics));
    hb.counters = List<RuleCounter>(std::move(counters));
    hb.rule_reports = List<RuleApplyReport>(std::move(reports));
    return hb;
  }

  // Lives as long as the fixture, so it keeps growing across all seeds of one test.
  uint64_t counter_ = 1;
};

// All four seeds share one fixture and store. Each seed starts from what the previous one left,
// apart from the nodes it deleted at its end.
TEST_F(DashboardCacheTest, RandomEventsGiveTheFreshDashboard) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    std::vector<std::string> nodes;
    // Names depend on the seed: seed 2 gives edge-20, edge-21 and edge-22.
    for (int i = 0; i < 3; ++i) nodes.push_back(AddNode("edge-" + std::to_string(seed * 10 + i)));
    ExpectSameAsAfresh("start");
    // Picks uniformly among the current rules and returns nullopt when there are none. It consumes
    // a pick only when rules exist.
    auto some_rule = [&]() -> std::optional<ForwardRule> {
      Data d = Snapshot(*store_);
      if (d.rules.empty()) return std::nullopt;
      auto it = d.rules.begin();
      std::advance(it, pick(static_cast<int>(d.rules.size())));
      return it->second;
    };
    for (int step = 0; step < 150; ++step) {
      std::string what;
      // Values 0-2 give a heartbeat (3 in 12), values 3-8 give one event each, and 9-11 fall to
      // the default forward clock move (3 in 12).
      switch (pick(12)) {
        case 0:
        case 1:
        case 2: {
          const std::string& node =
              nodes[static_cast<size_t>(pick(static_cast<int>(nodes.size())))];
          what = "heartbeat of " + node;
          (void)UpdateHeartbeat(*store_, "198.51.100.7", RandomHeartbeat(rng, node));
          break;
        }
        case 3: {
          const std::string& node =
              nodes[static_cast<size_t>(pick(static_cast<int>(nodes.size())))];
          what = "rule created";
          // The listen port 1000 + step differs for every rule created within a seed.
          ForwardRule r = MakeRule(node, 1000 + step);
          r.name = "rule-" + std::to_string(step);
          r.target_host = pick(2) ? "10.0.0.5" : "app.example.com";
          if (pick(3) == 0) {
            // A second target makes RandomHeartbeat report per-target status for this rule.
            r.targets = List<RuleTarget>({{r.target_host, 80, 1}, {"10.0.0.7", 80, 2}});
          }
          (void)SaveRule(*store_, admin_, r, "203.0.113.1");
          break;
        }
        case 4: {
          what = "rule updated";
          if (auto r = some_rule()) {
            r->enabled = !r->enabled;
            r->name = "renamed-" + std::to_string(step);
            (void)SaveRule(*store_, admin_, *r, "203.0.113.1");
          }
          break;
        }
        case 5: {
          what = "rule deleted";
          // Half of the picked rules are left in place. The pick still draws from rng, which keeps
          // the seed's sequence fixed.
          if (auto r = some_rule(); r && pick(2) == 0) {
            (void)DeleteRule(*store_, admin_, r->id, "203.0.113.1");
          }
          break;
        }
        case 6: {
          what = "liveness sweep";
          (void)CheckNodeLiveness(*store_, clock_.Now().Add(-std::chrono::hours(1)),
                                  std::chrono::seconds(90));
          break;
        }
        case 7: {
          what = "node renamed or added";
          if (pick(3) == 0) {
            nodes.push_back(AddNode("late-" + std::to_string(step)));
          } else {
            const std::string& node =
                nodes[static_cast<size_t>(pick(static_cast<int>(nodes.size())))];
            (void)UpdateNode(*store_, admin_, node, "n" + std::to_string(pick(4)), "203.0.113.1");
          }
          break;
        }
        case 8: {
          what = "clock back";
          // Moves back 1 to 120 seconds.
          clock_.Advance(-std::chrono::seconds(1 + pick(120)));
          break;
        }
        default: {
          // Forward by random amounts and by the distances at which a
          // judgement turns (online window, staleness, trend window, the
          // age of address news), once exactly and once a nanosecond on.
          const Duration steps[] = {std::chrono::seconds(1 + pick(40)),
                                    std::chrono::seconds(60),
                                    std::chrono::seconds(90),
                                    std::chrono::seconds(120),
                                    std::chrono::seconds(300),
                                    std::chrono::minutes(30),
                                    Duration(1)};
          // pick(7) reaches all seven entries. Duration(1) is the single-nanosecond step.
          const Duration d = steps[pick(7)];
          what = "clock forward " + std::to_string(d.count()) + " ns";
          clock_.Advance(d);
          break;
        }
      }
      ExpectSameAsAfresh("step " + std::to_string(step) + ": " + what);
      // An ASSERT inside the helper returns only from the helper, so the loop stops here to keep
      // one divergence from cascading into later steps.
      if (HasFatalFailure()) return;
    }
    // Removing every node of this seed checks that deletions keep the cache in line. The next seed
    // adds its own nodes.
    for (const std::string& n : nodes) (void)DeleteNode(*store_, admin_, n, "203.0.113.1");
    ExpectSameAsAfresh("nodes deleted");
  }
}

TEST_F(DashboardCacheTest, RecordsUnderOtherKeysAreComputedAfresh) {
  std::string node = AddNode("edge");
  ForwardRule rule = AddRule(node);
  // Mutate writes the store's data directly, outside the heartbeat path that files counters.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    // A counter filed under a key that names another rule.
    d.counters["rul_other|tcp"] = {rule.id, "tcp", 5, 500, clock_.Now()};
  }));
  ExpectSameAsAfresh("hand-made counter");
  // Three minutes on, the time-dependent judgements are compared again.
  clock_.Advance(std::chrono::minutes(3));
  ExpectSameAsAfresh("later");
}

// Two reads 5 seconds apart with no change to the store in between.
TEST_F(DashboardCacheTest, ReadsDateFindingsOfTheMomentAtEachRead) {
  std::string node = AddNode("edge");
  AddRule(node);
  const DashboardView a = Dashboard(*store_);
  clock_.Advance(std::chrono::seconds(5));
  const DashboardView b = Dashboard(*store_);
  ASSERT_FALSE(b.findings.empty());
  for (const Finding& f : b.findings) {
    // These findings must carry the time of the read, not the time their results were first kept.
    if (f.code == "rule.apply_pending" || f.code == "rule.no_counter") {
      EXPECT_EQ(f.created_at, clock_.Now()) << f.code;
    }
  }
  // Only the clock moved, yet the encodings differ, because those findings' timestamps follow the
  // read.
  EXPECT_NE(*json::Encode(a), *json::Encode(b));
}

}  // namespace
}  // namespace fm::panel
