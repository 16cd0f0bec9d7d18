#include "panel/http/worker_pool.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "common/slow_work.h"

namespace fm::panel {

namespace {

// Lowers the calling thread's scheduling priority: the idle class, or
// failing that a higher nice value (on Linux both belong to the thread, not
// the process). Best effort; a refusal leaves the priority as it was.
void lowerThisThread(int nice) {
  sched_param param{};
  if (::sched_setscheduler(0, SCHED_IDLE, &param) == 0) return;
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  int base = getpriority(PRIO_PROCESS, tid);
  if (errno == 0) (void)setpriority(PRIO_PROCESS, tid, base + nice);
}

}  // namespace

// One low-priority thread that runs one computation at a time for the
// worker that owns it, which waits for the result.
class WorkerPool::SlowWorkHelper {
 public:
  explicit SlowWorkHelper(int nice) : thread_([this, nice] { loop(nice); }) {}
  ~SlowWorkHelper() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Run(const std::function<void()>& work) {
    std::unique_lock lock(mu_);
    work_ = &work;
    error_ = nullptr;
    cv_.notify_all();
    cv_.wait(lock, [this] { return work_ == nullptr; });
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
  }

 private:
  void loop(int nice) {
    lowerThisThread(nice);
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || work_ != nullptr; });
      if (work_ == nullptr) return;  // stopping
      lock.unlock();
      std::exception_ptr error;
      try {
        (*work_)();
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      error_ = error;
      work_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const std::function<void()>* work_ = nullptr;  // set by Run, cleared when done
  std::exception_ptr error_;
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest exists
};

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
  std::unique_ptr<SlowWorkHelper> helper;
  if (options_.nice != 0) {
    helper = std::make_unique<SlowWorkHelper>(options_.nice);
    SetSlowWorkRunner([h = helper.get()](const std::function<void()>& work) { h->Run(work); });
  }
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.abandoned && job.abandoned()) continue;  // dropped unrun
    job.run();
  }
  SetSlowWorkRunner({});
}

}  // namespace fm::panel
