/*
 * Lists the SQL statements that lay out the store file. Most tables pair a TEXT primary key k with
 * a TEXT value v. The events table is keyed by an integer seq, three sample tables by (k, seq),
 * and three tables with no value column by pairs of texts. Concat appends kHistoryBucketSchema at
 * compile time, and kSchemaStatements exposes the whole list as a span. Every CREATE uses IF NOT
 * EXISTS, so running the list on a file that already has the tables leaves them as they are.
 */
#include "panel/store/schema.h"

#include "panel/store/traffic_history_db.h"

namespace fm::panel::schema {
namespace {

// The sizes are template parameters, so the result's size A + B is fixed at compile time and the
// copy runs during constant evaluation; out{} starts as empty views before the copies.
template <size_t A, size_t B>
constexpr std::array<std::string_view, A + B> Concat(const std::array<std::string_view, A>& a,
                                                     const std::array<std::string_view, B>& b) {
  std::array<std::string_view, A + B> out{};
  for (size_t i = 0; i < A; ++i) out[i] = a[i];
  for (size_t i = 0; i < B; ++i) out[A + i] = b[i];
  return out;
}

// WITHOUT ROWID makes SQLite store the sample tables ordered by their primary key, so the rows of
// one list (one k) sit together in seq order.
constexpr auto kDocumentStatements = std::to_array<std::string_view>({
    "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS users (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS sessions (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS nodes (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS node_tokens (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS rules (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS counters (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS rule_reports (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS settings (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS seen_nonces (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS totp_replay (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS api_tokens (k TEXT PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS events (seq INTEGER PRIMARY KEY, v TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS metric_samples (k TEXT NOT NULL, seq INTEGER NOT NULL, "
    "v TEXT NOT NULL, PRIMARY KEY (k, seq)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS counter_samples (k TEXT NOT NULL, seq INTEGER NOT NULL, "
    "v TEXT NOT NULL, PRIMARY KEY (k, seq)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS target_samples (k TEXT NOT NULL, seq INTEGER NOT NULL, "
    "v TEXT NOT NULL, PRIMARY KEY (k, seq)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS counter_foreign (k TEXT NOT NULL, rule_id TEXT NOT NULL, "
    "PRIMARY KEY (k, rule_id)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS sample_gaps (tbl TEXT NOT NULL, k TEXT NOT NULL, "
    "PRIMARY KEY (tbl, k)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS sample_disorder (tbl TEXT NOT NULL, k TEXT NOT NULL, "
    "PRIMARY KEY (tbl, k)) WITHOUT ROWID",
    // The one-row layout of older files; emptied and dropped by migration.
    "DROP TABLE IF EXISTS kv",
});

// Then the chart history's bucket tables (traffic_history_db.h).
constexpr auto kStatements = Concat(kDocumentStatements, kHistoryBucketSchema);

}  // namespace

// constinit makes the span be set during static initialization, so dynamic initializers in other
// files already see the full list; it views kStatements, which lives for the whole program.
constinit const std::span<const std::string_view> kSchemaStatements = kStatements;

}  // namespace fm::panel::schema
