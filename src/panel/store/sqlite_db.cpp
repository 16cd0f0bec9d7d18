#include "panel/store/sqlite_db.h"

#include <sqlite3.h>

namespace fm::panel {
namespace {

// Binds text with its exact byte length; SQLite keeps its own copy.
int ferrymesh_bind_text(sqlite3_stmt* stmt, int index, const char* text, int length) {
  return sqlite3_bind_text(stmt, index, text, length, SQLITE_TRANSIENT);
}

// Finalises a statement on every way out of a scope.
struct StmtGuard {
  sqlite3_stmt* stmt;
  ~StmtGuard() { sqlite3_finalize(stmt); }
};

}  // namespace

SqliteDB::~SqliteDB() { (void)Close(); }

std::string SqliteDB::ErrMsg() const {
  if (db_ == nullptr) return "unknown";
  return sqlite3_errmsg(db_);
}

Result<SqliteDB> SqliteDB::Open(const std::string& path) {
  SqliteDB out;
  int rc = sqlite3_open_v2(path.c_str(), &out.db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = out.db_ ? sqlite3_errmsg(out.db_) : "unknown";
    if (out.db_) {
      sqlite3_close_v2(out.db_);
      out.db_ = nullptr;
    }
    return Fail("open sqlite: " + msg);
  }
  if (auto st = out.ExecRaw(kSchemaSQL); !st) {
    (void)out.Close();
    return Fail(st.error());
  }
  return out;
}

Status SqliteDB::Close() {
  if (db_ == nullptr) return {};
  int rc = sqlite3_close_v2(db_);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    return Fail("close sqlite: " + msg);
  }
  db_ = nullptr;
  return {};
}

Status SqliteDB::ExecRaw(const std::string& sql) {
  if (db_ == nullptr) return Fail("sqlite exec: database is closed");
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : ErrMsg();
    sqlite3_free(err);
    return Fail("sqlite exec: " + msg);
  }
  return {};
}

Result<sqlite3_stmt*> SqliteDB::Prepare(const std::string& sql) {
  if (db_ == nullptr) return Fail("sqlite prepare: database is closed");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Fail("sqlite prepare: " + ErrMsg());
  }
  return stmt;
}

Status SqliteDB::PutKV(const std::string& key, const std::string& value) {
  auto stmt = Prepare(
      "INSERT INTO kv(k, v, updated_at) VALUES(?, ?, CURRENT_TIMESTAMP) ON CONFLICT(k) DO UPDATE "
      "SET v=excluded.v, updated_at=CURRENT_TIMESTAMP");
  if (!stmt) return Fail(stmt.error());
  StmtGuard guard{*stmt};
  if (ferrymesh_bind_text(*stmt, 1, key.data(), static_cast<int>(key.size())) != SQLITE_OK ||
      ferrymesh_bind_text(*stmt, 2, value.data(), static_cast<int>(value.size())) != SQLITE_OK) {
    return Fail("sqlite bind: " + ErrMsg());
  }
  if (sqlite3_step(*stmt) != SQLITE_DONE) return Fail("sqlite put: " + ErrMsg());
  return {};
}

Result<std::optional<std::string>> SqliteDB::GetKV(const std::string& key) {
  auto stmt = Prepare("SELECT v FROM kv WHERE k = ?");
  if (!stmt) return Fail(stmt.error());
  StmtGuard guard{*stmt};
  if (ferrymesh_bind_text(*stmt, 1, key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
    return Fail("sqlite bind: " + ErrMsg());
  }
  int rc = sqlite3_step(*stmt);
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return Fail("sqlite get: " + ErrMsg());
  const unsigned char* text = sqlite3_column_text(*stmt, 0);
  int len = sqlite3_column_bytes(*stmt, 0);
  if (text == nullptr) return std::optional<std::string>(std::string());
  return std::optional<std::string>(std::string(reinterpret_cast<const char*>(text), len));
}

}  // namespace fm::panel
