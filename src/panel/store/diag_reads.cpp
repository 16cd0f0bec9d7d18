// Store reads for the diagnosis: copies of the histories.
//
// A full copy of every history would be hundreds of thousands of samples
// whose strings live on the heap, all copied under the store lock. The
// bounded copy takes only what trends and rates read, so the time under the
// lock stays short.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "panel/store/store.h"

namespace fm::panel {
namespace {

template <class S>
using HistoryMap = std::map<std::string, std::vector<S>>;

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
// extended back so that the two newest are always there. Lists are in time
// order (every sample is stamped with the panel clock on arrival), so the
// scan from the newest end stops at the first older one.
template <class S>
Pick recentTail(const std::vector<S>& samples, Time cutoff) {
  size_t i = samples.size();
  while (i > 0 && !(samples[i - 1].at < cutoff)) --i;
  return {std::min(i, samples.size() >= 2 ? samples.size() - 2 : 0), false};
}

// A copy of the picked samples of every list of src.
template <class S, class Picker>
HistoryMap<S> copyPicked(const HistoryMap<S>& src, Picker pick) {
  HistoryMap<S> out;
  for (const auto& [key, samples] : src) {
    Pick p = pick(samples);
    std::vector<S> dst;
    dst.reserve(pickedCount(p, samples.size()));
    if (p.ends_only && samples.size() - p.from >= 2) {
      dst.push_back(samples[p.from]);
      dst.push_back(samples.back());
    } else {
      dst.assign(samples.begin() + static_cast<long>(p.from), samples.end());
    }
    out.emplace_hint(out.end(), key, std::move(dst));
  }
  return out;
}

// Measures wall and thread CPU time from construction to destruction into
// out, when out is given.
class LockTimer {
 public:
  explicit LockTimer(Store::LockedTime* out) : out_(out) {
    if (out_ == nullptr) return;
    wall_ = std::chrono::steady_clock::now();
    cpu_ = threadCpu();
  }
  ~LockTimer() {
    if (out_ == nullptr) return;
    out_->wall += std::chrono::steady_clock::now() - wall_;
    out_->cpu += threadCpu() - cpu_;
  }
  LockTimer(const LockTimer&) = delete;
  LockTimer& operator=(const LockTimer&) = delete;

 private:
  static Duration threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  Store::LockedTime* out_;
  std::chrono::steady_clock::time_point wall_;
  Duration cpu_{0};
};

}  // namespace

Store::HistorySnapshots Store::historySnapshots() {
  HistorySnapshots out;
  std::lock_guard lock(mu_);
  out.metrics = data_.metric_history;
  out.counters = data_.counter_history;
  out.targets = data_.target_history;
  return out;
}

Store::HistorySnapshots Store::recentHistorySnapshots(Time cutoff, LockedTime* locked) {
  // Trends report how many samples they saw, so metric lists keep their
  // whole tail; a rate reads only the first and last sample of its tail;
  // the report shows every target sample.
  auto tail = [cutoff](const auto& samples) { return recentTail(samples, cutoff); };
  auto tail_ends = [cutoff](const auto& samples) {
    Pick p = recentTail(samples, cutoff);
    p.ends_only = true;
    return p;
  };

  HistorySnapshots out;
  std::lock_guard lock(mu_);
  LockTimer timer(locked);
  out.metrics = copyPicked(data_.metric_history, tail);
  out.counters = copyPicked(data_.counter_history, tail_ends);
  out.targets = data_.target_history;
  return out;
}

}  // namespace fm::panel
