// The store's side of the chart history: bucket rows written in the
// transaction of the heartbeat that produces them, removed with their rule
// or node, and the reads behind the chart endpoints. The statements come
// from traffic_history_db.h; this file only runs them on the store's
// connection, under the store lock.
#include <sqlite3.h>

#include "panel/diag/visibility.h"
#include "panel/store/store.h"
#include "panel/store/traffic_history_db.h"

namespace fm::panel {
namespace {

using RowFn = std::function<void(sqlite3_stmt*)>;

// Runs one statement with its arguments, calling row for each result row.
Status run(sqlite3* db, const BucketStatement& st, const RowFn& row = {}) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, st.sql.data(), static_cast<int>(st.sql.size()), &s, nullptr) !=
      SQLITE_OK) {
    sqlite3_finalize(s);
    return Fail(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
  }
  for (size_t i = 0; i < st.args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    if (const auto* v = std::get_if<int64_t>(&st.args[i])) {
      sqlite3_bind_int64(s, idx, *v);
    } else {
      const std::string& t = std::get<std::string>(st.args[i]);
      sqlite3_bind_text(s, idx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    if (row) row(s);
  }
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return Fail(std::string("sqlite history buckets: ") + sqlite3_errmsg(db));
  return {};
}

int64_t column(sqlite3_stmt* s, int c) { return sqlite3_column_int64(s, c); }

}  // namespace

Status Store::ensureBucketTablesLocked() {
  if (bucket_tables_ready_) return {};
  for (std::string_view sql : kHistoryBucketSchema) {
    if (auto st = run(db_.handle(), {sql, {}}); !st) return st;
  }
  bucket_tables_ready_ = true;
  return {};
}

Status Store::saveWithBucketsLocked(const HeartbeatRollup& rollup) {
  if (auto st = ensureBucketTablesLocked(); !st) return st;
  if (auto st = db_.ExecRaw("BEGIN IMMEDIATE"); !st) return st;
  Status st = saveLocked();
  if (st) {
    for (const BucketStatement& w : BucketWrites(rollup)) {
      st = run(db_.handle(), w);
      if (!st) break;
    }
  }
  if (st) st = db_.ExecRaw("COMMIT");
  if (!st) (void)db_.ExecRaw("ROLLBACK");
  return st;
}

void Store::dropBucketsLocked(const BucketStatement& del) {
  // Best effort: rows of a deleted rule or node are never read again, and
  // a later delete of the same id removes what is left.
  if (ensureBucketTablesLocked()) (void)run(db_.handle(), del);
}

Result<std::vector<TrafficBucket>> Store::RuleTrafficHistory(const User& viewer,
                                                             const std::string& rule_id,
                                                             const HistoryWindow& w) {
  std::lock_guard lock(mu_);
  auto it = data_.rules.find(rule_id);
  if (it == data_.rules.end() || !MayViewRule(viewer, it->second)) {
    return Fail(Error::Of(ErrorKind::NotFound));
  }
  if (auto st = ensureBucketTablesLocked(); !st) return Fail(st.error());
  std::vector<TrafficBucket> out;
  auto st = run(db_.handle(), SelectRuleBuckets(rule_id, w.span.seconds, w.from, w.to),
                [&](sqlite3_stmt* s) {
                  out.push_back(TrafficBucketFromRow([s](int c) { return column(s, c); }));
                });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<MetricBucket>> Store::NodeMetricHistory(const User& viewer,
                                                           const std::string& node_id,
                                                           const HistoryWindow& w) {
  std::lock_guard lock(mu_);
  if (!data_.nodes.contains(node_id)) return Fail(Error::Of(ErrorKind::NotFound));
  if (!SeesEverything(viewer)) {
    bool runs_own_rule = false;
    for (const auto& [id, rule] : data_.rules) {
      if (rule.node_id == node_id && rule.user_id == viewer.id) {
        runs_own_rule = true;
        break;
      }
    }
    if (!runs_own_rule) return Fail(Error::Of(ErrorKind::NotFound));
  }
  if (auto st = ensureBucketTablesLocked(); !st) return Fail(st.error());
  std::vector<MetricBucket> out;
  auto st = run(db_.handle(), SelectNodeBuckets(node_id, w.span.seconds, w.from, w.to),
                [&](sqlite3_stmt* s) {
                  out.push_back(MetricBucketFromRow([s](int c) { return column(s, c); }));
                });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace fm::panel
