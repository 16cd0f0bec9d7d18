// The rows one store operation changed, in the order it changed them. The
// store commits a change set in one transaction (with any writes still
// waiting from earlier operations) before the operation returns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fm::panel {

using SqlArg = std::variant<int64_t, std::string>;

// One statement with its arguments, bound as ?1, ?2, ...
struct RowOp {
  std::string sql;
  std::vector<SqlArg> args;
};

class ChangeSet {
 public:
  // Keyed tables (schema::kKeyedTables and meta): insert or replace a row.
  void Put(std::string_view table, std::string key, std::string value);
  void Delete(std::string_view table, std::string key);
  // Sample tables: append one sample; drop a key's samples below seq (the
  // trimmed oldest); drop all samples of a key.
  void AppendSample(std::string_view table, std::string key, int64_t seq, std::string value);
  void TrimSamples(std::string_view table, std::string key, int64_t below_seq);
  // Keeps the newest keep samples of key, whatever their sequence numbers.
  void TrimSamplesToNewest(std::string_view table, std::string key, int64_t keep);
  // Drops all samples of a key (and its marks below).
  void DropSamples(std::string_view table, std::string key);
  // Marks the list of key as one whose sequence numbers may have gaps (after
  // samples amid it were deleted): loading counts its rows (schema.h).
  void MarkSampleGaps(std::string_view table, std::string key);
  // Marks the list of key as one whose times do not only rise (schema.h).
  void MarkSampleDisorder(std::string_view table, std::string key);
  // Events: append one at seq; drop the one at seq.
  void AppendEvent(int64_t seq, std::string value);
  void DeleteEvent(int64_t seq);
  // Any other statement (tables added beside the document's).
  void Exec(std::string sql, std::vector<SqlArg> args = {});

  void Append(ChangeSet&& other);
  bool empty() const { return ops_.empty(); }
  size_t size() const { return ops_.size(); }
  void clear() { ops_.clear(); }
  const std::vector<RowOp>& ops() const { return ops_; }

 private:
  std::vector<RowOp> ops_;
};

}  // namespace fm::panel
