// Moving whole documents between memory, rows and the one-row JSON form:
// loading the store's memory from rows, writing a whole document as rows
// (migration, import, seeding), reading it back whole (export, snapshots),
// and the rows that turn one whole document into another.
#pragma once

#include <set>
#include <string>

#include "common/error.h"
#include "panel/store/changes.h"
#include "panel/store/doc.h"
#include "panel/store/schema.h"
#include "panel/store/sqlite_db.h"

namespace fm::panel {

// Calls f(table, map) for every map of the document that is a keyed table.
template <class D, class F>
void ForEachKeyedMap(D& d, F&& f) {
  f(schema::kUsers, d.users);
  f(schema::kSessions, d.sessions);
  f(schema::kNodes, d.nodes);
  f(schema::kNodeTokens, d.node_tokens);
  f(schema::kRules, d.rules);
  f(schema::kCounters, d.counters);
  f(schema::kRuleReports, d.rule_reports);
  f(schema::kSettings, d.settings);
  f(schema::kSeenNonces, d.seen_nonces);
  f(schema::kTotpReplay, d.totp_replay);
  f(schema::kApiTokens, d.api_tokens);
}

// The statements that create every table (schema.h), as a change set.
void AppendSchema(ChangeSet& out);
// For a file of the rows layout written by an older schema version: the rows
// that bring it to the current one (after AppendSchema, in the same
// transaction). Version 1 files have every sample list counted here once.
Status AppendSchemaUpgrade(RowStore& db, ChangeSet& out);
// The rows of a whole document, for an empty set of tables.
Status AppendDocumentRows(const Data& d, ChangeSet& out);
// The rows that turn the stored document before into after. Histories and
// events that changed are rewritten whole (numbered from 1 again); the
// result names them.
struct DocumentDiff {
  std::set<std::string> metrics, counters, targets;  // rewritten history keys
  bool events_rewritten = false;
};
Result<DocumentDiff> AppendDocumentDiff(const Data& before, const Data& after, ChangeSet& out);

// The store's memory from a whole document (what loading its rows gives).
Doc DocFromData(Data d);
// The store's memory from the rows of a current file.
Result<Doc> LoadDoc(RowStore& db);
// The whole document held by the rows (histories read from their tables).
Result<Data> ReadDocument(RowStore& db);
// Fills the three histories of d from their tables.
Status ReadHistories(RowStore& db, Data& d);

// The kinds of database file OpenStore and export meet.
enum class FileLayout { kEmpty, kRows, kOneRow, kForeign };
Result<FileLayout> DetectLayout(SqliteDB& db);

// The document of a data file as one JSON text, two-space indented, exactly
// what the one-row layout holds; read from a read-only connection inside one
// read transaction, so a running panel is neither disturbed nor seen midway.
Result<std::string> ExportDocument(const std::string& db_path);
// Writes a document (JSON text of the one-row form) into a new database at
// db_path; fails, touching nothing, when the file already exists.
Status ImportDocument(const std::string& db_path, std::string_view json_text);

}  // namespace fm::panel
