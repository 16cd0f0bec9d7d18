/*
 * Collects one operation's row changes as SQL statements with bound arguments, for the store to
 * run in the order they were added. Each method appends one or more RowOp entries and runs nothing
 * itself. Table names are spliced into the statement text, while keys, sequence numbers and values
 * are bound as ?1, ?2 and ?3. Append joins another set onto the end of this one, so writes still
 * waiting can be committed together with new ones.
 */
#include "panel/store/changes.h"

#include <iterator>

#include "panel/store/schema.h"

namespace fm::panel {
namespace {

// Joins the three pieces into one string, reserving the full length first so it is allocated only
// once.
std::string Sql(std::string_view a, std::string_view table, std::string_view b) {
  std::string s;
  s.reserve(a.size() + table.size() + b.size());
  s.append(a).append(table).append(b);
  return s;
}

}  // namespace

void ChangeSet::Put(std::string_view table, std::string key, std::string value) {
  // An upsert: a second Put with the same k overwrites v instead of failing on the existing row.
  ops_.push_back({Sql("INSERT INTO ", table,
                      "(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v"),
                  {std::move(key), std::move(value)}});
}

void ChangeSet::Delete(std::string_view table, std::string key) {
  ops_.push_back({Sql("DELETE FROM ", table, " WHERE k = ?1"), {std::move(key)}});
}

void ChangeSet::AppendSample(std::string_view table, std::string key, int64_t seq,
                             std::string value) {
  ops_.push_back({Sql("INSERT OR REPLACE INTO ", table, "(k, seq, v) VALUES (?1, ?2, ?3)"),
                  {std::move(key), seq, std::move(value)}});
}

void ChangeSet::TrimSamples(std::string_view table, std::string key, int64_t below_seq) {
  // Keeps seq >= below_seq. For example, below_seq 10 deletes seq 0 to 9 and keeps 10 onward.
  ops_.push_back(
      {Sql("DELETE FROM ", table, " WHERE k = ?1 AND seq < ?2"), {std::move(key), below_seq}});
}

void ChangeSet::TrimSamplesToNewest(std::string_view table, std::string key, int64_t keep) {
  std::string t(table);
  // The subquery finds the seq of the (keep+1)-th newest row, and that row and all older ones go.
  // For seqs 1 to 5 with keep 3, descending order is 5,4,3,2,1; offset 3 gives 2, so 1 and 2 are
  // deleted. With keep or fewer rows the subquery yields NULL and nothing is deleted.
  ops_.push_back({"DELETE FROM " + t + " WHERE k = ?1 AND seq <= (SELECT seq FROM " + t +
                      " WHERE k = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)",
                  {std::move(key), keep}});
}

void ChangeSet::DropSamples(std::string_view table, std::string key) {
  // The marks are removed before the samples. key is copied here because it is still needed for
  // the final delete, which moves it.
  for (std::string_view marks : {schema::kSampleGaps, schema::kSampleDisorder}) {
    ops_.push_back(
        {Sql("DELETE FROM ", marks, " WHERE tbl = ?1 AND k = ?2"), {std::string(table), key}});
  }
  ops_.push_back({Sql("DELETE FROM ", table, " WHERE k = ?1"), {std::move(key)}});
}

void ChangeSet::MarkSampleGaps(std::string_view table, std::string key) {
  // OR IGNORE makes marking an already marked list a no-op.
  ops_.push_back({Sql("INSERT OR IGNORE INTO ", schema::kSampleGaps, "(tbl, k) VALUES (?1, ?2)"),
                  {std::string(table), std::move(key)}});
}

void ChangeSet::MarkSampleDisorder(std::string_view table, std::string key) {
  ops_.push_back(
      {Sql("INSERT OR IGNORE INTO ", schema::kSampleDisorder, "(tbl, k) VALUES (?1, ?2)"),
       {std::string(table), std::move(key)}});
}

void ChangeSet::AppendEvent(int64_t seq, std::string value) {
  ops_.push_back({Sql("INSERT OR REPLACE INTO ", schema::kEvents, "(seq, v) VALUES (?1, ?2)"),
                  {seq, std::move(value)}});
}

void ChangeSet::DeleteEvent(int64_t seq) {
  ops_.push_back({Sql("DELETE FROM ", schema::kEvents, " WHERE seq = ?1"), {seq}});
}

void ChangeSet::Exec(std::string sql, std::vector<SqlArg> args) {
  ops_.push_back({std::move(sql), std::move(args)});
}

void ChangeSet::Append(ChangeSet&& other) {
  // An empty set takes the other's whole vector. Otherwise the rows are moved in one at a time,
  // keeping their order after the existing ones.
  if (ops_.empty()) {
    ops_ = std::move(other.ops_);
  } else {
    ops_.insert(ops_.end(), std::make_move_iterator(other.ops_.begin()),
                std::make_move_iterator(other.ops_.end()));
  }
  // Leaves other definitely empty rather than in a moved-from state, so it can be reused.
  other.ops_.clear();
}

}  // namespace fm::panel
