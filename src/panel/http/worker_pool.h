// A small pool of threads for work too slow for an event-loop thread
// (password hashing), in front of a bounded queue: when the queue is full a
// submission is refused at once instead of waiting, so a flood turns into
// quick refusals rather than a growing backlog.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace fm::panel {

struct WorkerPoolOptions {
  // Threads; 0 means half the cores, at least one.
  int threads = 0;
  // Jobs waiting beyond the ones running; further submissions are refused.
  size_t queue_limit = 64;
  // How the slow computations inside a job (those run through RunSlowWork,
  // common/slow_work.h: password key derivation) yield the CPU. Unless nice
  // is 0 they run on a helper thread of each worker, in the idle scheduling
  // class (SCHED_IDLE: it gets a core only when no ordinary thread wants it)
  // or, where that class is refused, with nice added to its nice value; the
  // worker waits meanwhile. The rest of a job keeps the worker's ordinary
  // priority: it may hold locks the event loops wait for, and a starved
  // low-priority thread must never sit on those. nice 0: in the worker
  // itself, at its priority.
  int nice = 19;
};

// Thread-safe. Jobs run in submission order; the destructor drops jobs not
// yet started and waits for running ones.
class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues job, or returns false (job untouched, not run) when queue_limit
  // jobs are already waiting or the pool is stopping. abandoned, when given,
  // tells whether nobody waits for the job any more (its client left): such
  // a job is dropped unrun when it comes up, and when the queue is full the
  // abandoned ones are dropped first to make room.
  bool TrySubmit(std::function<void()>& job, std::function<bool()> abandoned = {});
  // Drops every job not yet started (they are destroyed, not run).
  void DropQueued();

  size_t threads() const { return threads_.size(); }
  size_t queued() const;

 private:
  class SlowWorkHelper;
  void run();

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct Job {
    std::function<void()> run;
    std::function<bool()> abandoned;  // may be empty
  };
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace fm::panel
