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
  // Added to the threads' nice value (Linux, per thread), so that under CPU
  // contention the event loops run first and slow work takes what is left.
  int nice = 5;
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
