#include "panel/http/worker_pool.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace fm::panel {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(options) {
  int n = options_.threads;
  if (n <= 0) n = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
  threads_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  dropped.clear();  // outside the lock: a job's captures may do anything
  for (auto& t : threads_) t.join();
}

bool WorkerPool::TrySubmit(std::function<void()>& job, std::function<bool()> abandoned) {
  std::vector<Job> dropped;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    if (queue_.size() >= options_.queue_limit) {
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->abandoned && it->abandoned()) {
          dropped.push_back(std::move(*it));
          it = queue_.erase(it);
        } else {
          ++it;
        }
      }
      if (queue_.size() >= options_.queue_limit) return false;
    }
    queue_.push_back(Job{std::move(job), std::move(abandoned)});
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::DropQueued() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(queue_);
  }
}

size_t WorkerPool::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void WorkerPool::run() {
  if (options_.nice != 0) {
    // On Linux the nice value belongs to the thread, not the process.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    int base = getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)setpriority(PRIO_PROCESS, tid, base + options_.nice);
  }
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.abandoned && job.abandoned()) continue;  // dropped unrun
    job.run();
  }
}

}  // namespace fm::panel
