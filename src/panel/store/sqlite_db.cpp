#include "panel/store/sqlite_db.h"

#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "panel/store/sample_rows.h"
#include "panel/store/schema.h"

namespace fm::panel {
namespace {

// fm_repack_sample(table, k, v): the packed form of a JSON sample row
// (sample_rows.h), or NULL when the row stays as it is. The migration that
// packs older files runs it over every sample row in one statement.
void RepackSampleFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto text = [&](int i) {
    const unsigned char* p = sqlite3_value_text(argv[i]);
    return std::string_view(reinterpret_cast<const char*>(p),
                            static_cast<size_t>(sqlite3_value_bytes(argv[i])));
  };
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT ||
      sqlite3_value_type(argv[2]) != SQLITE_TEXT) {
    sqlite3_result_null(ctx);
    return;
  }
  std::optional<std::string> packed = RepackSampleRow(text(0), text(1), text(2));
  if (!packed) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_text(ctx, packed->data(), static_cast<int>(packed->size()), SQLITE_TRANSIENT);
}

Status BindAll(sqlite3_stmt* stmt, const std::vector<SqlArg>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    int rc;
    if (const auto* n = std::get_if<int64_t>(&args[i])) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else {
      const std::string& s = std::get<std::string>(args[i]);
      // SQLITE_STATIC: the argument outlives the step that reads it.
      rc = sqlite3_bind_text(stmt, idx, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return Fail(std::string("bind: ") + sqlite3_errstr(rc));
  }
  return {};
}

// Resets and unbinds a cached statement on every way out of a scope.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// The background connection starts a checkpoint each time the log grew by
// this many pages. A commit checkpoints by itself only when the log grows far
// past that (the background connection stuck behind a long reader).
constexpr int kBackgroundCheckpointPages = 2000;
constexpr int kCommitCheckpointPages = 20000;
// The last pass of a checkpoint holds commits back; it starts once at most
// this many pages remain to be copied.
constexpr int kGatedRemainderPages = 128;
constexpr int kMaxUngatedPasses = 6;

// Flushes one of SQLite's own open files (never a descriptor of ours: closing
// another descriptor of the file would drop SQLite's locks on it).
void SyncFile(sqlite3* db, int op) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(db, "main", op, &f) != SQLITE_OK || f == nullptr ||
      f->pMethods == nullptr) {
    return;
  }
  (void)f->pMethods->xSync(f, SQLITE_SYNC_NORMAL);
}

}  // namespace

// The log can only start over when a checkpoint has copied all of it and
// no commit landed in between; a checkpoint ends with flushing the file,
// and under steady commits one always lands meanwhile. So each checkpoint
// copies the bulk of the log and flushes both files while commits go on,
// then holds commits back (the gate) for a last pass over what they added
// since: a few pages to copy and flush.
class SqliteDB::Checkpointer {
 public:
  explicit Checkpointer(sqlite3* db) : db_(db) {
    // The thread takes no signals (the program's own threads wait for
    // them): it starts with every signal blocked.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    sqlite3_close_v2(db_);
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Held by each commit of the writing connection.
  std::mutex& gate() { return gate_; }

  // Called by SQLite after each commit of the writing connection (on the
  // writer's thread, inside the gate) with the log's size in pages.
  static int OnCommit(void* self, sqlite3* writer, const char* db_name, int pages) {
    auto* c = static_cast<Checkpointer*>(self);
    if (pages < c->last_pages_) c->next_poke_ = kBackgroundCheckpointPages;  // log started over
    c->last_pages_ = pages;
    c->log_pages_.store(pages, std::memory_order_relaxed);
    if (pages >= kCommitCheckpointPages && !c->running_.load()) {
      sqlite3_wal_checkpoint_v2(writer, db_name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= c->next_poke_) {
      c->next_poke_ = pages + kBackgroundCheckpointPages;
      c->poke();
    }
    return SQLITE_OK;
  }

 private:
  void poke() {
    {
      std::lock_guard lock(mu_);
      due_ = true;
    }
    cv_.notify_one();
  }
  // One passive pass; false when it could not run or the file is not in
  // log mode. copied: pages of the log copied back so far.
  bool pass(int& copied) {
    int log = -1;
    int done = -1;
    int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
    copied = done;
    return rc == SQLITE_OK && log >= 0 && done >= 0;
  }
  void checkpoint() {
    int copied = 0;
    for (int i = 0; i < kMaxUngatedPasses; ++i) {
      if (!pass(copied)) return;
      // What the pass copied reaches the disk now, not inside the gate.
      SyncFile(db_, SQLITE_FCNTL_JOURNAL_POINTER);
      SyncFile(db_, SQLITE_FCNTL_FILE_POINTER);
      if (log_pages_.load(std::memory_order_relaxed) - copied <= kGatedRemainderPages) break;
    }
    std::lock_guard gate(gate_);
    (void)pass(copied);
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || due_; });
      if (stop_) return;
      due_ = false;
      running_ = true;
      lock.unlock();
      checkpoint();
      lock.lock();
      running_ = false;
    }
  }

  // Touched by the writer's thread only.
  int last_pages_ = 0;
  int next_poke_ = kBackgroundCheckpointPages;
  sqlite3* db_;
  std::mutex gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stop_ = false;
  std::atomic<bool> running_{false};
  std::atomic<int> log_pages_{0};
  std::thread thread_;
};

void SqliteDB::CheckpointerStop::operator()(Checkpointer* c) const { delete c; }

Status SqliteDB::StartBackgroundCheckpoints() {
  if (db_ == nullptr || checkpointer_) return {};
  sqlite3* second = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &second, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_busy_timeout(second, 5000);
  // A connection learns that the file is in log mode on its first read;
  // until then its checkpoints do nothing.
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(second, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = second ? sqlite3_errmsg(second) : sqlite3_errstr(rc);
    sqlite3_close_v2(second);
    return Fail("open " + path_ + ": " + msg);
  }
  checkpointer_.reset(new Checkpointer(second));
  // Replaces SQLite's own checkpoint-on-commit.
  sqlite3_wal_hook(db_, &Checkpointer::OnCommit, checkpointer_.get());
  return {};
}

int64_t RowView::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string_view RowView::Text(int col) const {
  const unsigned char* text = sqlite3_column_text(stmt_, col);
  int len = sqlite3_column_bytes(stmt_, col);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(len)};
}

bool RowView::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

SqliteDB::SqliteDB(SqliteDB&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      path_(std::move(o.path_)),
      stmts_(std::move(o.stmts_)),
      checkpointer_(std::move(o.checkpointer_)) {
  o.stmts_.clear();
}

SqliteDB& SqliteDB::operator=(SqliteDB&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    stmts_ = std::move(o.stmts_);
    o.stmts_.clear();
    checkpointer_ = std::move(o.checkpointer_);
  }
  return *this;
}

SqliteDB::~SqliteDB() { (void)Close(); }

std::string SqliteDB::ErrMsg() const {
  if (db_ == nullptr) return "unknown";
  return sqlite3_errmsg(db_);
}

Result<SqliteDB> SqliteDB::Open(const std::string& path, bool read_only, bool create) {
  SqliteDB out;
  out.path_ = path;
  int flags = SQLITE_OPEN_FULLMUTEX;
  flags |= read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (create && !read_only) flags |= SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(path.c_str(), &out.db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = out.db_ ? sqlite3_errmsg(out.db_) : sqlite3_errstr(rc);
    if (out.db_) {
      sqlite3_close_v2(out.db_);
      out.db_ = nullptr;
    }
    return Fail("open " + path + ": " + msg);
  }
  auto fail = [&](const Status& st) -> Result<SqliteDB> {
    std::string msg = st.error().message();
    if (msg.starts_with("sqlite exec: ")) msg = msg.substr(13);
    (void)out.Close();
    return Fail("open " + path + ": " + msg);
  };
  if (auto st = out.ExecRaw(schema::kPragmas); !st) return fail(st);
  sqlite3_create_function_v2(out.db_, "fm_repack_sample", 3,
                             SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                             RepackSampleFn, nullptr, nullptr, nullptr);
  // Reading the schema is the first access to the file's pages: a file that
  // is not a database fails here, before anything is written.
  if (auto st = out.ExecRaw("SELECT count(*) FROM sqlite_master"); !st) return fail(st);
  return out;
}

Status SqliteDB::EnableWAL() {
  if (auto st = ExecRaw("PRAGMA journal_mode=WAL"); !st) {
    return Fail("open " + path_ + ": " + st.error().message().substr(13));
  }
  return {};
}

void SqliteDB::FinalizeAll() {
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  stmts_.clear();
}

Status SqliteDB::Close() {
  if (db_ == nullptr) return {};
  if (checkpointer_) {
    sqlite3_wal_hook(db_, nullptr, nullptr);
    checkpointer_.reset();
  }
  FinalizeAll();
  int rc = sqlite3_close_v2(db_);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    return Fail("close sqlite: " + msg);
  }
  db_ = nullptr;
  return {};
}

Status SqliteDB::ExecRaw(std::string_view sql) {
  if (db_ == nullptr) return Fail("sqlite exec: database is closed");
  char* err = nullptr;
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : ErrMsg();
    sqlite3_free(err);
    return Fail("sqlite exec: " + msg);
  }
  return {};
}

Result<sqlite3_stmt*> SqliteDB::Prepare(std::string_view sql) {
  if (db_ == nullptr) return Fail("sqlite prepare: database is closed");
  if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
  std::string key(sql);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail("sqlite prepare: " + ErrMsg());
  }
  stmts_.emplace(std::move(key), stmt);
  return stmt;
}

Status SqliteDB::Run(const RowOp& op) {
  auto stmt = Prepare(op.sql);
  if (!stmt) return Fail(stmt.error());
  ResetGuard guard{*stmt};
  if (auto st = BindAll(*stmt, op.args); !st) return Fail("sqlite " + st.error().message());
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail("sqlite write: " + ErrMsg());
  return {};
}

Status SqliteDB::Step(std::string_view sql) {
  auto stmt = Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  ResetGuard guard{*stmt};
  int rc = sqlite3_step(*stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(ErrMsg());
  return {};
}

Status SqliteDB::Commit(std::initializer_list<const ChangeSet*> batches) {
  bool any = false;
  for (const ChangeSet* b : batches) any = any || (b != nullptr && !b->empty());
  if (!any) return {};
  std::unique_lock<std::mutex> gate;
  if (checkpointer_) gate = std::unique_lock(checkpointer_->gate());
  if (auto st = Step("BEGIN IMMEDIATE"); !st) return Fail("sqlite begin: " + st.error().message());
  Status st;
  for (const ChangeSet* b : batches) {
    if (b == nullptr) continue;
    for (const RowOp& op : b->ops()) {
      st = Run(op);
      if (!st) break;
    }
    if (!st) break;
  }
  if (st) {
    if (auto c = Step("COMMIT"); !c) st = Fail("sqlite commit: " + c.error().message());
  }
  if (!st && sqlite3_get_autocommit(db_) == 0) (void)Step("ROLLBACK");
  return st;
}

Status SqliteDB::Query(std::string_view sql, const std::vector<SqlArg>& args, const RowFn& fn) {
  auto stmt = Prepare(sql);
  if (!stmt) return Fail(stmt.error());
  ResetGuard guard{*stmt};
  if (auto st = BindAll(*stmt, args); !st) return Fail("sqlite " + st.error().message());
  int rc;
  RowView row(*stmt);
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) fn(row);
  if (rc != SQLITE_DONE) return Fail("sqlite read: " + ErrMsg());
  return {};
}

Status SqliteDB::Read(const std::function<Status()>& fn) {
  if (auto st = ExecRaw("BEGIN"); !st) return st;
  Status st = fn();
  (void)ExecRaw("COMMIT");
  return st;
}

Result<bool> SqliteDB::HasTable(std::string_view name) {
  bool found = false;
  auto st = Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                  {std::string(name)}, [&](const RowView&) { found = true; });
  if (!st) return Fail(st.error());
  return found;
}

Result<std::optional<std::string>> SqliteDB::GetKV(const std::string& key) {
  std::optional<std::string> out;
  auto st = Query("SELECT v FROM kv WHERE k = ?1", {key},
                  [&](const RowView& r) { out = std::string(r.Text(0)); });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace fm::panel
