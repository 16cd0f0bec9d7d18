/*
 * Test hooks that reach Store's private state through the friend StoreTesting. Snapshot and Mutate
 * work on a whole Data copy with histories read from the database. Mutate diffs the changed copy
 * against the original, commits that diff in one transaction together with any pending rows, and
 * then rebuilds the document while keeping the numbering the diff did not rewrite. LockedTime adds
 * up wall and thread CPU time between each Taken and Released.
 */
#include "panel/store/store_testing.h"

#include <time.h>

#include <set>
#include <utility>

#include "panel/store/persist.h"

namespace fm::panel {
namespace {

// The whole document with histories, read under the lock.
Result<Data> snapshotLocked(Store& store) REQUIRES(store.mu()) {
  Data d = store.dataLocked();
  if (auto st = ReadHistories(store.dbLocked(), d); !st) return Fail(st.error());
  return d;
}

Duration threadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Uses the calling thread's CPU clock, so time other threads spend is not counted.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

Data StoreTesting::Snapshot(Store& store) {
  MutexLock lock(store.mu_);
  auto d = snapshotLocked(store);
  // When the histories cannot be read, the in-memory data is returned without them.
  return d ? std::move(*d) : store.doc_.data;
}

Status StoreTesting::Mutate(Store& store, const std::function<void(Data&)>& fn) {
  MutexLock lock(store.mu_);
  auto before = snapshotLocked(store);
  if (!before) return Fail(before.error());
  Data after = *before;
  fn(after);
  ChangeSet rows;
  auto diff = AppendDocumentDiff(*before, after, rows);
  if (!diff) return Fail(diff.error());
  // Pending rows go first, as in a normal commit; on failure doc_ is left untouched.
  if (auto st = store.db_.Commit({&store.pending_, &rows}); !st) return st;
  store.pending_.clear();
  // Lists that were not rewritten keep their stored numbering.
  Doc next = DocFromData(std::move(after));
  // Each list that the diff did not rewrite takes its old tail, so its stored numbering carries
  // over.
  auto keep = [](auto& next_tails, auto& old_tails, const std::set<std::string>& rewritten) {
    for (auto& [k, t] : next_tails) {
      if (rewritten.contains(k)) continue;
      if (auto it = old_tails.find(k); it != old_tails.end()) t = std::move(it->second);
    }
  };
  keep(next.metric_tails, store.doc_.metric_tails, diff->metrics);
  keep(next.counter_tails, store.doc_.counter_tails, diff->counters);
  keep(next.target_tails, store.doc_.target_tails, diff->targets);
  if (!diff->events_rewritten) {
    next.next_event_seq = store.doc_.next_event_seq;
    next.event_slots = store.doc_.event_slots;
    next.routine_events = store.doc_.routine_events;
  }
  // Always carried over, since Data does not hold it.
  next.nonces_pruned_at = store.doc_.nonces_pruned_at;
  store.doc_ = std::move(next);
  store.change_observer_.reset();  // built again from the new document when next asked for
  return {};
}

Data Snapshot(Store& store) { return StoreTesting::Snapshot(store); }

Status Mutate(Store& store, const std::function<void(Data&)>& fn) {
  return StoreTesting::Mutate(store, fn);
}

Status ExecForTest(Store& store, const std::string& sql) {
  MutexLock lock(store.mu());
  return store.dbLocked().ExecRaw(sql);
}

bool IndexesMatchForTest(Store& store) {
  MutexLock lock(store.mu());
  return DocIndexesMatch(store.docLocked());
}

void LockedTime::Taken() {
  wall_start_ = std::chrono::steady_clock::now();
  cpu_start_ = threadCpu();
}

void LockedTime::Released() {
  wall += std::chrono::steady_clock::now() - wall_start_;
  cpu += threadCpu() - cpu_start_;
}

}  // namespace fm::panel
