// What the agent loop needs from the nftables engine, as a small interface so
// that the loop can be exercised with a fake; NFTEngine is the real one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/checks/node_checks.h"
#include "agent/nft/manager.h"
#include "common/error.h"
#include "common/records.h"

namespace fm::agent {

class Engine {
 public:
  virtual ~Engine() = default;
  // Makes rules current; an error when they could not be applied.
  virtual Status Apply(const std::vector<ForwardRule>& rules) = 0;
  virtual int RuleCount() = 0;
  virtual List<RuleCounter> Counters() = 0;
  virtual List<Finding> Diagnostics() = 0;
  virtual List<RuleApplyReport> Reports() = 0;
  virtual std::string RulesetPreview() = 0;
  // "managed", "strict" or "strict_pending".
  virtual std::string FirewallMode() = 0;
  // Disarms a pending strict-firewall rollback.
  virtual void ConfirmReachable() = 0;

  // Resilience hooks; the defaults do nothing, for engines without kernel
  // state.
  // At start, before anything else: a pending rollback left by an earlier
  // run is carried out (expired) or re-armed.
  virtual void RecoverPendingRollback() {}
  // At a stop: a rollback still pending is carried out.
  virtual void RollbackIfPending() {}
  // Rules from the local cache, applied at start without the panel.
  virtual Status RestoreCached(const std::vector<ForwardRule>& /*rules*/, int64_t /*fingerprint*/) {
    return {};
  }
  // Whether a start without usable cached rules must fetch and apply the
  // rules again whatever version agent.json remembers (the kernel may have
  // lost them in a reboot).
  virtual bool ReapplyAtStart() { return false; }
  // The structure of what the last apply loaded; -1 when unknown.
  virtual int64_t LoadedFingerprint() { return -1; }
  // Once per heartbeat: repairs a lost or changed table and retries a
  // rolled-back guard.
  virtual Status CheckKernel() { return {}; }
  // Once per heartbeat: the kernel facts that keep the node's rules from
  // forwarding (forwarding switched off, another firewall's forward chain,
  // conntrack drops, unanswered targets, missing routes), as findings made
  // at now.
  virtual List<Finding> KernelFindings(Time /*now*/) { return {}; }
};

// The real engine: one NFTManager.
class NFTEngine : public Engine {
 public:
  // proc_root is where the kernel checks read /proc.
  explicit NFTEngine(const nft::NFTManagerOptions& options, nft::NFTSeams seams = {},
                     const std::string& proc_root = "/proc");

  Status Apply(const std::vector<ForwardRule>& rules) override {
    rules_ = rules;
    return manager_.Apply(rules);
  }
  int RuleCount() override { return manager_.RuleCount(); }
  List<RuleCounter> Counters() override { return manager_.Counters(); }
  List<Finding> Diagnostics() override { return manager_.Diagnostics(); }
  List<RuleApplyReport> Reports() override { return manager_.Reports(); }
  std::string RulesetPreview() override { return manager_.RulesetPreview(); }
  std::string FirewallMode() override { return manager_.FirewallMode(); }
  void ConfirmReachable() override { manager_.ConfirmReachable(); }
  void RecoverPendingRollback() override { manager_.RecoverPendingRollback(); }
  void RollbackIfPending() override { manager_.RollbackIfPending(); }
  Status RestoreCached(const std::vector<ForwardRule>& rules, int64_t fingerprint) override {
    rules_ = rules;
    return manager_.RestoreCached(rules, fingerprint);
  }
  bool ReapplyAtStart() override { return !manager_.dry_run(); }
  int64_t LoadedFingerprint() override { return manager_.LoadedFingerprint(); }
  Status CheckKernel() override { return manager_.CheckKernel(); }
  List<Finding> KernelFindings(Time now) override;

 private:
  nft::NFTManager manager_;
  // The rules last handed to the manager; the checks join them with the
  // manager's reports (state, resolved target).
  std::vector<ForwardRule> rules_;
  checks::NodeChecker checker_;
};

// The checked form of the rules the kernel holds: those whose report says
// "applied", with the report's resolved target.
std::vector<checks::CheckedRule> CheckedRules(const std::vector<ForwardRule>& rules,
                                              const std::vector<RuleApplyReport>& reports);

}  // namespace fm::agent
