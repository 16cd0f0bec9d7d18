// The program runners through which the engine starts nft and iptables, and
// the table operations built on them. Failure texts carry the tool's own
// message so that it reaches the panel.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/nft/nftables.h"
#include "agent/nft/process_runner.h"
#include "agent/nft/types.h"
#include "common/error.h"

namespace fm::nft {

// True when the lower-cased text contains "no such file" or "does not exist".
bool isMissingNFTTableOutput(std::string_view text);

// Stateless apart from its collaborators; safe to use from several threads.
// nft goes through an Nftables (in-process or the program); iptables and
// other programs through the ProcessRunner.
class FilterPrograms {
 public:
  // nft as the program through runner; temp_dir holds its script files ("" means
  // $TMPDIR, else /tmp).
  explicit FilterPrograms(ProcessRunner& runner, std::string temp_dir = "");
  // nft through nftables.
  FilterPrograms(ProcessRunner& runner, std::shared_ptr<Nftables> nftables);

  ProcessRunner& runner() { return runner_; }
  Nftables& nftables() { return *nft_; }

  // An nft command, failing like runProgram: "nft ARGS failed: FAILURE: ERROR".
  Status runNft(const std::vector<std::string>& args);

  // Runs name with args, standard output discarded. Failure:
  // "NAME ARGS failed: FAILURE: STDERR" (args joined by blanks, stderr trimmed).
  Status runProgram(const std::string& name, const std::vector<std::string>& args);

  // Loads ruleset as one transaction (Nftables::Script); mode "-c" only
  // checks. A failure reads "FAILURE: ERROR TEXT".
  Status runNFTFile(std::string_view mode, std::string_view ruleset);

  // Adds the table unless `nft list table` succeeds; the add's error is
  // returned unchanged.
  Status ensureNFTTable(std::string_view family, std::string_view name);

  // The table's listing; a missing table gives exists=false and no error.
  Result<firewallSnapshot> snapshotNFTTable(std::string_view family, std::string_view name);

  // Deletes the table; a missing table is no error.
  Status deleteNFTTableIfExists(std::string_view family, std::string_view name);

 private:
  ProcessRunner& runner_;
  std::shared_ptr<Nftables> nft_;
};

}  // namespace fm::nft
