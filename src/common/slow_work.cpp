/*
 * Keeps each thread's runner in a thread_local slot that RunSlowWork reads and SetSlowWorkRunner
 * replaces.
 */
#include "common/slow_work.h"

#include <utility>

namespace fm {
namespace {

SlowWorkRunner& threadRunner() {
  thread_local SlowWorkRunner runner;
  return runner;
}

}  // namespace

void RunSlowWork(const std::function<void()>& work) {
  SlowWorkRunner& runner = threadRunner();
  // An empty function means no runner is installed, so the work runs in place.
  if (runner) {
    runner(work);
  } else {
    work();
  }
}

void SetSlowWorkRunner(SlowWorkRunner runner) { threadRunner() = std::move(runner); }

}  // namespace fm
