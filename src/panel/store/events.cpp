/*
 * Reads the event log out of the store and records single events, each in its own DocTx committed
 * under the store's lock. RecordAlertedEvent also raises the event as a notice, but only once the
 * commit has succeeded.
 */
#include "panel/store/events.h"

#include <algorithm>

#include "panel/store/notices.h"
#include "panel/store/store.h"

namespace fm::panel {

bool IsRoutineEvent(std::string_view action) {
  // Sign-ins and failed sign-ins ("auth."), refused heartbeats
  // ("heartbeat.") and alert deliveries, which follow what nodes do.
  return action.starts_with("auth.") || action.starts_with("heartbeat.") ||
         action == "alert.sent" || action == "alert.failed";
}

std::vector<Event> Events(Store& store, int limit) {
  if (limit < 1 || limit > 500) limit = 100;
  std::vector<Event> out;
  {
    MutexLock lock(store.mu());
    // Copies at most limit events from the end of the list, the ones appended last, while the lock
    // is held.
    size_t n = std::min(static_cast<size_t>(limit), store.dataLocked().events.size());
    out.assign(store.dataLocked().events.end() - static_cast<long>(n),
               store.dataLocked().events.end());
  }
  std::reverse(out.begin(), out.end());  // appended in time order: newest first
  // The stable sort puts newest first by created_at even when events were appended out of time
  // order. Events with equal times keep the reversed order, with the latest appended first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Event& a, const Event& b) { return b.created_at < a.created_at; });
  return out;
}

Status RecordEvent(Store& store, const std::string& action, const std::string& target,
                   const std::string& detail) {
  MutexLock lock(store.mu());
  DocTx tx(store.docLocked());
  store.addEventLocked(tx, "", action, target, "", detail);
  return store.commitLocked(tx);
}

Status RecordAlertedEvent(Store& store, const std::string& action, const std::string& target,
                          const std::string& ip, const std::string& detail) {
  // The batch is declared before the lock, so it is destroyed after the lock is released.
  NoticeBatch notices(store.noticeSink());
  MutexLock lock(store.mu());
  DocTx tx(store.docLocked());
  store.addEventLocked(tx, "", action, target, ip, detail);
  // A failed commit returns before Committed is called, so the notice is never marked committed.
  if (auto st = store.commitLocked(tx); !st) return st;
  StoreNotice n;
  n.kind = action;
  n.detail = detail;
  n.at = store.clock().Now();
  notices.Add(std::move(n));
  notices.Committed();
  return {};
}

}  // namespace fm::panel
