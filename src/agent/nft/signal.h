// A one-shot signal that is closed once, and the seam that waits on it for the
// rollback timer.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/time.h"

namespace fm::nft {

// Closed at most once; waiting ends when it is closed. Thread-safe.
class OneShot {
 public:
  void Close();
  bool Closed() const;
  // True when closed before d elapsed.
  bool WaitFor(Duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Waits for a delay or a signal, whichever comes first.
class RollbackTimer {
 public:
  virtual ~RollbackTimer() = default;
  // Returns true when the delay elapsed (the timer fired) and false when the
  // signal was closed first.
  virtual bool Wait(OneShot& cancel, Duration delay) = 0;
};

// Real time.
class SteadyRollbackTimer : public RollbackTimer {
 public:
  bool Wait(OneShot& cancel, Duration delay) override { return !cancel.WaitFor(delay); }
};

}  // namespace fm::nft
