/*
 * Implements OneShot with a mutex-guarded flag: Close sets it and wakes every waiter, and WaitFor
 * returns once it is set or when the time runs out.
 */
#include "agent/nft/signal.h"

namespace fm::nft {

void OneShot::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool OneShot::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool OneShot::WaitFor(Duration d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

}  // namespace fm::nft
