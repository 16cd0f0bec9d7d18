/*
 * Keeps one accept rule for the connection mark in ip filter FORWARD, or takes every copy of it
 * out. Ensuring checks that the chain exists and lists it with handles. It stops if a marked
 * accept rule is already there, otherwise it tries iptables (check, then insert at the top) and
 * falls back to an nft insert. Removing deletes iptables copies one at a time, then relists the
 * chain and deletes each remaining nft rule by its handle.
 */
#include "agent/nft/forward_compat.h"

#include "agent/nft/types.h"
#include "common/strings.h"

namespace fm::nft {

namespace {

// The match and target shared by the check, insert and delete runs, so all three name the same
// rule.
const std::vector<std::string> kIPTablesMatch = {"-m", "connmark", "--mark", std::string(kConnMark),
                                                 "-j", "ACCEPT"};

// head is taken by value and extended: {"-C", "FORWARD"} becomes -C FORWARD -m connmark --mark
// <mark> -j ACCEPT.
std::vector<std::string> iptablesArgs(std::vector<std::string> head) {
  head.insert(head.end(), kIPTablesMatch.begin(), kIPTablesMatch.end());
  return head;
}

// Bound on delete runs, in case a tool keeps reporting success.
constexpr int kMaxIPTablesDeletes = 4096;

}  // namespace

bool hasFerryMeshForwardMark(std::string_view line) {
  // Lower-cased first, so hex digits printed in upper case still match; the zero-padded and the
  // unpadded spelling are both accepted.
  std::string lower = ToLower(line);
  return lower.find("ct mark 0x00052435") != std::string::npos ||
         lower.find("ct mark 0x52435") != std::string::npos;
}

bool isForwardMarkAcceptRule(std::string_view line) {
  return hasFerryMeshForwardMark(line) && line.find(" accept") != std::string_view::npos;
}

std::string handleOf(std::string_view line) {
  constexpr std::string_view kMarker = "# handle ";
  // rfind takes the last marker; for "... accept # handle 12" the rest trims to "12" and the scan
  // stops at the first space.
  auto pos = line.rfind(kMarker);
  if (pos == std::string_view::npos) return "";
  std::string_view rest = TrimSpace(line.substr(pos + kMarker.size()));
  size_t end = 0;
  while (end < rest.size() && !IsSpace(rest[end])) ++end;
  return std::string(rest.substr(0, end));
}

bool nftChainExists(FilterPrograms& programs, std::string_view family, std::string_view table,
                    std::string_view chain) {
  // Only the exit status counts: a missing table, a missing chain or a failing nft all read as
  // absent.
  return static_cast<bool>(
      programs.nftables()
          .Command({"list", "chain", std::string(family), std::string(table), std::string(chain)},
                   Capture::None)
          .status);
}

Result<std::vector<std::string>> forwardCompatibilityHandles(FilterPrograms& programs) {
  // -a makes nft print the "# handle N" comments that handleOf reads.
  RunResult r = programs.nftables().Command({"-a", "list", "chain", "ip", "filter", "FORWARD"},
                                            Capture::Combined);
  if (!r.status) {
    // A missing table means there are no rules to find, not an error.
    if (isMissingNFTTableOutput(r.output)) return std::vector<std::string>{};
    return Fail("nft list chain ip filter FORWARD failed: " + r.status.error().message() + ": " +
                std::string(TrimSpace(r.output)));
  }
  std::vector<std::string> handles;
  for (const auto& line : Split(r.output, "\n")) {
    if (!isForwardMarkAcceptRule(line)) continue;
    std::string h = handleOf(line);
    if (!h.empty()) handles.push_back(std::move(h));
  }
  return handles;
}

Status ensureForwardCompatibilityWithIPTables(FilterPrograms& programs) {
  auto path = programs.runner().LookPath("iptables");
  if (!path) return Fail(path.error());
  if (programs.runner().Run(*path, iptablesArgs({"-C", "FORWARD"}), Capture::None).status) {
    return {};
  }
  return programs.runProgram(*path, iptablesArgs({"-I", "FORWARD", "1"}));
}

Status ensureForwardCompatibility(FilterPrograms& programs) {
  if (!nftChainExists(programs, "ip", "filter", "FORWARD")) return {};
  auto handles = forwardCompatibilityHandles(programs);
  // A failed listing does not stop the insert; only a listed mark rule does.
  if (handles && !handles->empty()) return {};
  Status ipt = ensureForwardCompatibilityWithIPTables(programs);
  if (ipt) return {};
  // insert places the rule at the top of the chain; it is reached only when iptables failed, and
  // both errors are reported when it fails too.
  Status nft = programs.runNft({"insert", "rule", "ip", "filter", "FORWARD", "ct", "mark",
                                std::string(kConnMark), "accept"});
  if (nft) return {};
  return Fail("iptables/nft forward mark accept failed: iptables=" + ipt.error().message() +
              "; nft=" + nft.error().message());
}

Status removeForwardCompatibility(FilterPrograms& programs) {
  if (auto path = programs.runner().LookPath("iptables")) {
    for (int i = 0; i < kMaxIPTablesDeletes; ++i) {
      // Each -D removes one copy; the loop ends at the first failure, which includes none being
      // left. Without iptables the nft pass still runs.
      if (!programs.runProgram(*path, iptablesArgs({"-D", "FORWARD"}))) break;
    }
  }
  std::vector<std::string> errors;
  // Listed after the iptables deletes, so rules they already removed are not deleted again.
  auto handles = forwardCompatibilityHandles(programs);
  if (!handles) errors.push_back(handles.error().message());
  if (handles) {
    for (const auto& h : *handles) {
      Status s = programs.runNft({"delete", "rule", "ip", "filter", "FORWARD", "handle", h});
      // A failed delete is recorded and the remaining handles are still tried.
      if (!s) errors.push_back(s.error().message());
    }
  }
  if (errors.empty()) return {};
  return Fail(Join(errors, "; "));
}

}  // namespace fm::nft
