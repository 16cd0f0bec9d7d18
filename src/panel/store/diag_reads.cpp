// Store reads for the diagnosis: copies of the histories.
#include "panel/store/store.h"

#include <algorithm>

namespace fm::panel {
namespace {

// The samples from the first one not before cutoff, extended back so that
// the two newest are always there.
template <class S>
std::vector<S> tailFrom(const std::vector<S>& samples, Time cutoff) {
  size_t start = samples.size();
  for (size_t i = 0; i < samples.size(); ++i) {
    if (!(samples[i].at < cutoff)) {
      start = i;
      break;
    }
  }
  start = std::min(start, samples.size() >= 2 ? samples.size() - 2 : 0);
  return std::vector<S>(samples.begin() + static_cast<long>(start), samples.end());
}

}  // namespace

Store::HistorySnapshots Store::historySnapshots() {
  HistorySnapshots out;
  std::lock_guard lock(mu_);
  out.metrics = data_.metric_history;
  out.counters = data_.counter_history;
  out.targets = data_.target_history;
  return out;
}

Store::HistorySnapshots Store::recentHistorySnapshots(Time cutoff) {
  HistorySnapshots out;
  std::lock_guard lock(mu_);
  for (const auto& [id, samples] : data_.metric_history) {
    out.metrics.emplace_hint(out.metrics.end(), id, tailFrom(samples, cutoff));
  }
  for (const auto& [key, samples] : data_.counter_history) {
    out.counters.emplace_hint(out.counters.end(), key, tailFrom(samples, cutoff));
  }
  out.targets = data_.target_history;
  return out;
}

}  // namespace fm::panel
