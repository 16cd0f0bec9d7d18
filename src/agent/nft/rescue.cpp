/*
 * Removes the agent's packet-filter tables, printing each step to an optional stream. The
 * one-argument RescueFerryMeshTable builds a runner and runs the full rescue first through the
 * in-process library, then once more through the nft program if that fails. The full rescue drops
 * the forward-compatibility rule (warning only), passes three tables to rescueNFTTable in a fixed
 * order, stopping at the first failure, and then removes the rollback record. rescueNFTTable
 * lists, flushes and deletes one table.
 */
#include "agent/nft/rescue.h"

#include <sys/stat.h>

#include "agent/nft/forward_compat.h"
#include "agent/nft/manager.h"
#include "agent/nft/process_runner.h"
#include "agent/nft/state_file.h"
#include "common/strings.h"

namespace fm::nft {

namespace {

// Fixed messages: a failed write is ignored.
void print(std::ostream* w, std::string_view text) {
  if (!w) return;
  *w << text;
  // Clearing the fail state keeps an earlier failed print from making the later listing-write
  // check report a failure that is not its own.
  w->clear();
}

}  // namespace

Status rescueNFTTable(std::ostream* w, FilterPrograms& programs, std::string_view family,
                      std::string_view name) {
  std::string f(family), n(name);
  print(w, "Listing current table " + f + " " + n + " before cleanup:\n");
  RunResult r = programs.nftables().Command({"list", "table", f, n}, Capture::Combined);
  if (!r.status) {
    // A missing table counts as success, so the rescue can be run again after a partial or
    // complete earlier run.
    if (isMissingNFTTableOutput(r.output)) {
      print(w, "No table " + f + " " + n + " found; nothing to clean up.\n");
      return {};
    }
    return Fail("nft list table " + f + " " + n + " failed: " + r.status.error().message() + ": " +
                std::string(TrimSpace(r.output)));
  }
  // Unlike print, a failed listing write stops the rescue; the stream is cleared first so the
  // caller's stream stays usable.
  if (!r.output.empty() && w) {
    *w << r.output;
    if (!r.output.ends_with('\n')) *w << '\n';
    w->flush();
    if (!*w) {
      w->clear();
      return Fail("write table listing: output stream failed");
    }
  }
  print(w, "Flushing table " + f + " " + n + "...\n");
  // Flush runs before delete; the first failing step's status is returned unchanged and the delete
  // is not tried.
  if (Status s = programs.runNft({"flush", "table", f, n}); !s) return s;
  print(w, "Deleting table " + f + " " + n + "...\n");
  if (Status s = programs.runNft({"delete", "table", f, n}); !s) return s;
  return {};
}

Status RescueFerryMeshTable(std::ostream* w, FilterPrograms& programs,
                            const std::string& state_dir) {
  print(w, "FerryMesh nftables rescue\n");
  if (Status s = removeForwardCompatibility(programs); !s) {
    print(w, "Forward compatibility cleanup warning: " + s.error().message() + "\n");
  }
  // The forwarding table, and the IPv4-only one of earlier versions.
  if (Status s = rescueNFTTable(w, programs, "inet", "ferrymesh"); !s) return s;
  if (Status s = rescueNFTTable(w, programs, "ip", "ferrymesh"); !s) return s;
  if (Status s = rescueNFTTable(w, programs, "inet", "ferrymesh_guard"); !s) return s;
  if (!state_dir.empty()) {
    const std::string path = StateFilePath(state_dir, kRollbackRecordName);
    struct stat st {};
    // lstat only tests whether the record exists, without following a symlink; with no record
    // nothing is printed. A failed removal only prints a warning, and the rescue still succeeds.
    if (::lstat(path.c_str(), &st) == 0) {
      if (Status s = RemoveStateFile(state_dir, kRollbackRecordName); !s) {
        print(w, "Pending firewall rollback record not removed: " + s.error().message() + "\n");
      } else {
        print(w, "Removed pending firewall rollback record " + path + "\n");
      }
    }
  }
  print(w, "FerryMesh nftables tables removed.\n");
  return {};
}

Status RescueFerryMeshTable(std::ostream* w, const std::string& state_dir) {
  PosixProcessRunner runner;
  FilterPrograms in_process(runner, std::make_shared<LibNftables>());
  Status s = RescueFerryMeshTable(w, in_process, state_dir);
  if (s) return s;
  // The library may be what is broken: the nft program gets a second try.
  print(w, "In-process nftables failed (" + s.error().message() + "); trying the nft program\n");
  FilterPrograms program(runner);
  return RescueFerryMeshTable(w, program, state_dir);
}

}  // namespace fm::nft
