// Caps how many requests with the same key (a client address) may be in
// progress at once. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fm::panel {

class ConcurrencyCap {
 public:
  explicit ConcurrencyCap(size_t per_key) : per_key_(per_key) {}

  // Held while the request is in progress; destroying it frees the slot.
  // Copies share one slot (so a copyable job may capture it).
  using Slot = std::shared_ptr<void>;

  // A slot for key, or nullptr when per_key slots of it are taken. The slot
  // must not outlive the cap.
  Slot TryEnter(std::string_view key);

  size_t inUse(std::string_view key) const;

 private:
  void leave(const std::string& key);

  const size_t per_key_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, size_t> in_use_;
};

}  // namespace fm::panel
