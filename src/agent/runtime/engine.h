// What the agent loop needs from the nftables engine, as a small interface so
// that the loop can be exercised with a fake; NFTEngine is the real one.
#pragma once

#include <memory>
#include <string>
#include <vector>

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
};

// The real engine: one NFTManager.
class NFTEngine : public Engine {
 public:
  explicit NFTEngine(const nft::NFTManagerOptions& options, nft::NFTSeams seams = {})
      : manager_(options, std::move(seams)) {}

  Status Apply(const std::vector<ForwardRule>& rules) override { return manager_.Apply(rules); }
  int RuleCount() override { return manager_.RuleCount(); }
  List<RuleCounter> Counters() override { return manager_.Counters(); }
  List<Finding> Diagnostics() override { return manager_.Diagnostics(); }
  List<RuleApplyReport> Reports() override { return manager_.Reports(); }
  std::string RulesetPreview() override { return manager_.RulesetPreview(); }
  std::string FirewallMode() override { return manager_.FirewallMode(); }
  void ConfirmReachable() override { manager_.ConfirmReachable(); }

 private:
  nft::NFTManager manager_;
};

}  // namespace fm::agent
