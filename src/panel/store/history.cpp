// History reads and writes: chart buckets and copies of the sample histories
// for the diagnosis.
#include "panel/store/history.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "panel/store/heartbeat.h"
#include "panel/store/nodes.h"
#include "panel/store/persist.h"
#include "panel/store/rule_store.h"
#include "panel/store/sample_rows.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"
#include "panel/store/traffic_history_db.h"

namespace fm::panel {
// The store's side of the chart history: bucket rows added to the
// transaction of the heartbeat that produces them, removed in the
// transaction that deletes their rule or node, and the reads behind the
// chart endpoints. The statements come from traffic_history_db.h; the
// tables are created with the store's own (schema.cpp).
namespace {

void addTo(DocTx& tx, BucketStatement st) {
  tx.changes().Exec(std::string(st.sql), std::move(st.args));
}

}  // namespace

void writeBucketsLocked(Store& /*store*/, DocTx& tx, const HeartbeatRollup& rollup) {
  for (BucketStatement& st : BucketWrites(rollup)) addTo(tx, std::move(st));
}

void dropRuleBucketsLocked(Store& /*store*/, DocTx& tx, const std::string& rule_id) {
  addTo(tx, DeleteRuleBuckets(rule_id));
}

void dropNodeBucketsLocked(Store& /*store*/, DocTx& tx, const std::string& node_id) {
  addTo(tx, DeleteNodeBuckets(node_id));
}

Result<std::vector<TrafficBucket>> RuleTrafficHistory(Store& store, const std::string& rule_id,
                                                      const HistoryWindow& w,
                                                      const RuleFilter& may_see) {
  MutexLock lock(store.mu());
  auto it = store.dataLocked().rules.find(rule_id);
  if (it == store.dataLocked().rules.end() || !may_see(it->second)) {
    return Fail(Error::Of(ErrorKind::NotFound));
  }
  std::vector<TrafficBucket> out;
  const BucketStatement q = SelectRuleBuckets(rule_id, w.span.seconds, w.from, w.to);
  auto st = store.dbLocked().Query(q.sql, q.args, [&](const RowView& row) {
    out.push_back(TrafficBucketFromRow([&row](int c) { return row.Int(c); }));
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<MetricBucket>> NodeMetricHistory(Store& store, const std::string& node_id,
                                                    const HistoryWindow& w,
                                                    const NodeFilter& may_see) {
  MutexLock lock(store.mu());
  if (!store.dataLocked().nodes.contains(node_id)) return Fail(Error::Of(ErrorKind::NotFound));
  std::vector<const ForwardRule*> rules_on_node;
  for (const std::string& id : store.docLocked().rules_by_node.Keys(node_id)) {
    rules_on_node.push_back(&store.dataLocked().rules.at(id));
  }
  if (!may_see(rules_on_node)) return Fail(Error::Of(ErrorKind::NotFound));
  std::vector<MetricBucket> out;
  const BucketStatement q = SelectNodeBuckets(node_id, w.span.seconds, w.from, w.to);
  auto st = store.dbLocked().Query(q.sql, q.args, [&](const RowView& row) {
    out.push_back(MetricBucketFromRow([&row](int c) { return row.Int(c); }));
  });
  if (!st) return Fail(st.error());
  return out;
}

// Store reads for the diagnosis: copies of the histories.
//
// A full copy of every history would be hundreds of thousands of samples
// whose strings live on the heap, all copied under the store lock. The
// bounded copy takes only what trends and rates read, so the time under the
// lock stays short.
namespace {

// Which samples of a list are copied: those from index from to the end, or
// of those only the first and the last.
struct Pick {
  size_t from = 0;
  bool ends_only = false;
};

size_t pickedCount(const Pick& p, size_t size) {
  size_t n = size - p.from;
  return p.ends_only ? std::min<size_t>(n, 2) : n;
}

// The recent tail of a list: the newest run of samples not before cutoff,
// extended back so that the two newest are always there. The scan from the
// newest end stops at the first older one.
template <class S>
Pick recentTail(const std::vector<S>& samples, Time cutoff) {
  size_t i = samples.size();
  while (i > 0 && !(SampleTime(samples[i - 1]) < cutoff)) --i;
  return {std::min(i, samples.size() >= 2 ? samples.size() - 2 : 0), false};
}

// The same pick made on a tail in memory, when what memory holds is enough
// to give exactly what the whole stored list would give; nullopt otherwise.
template <class S>
std::optional<Pick> recentTailInMemory(const Tail<S>& t, Time cutoff) {
  const auto& r = t.recent;
  if (t.complete()) return recentTail(r, cutoff);
  if (r.size() < 2) return std::nullopt;
  size_t i = r.size();
  while (i > 0 && !(SampleTime(r[i - 1]) < cutoff)) --i;
  // The scan stopped inside memory, or at its start because the stored
  // sample just before is older than cutoff.
  if (i > 0) return Pick{std::min(i, r.size() - 2), false};
  if (t.count >= 0 && !t.holes && t.dropped_at < cutoff) return Pick{0, false};
  return std::nullopt;
}

template <class S>
void copyPick(const std::vector<S>& samples, Pick p, std::vector<S>& dst) {
  dst.reserve(pickedCount(p, samples.size()));
  if (p.ends_only && samples.size() - p.from >= 2) {
    dst.push_back(samples[p.from]);
    dst.push_back(samples.back());
  } else {
    dst.assign(samples.begin() + static_cast<long>(p.from), samples.end());
  }
}

// One whole list read from its sample table.
template <class S>
Status readList(RowStore& db, std::string_view table, const std::string& key, std::vector<S>& out) {
  Status row_st;
  auto st = db.Query(
      "SELECT v FROM " + std::string(table) + " WHERE k = ?1 ORDER BY seq", {key},
      [&](const RowView& r) {
        if (!row_st) return;
        S s;
        if (IsPackedSample(r.Text(0))) {
          if (!ReadPackedSample(key, r.Text(0), s)) {
            row_st = Fail("read " + std::string(table) + " row " + key + ": malformed sample");
          }
        } else {
          row_st = json::Decode(r.Text(0), s);
        }
        out.push_back(std::move(s));
      });
  return st ? row_st : st;
}

}  // namespace

HistorySnapshots historySnapshots(Store& store) {
  HistorySnapshots out;
  MutexLock lock(store.mu());
  Data d;
  (void)ReadHistories(store.dbLocked(), d);
  out.metrics = std::move(d.metric_history);
  out.counters = std::move(d.counter_history);
  out.targets = std::move(d.target_history);
  return out;
}

void recentMetricsLocked(Store& store, const std::string& key, const Tail<NodeMetricSample>& tail,
                         Time cutoff, std::vector<NodeMetricSample>& dst) {
  if (auto p = recentTailInMemory(tail, cutoff)) {
    copyPick(tail.recent, *p, dst);
    return;
  }
  std::vector<NodeMetricSample> all;
  (void)readList(store.dbLocked(), schema::kMetricSamples, key, all);
  copyPick(all, recentTail(all, cutoff), dst);
}

void recentCountersLocked(Store& store, const std::string& key, const Tail<CounterPoint>& tail,
                          Time cutoff, std::vector<RuleCounterSample>& dst) {
  if (auto p = recentTailInMemory(tail, cutoff)) {
    p->ends_only = true;
    const auto& r = tail.recent;
    dst.reserve(pickedCount(*p, r.size()));
    if (r.size() - p->from >= 2) {
      dst.push_back(r[p->from].ToSample(key));
      dst.push_back(r.back().ToSample(key));
    } else {
      for (size_t i = p->from; i < r.size(); ++i) dst.push_back(r[i].ToSample(key));
    }
    return;
  }
  std::vector<RuleCounterSample> all;
  (void)readList(store.dbLocked(), schema::kCounterSamples, key, all);
  Pick p = recentTail(all, cutoff);
  p.ends_only = true;
  copyPick(all, p, dst);
}

void recentTargetsLocked(const std::string& key, const TargetTail& tail, size_t target_samples,
                         std::vector<TargetIPSample>& dst) {
  const size_t from = tail.recent.size() > target_samples ? tail.recent.size() - target_samples : 0;
  dst.reserve(tail.recent.size() - from);
  for (size_t i = from; i < tail.recent.size(); ++i)
    dst.push_back(tail.Sample(key, tail.recent[i]));
}

HistorySnapshots recentHistorySnapshots(Store& store, Time cutoff, HoldObserver* hold,
                                        size_t target_samples, const HistoryScope* only) {
  // Trends report how many samples they saw, so metric lists keep their
  // whole tail; a rate reads only the first and last sample of its tail;
  // the report shows every target sample. Memory holds the recent tails;
  // a list whose tail reaches further back is read from the database.
  HistorySnapshots out;
  auto metric = [&](const std::string& key, const Tail<NodeMetricSample>& tail) {
    store.mu().AssertHeld();  // called only below, under the lock
    recentMetricsLocked(
        store, key, tail, cutoff,
        out.metrics.emplace_hint(out.metrics.end(), key, std::vector<NodeMetricSample>{})->second);
  };
  auto counter = [&](const std::string& key, const Tail<CounterPoint>& tail) {
    store.mu().AssertHeld();
    recentCountersLocked(
        store, key, tail, cutoff,
        out.counters.emplace_hint(out.counters.end(), key, std::vector<RuleCounterSample>{})
            ->second);
  };
  auto target = [&](const std::string& key, const TargetTail& tail) {
    recentTargetsLocked(
        key, tail, target_samples,
        out.targets.emplace_hint(out.targets.end(), key, std::vector<TargetIPSample>{})->second);
  };

  if (only == nullptr) {
    // The whole fleet: in chunks, letting heartbeats in between.
    auto each = [&](auto Doc::*tails, const auto& fn) {
      store.readChunked([&](const Doc& doc) { return &(doc.*tails); }, fn, hold);
    };
    each(&Doc::metric_tails, metric);
    each(&Doc::counter_tails, counter);
    each(&Doc::target_tails, target);
    return out;
  }
  MutexLock lock(store.mu());
  ScopedHold held(hold);
  for (const std::string& id : only->nodes) {
    if (auto it = store.docLocked().metric_tails.find(id);
        it != store.docLocked().metric_tails.end())
      metric(id, it->second);
  }
  for (const std::string& id : only->rules) {
    // A rule's counter lists: the keys whose text before the last '|' is
    // the rule id (and a key that is the id itself, having no '|').
    if (auto it = store.docLocked().counter_tails.find(id);
        it != store.docLocked().counter_tails.end() && id.find('|') == std::string::npos) {
      counter(id, it->second);
    }
    const std::string prefix = id + "|";
    for (auto it = store.docLocked().counter_tails.lower_bound(prefix);
         it != store.docLocked().counter_tails.end() && it->first.starts_with(prefix); ++it) {
      if (it->first.find('|', prefix.size()) == std::string::npos) counter(it->first, it->second);
    }
    if (auto it = store.docLocked().target_tails.find(id);
        it != store.docLocked().target_tails.end())
      target(id, it->second);
  }
  return out;
}

RecordsInScope ReadRecordsInScope(Store& store, const std::string& node_id,
                                  const std::string& rule_id) {
  RecordsInScope out;
  if (node_id.empty() && rule_id.empty()) {
    out.exact = false;  // the whole fleet: ListNodes and the others
    return out;
  }
  const Time now = store.clock().Now();
  {
    MutexLock lock(store.mu());
    if (!node_id.empty()) {
      auto it = store.dataLocked().nodes.find(node_id);
      if (it == store.dataLocked().nodes.end()) {
        out.node_found = false;
        return out;
      }
      if (it->second.id != node_id) out.exact = false;
    }
    if (!rule_id.empty()) {
      auto it = store.dataLocked().rules.find(rule_id);
      if (it == store.dataLocked().rules.end()) {
        out.rule_found = false;
        return out;
      }
      if (it->second.id != rule_id) out.exact = false;
    }
    if (!out.exact) return out;

    // The rules of the node, or the rule (on that node, when both are named).
    auto take_rule = [&](const ForwardRule& r) {
      if (!node_id.empty() && r.node_id != node_id) return;
      if (!rule_id.empty() && r.id != rule_id) return;
      out.rules.push_back(r);
    };
    if (!rule_id.empty()) {
      take_rule(store.dataLocked().rules.at(rule_id));
    } else {
      for (const std::string& id : store.docLocked().rules_by_node.Keys(node_id)) {
        const ForwardRule& r = store.dataLocked().rules.at(id);
        if (r.id != id) out.exact = false;
        take_rule(r);
      }
    }
    // The node named, or the node of the rule; with a rule named, only when
    // it is in scope (the rules above are then that rule, on that node).
    if (rule_id.empty() || !out.rules.empty()) {
      const std::string& wanted = node_id.empty() ? out.rules[0].node_id : node_id;
      if (auto it = store.dataLocked().nodes.find(wanted); it != store.dataLocked().nodes.end()) {
        if (it->second.id != wanted) out.exact = false;
        out.nodes.push_back(it->second);
      }
    }
    for (const ForwardRule& r : out.rules) {
      for (const std::string& key : store.docLocked().counters_by_rule.Keys(r.id)) {
        out.counters.push_back(store.dataLocked().counters.at(key));
      }
    }
    // Reports are keyed by rule id, but a diagnosis takes those whose own
    // rule id is in scope: compare every one (no copy).
    for (const auto& [key, report] : store.dataLocked().rule_reports) {
      for (const ForwardRule& r : out.rules) {
        if (report.rule_id == r.id) {
          out.reports.push_back(report);
          break;
        }
      }
    }
  }
  OrderNodeListing(out.nodes, now);
  OrderRuleListing(out.rules);
  OrderCounterListing(out.counters);
  OrderReportListing(out.reports);
  return out;
}

}  // namespace fm::panel
