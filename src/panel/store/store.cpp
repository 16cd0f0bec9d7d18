/*
 * Opens the panel store and keeps its SQLite rows in step with the in-memory document. OpenStore
 * derives the database and legacy JSON paths, opens SQLite and calls load. load either reads a
 * row-layout file inside one read transaction or turns a one-row file or legacy JSON into rows in
 * a single commit. OpenStore then adds a first administrator when no user exists. Every change
 * goes through commitLocked, which commits rows that deferLocked or failed kept commits left in
 * pending_ ahead of the transaction's own rows.
 */
#include "panel/store/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/crypto.h"
#include "common/fs.h"
#include "common/strings.h"
#include "panel/store/persist.h"
#include "panel/store/schema.h"

namespace fm::panel {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  // Example: "store.db" gives size 8 ≥ 3 and substr(5) == ".db"; a suffix longer than s returns
  // false before substr is reached.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Reads a whole file. nullopt with no error: the file does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  struct stat st;
  // stat runs first so that a missing file (ENOENT, an empty optional that load treats as no
  // legacy data) is told apart from one that cannot be reached.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail("open " + path + ": " + std::strerror(errno));
  }
  // Refused here so that a directory at that path is an error rather than being read as content.
  if (S_ISDIR(st.st_mode)) return Fail("read " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  // Copies the whole stream; bad() catches a read error, while an empty file gives an empty
  // string.
  ss << in.rdbuf();
  if (in.bad()) return Fail("read " + path + ": input/output error");
  return std::optional<std::string>(ss.str());
}

}  // namespace

Store::Store(std::string path, std::string legacy_json, SqliteDB db, const Clock& clock)
    : path_(std::move(path)),
      legacy_json_(std::move(legacy_json)),
      db_(std::move(db)),
      clock_(clock) {}

Store::~Store() = default;

Result<OpenStoreResult> OpenStore(const std::string& path, const std::string& admin_user,
                                  const std::string& admin_password, const Clock& clock) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent, so nothing is created; otherwise the directory is made
  // with owner-only permissions.
  if (!dir.empty()) {
    if (auto st = MakeDirs(dir, 0700); !st) return Fail(st.error());
  }

  std::string db_path = path;
  std::string legacy;
  // Example: "panel.json" opens "panel.db" and imports from "panel.json"; "panel.db" looks for
  // "panel.json" beside it; any other name has no legacy file.
  if (EndsWith(path, ".json")) {
    db_path = path.substr(0, path.size() - 5) + ".db";
    legacy = path;
  } else if (EndsWith(path, ".db")) {
    legacy = path.substr(0, path.size() - 3) + ".json";
  }

  auto db = SqliteDB::Open(db_path);
  if (!db) return Fail(db.error());
  ::chmod(db_path.c_str(), 0600);  // best effort

  // Plain new because the constructor is private and only this friend function may call it.
  std::unique_ptr<Store> store(new Store(db_path, legacy, std::move(*db), clock));
  if (auto st = store->load(); !st) {
    // db_ is guarded by mu_, so the lock is taken even though no other thread can see the store
    // yet.
    MutexLock lock(store->mu_);
    (void)store->db_.Close();
    return Fail(st.error());
  }

  OpenStoreResult out;
  MutexLock lock(store->mu_);
  // A store that already has users is returned as it is, with generated_password left empty.
  if (!store->doc_.data.users.empty()) {
    out.store = std::move(store);
    return out;
  }

  std::string password = admin_password;
  bool generated = false;
  // With no password given, a random token is used and must_change is set, so the administrator
  // has to replace it; the token is handed back once in generated_password.
  if (password.empty()) {
    auto tok = RandomToken(18);
    if (!tok) return Fail(tok.error());
    password = *tok;
    generated = true;
  }
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  Time now = clock.Now();
  User u;
  u.id = RandomID("usr");
  u.username = std::string(TrimSpace(admin_user));
  // An admin name that is empty or only whitespace falls back to "admin".
  if (u.username.empty()) u.username = "admin";
  u.password_hash = *hash;
  u.role = std::string(kRoleSuperAdmin);
  u.must_change = generated;
  u.created_at = now;
  u.updated_at = now;
  // The user row and its event go into one DocTx, so one commit stores both; if it fails,
  // OpenStore fails and the store is discarded.
  DocTx tx(store->doc_);
  tx.Put(store->doc_.data.users, schema::kUsers, u.id, u);
  store->addEventLocked(tx, u.id, "system.bootstrap", "user:" + u.id, "127.0.0.1",
                        "created initial administrator");
  if (auto st = store->commitLocked(tx); !st) return Fail(st.error());
  out.generated_password = generated ? password : "";
  out.store = std::move(store);
  return out;
}

Status Store::load() {
  MutexLock lock(mu_);
  // The layout is checked before anything is written, so a file of another program is refused
  // untouched.
  auto layout = DetectLayout(db_);
  if (!layout) return Fail("open " + path_ + ": " + layout.error().message());
  if (*layout == FileLayout::kForeign) {
    return Fail("open " + path_ + ": not a FerryMesh database (it has tables of another program)");
  }
  // WAL is enabled only after the foreign check because the mode is written into the file itself.
  if (auto st = db_.EnableWAL(); !st) return st;
  // Best effort: without it SQLite checkpoints inside commits.
  (void)db_.StartBackgroundCheckpoints();
  if (*layout == FileLayout::kRows) {
    // The schema statements, plus whatever upgrade steps AppendSchemaUpgrade picks from the
    // current database, are committed before any rows are read.
    ChangeSet schema_rows;
    AppendSchema(schema_rows);
    if (auto st = AppendSchemaUpgrade(db_, schema_rows); !st) {
      return Fail("open " + path_ + ": " + st.error().message());
    }
    if (auto st = db_.Commit({&schema_rows}); !st) {
      return Fail("open " + path_ + ": " + st.error().message());
    }
    // In one read transaction: every query sees the same rows, and none
    // starts a transaction of its own.
    Result<Doc> doc = Fail("no rows read");
    // doc starts as a failure, so if fn never ran the check after Read still reports an error.
    Status read = db_.Read([&]() -> Status {
      mu_.AssertHeld();  // runs right here, under the lock
      doc = LoadDoc(db_);
      return {};
    });
    if (!read) return Fail("read data store: " + read.error().message());
    if (!doc) return Fail("read data store: " + doc.error().message());
    doc_ = std::move(*doc);
    return {};
  }

  // A file of the one-row layout, or a new file beside which the legacy
  // JSON document may lie: both become rows in one transaction, so a failure
  // leaves the old data as it was.
  Data d;
  // An empty or missing "data" row leaves from_row false, so the legacy JSON is tried instead.
  bool from_row = false;
  if (*layout == FileLayout::kOneRow) {
    auto row = db_.GetKV("data");
    if (!row) return Fail(row.error());
    if (row->has_value() && !(*row)->empty()) {
      if (auto st = json::Decode(**row, d); !st) {
        return Fail("read data store: " + st.error().message());
      }
      from_row = true;
    }
  }
  // A missing or empty legacy file leaves d default, which yields a new, empty store.
  if (!from_row && !legacy_json_.empty()) {
    auto text = ReadFileIfExists(legacy_json_);
    if (!text) return Fail(text.error());
    if (text->has_value() && !(*text)->empty()) {
      if (auto st = json::Decode(**text, d); !st) {
        return Fail("import legacy json store: " + st.error().message());
      }
    }
  }
  // initialized_at is stamped only when the source carried none.
  if (d.initialized_at.IsZero()) d.initialized_at = clock_.Now();
  ChangeSet rows;
  AppendSchema(rows);
  if (auto st = AppendDocumentRows(d, rows); !st)
    return Fail("migrate " + path_ + ": " + st.error().message());
  if (auto st = db_.Commit({&rows}); !st) {
    return Fail("migrate " + path_ + ": " + st.error().message());
  }
  // doc_ is replaced only after the commit succeeds, so memory never holds data the file lacks.
  doc_ = DocFromData(std::move(d));
  return {};
}

Status Store::commitLocked(DocTx& tx, bool keep_on_failure) {
  const auto start = std::chrono::steady_clock::now();
  Status st = commitRowsLocked(tx, keep_on_failure);
  // The observer hears the duration even when the commit failed.
  if (commit_observer_) commit_observer_->Committed(std::chrono::steady_clock::now() - start);
  return st;
}

Status Store::commitRowsLocked(DocTx& tx, bool keep_on_failure) {
  // An error recorded in tx during the operation undoes it without touching the database.
  if (tx.error()) {
    tx.Undo();
    return Fail(*tx.error());
  }
  // pending_ goes first, so earlier deferred or kept rows are stored, in order, before this
  // transaction's rows.
  Status st = db_.Commit({&pending_, &tx.changes()});
  if (st) {
    pending_.clear();
    tx.Done();
    if (change_observer_) change_observer_->Changed(tx.changes());
    return {};
  }
  // Kept changes stay in memory and their rows wait in pending_; otherwise memory is put back, and
  // any older pending_ rows still wait for the next commit.
  if (keep_on_failure) {
    if (change_observer_) change_observer_->Changed(tx.changes());
    pending_.Append(std::move(tx.changes()));
    tx.Done();
  } else {
    tx.Undo();
  }
  return st;
}

void Store::deferLocked(DocTx& tx) {
  // Nothing is written to the database here; the observer hears of the change at once, as if it
  // had been committed.
  if (change_observer_) change_observer_->Changed(tx.changes());
  pending_.Append(std::move(tx.changes()));
  tx.Done();
}

void Store::SetNoticeSink(NoticeSink sink) {
  MutexLock lock(mu_);
  notice_sink_ = std::move(sink);
}

Status Store::SetAuditRetention(int days) {
  // Checked before the lock is taken; both bounds are inclusive.
  if (days < kMinAuditRetentionDays || days > kMaxAuditRetentionDays) {
    return Fail("audit retention must be " + std::to_string(kMinAuditRetentionDays) + " to " +
                std::to_string(kMaxAuditRetentionDays) + " days, not " + std::to_string(days));
  }
  MutexLock lock(mu_);
  audit_retention_ = std::chrono::days(days);
  return {};
}

void Store::SetCommitObserver(CommitObserver* observer) {
  MutexLock lock(mu_);
  commit_observer_ = observer;
}

void Store::addEventLocked(DocTx& tx, const std::string& actor_id, const std::string& action,
                           const std::string& target, const std::string& ip,
                           const std::string& detail) {
  Event e;
  e.id = RandomID("evt");
  e.actor_id = actor_id;
  e.action = action;
  e.target = target;
  e.ip = ip;
  e.detail = detail;
  e.created_at = clock_.Now();
  // The retention in force now goes along with each event, so a change of retention applies from
  // the next event on.
  tx.AddEvent(std::move(e), audit_retention_);
}

}  // namespace fm::panel
