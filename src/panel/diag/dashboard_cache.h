// The dashboard kept up to date: each node's and each rule's findings are
// computed when their inputs change (a heartbeat, a rule or node change, a
// deleted record) and again when time alone could change them (a node going
// offline, a report or counter going stale, a sample leaving the trend
// window, an address change growing old), so that reading the dashboard
// only sums what is held. What it gives is what BuildDashboard over a fresh
// diagnosis gives at the same clock reading.
//
// The cache lives in the store (Store::setChangeObserverLocked), is told of
// every change the document takes and is used only under the store lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/records.h"
#include "common/time.h"
#include "panel/diag/dashboard.h"
#include "panel/store/store.h"

namespace fm::panel {

class DashboardCache final : public ChangeObserver {
 public:
  // Computes every entry from the store's document at its clock's now.
  explicit DashboardCache(Store& store) REQUIRES(store.mu());

  void Changed(const ChangeSet& rows) override;

  // False when the document holds records stored under keys other than
  // their own ids (hand-made data): the cache then cannot tell which
  // subjects a change touches, and the dashboard is computed afresh.
  bool exact() const { return exact_; }

  // A finding as held: those that tell of the moment of the analysis are
  // dated at each read.
  struct Held {
    Finding finding;
    bool dated_now = false;
  };
  using HeldList = std::shared_ptr<const std::vector<Held>>;

  // What a read of the dashboard takes under the store lock: the counts,
  // and the held findings to read, in order, as shared lists (never
  // changed once held: a change holds a new list) with the severity rank to
  // read of each. The findings are copied and dated by Materialize, after
  // the lock is let go.
  struct Snapshot {
    DashboardView view;  // the counts, without findings
    std::vector<std::pair<HeldList, int>> parts;
    size_t limit = 0;
    Time now;
  };

  // The dashboard at now (first bringing up to date what time changed):
  // at most limit findings, the most severe first, and when counts, the
  // number of findings of each severity. rule_version is passed through.
  Snapshot SnapshotLocked(Time now, size_t limit, bool counts, int64_t rule_version);
  static DashboardView Materialize(Snapshot snapshot);
  DashboardView ViewLocked(Time now, size_t limit, bool counts, int64_t rule_version) {
    return Materialize(SnapshotLocked(now, limit, counts, rule_version));
  }

  // First brings up to date what time changed by now.
  void RefreshLocked(Time now);

  // What the diagnosis lists filter and sort a node's entry on, as held:
  // the worst severity rank of its findings (0 when none), its health and
  // whether it is online, and the severity rank of the finding that keeps
  // its rules from forwarding (-1 when none).
  struct NodeFacts {
    int worst = 0;
    int64_t health = 0;
    bool online = false;
    int blocking = -1;
  };
  // nullptr for a node not held.
  const NodeFacts* NodeFactsOf(const std::string& id) const;
  // The worst severity rank of a rule's own findings (0 when none or not
  // held).
  int RuleWorstOf(const std::string& id) const;

 private:
  struct Entry {
    HeldList findings;
    std::array<int64_t, 4> by_rank{};  // findings per severityRank
    std::optional<Time> until;         // valid up to (not including) this time
    bool counted = false;              // online node / enabled rule
    int worst = 0;                     // the worst severityRank held
  };
  struct NodeKey {
    std::string name;
    std::string id;
    auto operator<=>(const NodeKey&) const = default;
  };
  // Newest first, then by id: the order of the rule listing.
  struct RuleKey {
    Time created_at;
    std::string id;
    bool operator<(const RuleKey& o) const {
      if (o.created_at < created_at) return true;
      if (created_at < o.created_at) return false;
      return id < o.id;
    }
  };
  struct NodeEntry : Entry {
    NodeKey key;
    NodeFacts facts;
  };
  struct RuleEntry : Entry {
    RuleKey key;
  };
  enum class Kind { kNode, kRule };
  struct Deadline {
    Time at;
    Kind kind;
    std::string id;
    bool operator<(const Deadline& o) const {
      if (at < o.at) return true;
      if (o.at < at) return false;
      if (kind != o.kind) return kind < o.kind;
      return id < o.id;
    }
  };

  void rebuildLocked(Time now) REQUIRES(store_.mu());
  void nodeLocked(const std::string& id, Time now) REQUIRES(store_.mu());
  void ruleLocked(const std::string& id, Time now) REQUIRES(store_.mu());
  void dropNode(const std::string& id);
  void dropRule(const std::string& id);
  // Adds or takes away an entry's share of the sums and indexes.
  template <class E>
  void account(const E& e, Kind kind, const std::string& id, int sign);

  Store& store_;
  bool exact_ = true;
  Time newest_;  // the latest time any entry was computed at
  std::unordered_map<std::string, NodeEntry> nodes_;
  std::unordered_map<std::string, RuleEntry> rules_;
  // Per severity rank: the subjects holding findings of that rank, in the
  // report's order.
  std::array<std::set<NodeKey>, 4> ranked_nodes_;
  std::array<std::set<RuleKey>, 4> ranked_rules_;
  std::array<int64_t, 4> findings_by_rank_{};
  int64_t online_nodes_ = 0;
  int64_t enabled_rules_ = 0;
  std::set<Deadline> deadlines_;
};

// The dashboard cache of store, made (from the whole document) on first use.
DashboardCache& dashboardCacheLocked(Store& store) REQUIRES(store.mu());

}  // namespace fm::panel
