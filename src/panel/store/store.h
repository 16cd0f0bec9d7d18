// The panel store's core: the one document under one lock, kept as rows in
// SQLite. An operation changes the document through a DocTx, which records
// the rows it changed; the core commits those rows in one transaction before
// the operation returns, and puts memory back as it was when the commit
// fails, so a refused change never takes effect.
//
// The operations live beside this core, one header per area (accounts.h,
// nodes.h, rule_store.h, heartbeat.h, history.h, events.h, settings.h); each
// takes the Store it works on. A function ending in Locked expects the caller
// to hold mu() and never takes it; every other one takes the lock itself.
// Readers hand out copies, never references into the document.
#pragma once

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/time.h"
#include "panel/store/commit_observer.h"
#include "panel/store/doc.h"
#include "panel/store/notices.h"
#include "panel/store/sqlite_db.h"

namespace fm::panel {

class Store;

struct OpenStoreResult {
  std::unique_ptr<Store> store;
  std::string generated_password;  // empty unless the first administrator got one
};

// Opens (creating) the database at path, loads the document (migrating a
// file of the one-row layout, or the legacy JSON document beside it, in one
// transaction) and bootstraps the first administrator when there is no user.
// A file that is not a FerryMesh database fails with its name and SQLite's
// message and is left as it is.
Result<OpenStoreResult> OpenStore(const std::string& path, const std::string& admin_user,
                                  const std::string& admin_password,
                                  const Clock& clock = SystemClock::Instance());

// Told when a read takes the store lock and when it lets it go (bench
// figures of how long readers hold it). Called on the reading thread.
class HoldObserver {
 public:
  virtual void Taken() = 0;
  virtual void Released() = 0;

 protected:
  ~HoldObserver() = default;
};

// Tells hold, when given, that the lock was taken, and on leaving the scope
// that it was released (declare it after the lock guard).
class ScopedHold {
 public:
  explicit ScopedHold(HoldObserver* hold) : hold_(hold) {
    if (hold_) hold_->Taken();
  }
  ~ScopedHold() {
    if (hold_) hold_->Released();
  }
  ScopedHold(const ScopedHold&) = delete;
  ScopedHold& operator=(const ScopedHold&) = delete;

 private:
  HoldObserver* hold_;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const Clock& clock() const { return clock_; }
  Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }

  // Runs fn(const Doc&) under the lock and returns what it returns.
  template <class Fn>
  auto Read(Fn&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return fn(std::as_const(doc_));
  }
  // Runs fn(DocTx&) under the lock; fn returns a Status or a Result. When fn
  // fails its changes are undone and its error returned; otherwise the
  // changes are committed, and a failed commit puts memory back and returns
  // the commit's error.
  template <class Fn>
  auto Write(Fn&& fn) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    DocTx tx(doc_);
    auto out = fn(tx);
    if (!out) {
      tx.Undo();
      return out;
    }
    if (auto st = commitLocked(tx); !st) return decltype(out)(Fail(st.error()));
    return out;
  }

  // The document, its database and the commit, for operations that take
  // the lock themselves (MutexLock lock(store.mu())).
  Doc& docLocked() REQUIRES(mu_) { return doc_; }
  Data& dataLocked() REQUIRES(mu_) { return doc_.data; }
  SqliteDB& dbLocked() REQUIRES(mu_) { return db_; }
  // Commits the rows of tx (after any still waiting from deferLocked) in one
  // transaction. On failure memory is put back as before tx, unless
  // keep_on_failure: then tx's changes stay and its rows wait for the next
  // commit (bookkeeping that refuses more when kept: nonces, second-factor
  // steps, failed sign-in events).
  Status commitLocked(DocTx& tx, bool keep_on_failure = false) REQUIRES(mu_);
  // Keeps tx's changes in memory and lets its rows wait for the next commit
  // of any operation.
  void deferLocked(DocTx& tx) REQUIRES(mu_);
  // Adds one event, stamped now, to tx.
  void addEventLocked(DocTx& tx, const std::string& actor_id, const std::string& action,
                      const std::string& target, const std::string& ip, const std::string& detail)
      REQUIRES(mu_);

  // How long events that matter to security are kept (data.h); days within
  // kMinAuditRetentionDays..kMaxAuditRetentionDays, else an error. Applies
  // from the next event on.
  Status SetAuditRetention(int days) EXCLUDES(mu_);

  // Where notices go once the lock is released; set once before serving.
  void SetNoticeSink(NoticeSink sink) EXCLUDES(mu_);
  // The sink for a NoticeBatch (declared before the lock is taken).
  const NoticeSink& noticeSink() const { return notice_sink_; }
  // Who hears how long each commit took; set once before serving (nullptr:
  // nobody). The observer must outlive the store's use.
  void SetCommitObserver(CommitObserver* observer) EXCLUDES(mu_);
  // The view kept in step with every change of the document (nullptr:
  // none); the store owns it from then on and tells it of each change.
  void setChangeObserverLocked(std::unique_ptr<ChangeObserver> observer) REQUIRES(mu_) {
    change_observer_ = std::move(observer);
  }
  ChangeObserver* changeObserverLocked() REQUIRES(mu_) { return change_observer_.get(); }

  // Calls fn(key, value) on each entry of the map that pick(doc) points to
  // (a map of the document, keyed by text), in key order, holding the lock
  // for at most kReadChunk entries or kReadHold at a time and pausing
  // between chunks so that waiting writers get it. Copying 100,000 rules at
  // once held the lock for half a second, and every heartbeat waited; an
  // entry may cost a read of the database. Each entry is read whole; a
  // change made between two chunks shows only in the entries read after it,
  // as it would between two separate reads. fn runs under the lock; hold,
  // when given, hears each time the lock is taken and released.
  template <class Pick, class Fn>
  void readChunked(const Pick& pick, const Fn& fn, HoldObserver* hold = nullptr) EXCLUDES(mu_);
  // Copies of the values of that map in key order, read with readChunked.
  template <class Pick>
  auto copyValues(const Pick& pick) EXCLUDES(mu_);

 private:
  friend Result<OpenStoreResult> OpenStore(const std::string&, const std::string&,
                                           const std::string&, const Clock&);
  friend class StoreTesting;
  Store(std::string path, std::string legacy_json, SqliteDB db, const Clock& clock);

  Status load() EXCLUDES(mu_);
  // commitLocked without the timing.
  Status commitRowsLocked(DocTx& tx, bool keep_on_failure) REQUIRES(mu_);

  Mutex mu_;
  std::string path_;
  std::string legacy_json_;
  SqliteDB db_ GUARDED_BY(mu_);
  Doc doc_ GUARDED_BY(mu_);
  ChangeSet pending_ GUARDED_BY(mu_);  // rows of kept changes not yet committed
  CommitObserver* commit_observer_ GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<ChangeObserver> change_observer_ GUARDED_BY(mu_);
  // Set before serving and cleared after it (SetNoticeSink takes the lock);
  // NoticeBatch reads it once the lock is released.
  NoticeSink notice_sink_;
  const Clock& clock_;
  Duration audit_retention_ GUARDED_BY(mu_) = std::chrono::days(kDefaultAuditRetentionDays);
};

inline constexpr size_t kReadChunk = 2048;
inline constexpr std::chrono::microseconds kReadHold{2000};

template <class Pick, class Fn>
void Store::readChunked(const Pick& pick, const Fn& fn, HoldObserver* hold) {
  std::string after;  // the last key read
  for (bool first = true;; first = false) {
    {
      MutexLock lock(mu_);
      ScopedHold held(hold);
      const auto until = std::chrono::steady_clock::now() + kReadHold;
      const auto& map = *pick(std::as_const(doc_));
      auto it = first ? map.begin() : map.upper_bound(after);
      for (size_t n = 0; it != map.end() && n < kReadChunk; ++it) {
        fn(it->first, it->second);
        if (++n % 8 == 0 && std::chrono::steady_clock::now() > until) {
          ++it;
          break;
        }
      }
      if (it == map.end()) return;
      after = std::prev(it)->first;
    }
    // A woken writer needs a moment to take the lock before it is taken again.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

template <class Pick>
auto Store::copyValues(const Pick& pick) {
  using Map = std::remove_cvref_t<decltype(*pick(std::declval<const Doc&>()))>;
  std::vector<typename Map::mapped_type> out;
  {
    MutexLock lock(mu_);
    out.reserve(pick(std::as_const(doc_))->size());
  }
  readChunked(pick, [&](const std::string&, const auto& v) { out.push_back(v); });
  return out;
}

}  // namespace fm::panel
