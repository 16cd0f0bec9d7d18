// Hooks into the store for tests, benches, fuzzers and tools only: whole
// copies of the document, seeding, raw SQL and lock hold timings. Production
// code never includes this header.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"
#include "common/time.h"
#include "panel/store/data.h"
#include "panel/store/store.h"

namespace fm::panel {

// A copy of the whole document, histories read from the database.
Data Snapshot(Store& store);
// Runs fn on a copy of the whole document under the lock and commits what it
// changed (seeding state). On failure nothing changes.
Status Mutate(Store& store, const std::function<void(Data&)>& fn);
// Runs raw SQL on the database under the lock (tests simulate failures).
Status ExecForTest(Store& store, const std::string& sql);
// Whether the document's indexes are what a walk of its maps gives.
bool IndexesMatchForTest(Store& store);

// Adds up the wall and thread CPU time a reader held the store lock.
class LockedTime : public HoldObserver {
 public:
  Duration wall{0};
  Duration cpu{0};

  void Taken() override;
  void Released() override;

 private:
  std::chrono::steady_clock::time_point wall_start_;
  Duration cpu_start_{0};
};

// Friend of Store: the hooks above reach its private parts through it.
class StoreTesting {
 public:
  static Data Snapshot(Store& store);
  static Status Mutate(Store& store, const std::function<void(Data&)>& fn);
};

}  // namespace fm::panel
