// The document as the store keeps it in memory, and DocTx: one operation's
// changes to it. Maps, events and scalars are held whole; of the metric and
// counter histories only the recent tail is held (what the diagnosis reads),
// the rest lives only in the database. Every change made through a DocTx is
// also recorded as rows (its ChangeSet) and can be undone, so the store
// either commits those rows or puts memory back as it was.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "panel/store/changes.h"
#include "panel/store/data.h"

namespace fm::panel {

// A counter sample without the rule id and protocol its key already gives;
// a sample filed under another rule's key keeps its whole record in foreign.
struct CounterPoint {
  Time at;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  std::shared_ptr<const RuleCounterSample> foreign;

  static CounterPoint From(std::string_view key, const RuleCounterSample& s);
  RuleCounterSample ToSample(std::string_view key) const;
};

// Of a history list kept as sample rows: the newest samples (oldest first,
// a suffix of the stored list) and what is needed to append and trim rows.
template <class S>
struct Tail {
  std::vector<S> recent;
  int64_t next_seq = 1;  // sequence number of the next appended sample
  int64_t count = 0;     // stored samples; -1 when unknown
  bool holes = false;    // stored sequence numbers may have gaps
  Time dropped_at;       // time of the newest stored sample not in recent

  // Whether recent holds every stored sample.
  bool complete() const { return count >= 0 && static_cast<size_t>(count) == recent.size(); }
};

// A target sample kept compactly: its time and indexes into its list's
// table of texts. rule is 0 for a sample of the list's own rule (the key),
// else 1 + the index of the rule id it names.
struct TargetPoint {
  Time at;
  uint16_t host = 0;
  uint16_t ip = 0;
  uint16_t rule = 0;
};

// A target history held whole (at most its cap of samples, which the
// diagnosis shows), each distinct text stored once.
struct TargetTail : Tail<TargetPoint> {
  std::vector<std::string> texts;

  // Appends s, a sample of the list of key.
  void Push(std::string_view key, const TargetIPSample& s);
  TargetIPSample Sample(std::string_view key, const TargetPoint& p) const;
  std::vector<TargetIPSample> Samples(std::string_view key) const;
  // Drops the texts no kept sample refers to, once they outnumber the kept
  // samples' texts by far.
  void Compact();

 private:
  uint16_t textIndex(std::string_view text);
};

inline const Time& SampleTime(const NodeMetricSample& s) { return s.at; }
inline const Time& SampleTime(const TargetPoint& s) { return s.at; }
inline const Time& SampleTime(const CounterPoint& s) { return s.at; }
inline const Time& SampleTime(const RuleCounterSample& s) { return s.at; }
inline const Time& SampleTime(const TargetIPSample& s) { return s.resolved_at; }

// How much of the metric and counter histories memory keeps: the samples of
// the newest window (at least the two newest). Reads that need older ones
// go to the database.
inline constexpr Duration kMemoryTailWindow = std::chrono::minutes(6);

// Keys of one map of the document grouped by a field of their records (a
// node's rules, a rule's counters, nonces by the time they were accepted):
// field value -> keys, both in order.
template <class F>
class KeyIndex {
 public:
  void Add(const F& field, const std::string& key) { groups_[field].insert(key); }
  void Remove(const F& field, const std::string& key) {
    auto it = groups_.find(field);
    if (it == groups_.end()) return;
    it->second.erase(key);
    if (it->second.empty()) groups_.erase(it);
  }
  // The keys filed under field, in key order (empty when none).
  const std::set<std::string>& Keys(const F& field) const {
    static const std::set<std::string> kNone;
    auto it = groups_.find(field);
    return it == groups_.end() ? kNone : it->second;
  }
  const std::map<F, std::set<std::string>>& groups() const { return groups_; }
  bool operator==(const KeyIndex&) const = default;

 private:
  std::map<F, std::set<std::string>> groups_;
};

// Where an event of the list is stored, and whether it is routine.
struct EventSlot {
  int64_t seq = 0;
  bool routine = false;
  bool operator==(const EventSlot&) const = default;
};

// Numbers events 1, 2, ... in list order and classes them.
std::vector<EventSlot> SlotsFor(const List<Event>& events);

struct Doc {
  Data data;  // the three history maps stay empty: see the tails
  std::map<std::string, Tail<NodeMetricSample>> metric_tails;  // node id
  std::map<std::string, Tail<CounterPoint>> counter_tails;     // "rule_id|protocol"
  std::map<std::string, TargetTail> target_tails;              // rule id; held whole
  // rule id -> keys of counter lists holding samples of that rule under a
  // key that is not the rule's own.
  std::map<std::string, std::set<std::string>> counter_foreign;
  int64_t next_event_seq = 1;
  // Of each event of data.events, in step with it: its stored sequence
  // number and class; and how many of them are routine (data.h).
  std::vector<EventSlot> event_slots;
  size_t routine_events = 0;
  Time nonces_pruned_at;  // memory only: when expired nonces were last dropped
  // Indexes over maps of data, so that reads by these fields need no walk
  // of a whole map. DocTx keeps them in step with every put and erase (and
  // its undo); IndexDoc builds them whenever a document is built whole.
  KeyIndex<std::string> rules_by_node;     // node id -> rule ids
  KeyIndex<int64_t> rules_by_billing_day;  // billing day -> ids of rules that have one
  KeyIndex<std::string> counters_by_rule;  // rule id -> counter keys
  KeyIndex<Time> nonces_by_time;           // accepted at -> "node_id|nonce"
  // The orders and filters of the paged lists (store/listing.h): an owner's
  // rules, rules newest first, nodes by name, nodes by when last seen (a
  // node never seen is not filed).
  KeyIndex<std::string> rules_by_user;  // owner user id -> rule ids
  KeyIndex<Time> rules_by_created;      // created at -> rule ids
  KeyIndex<std::string> nodes_by_name;  // node name -> node ids
  KeyIndex<Time> nodes_by_seen;         // last seen at -> node ids
};

// Sets doc.routine_events from doc.event_slots.
void CountRoutineEvents(Doc& doc);
// Builds doc's indexes afresh from its data.
void IndexDoc(Doc& doc);
// Whether doc's indexes are what IndexDoc would build (tests and debug
// checks).
bool DocIndexesMatch(const Doc& doc);

// Encodes a record as the row value (compact JSON).
template <class T>
Result<std::string> RowValue(const T& v) {
  return json::Encode(v);
}

class DocTx {
 public:
  explicit DocTx(Doc& doc) : doc_(doc) {}
  DocTx(const DocTx&) = delete;
  DocTx& operator=(const DocTx&) = delete;

  Doc& doc() { return doc_; }
  Data& data() { return doc_.data; }

  // Sets or removes one entry of a map of the document; table is the map's
  // table (schema.h). key must not refer into the value passed (a moved
  // record would leave it empty).
  template <class V>
  void Put(std::map<std::string, V>& map, std::string_view table, const std::string& key,
           std::type_identity_t<V> value) {
    auto row = RowValue(value);
    if (!row) return failWith(row.error());
    changes_.Put(table, key, std::move(*row));
    auto it = map.find(key);
    reindex(map, key, it == map.end() ? nullptr : &it->second, &value);
    if (it == map.end()) {
      map.emplace(key, std::move(value));
      undo_.push_back([&map, key] { map.erase(key); });
    } else {
      std::swap(it->second, value);
      undo_.push_back([&map, key, old = std::move(value)]() mutable { map[key] = std::move(old); });
    }
  }
  template <class V>
  void Erase(std::map<std::string, V>& map, std::string_view table, const std::string& key) {
    auto it = map.find(key);
    if (it == map.end()) return;
    reindex(map, key, &it->second, static_cast<const V*>(nullptr));
    changes_.Delete(table, key);
    undo_.push_back(
        [&map, key, old = std::move(it->second)]() mutable { map.emplace(key, std::move(old)); });
    map.erase(it);
  }

  void SetRuleVersion(int64_t v);
  // Appends e, then drops routine events beyond their cap and other events
  // older than retention before e's time.
  void AddEvent(Event e, Duration retention);

  // Appends a sample to a history list and trims the list to its cap, in
  // memory and in rows.
  void AppendMetric(const std::string& node_id, NodeMetricSample s);
  void AppendCounter(const std::string& key, const RuleCounterSample& s);
  void AppendTarget(const std::string& rule_id, const TargetIPSample& s);
  // Drops a whole list.
  void DropMetrics(const std::string& node_id);
  void DropCounters(const std::string& key);
  void DropTargets(const std::string& rule_id);
  // Drops the samples of rule_id filed under other rules' counter keys.
  void DropForeignCounterSamples(const std::string& rule_id);

  // Any further rows for the same transaction (tables beside the
  // document's); undo, when given, puts memory back if the commit fails.
  ChangeSet& changes() { return changes_; }
  void OnUndo(std::function<void()> fn) { undo_.push_back(std::move(fn)); }

  // The first encoding error, if any: the store then commits nothing.
  const std::optional<Error>& error() const { return error_; }
  // Puts memory back as it was before this transaction.
  void Undo();
  // Forgets the undo log (after a successful commit).
  void Done() { undo_.clear(); }

 private:
  void failWith(const Error& e) {
    if (!error_) error_ = e;
  }
  template <class T>
  T& touch(std::map<std::string, T>& tails, const std::string& key);

  // Keeps the document's indexes in step with one entry of map changing
  // from before to after (nullptr: absent), undone with the rest. Maps
  // without an index have nothing to do.
  template <class V>
  void reindex(const std::map<std::string, V>&, const std::string&, const V*, const V*) {}
  void reindex(const std::map<std::string, ForwardRule>& map, const std::string& key,
               const ForwardRule* before, const ForwardRule* after);
  void reindex(const std::map<std::string, RuleCounter>& map, const std::string& key,
               const RuleCounter* before, const RuleCounter* after);
  void reindex(const std::map<std::string, Node>& map, const std::string& key, const Node* before,
               const Node* after);
  void reindex(const std::map<std::string, Time>& map, const std::string& key, const Time* before,
               const Time* after);
  template <class F>
  void moveKey(KeyIndex<F>& index, const std::string& key, const F* from, const F* to);

  Doc& doc_;
  ChangeSet changes_;
  std::vector<std::function<void()>> undo_;
  std::optional<Error> error_;
};

}  // namespace fm::panel
