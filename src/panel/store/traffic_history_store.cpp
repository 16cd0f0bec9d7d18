// The store's side of the chart history: bucket rows added to the
// transaction of the heartbeat that produces them, removed in the
// transaction that deletes their rule or node, and the reads behind the
// chart endpoints. The statements come from traffic_history_db.h; the
// tables are created with the store's own (schema.cpp).
#include "panel/diag/visibility.h"
#include "panel/store/store.h"
#include "panel/store/traffic_history_db.h"

namespace fm::panel {
namespace {

void addTo(DocTx& tx, BucketStatement st) {
  tx.changes().Exec(std::string(st.sql), std::move(st.args));
}

}  // namespace

void Store::writeBucketsLocked(DocTx& tx, const HeartbeatRollup& rollup) {
  for (BucketStatement& st : BucketWrites(rollup)) addTo(tx, std::move(st));
}

void Store::dropRuleBucketsLocked(DocTx& tx, const std::string& rule_id) {
  addTo(tx, DeleteRuleBuckets(rule_id));
}

void Store::dropNodeBucketsLocked(DocTx& tx, const std::string& node_id) {
  addTo(tx, DeleteNodeBuckets(node_id));
}

Result<std::vector<TrafficBucket>> Store::RuleTrafficHistory(const User& viewer,
                                                             const std::string& rule_id,
                                                             const HistoryWindow& w) {
  MutexLock lock(mu_);
  auto it = data_.rules.find(rule_id);
  if (it == data_.rules.end() || !MayViewRule(viewer, it->second)) {
    return Fail(Error::Of(ErrorKind::NotFound));
  }
  std::vector<TrafficBucket> out;
  const BucketStatement q = SelectRuleBuckets(rule_id, w.span.seconds, w.from, w.to);
  auto st = db_.Query(q.sql, q.args, [&](const RowView& row) {
    out.push_back(TrafficBucketFromRow([&row](int c) { return row.Int(c); }));
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<MetricBucket>> Store::NodeMetricHistory(const User& viewer,
                                                           const std::string& node_id,
                                                           const HistoryWindow& w) {
  MutexLock lock(mu_);
  if (!data_.nodes.contains(node_id)) return Fail(Error::Of(ErrorKind::NotFound));
  if (!SeesEverything(viewer)) {
    bool runs_own_rule = false;
    for (const std::string& id : doc_.rules_by_node.Keys(node_id)) {
      if (data_.rules.at(id).user_id == viewer.id) {
        runs_own_rule = true;
        break;
      }
    }
    if (!runs_own_rule) return Fail(Error::Of(ErrorKind::NotFound));
  }
  std::vector<MetricBucket> out;
  const BucketStatement q = SelectNodeBuckets(node_id, w.span.seconds, w.from, w.to);
  auto st = db_.Query(q.sql, q.args, [&](const RowView& row) {
    out.push_back(MetricBucketFromRow([&row](int c) { return row.Int(c); }));
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace fm::panel
