// Notices the store raises while it ingests heartbeats or checks its nodes:
// facts an operator should hear about (a rule that failed, a firewall that
// rolled back, a quota used up, a node gone quiet). The store only collects
// them; whoever installed the sink (the alert dispatcher) turns them into
// messages, always after the store lock has been released.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"

namespace fm::panel {

struct StoreNotice {
  // "node.offline", "node.online", "rule.error", "rule.target_down",
  // "rule.target_up" (the target in detail), "firewall.rollback",
  // "rule.quota_exceeded", "user.quota_exceeded" (the user's name in
  // rule_name).
  std::string kind;
  std::string node_id;
  std::string node_name;
  std::string rule_id;
  std::string rule_name;
  std::string detail;  // the error text, finding detail or quota figures
  Time at;
};

using NoticeSink = std::function<void(std::vector<StoreNotice>)>;

// Collects notices while the store lock is held and hands them to the sink
// when it goes out of scope, but only once the operation that raised them
// has been committed (Committed()): an operation that fails or is undone
// announces nothing. Declare it before the lock guard so that it is
// destroyed, and the sink called, after the lock is released.
class NoticeBatch {
 public:
  explicit NoticeBatch(const NoticeSink& sink) : sink_(sink) {}
  ~NoticeBatch() {
    if (committed_ && sink_ && !notices_.empty()) sink_(std::move(notices_));
  }
  NoticeBatch(const NoticeBatch&) = delete;
  NoticeBatch& operator=(const NoticeBatch&) = delete;

  void Add(StoreNotice n) { notices_.push_back(std::move(n)); }
  // The notices stand: their operation's rows are stored.
  void Committed() { committed_ = true; }
  // The operation was undone: its notices never happened.
  void Drop() { notices_.clear(); }
  const std::vector<StoreNotice>& notices() const { return notices_; }

 private:
  const NoticeSink& sink_;
  std::vector<StoreNotice> notices_;
  bool committed_ = false;
};

}  // namespace fm::panel
