/*
 * Runs nft and other programs for the engine and turns a failed run into an error that names the
 * command and carries the tool's trimmed output. nft goes through the shared Nftables, and every
 * other program through the ProcessRunner. The table helpers read output that reports a missing
 * table as "absent" rather than as a failure.
 */
#include "agent/nft/table_ops.h"

#include "common/strings.h"

namespace fm::nft {

namespace {

std::string joinArgs(const std::vector<std::string>& args) { return Join(args, " "); }

}  // namespace

bool isMissingNFTTableOutput(std::string_view text) {
  // Lower-casing first makes the match case-insensitive.
  std::string lower = ToLower(text);
  return lower.find("no such file") != std::string::npos ||
         lower.find("does not exist") != std::string::npos;
}

FilterPrograms::FilterPrograms(ProcessRunner& runner, std::string temp_dir)
    : runner_(runner), nft_(std::make_shared<ProgramNftables>(runner, std::move(temp_dir))) {}

FilterPrograms::FilterPrograms(ProcessRunner& runner, std::shared_ptr<Nftables> nftables)
    : runner_(runner), nft_(std::move(nftables)) {}

Status FilterPrograms::runProgram(const std::string& name, const std::vector<std::string>& args) {
  // Only stderr is captured, so r.output holds just the tool's error text for the message.
  RunResult r = runner_.Run(name, args, Capture::Stderr);
  if (r.status) return {};
  return Fail(name + " " + joinArgs(args) + " failed: " + r.status.error().message() + ": " +
              std::string(TrimSpace(r.output)));
}

Status FilterPrograms::runNft(const std::vector<std::string>& args) {
  RunResult r = nft_->Command(args, Capture::Stderr);
  if (r.status) return {};
  return Fail("nft " + joinArgs(args) + " failed: " + r.status.error().message() + ": " +
              std::string(TrimSpace(r.output)));
}

Status FilterPrograms::runNFTFile(std::string_view mode, std::string_view ruleset) {
  // Any mode other than exactly "-c" loads the ruleset for real.
  return nft_->Script(ruleset, mode == "-c");
}

Status FilterPrograms::ensureNFTTable(std::string_view family, std::string_view name) {
  std::string f(family), n(name);
  // The add is tried whenever the listing fails for any reason, not only when the table is
  // missing.
  if (nft_->Command({"list", "table", f, n}, Capture::None).status) return {};
  return nft_->Command({"add", "table", f, n}, Capture::None).status;
}

Result<firewallSnapshot> FilterPrograms::snapshotNFTTable(std::string_view family,
                                                          std::string_view name) {
  std::string f(family), n(name);
  // With Combined, the listing and any error text both land in r.output.
  RunResult r = nft_->Command({"list", "table", f, n}, Capture::Combined);
  if (r.status) return firewallSnapshot{true, std::move(r.output)};
  if (isMissingNFTTableOutput(r.output)) return firewallSnapshot{};
  return Fail("nft list table " + f + " " + n + " failed: " + r.status.error().message() + ": " +
              std::string(TrimSpace(r.output)));
}

Status FilterPrograms::deleteNFTTableIfExists(std::string_view family, std::string_view name) {
  Status s = runNft({"delete", "table", std::string(family), std::string(name)});
  // runNft embeds the tool's output in its message, so the missing-table wording is found there.
  if (s || isMissingNFTTableOutput(s.error().message())) return {};
  return s;
}

}  // namespace fm::nft
