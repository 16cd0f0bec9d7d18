// The panel's alerting, wired together: the dispatcher, the store's notice
// sink feeding it, and the periodic check (every 10 s) that notices nodes
// gone silent for more than 90 s and back again and starts quota periods on
// billing days.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/time.h"
#include "panel/alerts/dispatcher.h"

namespace fm::panel {
class Store;
}

namespace fm::panel::alerts {

struct ServiceOptions {
  DispatcherOptions dispatcher;
  Duration check_interval = seconds(10);
  Duration offline_after = seconds(90);
};

// Made once at start, after the store is open and before serving. The store
// must outlive it. Start and Stop from the owning thread.
class AlertService {
 public:
  AlertService(Store& store, const Clock& clock, ServiceOptions options = {});
  ~AlertService();
  AlertService(const AlertService&) = delete;
  AlertService& operator=(const AlertService&) = delete;

  void Start();
  void Stop();

  // One periodic check, on the caller's thread.
  void Check();

  Dispatcher& dispatcher() { return dispatcher_; }
  Store& store() { return store_; }
  const Clock& clock() const { return clock_; }

 private:
  Store& store_;
  const Clock& clock_;
  ServiceOptions opts_;
  Dispatcher dispatcher_;
  Time watch_start_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread checker_;
};

}  // namespace fm::panel::alerts
