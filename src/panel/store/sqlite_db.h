// The small SQLite layer under the store: one connection, one key-value table.
// Not thread-safe by itself; the store calls it only under its lock.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fm::panel {

class SqliteDB {
 public:
  SqliteDB() = default;
  SqliteDB(const SqliteDB&) = delete;
  SqliteDB& operator=(const SqliteDB&) = delete;
  SqliteDB(SqliteDB&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  ~SqliteDB();

  // Opens (creating) the file in serialised mode and runs the schema text.
  static Result<SqliteDB> Open(const std::string& path);
  // Closes once; closing a closed handle does nothing.
  Status Close();
  Status ExecRaw(const std::string& sql);
  Status PutKV(const std::string& key, const std::string& value);
  // The value, or nullopt when there is no such row.
  Result<std::optional<std::string>> GetKV(const std::string& key);

  bool is_open() const { return db_ != nullptr; }
  // The connection, for the chart history's bucket statements.
  sqlite3* handle() const { return db_; }

 private:
  Result<sqlite3_stmt*> Prepare(const std::string& sql);
  std::string ErrMsg() const;

  sqlite3* db_ = nullptr;
};

inline constexpr const char* kSchemaSQL =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000; CREATE TABLE "
    "IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT "
    "CURRENT_TIMESTAMP);";

}  // namespace fm::panel
