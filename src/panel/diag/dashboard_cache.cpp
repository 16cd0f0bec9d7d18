/*
 * Keeps, for each node and each rule in the store's document, the findings of its analysis, and
 * keeps running sums and per-rank indexes of them, so a dashboard read only walks what is held.
 * Changed maps each written row to the node or rule ids it touches and recomputes just those
 * entries. Each entry also records the earliest later time its judgement could turn; RefreshLocked
 * recomputes entries as those deadlines pass. Every entry change goes through account, which
 * removes the old entry's share before the new one is added. SnapshotLocked picks the lists to
 * read under the store lock, and Materialize copies them without it.
 */
#include "panel/diag/dashboard_cache.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "panel/diag/findings.h"
#include "panel/diag/node_analysis.h"
#include "panel/diag/rule_analysis.h"
#include "panel/diag/trends.h"
#include "panel/store/history.h"
#include "panel/store/nodes.h"
#include "panel/store/schema.h"

namespace fm::panel {
namespace {

// Findings computed with this date tell of the moment of the analysis and
// are dated at each read. No decoded time carries an offset of one second
// (RFC 3339 offsets are whole minutes), so no stored date is mistaken for it.
const Time kDatedNow = Time::FromUnix(kZeroTimeUnix + 1, 7, 1);

// The offset is compared as well as the value, so only a time carrying kDatedNow's own offset is
// taken for it.
bool isDatedNow(const Time& t) { return t == kDatedNow && t.Offset() == kDatedNow.Offset(); }

// How long a node stays online after its last heartbeat (as ListNodes).
constexpr Duration kOnlineWindow = std::chrono::seconds(90);

// The earliest of the times at which a judgement made at now may turn: each
// boundary b counts as b and as the instant after it (a test "past b" turns
// then), and only those after now matter.
class Until {
 public:
  explicit Until(Time now) : now_(now) {}
  // Example: with now at 100 and b at 150, both 150 and 151 are considered and 150 is kept; with b
  // at 100, only 101 is later than now, so it is kept.
  void At(Time b) {
    consider(b);
    consider(b.Add(Duration(1)));
  }
  const std::optional<Time>& earliest() const { return earliest_; }

 private:
  void consider(Time t) {
    // Boundaries at or before now have already been passed and cannot turn the judgement again.
    if (!(now_ < t)) return;
    if (!earliest_ || t < *earliest_) earliest_ = t;
  }
  Time now_;
  std::optional<Time> earliest_;
};

// The node as the diagnosis sees it: what the analyses read, with the
// status at now.
Node analysedNode(const Node& n, Time now) {
  // Only the fields the analyses read are copied, so other node fields never reach the findings.
  Node light;
  light.id = n.id;
  light.name = n.name;
  light.last_error = n.last_error;
  light.last_diagnostics = n.last_diagnostics;
  light.last_metrics = n.last_metrics;
  light.last_seen_at = n.last_seen_at;
  // The status is worked out from the last heartbeat at now rather than read from the record,
  // which is why the online window is also a deadline.
  light.status = NodeOnline(light, now) ? "online" : "offline";
  return light;
}

// The table a row statement of ChangeSet writes, and its key argument.
std::string_view tableOf(const RowOp& op) {
  std::string_view sql = op.sql;
  // An insert names its table after "INTO " and a delete after "FROM "; both keywords are five
  // characters long, hence the prefix of at + 5. Example: "INSERT INTO nodes (id, ...)" gives
  // "nodes". Text with neither keyword gives an empty view, which matches no table in Changed.
  size_t at = sql.find("INTO ");
  if (at == std::string_view::npos) at = sql.find("FROM ");
  if (at == std::string_view::npos) return {};
  sql.remove_prefix(at + 5);
  size_t end = 0;
  while (end < sql.size() &&
         (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_'))
    ++end;
  return sql.substr(0, end);
}

// The rule id of a counter key "rule_id|protocol".
std::string ruleOfCounterKey(const std::string& key) {
  // The last bar splits the key, so "r1|tcp" gives "r1"; a key without a bar is returned whole.
  size_t bar = key.rfind('|');
  return bar == std::string::npos ? key : key.substr(0, bar);
}

}  // namespace

DashboardCache::DashboardCache(Store& store) : store_(store) {
  store_.mu().AssertHeld();
  // Every entry is computed before the cache is first read, so the sums and deadlines start
  // complete.
  rebuildLocked(store_.clock().Now());
}

// The sums and indexes are cleared together with the entries because account only adds or
// subtracts; keeping stale totals would double-count.
void DashboardCache::rebuildLocked(Time now) {
  nodes_.clear();
  rules_.clear();
  for (auto& s : ranked_nodes_) s.clear();
  for (auto& s : ranked_rules_) s.clear();
  findings_by_rank_ = {};
  online_nodes_ = enabled_rules_ = 0;
  deadlines_.clear();
  exact_ = true;
  newest_ = now;
  const Data& d = store_.dataLocked();
  // A counter stored under a key other than "rule_id|protocol", or a report under a key other than
  // its rule id, means row keys no longer name their subjects.
  for (const auto& [k, c] : d.counters) {
    if (k != c.rule_id + "|" + c.protocol) exact_ = false;
  }
  for (const auto& [k, r] : d.rule_reports) {
    if (k != r.rule_id) exact_ = false;
  }
  for (const auto& [id, n] : d.nodes) nodeLocked(id, now);
  for (const auto& [id, r] : d.rules) ruleLocked(id, now);
}

template <class E>
void DashboardCache::account(const E& e, Kind kind, const std::string& id, int sign) {
  // A key sits in a rank's set only while its entry holds findings of that rank. Subtracting the
  // same unchanged entry with sign -1 therefore undoes its addition exactly.
  for (size_t r = 0; r < 4; ++r) {
    findings_by_rank_[r] += sign * e.by_rank[r];
    if (e.by_rank[r] == 0) continue;
    if constexpr (std::is_same_v<E, NodeEntry>) {
      if (sign > 0)
        ranked_nodes_[r].insert(e.key);
      else
        ranked_nodes_[r].erase(e.key);
    } else {
      if (sign > 0)
        ranked_rules_[r].insert(e.key);
      else
        ranked_rules_[r].erase(e.key);
    }
  }
  // A counted entry adds to the online node tally or to the enabled rule tally, depending on E.
  if (e.counted) {
    (std::is_same_v<E, NodeEntry> ? online_nodes_ : enabled_rules_) += sign;
  }
  // The deadline is keyed by time, kind and id, so erasing with the same held until finds the one
  // inserted.
  if (e.until) {
    if (sign > 0)
      deadlines_.insert(Deadline{*e.until, kind, id});
    else
      deadlines_.erase(Deadline{*e.until, kind, id});
  }
}

void DashboardCache::dropNode(const std::string& id) {
  auto it = nodes_.find(id);
  // A subject that is not held has no share to remove.
  if (it == nodes_.end()) return;
  // The share is removed while the entry still exists, since account reads it.
  account(it->second, Kind::kNode, id, -1);
  nodes_.erase(it);
}

void DashboardCache::dropRule(const std::string& id) {
  auto it = rules_.find(id);
  if (it == rules_.end()) return;
  account(it->second, Kind::kRule, id, -1);
  rules_.erase(it);
}

namespace {

template <class E>
void hold(E& e, std::vector<Finding> findings) {
  // A fresh list is built each time and an existing one is never edited, so a Snapshot taken
  // earlier keeps reading the list it was given.
  auto held = std::make_shared<std::vector<DashboardCache::Held>>();
  held->reserve(findings.size());
  for (Finding& f : findings) {
    // The rank indexes by_rank directly, so it must lie in 0..3.
    const int rank = severityRank(f.severity);
    ++e.by_rank[static_cast<size_t>(rank)];
    e.worst = std::max(e.worst, rank);
    // Only findings created with kDatedNow are marked; any other created_at is kept as it stands.
    const bool now_dated = isDatedNow(f.created_at);
    held->push_back({std::move(f), now_dated});
  }
  e.findings = std::move(held);
}

}  // namespace

void DashboardCache::nodeLocked(const std::string& id, Time now) {
  // The entry is dropped first, so a node that is no longer in the document ends with no entry and
  // no deadline.
  dropNode(id);
  const Data& d = store_.dataLocked();
  auto it = d.nodes.find(id);
  if (it == d.nodes.end()) return;
  if (it->second.id != id) exact_ = false;
  // newest_ lets Changed and RefreshLocked tell when the clock has gone back.
  if (newest_ < now) newest_ = now;
  const Node node = analysedNode(it->second, now);

  std::vector<NodeMetricSample> samples;
  // Only metric samples inside the recent window feed the trend.
  if (auto t = store_.docLocked().metric_tails.find(id); t != store_.docLocked().metric_tails.end())
    recentMetricsLocked(store_, id, t->second, now.Add(-kRecentWindow), samples);
  const NodeTrend trend = buildNodeTrend(samples, now);
  // The analyses are dated kDatedNow so that hold can mark the findings for redating at each read.
  std::vector<Finding> findings = analyzeNode(node, kDatedNow);
  std::vector<Finding> more = analyzeNodeTrend(trend, node, kDatedNow);
  findings.insert(findings.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));

  Until until(now);
  // The node turns offline at last_seen_at plus 90 seconds, and each sample leaves the trend once
  // it is older than kRecentWindow. Example: a heartbeat at 10:00:00 read at 10:00:30 gives a
  // deadline of 10:01:30.
  if (node.last_seen_at) until.At(node.last_seen_at->Add(kOnlineWindow));
  for (const NodeMetricSample& s : samples) until.At(s.at.Add(kRecentWindow));

  NodeEntry e;
  e.key = NodeKey{node.name, id};
  e.counted = node.status == kNodeOnline;
  e.until = until.earliest();
  e.facts.health = nodeHealth(node.status, findings);
  e.facts.online = e.counted;
  if (const Finding* blocking = blockingFinding(findings)) {
    e.facts.blocking = severityRank(blocking->severity);
  }
  hold(e, std::move(findings));
  // This is copied after hold because hold is what computes worst.
  e.facts.worst = e.worst;
  account(e, Kind::kNode, id, +1);
  nodes_.emplace(id, std::move(e));
}

void DashboardCache::ruleLocked(const std::string& id, Time now) {
  // A rule without a report is analysed against this default report, so analyzeRule always gets a
  // reference.
  static const RuleApplyReport kNoReport;
  dropRule(id);
  const Doc& doc = store_.docLocked();
  const Data& d = doc.data;
  auto it = d.rules.find(id);
  if (it == d.rules.end()) return;
  const ForwardRule& rule = it->second;
  if (rule.id != id) exact_ = false;
  if (newest_ < now) newest_ = now;
  Until until(now);

  std::optional<Node> node;
  // The rule's findings read its node's status, so the node's online deadline also bounds the rule
  // entry.
  if (auto n = d.nodes.find(rule.node_id); n != d.nodes.end()) {
    node = analysedNode(n->second, now);
    if (node->last_seen_at) until.At(node->last_seen_at->Add(kOnlineWindow));
  }
  std::vector<RuleCounter> counters;
  for (const std::string& key : doc.counters_by_rule.Keys(id)) {
    const RuleCounter& c = d.counters.at(key);
    counters.push_back(c);
    // A counter's status goes stale kRuleStatusStaleAfter after its last update.
    until.At(c.updated_at.Add(kRuleStatusStaleAfter));
  }
  const RuleApplyReport* report = &kNoReport;
  if (auto r = d.rule_reports.find(id); r != d.rule_reports.end()) {
    report = &r->second;
    if (report->rule_id != id) exact_ = false;
    until.At(report->checked_at.Add(kRuleStatusStaleAfter));
    until.At(report->checked_at.Add(kNoTrafficAfter));
  }
  std::map<std::string, std::vector<RuleCounterSample>> history;
  // Counter history keys are "id|tcp" and "id|udp"; a protocol without a tail is left out of
  // history.
  for (std::string_view proto : {"tcp", "udp"}) {
    std::string key = id;
    key += '|';
    key += proto;
    auto t = doc.counter_tails.find(key);
    if (t == doc.counter_tails.end()) continue;
    std::vector<RuleCounterSample>& samples = history[key];
    recentCountersLocked(store_, key, t->second, now.Add(-kRecentWindow), samples);
    for (const RuleCounterSample& s : samples) until.At(s.at.Add(kRecentWindow));
  }
  const List<RuleCounterRate> rates = buildRuleCounterRates(id, history, now);
  std::vector<TargetIPSample> targets;
  if (auto t = doc.target_tails.find(id); t != doc.target_tails.end()) {
    // At most the two newest target samples are read. The address-change finding fades
    // kAddressChangeRecent after the last sample read.
    recentTargetsLocked(id, t->second, 2, targets);
    if (!targets.empty()) until.At(targets.back().resolved_at.Add(kAddressChangeRecent));
  }

  std::vector<Finding> findings =
      analyzeRule(counters, rule, node ? &*node : nullptr, *report, now, kDatedNow);
  std::vector<Finding> more = analyzeRuleTrend(rates, targets, rule, now, kDatedNow);
  findings.insert(findings.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
  // What the node's agent found about this rule (only its own node speaks
  // for it), as the whole diagnosis adds it.
  if (node && rule.enabled) {
    for (const Finding& f : node->last_diagnostics) {
      if (f.rule_id == id) findings.push_back(f);
    }
  }

  RuleEntry e;
  // RuleKey sorts newest first, so the rule lists within each rank follow the rule listing.
  e.key = RuleKey{rule.created_at, id};
  e.counted = rule.enabled;
  e.until = until.earliest();
  hold(e, std::move(findings));
  account(e, Kind::kRule, id, +1);
  rules_.emplace(id, std::move(e));
}

void DashboardCache::Changed(const ChangeSet& rows) {
  store_.mu().AssertHeld();  // the store calls this under its lock
  std::set<std::string> nodes, rules;
  const Data& d = store_.dataLocked();
  for (const RowOp& op : rows.ops()) {
    // Only rows whose first argument is a string key can be mapped to a subject.
    if (op.args.empty()) continue;
    const std::string* key = std::get_if<std::string>(&op.args[0]);
    if (key == nullptr) continue;
    const std::string_view table = tableOf(op);
    if (table == schema::kNodes || table == schema::kMetricSamples) {
      nodes.insert(*key);
    } else if (table == schema::kRules || table == schema::kRuleReports ||
               table == schema::kTargetSamples) {
      rules.insert(*key);
      if (table == schema::kRuleReports) {
        if (auto r = d.rule_reports.find(*key);
            r != d.rule_reports.end() && r->second.rule_id != *key)
          exact_ = false;
      }
    } else if (table == schema::kCounters) {
      // The split key covers a deleted counter that can no longer be looked up. The stored
      // counter's own rule id is added as well, in case the two differ.
      rules.insert(ruleOfCounterKey(*key));
      if (auto c = d.counters.find(*key); c != d.counters.end()) {
        if (*key != c->second.rule_id + "|" + c->second.protocol) exact_ = false;
        rules.insert(c->second.rule_id);
      }
    } else if (table == schema::kCounterSamples) {
      rules.insert(ruleOfCounterKey(*key));
    }
  }
  // Rows in other tables change no held entry, and the clock is not read for them.
  if (nodes.empty() && rules.empty()) return;
  const Time now = store_.clock().Now();
  // Entries were judged at newest_, so deadlines computed then may lie behind a now that is
  // earlier.
  if (now < newest_) {
    rebuildLocked(now);  // the clock went back: every judgement is made again
    return;
  }
  // Nodes go first and add their rules to the set, so a rule both written and affected by its node
  // is still recomputed only once.
  for (const std::string& id : nodes) {
    nodeLocked(id, now);
    // A rule's findings name its node and read its status.
    for (const std::string& rid : store_.docLocked().rules_by_node.Keys(id)) rules.insert(rid);
  }
  for (const std::string& id : rules) ruleLocked(id, now);
}

void DashboardCache::RefreshLocked(Time now) {
  store_.mu().AssertHeld();
  if (now < newest_) {
    rebuildLocked(now);
    return;
  }
  // Each recompute removes the due deadline, and Until only keeps times after now, so no new
  // deadline is due and the loop ends. Example: deadlines at 5 and 9 with now 7 recompute only the
  // first.
  while (!deadlines_.empty() && !(now < deadlines_.begin()->at)) {
    const Deadline next = *deadlines_.begin();
    if (next.kind == Kind::kNode) {
      nodeLocked(next.id, now);
    } else {
      ruleLocked(next.id, now);
    }
  }
}

// The pointer refers into nodes_ and is invalid once that node's entry is dropped or recomputed.
const DashboardCache::NodeFacts* DashboardCache::NodeFactsOf(const std::string& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? nullptr : &it->second.facts;
}

// A rule that is not held and a rule without findings both give 0.
int DashboardCache::RuleWorstOf(const std::string& id) const {
  auto it = rules_.find(id);
  return it == rules_.end() ? 0 : it->second.worst;
}

DashboardCache::Snapshot DashboardCache::SnapshotLocked(Time now, size_t limit, bool counts,
                                                        int64_t rule_version) {
  store_.mu().AssertHeld();
  // Refreshing first makes the sums and lists reflect the effect of time up to now.
  RefreshLocked(now);
  const Data& d = store_.dataLocked();
  Snapshot out;
  out.limit = limit;
  out.now = now;
  DashboardView& v = out.view;
  v.nodes = static_cast<int64_t>(d.nodes.size());
  v.online_nodes = online_nodes_;
  v.rules = static_cast<int64_t>(d.rules.size());
  v.enabled_rules = enabled_rules_;
  v.rule_version = rule_version;
  if (counts) {
    // Rank 0 has no name of its own and is counted only in the total.
    v.finding_counts["critical"] = findings_by_rank_[3];
    v.finding_counts["warn"] = findings_by_rank_[2];
    v.finding_counts["info"] = findings_by_rank_[1];
    v.finding_counts["total"] =
        findings_by_rank_[0] + findings_by_rank_[1] + findings_by_rank_[2] + findings_by_rank_[3];
  }
  // The entries' lists, most severe rank first, until limit findings.
  size_t taken = 0;
  // taken grows by the findings of this rank alone, since one list holds findings of every rank.
  auto take = [&](const Entry& e, int rank) {
    out.parts.emplace_back(e.findings, rank);
    taken += static_cast<size_t>(e.by_rank[static_cast<size_t>(rank)]);
  };
  // The limit is checked between entries, so an entry is taken whole. Example: with a limit of 5,
  // a node with 3 critical and a rule with 4 critical are both taken (taken becomes 7), and
  // Materialize keeps the node's 3 and the rule's first 2.
  for (int rank = 3; rank >= 0 && taken < limit; --rank) {
    for (const NodeKey& k : ranked_nodes_[static_cast<size_t>(rank)]) {
      if (taken >= limit) break;
      take(nodes_.at(k.id), rank);
    }
    for (const RuleKey& k : ranked_rules_[static_cast<size_t>(rank)]) {
      if (taken >= limit) break;
      take(rules_.at(k.id), rank);
    }
  }
  return out;
}

DashboardView DashboardCache::Materialize(Snapshot s) {
  size_t total = 0;
  // The reserve is capped at limit, because parts may hold more findings than will be copied.
  for (const auto& [held, rank] : s.parts) total += held->size();
  std::vector<Finding> out;
  out.reserve(std::min(s.limit, total));
  for (const auto& [held, rank] : s.parts) {
    for (const Held& h : *held) {
      if (out.size() >= s.limit) break;
      // A list can appear once for each rank it holds, so each pass copies only that part's rank.
      if (severityRank(h.finding.severity) != rank) continue;
      out.push_back(h.finding);
      // A finding about the moment of the analysis is given the time of the read.
      if (h.dated_now) out.back().created_at = s.now;
    }
  }
  DashboardView v = std::move(s.view);
  v.findings = List<Finding>(std::move(out));
  // The list is marked present even when empty, so an empty dashboard still carries findings.
  v.findings.SetPresent(true);
  return v;
}

DashboardCache& dashboardCacheLocked(Store& store) {
  // An installed DashboardCache is reused. Otherwise a new one is built from the whole document,
  // and the store keeps ownership of it.
  if (auto* cache = dynamic_cast<DashboardCache*>(store.changeObserverLocked())) return *cache;
  auto cache = std::make_unique<DashboardCache>(store);
  DashboardCache& out = *cache;
  store.setChangeObserverLocked(std::move(cache));
  return out;
}

}  // namespace fm::panel
