// Changes to a loaded forwarding table as deltas: the table as its named
// counters, set and map elements and chain rules, read back from the script
// RenderNFTables wrote, and the commands that turn one such table into
// another in one transaction.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/nft/types.h"

namespace fm::nft {

// The parts of one rendered forwarding table. Holds the script it was read
// from; the views point into it (move only).
class TableModel {
 public:
  // Reads a script as RenderNFTables writes it.
  static TableModel FromScript(std::string script);

  TableModel(TableModel&&) = default;
  TableModel& operator=(TableModel&&) = default;
  TableModel(const TableModel&) = delete;
  TableModel& operator=(const TableModel&) = delete;

  struct Element {
    std::string_view key;
    std::string_view value;  // "" in a set
  };
  struct Collection {
    std::string_view kind;  // "set" or "map"
    std::string_view name;
    std::vector<Element> elements;  // in the script's (sorted) order
  };
  struct Chain {
    std::string_view name;
    std::vector<std::string_view> rules;  // without indentation
  };

  const std::vector<std::string_view>& counters() const { return counters_; }
  const std::vector<Collection>& collections() const { return collections_; }
  const std::vector<Chain>& chains() const { return chains_; }
  // The table's objects with a handle: the table, its counters, sets, maps,
  // chains and rules (what countTableObjects reads from a listing).
  int64_t ObjectCount() const;

 private:
  TableModel() = default;
  std::string script_;
  std::vector<std::string_view> counters_;  // sorted byte-wise
  std::vector<Collection> collections_;
  std::vector<Chain> chains_;
};

// The commands, one per line, that turn the loaded table from into to, in
// the order the kernel needs within one transaction: chains whose rules
// changed are flushed; elements that went or changed are deleted; new
// counters and elements are added; the flushed chains get their rules
// again; counters no longer used are deleted. "" when nothing changes.
// Returns false (and leaves out untouched) when the two differ in their
// sets, maps or chains themselves, which only a full load can change.
bool RenderTableDelta(const TableModel& from, const TableModel& to, std::string* out);

// The rule a line of a delta or full script belongs to: the rule whose
// counter (or chain of targets) the line names, or the rule filed under the element's listen
// port or target address; "" when the line is no rule's own. Used to name
// the rule behind an error.
std::string ownerOfScriptLine(std::string_view line, const std::vector<resolvedRule>& rules);

// The first rule named by a line of an nft error text (nft repeats the
// script line it refuses); "" when none.
std::string ruleNamedByError(std::string_view error, const std::vector<resolvedRule>& rules);

}  // namespace fm::nft
