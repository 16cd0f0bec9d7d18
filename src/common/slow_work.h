// Where a thread's CPU-heavy computations run (password key derivation).
// By default right in the calling thread. A thread may install a runner that
// runs them elsewhere and waits, for instance on a helper thread of lower
// scheduling priority: the computation then yields the CPU to everything
// else, while the calling thread keeps its own priority for its other work,
// such as sections under locks that more urgent threads wait for.
#pragma once

#include <functional>

namespace fm {

// Must run the work to completion (or let its exception out) before
// returning.
using SlowWorkRunner = std::function<void(const std::function<void()>& work)>;

// Runs work through the calling thread's runner, or in place when it has
// none; returns when the work is done and passes its exception on.
void RunSlowWork(const std::function<void()>& work);

// Installs runner for the calling thread only; an empty one removes it.
void SetSlowWorkRunner(SlowWorkRunner runner);

}  // namespace fm
