// The row store under the panel store: one connection that commits change
// sets in single transactions and answers queries. RowStore is the small
// interface the store needs; SqliteDB is the SQLite implementation. Neither
// is thread-safe by itself: the store calls them only under its lock (a
// read-only connection of another process reads a consistent snapshot
// inside Read).
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "panel/store/changes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fm::panel {

// One result row; views stay valid only during the callback.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int64_t Int(int col) const;
  std::string_view Text(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<void(const RowView&)>;

class RowStore {
 public:
  virtual ~RowStore() = default;
  // Runs every statement of the batches, in order, in one transaction: all
  // of them are stored or none (the error says why).
  virtual Status Commit(std::initializer_list<const ChangeSet*> batches) = 0;
  // Runs one query and calls fn for each row.
  virtual Status Query(std::string_view sql, const std::vector<SqlArg>& args, const RowFn& fn) = 0;
};

class SqliteDB final : public RowStore {
 public:
  SqliteDB() = default;
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;
  SqliteDB(SqliteDB&& o) noexcept;
  SqliteDB& operator=(SqliteDB&& o) noexcept;
  ~SqliteDB() override;

  // Opens the file (created when create is set and it is missing) and
  // applies the connection settings, writing nothing to it. A file that is
  // not a database fails here with SQLite's message.
  static Result<SqliteDB> Open(const std::string& path, bool read_only = false, bool create = true);
  // Closes once; closing a closed handle does nothing.
  Status Close();
  Status ExecRaw(std::string_view sql);
  // Puts the file in WAL mode (kept by the file); only for files known to
  // be ours or new.
  Status EnableWAL();
  // Moves checkpoints (copying the write-ahead log back into the file) off
  // the committing thread: a second connection on its own thread copies and
  // flushes what commits appended once the log holds a few megabytes, then
  // holds commits back for a last short pass so that the log can start over.
  // A commit checkpoints by itself only when the log grows far past that.
  // Without this, SQLite checkpoints inside the commit that fills the log.
  Status StartBackgroundCheckpoints();

  Status Commit(std::initializer_list<const ChangeSet*> batches) override;
  Status Query(std::string_view sql, const std::vector<SqlArg>& args, const RowFn& fn) override;
  // Runs fn inside one read transaction, so that every query it makes sees
  // the same committed state.
  Status Read(const std::function<Status()>& fn);

  // Whether a table of that name exists.
  Result<bool> HasTable(std::string_view name);
  // The value of row k of the one-row layout's kv table, or nullopt.
  Result<std::optional<std::string>> GetKV(const std::string& key);

  bool is_open() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  Result<sqlite3_stmt*> Prepare(std::string_view sql);
  Status Run(const RowOp& op);
  // Steps a cached statement that returns no rows (BEGIN, COMMIT, ...).
  Status Step(std::string_view sql);
  std::string ErrMsg() const;
  void FinalizeAll();

  class Checkpointer;
  struct CheckpointerStop {
    void operator()(Checkpointer* c) const;
  };

  sqlite3* db_ = nullptr;
  std::string path_;
  // Looked up by the statement's text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> stmts_;
  std::unique_ptr<Checkpointer, CheckpointerStop> checkpointer_;
};

}  // namespace fm::panel
