#include "panel/store/events.h"

#include <algorithm>

#include "panel/store/store.h"

namespace fm::panel {

std::vector<Event> Events(Store& store, int limit) {
  if (limit < 1 || limit > 500) limit = 100;
  std::vector<Event> out;
  {
    MutexLock lock(store.mu());
    size_t n = std::min(static_cast<size_t>(limit), store.dataLocked().events.size());
    out.assign(store.dataLocked().events.end() - static_cast<long>(n),
               store.dataLocked().events.end());
  }
  std::reverse(out.begin(), out.end());  // appended in time order: newest first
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

}  // namespace fm::panel
