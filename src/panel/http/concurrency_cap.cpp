/*
 * Counts in-progress holders per key in a mutex-guarded map. TryEnter raises a key's count while
 * it is below per_key_ and returns a shared pointer whose deleter calls leave to lower it; keys
 * reaching zero are erased, so the map holds only keys in use.
 */
#include "panel/http/concurrency_cap.h"

namespace fm::panel {

ConcurrencyCap::Slot ConcurrencyCap::TryEnter(std::string_view key) {
  std::string k(key);
  {
    std::lock_guard lock(mu_);
    // operator[] inserts a zero count for a new key; with per_key_ of zero the refusal below
    // erases that entry again.
    size_t& n = in_use_[k];
    if (n >= per_key_) {
      if (n == 0) in_use_.erase(k);
      return nullptr;
    }
    ++n;
  }
  // The deleter frees the slot; the pointer itself carries nothing.
  return Slot(static_cast<void*>(this), [this, k = std::move(k)](void*) { leave(k); });
}

size_t ConcurrencyCap::inUse(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = in_use_.find(std::string(key));
  return it == in_use_.end() ? 0 : it->second;
}

void ConcurrencyCap::leave(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = in_use_.find(key);
  // A key that is not in the map is ignored.
  if (it == in_use_.end()) return;
  if (--it->second == 0) in_use_.erase(it);
}

}  // namespace fm::panel
