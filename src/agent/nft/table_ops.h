// The program runners through which the engine starts nft and iptables, and
// the table operations built on them. Failure texts carry the tool's own
// message so that it reaches the panel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/nft/process_runner.h"
#include "agent/nft/types.h"
#include "common/error.h"

namespace fm::nft {

// True when the lower-cased text contains "no such file" or "does not exist".
bool isMissingNFTTableOutput(std::string_view text);

// Stateless apart from its collaborators; safe to use from several threads.
class FilterPrograms {
 public:
  // temp_dir holds the script files; "" means $TMPDIR, else /tmp.
  explicit FilterPrograms(ProcessRunner& runner, std::string temp_dir = "");

  ProcessRunner& runner() { return runner_; }

  // Runs name with args, standard output discarded. Failure:
  // "NAME ARGS failed: FAILURE: STDERR" (args joined by blanks, stderr trimmed).
  Status runProgram(const std::string& name, const std::vector<std::string>& args);

  // Writes ruleset to a private "ferrymesh-XXXXXX.nft" file, runs
  // `nft [mode] -f FILE` and removes the file on every path. Mode "-c" only
  // checks. File errors are returned as they are; a failed run as
  // "FAILURE: STDERR".
  Status runNFTFile(std::string_view mode, std::string_view ruleset);

  // Adds the table unless `nft list table` succeeds; the add's error is
  // returned unchanged.
  Status ensureNFTTable(std::string_view family, std::string_view name);

  // The table's listing; a missing table gives exists=false and no error.
  Result<firewallSnapshot> snapshotNFTTable(std::string_view family, std::string_view name);

  // Deletes the table; a missing table is no error.
  Status deleteNFTTableIfExists(std::string_view family, std::string_view name);

  // Where script files are written.
  const std::string& temp_dir() const { return temp_dir_; }

 private:
  ProcessRunner& runner_;
  std::string temp_dir_;
};

}  // namespace fm::nft
