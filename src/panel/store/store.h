// The panel store: the one document under one lock, saved whole to SQLite
// after every change. Every public method takes the lock itself; methods
// ending in Locked expect the caller to hold it and never take it.
// Readers hand out copies, never references into the document.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "common/time.h"
#include "panel/store/data.h"
#include "panel/store/sqlite_db.h"

namespace fm::panel {

class Store;

struct OpenStoreResult {
  std::unique_ptr<Store> store;
  std::string generated_password;  // empty unless the first administrator got one
};

// Opens (creating) the database at path, loads or imports the document and
// bootstraps the first administrator when there is no user.
Result<OpenStoreResult> OpenStore(const std::string& path, const std::string& admin_user,
                                  const std::string& admin_password,
                                  const Clock& clock = SystemClock::Instance());

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The most recent events, newest first; limit outside 1..500 means 100.
  std::vector<Event> Events(int limit);

  // A copy of the whole document (tests and tools).
  Data Snapshot();
  // Runs fn on the document under the lock and saves afterwards (tests and
  // tools that seed state).
  Status Mutate(const std::function<void(Data&)>& fn);
  // Runs raw SQL on the database under the lock (tests simulate failures).
  Status ExecForTest(const std::string& sql);

  const Clock& clock() const { return clock_; }

  // ---- Users and sessions -------------------------------------------------

  // ---- Nodes, node tokens and registration -----------------------------

  // ---- Forwarding rules ---------------------------------------------------

  // ---- Heartbeats and history -----------------------------------------

  // ---- Agent nonces ---------------------------------------------------------

  // ---- Diagnosis reads ------------------------------------------------------

 private:
  friend Result<OpenStoreResult> OpenStore(const std::string&, const std::string&,
                                           const std::string&, const Clock&);
  Store(std::string path, std::string legacy_json, SqliteDB db, const Clock& clock);

  Status load();
  void ensureDataLocked();
  Status saveLocked();
  void addEventLocked(const std::string& actor_id, const std::string& action,
                      const std::string& target, const std::string& ip,
                      const std::string& detail);

  std::mutex mu_;
  std::string path_;
  std::string legacy_json_;
  SqliteDB db_;
  Data data_;
  const Clock& clock_;
};

}  // namespace fm::panel
