// NFTManager: the agent's single owner of packet-filter state. It applies the
// forwarding ruleset and the optional strict firewall guard, keeps the last
// outcome (reports, findings, error, preview) for the heartbeat, and runs the
// strict firewall's rollback timer.
//
// Thread-safety: every public method may be called from any thread. One
// mutex guards the fields; a second, table-change mutex is held for a whole
// Apply and for a rollback's restore of the guard table, so a restore never
// interleaves with an Apply (lock order: table-change mutex, then fields).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/nft/dialer.h"
#include "agent/nft/probes.h"
#include "agent/nft/process_runner.h"
#include "agent/nft/resolver.h"
#include "agent/nft/signal.h"
#include "agent/nft/table_ops.h"
#include "agent/nft/types.h"
#include "common/error.h"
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
};

// Replaceable collaborators; any left empty gets the real implementation.
struct NFTSeams {
  std::shared_ptr<ProcessRunner> runner;      // PosixProcessRunner
  const Clock* clock = nullptr;               // SystemClock::Instance(); must outlive the manager
  std::shared_ptr<Resolver> resolver;         // SystemResolver
  std::shared_ptr<Dialer> dialer;             // SystemDialer
  std::shared_ptr<RollbackTimer> timer;       // SteadyRollbackTimer
  std::function<void(std::string_view)> log;  // one line to the standard-error logger
  std::string temp_dir;                       // for script files; "" = TMPDIR or /tmp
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
  // Findings of the last apply, failed TCP probes and the last error; null
  // when there is nothing to report.
  List<Finding> Diagnostics();
  // "strict_pending" while a strict rollback is armed, else the mode.
  std::string FirewallMode();
  // Disarms a pending rollback; no-op when none is pending.
  void ConfirmReachable();

  // The normalised options the manager runs with.
  const FirewallOptions& firewall() const { return firewall_; }
  bool dry_run() const { return dry_run_; }

 private:
  struct resolveOutcome {
    std::vector<resolvedRule> resolved;
    std::vector<Finding> findings;
  };
  resolveOutcome resolveRules(const std::vector<ForwardRule>& rules);
  Status applyFirewallPolicy(const std::vector<resolvedRule>& resolved);
  Status restoreFirewallSnapshot(const firewallSnapshot& snapshot);
  void armFirewallRollbackLocked(firewallSnapshot snapshot);
  void cancelFirewallRollbackLocked();
  void rollbackFirewall(const std::shared_ptr<OneShot>& signal, const firewallSnapshot& snapshot,
                        Time deadline);
  Status failLocked(std::string error, const std::vector<ForwardRule>& rules,
                    const std::vector<resolvedRule>& resolved, const ProbeMap& probes);
  void log(std::string_view line);
  Time now() const { return clock_->Now(); }
  void reapTasksLocked();

  const bool dry_run_;
  const FirewallOptions firewall_;
  std::shared_ptr<ProcessRunner> runner_;
  const Clock* clock_;
  std::shared_ptr<Resolver> resolver_;
  std::shared_ptr<Dialer> dialer_;
  std::shared_ptr<RollbackTimer> timer_;
  std::function<void(std::string_view)> log_;
  FilterPrograms programs_;

  // Held across Apply and a rollback restore; taken before mu_.
  std::mutex table_mu_;

  std::mutex mu_;  // guards everything below
  std::vector<ForwardRule> rules_;
  std::string last_ruleset_;
  std::string last_error_;
  std::vector<Finding> last_findings_;
  List<RuleApplyReport> last_reports_;
  Time last_applied_;
  std::shared_ptr<OneShot> rollback_cancel_;
  Time rollback_deadline_;

  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::vector<task> tasks_;
};

}  // namespace fm::nft
