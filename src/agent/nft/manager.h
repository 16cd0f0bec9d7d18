// NFTManager: the agent's single owner of packet-filter state. It applies the
// forwarding ruleset and the optional strict firewall guard, keeps the last
// outcome (reports, findings, error, preview) for the heartbeat, and runs the
// strict firewall's rollback timer.
//
// Thread-safety: every public method may be called from any thread. One
// mutex guards the fields and is only held for short copies and publishes;
// a second, table-change mutex is held for a whole Apply (resolution, probes
// and every nft run) and for a rollback's restore of the guard table, so a
// restore never interleaves with an Apply while Counters, Reports and
// FirewallMode stay quick (lock order: table-change mutex, then fields).
//
// A pending strict-firewall rollback is also kept on disk (state_dir), so
// that it survives a stop, a crash or kill -9 inside its window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/nft/dialer.h"
#include "agent/nft/health_checks.h"
#include "agent/nft/nftables.h"
#include "agent/nft/probes.h"
#include "agent/nft/process_runner.h"
#include "agent/nft/resolver.h"
#include "agent/nft/signal.h"
#include "agent/nft/table_delta.h"
#include "agent/nft/table_ops.h"
#include "agent/nft/types.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/records.h"
#include "common/time.h"

namespace fm::nft {

// Settings as configured; the manager normalises them (mode, SSH ports,
// rollback seconds clamped to 15..600, default 60).
struct NFTManagerOptions {
  bool dry_run = false;
  std::string firewall_mode = std::string(kModeManaged);
  std::vector<int> ssh_ports = {22};
  int64_t rollback_seconds = 60;
  // Where the pending-rollback record lives (beside agent.json); "" keeps
  // it in memory only.
  std::string state_dir;
  // Time limit of every nft and iptables run of the default runner.
  Duration program_time_limit = kDefaultProgramTimeLimit;
};

// The pending-rollback record's file name inside the state directory.
inline constexpr std::string_view kRollbackRecordName = "firewall-rollback.json";

// First wait before a strict guard is installed again after a rollback;
// doubled after every further rollback up to kGuardRetryMax.
inline constexpr Duration kGuardRetryInitial = std::chrono::seconds(60);
inline constexpr Duration kGuardRetryMax = std::chrono::hours(1);

// Structure of a loaded table: the number of its objects (table, chains,
// rules, sets, maps, counters), counted from `nft -a list table` by their
// handles. Traffic and set elements do not change it; a flush or a lost
// table does.
int64_t countTableObjects(std::string_view listing);

// The names of the sets of one table ("inet ferrymesh") in an `nft list
// sets` listing, in listing order; sets of other tables are left out.
std::vector<std::string> listedSetNames(std::string_view listing, std::string_view table);

// Replaceable collaborators; any left empty gets the real implementation.
struct NFTSeams {
  std::shared_ptr<ProcessRunner> runner;  // PosixProcessRunner (iptables; nft too, see below)
  // nft: in-process libnftables; when empty and a runner is given, the
  // `nft` program through that runner.
  std::shared_ptr<Nftables> nftables;
  const Clock* clock = nullptr;               // SystemClock::Instance(); must outlive the manager
  std::shared_ptr<Resolver> resolver;         // SystemResolver
  std::shared_ptr<Dialer> dialer;             // SystemDialer
  std::shared_ptr<RollbackTimer> timer;       // SteadyRollbackTimer
  std::function<void(std::string_view)> log;  // one line to the standard-error logger
  // The node's own addresses, read at every resolution: interfaceAddresses.
  std::function<std::vector<std::string>()> local_addresses;
  std::string temp_dir;  // for the nft program's script files; "" = TMPDIR or /tmp
  // The health checks of rules with several targets: SocketProber.
  std::shared_ptr<CheckProber> prober;
  // Whether the checks run on a thread of their own (started with the first
  // rule with several targets); a test that steps them by hand says false.
  bool health_thread = true;
};

class NFTManager {
 public:
  explicit NFTManager(const NFTManagerOptions& options, NFTSeams seams = {});
  // Cancels a pending rollback (the guard stays loaded) and waits for the
  // rollback task to end.
  ~NFTManager();
  NFTManager(const NFTManager&) = delete;
  NFTManager& operator=(const NFTManager&) = delete;

  // One whole apply cycle: resolve targets, render, probe, ensure/check/load
  // the forwarding ruleset, keep the FORWARD chain compatible, then install
  // the strict guard (arming its rollback) or remove it in managed mode.
  // Success means the ruleset is loaded and the firewall policy is in force;
  // in dry-run mode nothing touches the host and it always succeeds. On
  // failure the last good rules and preview stay current and the error text
  // is kept for Diagnostics.
  Status Apply(const std::vector<ForwardRule>& rules);

  // Number of rules of the last successful or dry-run apply (disabled ones
  // included); 0 before the first.
  int RuleCount();
  // One counter per current rule and protocol, read from nftables; zeros in
  // dry-run mode or when the listing fails. Never null.
  List<RuleCounter> Counters();
  // The last apply's reports; null before the first apply and after an apply
  // of an empty rule list.
  List<RuleApplyReport> Reports();
  // The last good ruleset text, capped at 65536 bytes plus "\n# truncated".
  std::string RulesetPreview();
  // Findings of the last apply, rules whose connection limits refused new
  // connections since the counters were read before (rule.connections_refused,
  // from the last Counters call), failed TCP probes and the last error; null
  // when there is nothing to report.
  List<Finding> Diagnostics();
  // "strict_pending" while a strict rollback is armed, else the mode.
  std::string FirewallMode();
  // Disarms a pending rollback; no-op when none is pending. The panel was
  // reached after the guard was loaded.
  void ConfirmReachable();

  // At start, before anything else: carries out an expired pending rollback
  // found on disk, re-arms an unexpired one with its saved deadline and
  // snapshot, and treats an unreadable record as expired with nothing to
  // restore (the guard is removed). Each of these is reported as a finding.
  void RecoverPendingRollback();
  // On a stop inside the rollback window: the panel never confirmed, so the
  // rollback is carried out now. No-op when none is pending.
  void RollbackIfPending();

  // Applies rules kept from an earlier run, at start and before the panel is
  // reached: forwarding only (the strict guard is left alone), no probes.
  // When the forwarding table is present with the structure recorded
  // (fingerprint, see LoadedFingerprint) nothing is loaded; the rules are
  // only made current.
  Status RestoreCached(const std::vector<ForwardRule>& rules, int64_t fingerprint);
  // The structure of the forwarding table as loaded by the last successful
  // apply (countTableObjects); -1 when nothing is loaded (or dry-run).
  int64_t LoadedFingerprint();

  // The cheap per-heartbeat look at the kernel: when the forwarding table
  // is missing or its structure is not what was last loaded, the last rules
  // are applied again; in strict mode the guard's presence is read, and
  // after a rollback (or a lost guard) the guard is installed again once its
  // back-off has passed, with a fresh rollback timer. Returns the error of
  // such a repair; no-op in dry-run mode or before the first apply.
  Status CheckKernel();

  // Loads the choice of target of each rule with several targets as the
  // health checks now find them: one transaction that rewrites the chains
  // of the rules whose choice changed (targetChainName), nothing else; the
  // reports follow. No-op before the first load. The checks' thread calls
  // it after a change.
  Status RefreshTargets();
  // The checks of the targets of rules with several targets.
  HealthChecker& healthChecker() { return *checker_; }

  // The normalised options the manager runs with.
  const FirewallOptions& firewall() const { return firewall_; }
  bool dry_run() const { return dry_run_; }

 private:
  struct resolveOutcome {
    std::vector<resolvedRule> resolved;
    std::vector<Finding> findings;
  };
  enum class cycle { normal, cached };
  resolveOutcome resolveRules(const std::vector<ForwardRule>& rules);
  // Copies the checks' findings into the targets of the rules.
  void takeHealth(std::vector<resolvedRule>& resolved);
  // Hands the targets of the forwarded rules with several targets to the
  // checks.
  void checkTargetsOf(const std::vector<resolvedRule>& resolved);
  // The apply cycle; the caller holds table_mu_.
  Status applyCycle(const std::vector<ForwardRule>& rules, cycle kind, int64_t fingerprint)
      REQUIRES(table_mu_) EXCLUDES(mu_);
  // Loads the guard (snapshot, ensure, check, load); the caller holds
  // table_mu_ and arms the rollback with the returned snapshot.
  Result<firewallSnapshot> loadGuard(const std::vector<resolvedRule>& resolved) REQUIRES(table_mu_);
  Status restoreFirewallSnapshot(const firewallSnapshot& snapshot) REQUIRES(table_mu_);
  // The snapshot to roll back to: a pending rollback keeps the one taken
  // before the first unconfirmed guard.
  void armFirewallRollbackLocked(firewallSnapshot snapshot, Time deadline, Duration delay)
      REQUIRES(mu_) EXCLUDES(tasks_mu_);
  // forget_record: also remove the on-disk record (false when the process
  // only stops and the rollback must survive it).
  void cancelFirewallRollbackLocked(bool forget_record) REQUIRES(mu_);
  void rollbackFirewall(const std::shared_ptr<OneShot>& signal, const firewallSnapshot& snapshot,
                        Time deadline) EXCLUDES(table_mu_, mu_);
  // Restores snapshot and records the rollback (finding, error, back-off);
  // the caller holds table_mu_ but not mu_.
  void carryOutRollback(const firewallSnapshot& snapshot, Time deadline, std::string message)
      REQUIRES(table_mu_) EXCLUDES(mu_);
  void saveRollbackRecordLocked() REQUIRES(mu_);
  Result<int64_t> tableFingerprint();
  // One transaction: the sets and maps emptied, the table flushed and
  // loaded from ruleset, counters of rules that are gone deleted, and the
  // chains of targets in applied (what was loaded before) that are gone.
  Status loadWholeTable(const std::string& ruleset, const TableModel& wanted,
                        const TableModel* applied, const std::vector<resolvedRule>& resolved)
      REQUIRES(table_mu_);
  Status failLocked(std::string error, const std::vector<ForwardRule>& rules,
                    const std::vector<resolvedRule>& resolved, const ProbeMap& probes,
                    std::vector<Finding> findings) REQUIRES(mu_);
  // Turns the refused totals of a counter reading into findings for the
  // rules whose totals rose since the reading before.
  void noteRefusals(const std::vector<ForwardRule>& rules, const List<RuleCounter>& counters,
                    Time at) EXCLUDES(mu_);
  void log(std::string_view line);
  Time now() const { return clock_->Now(); }
  void reapTasksLocked() REQUIRES(tasks_mu_);

  const bool dry_run_;
  const FirewallOptions firewall_;
  const bool runner_given_;
  std::shared_ptr<ProcessRunner> runner_;
  std::shared_ptr<Nftables> nftables_;
  const Clock* clock_;
  std::shared_ptr<Resolver> resolver_;
  std::function<std::vector<std::string>()> local_addresses_;
  std::shared_ptr<Dialer> dialer_;
  std::shared_ptr<RollbackTimer> timer_;
  std::function<void(std::string_view)> log_;
  FilterPrograms programs_;

  // Held across Apply and a rollback restore; taken before mu_.
  Mutex table_mu_ ACQUIRED_BEFORE(mu_);

  Mutex mu_ ACQUIRED_BEFORE(tasks_mu_);  // guards the fields marked so
  std::vector<ForwardRule> rules_ GUARDED_BY(mu_);
  std::string last_ruleset_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
  std::vector<Finding> last_findings_ GUARDED_BY(mu_);
  std::map<std::string, uint64_t> refused_seen_ GUARDED_BY(mu_);  // rule id -> refused total
  std::vector<Finding> refusal_findings_ GUARDED_BY(mu_);
  List<RuleApplyReport> last_reports_ GUARDED_BY(mu_);
  Time last_applied_ GUARDED_BY(mu_);
  std::shared_ptr<OneShot> rollback_cancel_ GUARDED_BY(mu_);
  Time rollback_deadline_ GUARDED_BY(mu_);
  firewallSnapshot rollback_snapshot_ GUARDED_BY(mu_);  // what a pending rollback restores

  const std::string state_dir_;
  std::vector<resolvedRule> last_resolved_ GUARDED_BY(mu_);  // of the last successful apply
  bool forwarding_loaded_ GUARDED_BY(mu_) = false;           // a real apply or restore succeeded
  int64_t loaded_fingerprint_ GUARDED_BY(mu_) = -1;          // its structure; -1 when unknown
  // What this process loaded into the forwarding table, for the next delta;
  // null until the first whole load (and after a drift).
  std::shared_ptr<const TableModel> applied_model_ GUARDED_BY(mu_);
  // The kernel's object count minus the model's, as found after a whole load.
  int64_t model_offset_ GUARDED_BY(mu_) = 0;
  enum class guardState { unknown, present, absent };
  guardState guard_state_ GUARDED_BY(mu_) = guardState::unknown;
  bool guard_installed_ GUARDED_BY(mu_) = false;  // a strict apply loaded the guard in this process
  bool guard_rolled_back_ GUARDED_BY(mu_) = false;
  Time guard_retry_at_ GUARDED_BY(mu_);
  Duration guard_backoff_ GUARDED_BY(mu_) = kGuardRetryInitial;

  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex tasks_mu_;
  std::vector<task> tasks_ GUARDED_BY(tasks_mu_);

  ProbeMap last_probes_ GUARDED_BY(mu_);  // of the last apply, for reports made after it
  const bool health_thread_;
  // Last: stopped first, before anything its thread's calls use.
  std::unique_ptr<HealthChecker> checker_;
};

}  // namespace fm::nft
