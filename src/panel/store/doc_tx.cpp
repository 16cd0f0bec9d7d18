/*
 * Carries out DocTx's changes to the in-memory document. Each change is also recorded as rows in
 * its ChangeSet and gets an undo_ closure that reverses it, so Undo can run them newest first. Map
 * puts and erases keep the indexes in step through reindex and moveKey. Sample appends first call
 * touch, which snapshots the tail, then write a row under the tail's next sequence number and trim
 * rows and memory with TrimTail. The event log is appended to and pruned in place, with
 * event_slots kept in step. Also holds the compact sample forms (CounterPoint, TargetTail) and the
 * build and check of the whole document's indexes.
 */
#include <algorithm>
#include <optional>

#include "panel/store/doc.h"
#include "panel/store/quotas.h"
#include "panel/store/sample_rows.h"
#include "panel/store/schema.h"

namespace fm::panel {
namespace {

// True when key is exactly rule_id + "|" + protocol and protocol has no '|', so ToSample's split
// at the last '|' gives both back. For example, key "r1|tcp" for rule r1 and protocol tcp: size 6
// = 2 + 1 + 3, with the bar at index 2. Any other sample must keep its whole record.
bool PlainCounterKey(std::string_view key, const RuleCounterSample& s) {
  return s.protocol.find('|') == std::string::npos &&
         key.size() == s.rule_id.size() + 1 + s.protocol.size() && key.starts_with(s.rule_id) &&
         key[s.rule_id.size()] == '|' && key.ends_with(s.protocol);
}

// Trims the stored list to cap (rows) and memory to the newest window of at
// least two samples (window zero: memory keeps the whole list).
template <class S>
void TrimTail(Tail<S>& tail, ChangeSet& changes, std::string_view table, const std::string& key,
              size_t cap, Duration window) {
  const auto cap64 = static_cast<int64_t>(cap);
  // With the count unknown or possible gaps in the sequence numbers, next_seq - cap says nothing
  // about which rows are newest, so rows are cut by order instead. An unknown count stays -1 after
  // the cut.
  if (tail.count < 0 || tail.holes) {
    if (tail.count < 0 || tail.count > cap64) changes.TrimSamplesToNewest(table, key, cap64);
    if (tail.count > cap64) tail.count = cap64;
  } else if (tail.count > cap64) {
    // With no gaps the stored rows are numbered consecutively up to next_seq - 1, so the newest
    // cap of them start at next_seq - cap. For example, cap 100 after appending seq 150 (next_seq
    // 151) gives 51.
    changes.TrimSamples(table, key, tail.next_seq - cap64);
    tail.count = cap64;
  }
  auto& r = tail.recent;
  // First drops whatever lies beyond the cap, then, oldest first, samples older than window before
  // the newest, never going below two for age. For example, with a 6-minute window and samples at
  // minutes 0..10, the horizon is 4, so those at 0..3 go and dropped_at becomes minute 3.
  size_t drop = r.size() > cap ? r.size() - cap : 0;
  if (window > Duration::zero() && !r.empty()) {
    const Time horizon = SampleTime(r.back()).Add(-window);
    while (r.size() - drop > 2 && SampleTime(r[drop]) < horizon) ++drop;
  }
  if (drop > 0) {
    // dropped_at marks the boundary: the newest sample that now lives only in the database.
    tail.dropped_at = SampleTime(r[drop - 1]);
    r.erase(r.begin(), r.begin() + static_cast<long>(drop));
  }
}

// Whether a sample taken at at, appended to the list of t, is older than
// the list's newest (also when memory no longer holds that one): the list
// is then marked (schema::kSampleDisorder).
template <class S>
bool FallsBehind(const Tail<S>& t, const Time& at) {
  // An empty list cannot be out of order. With samples stored but none in memory, the newest
  // cannot be compared, so the list is marked anyway. Equal times count as in order.
  if (t.count == 0) return false;
  return t.recent.empty() || at < SampleTime(t.recent.back());
}

}  // namespace

CounterPoint CounterPoint::From(std::string_view key, const RuleCounterSample& s) {
  // The packed point holds no ids; only a sample whose rule id and protocol cannot be rebuilt from
  // key gets a shared copy of its whole record.
  CounterPoint p{s.at, s.packets, s.bytes, nullptr};
  if (!PlainCounterKey(key, s)) p.foreign = std::make_shared<const RuleCounterSample>(s);
  return p;
}

RuleCounterSample CounterPoint::ToSample(std::string_view key) const {
  if (foreign) return *foreign;
  // Splitting at the last '|' lets a rule id containing '|' come back whole; PlainCounterKey only
  // lets through protocols without one.
  size_t bar = key.rfind('|');
  RuleCounterSample s;
  s.at = at;
  s.rule_id = std::string(key.substr(0, bar));
  s.protocol = std::string(key.substr(bar + 1));
  s.packets = packets;
  s.bytes = bytes;
  return s;
}

void TargetTail::Push(std::string_view key, const TargetIPSample& s) {
  TargetPoint p;
  p.at = s.resolved_at;
  // Repeated hosts and IPs across samples share one entry of texts.
  p.host = textIndex(s.target_host);
  p.ip = textIndex(s.target_ip);
  // rule stays 0 for the key's own rule, so the usual sample adds no rule text.
  if (s.rule_id != key) p.rule = static_cast<uint16_t>(textIndex(s.rule_id) + 1);
  recent.push_back(p);
}

TargetIPSample TargetTail::Sample(std::string_view key, const TargetPoint& p) const {
  return TargetIPSample{p.at, p.rule == 0 ? std::string(key) : texts[p.rule - 1], texts[p.host],
                        texts[p.ip]};
}

std::vector<TargetIPSample> TargetTail::Samples(std::string_view key) const {
  std::vector<TargetIPSample> out;
  out.reserve(recent.size());
  for (const TargetPoint& p : recent) out.push_back(Sample(key, p));
  return out;
}

uint16_t TargetTail::textIndex(std::string_view text) {
  // A linear search, kept short because Compact holds texts near three per kept sample.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<uint16_t>(i);
  }
  texts.emplace_back(text);
  return static_cast<uint16_t>(texts.size() - 1);
}

// Compaction waits until texts exceed three per kept sample plus 8, for example beyond 38 texts
// for 10 samples, so most pushes return at once.
void TargetTail::Compact() {
  // Each kept sample refers to at most three texts.
  if (texts.size() <= 3 * recent.size() + 8) return;
  std::vector<std::string> kept;
  // remap[i] is the new index of old text i, or -1 until a kept sample first uses it. Texts are
  // renumbered in order of first use, oldest sample first.
  std::vector<int> remap(texts.size(), -1);
  auto map = [&](uint16_t i) {
    if (remap[i] < 0) {
      remap[i] = static_cast<int>(kept.size());
      // Each old index is mapped at most once, so moving the text out is never repeated; the
      // unused rest of texts is discarded below.
      kept.push_back(std::move(texts[i]));
    }
    return static_cast<uint16_t>(remap[i]);
  };
  for (TargetPoint& p : recent) {
    p.host = map(p.host);
    p.ip = map(p.ip);
    // rule is stored offset by one, so it is shifted down for the lookup and back up after.
    if (p.rule != 0) p.rule = static_cast<uint16_t>(map(static_cast<uint16_t>(p.rule - 1)) + 1);
  }
  texts = std::move(kept);
}

// Logs an undo for a tail before the caller changes it. An absent key is erased again; a present
// one is restored from a full copy taken here. A new tail starts with next_seq 1 and count 0. The
// Drop methods call it only to get that copy.
template <class T>
T& DocTx::touch(std::map<std::string, T>& tails, const std::string& key) {
  auto it = tails.find(key);
  if (it == tails.end()) {
    undo_.push_back([&tails, key] { tails.erase(key); });
    return tails[key];
  }
  undo_.push_back([&tails, key, saved = it->second]() mutable { tails[key] = std::move(saved); });
  return it->second;
}

std::vector<EventSlot> SlotsFor(const List<Event>& events) {
  std::vector<EventSlot> slots;
  slots.reserve(events.size());
  int64_t seq = 1;
  for (const Event& e : events) slots.push_back({seq++, IsRoutineEvent(e.action)});
  return slots;
}

void CountRoutineEvents(Doc& doc) {
  doc.routine_events =
      static_cast<size_t>(std::count_if(doc.event_slots.begin(), doc.event_slots.end(),
                                        [](const EventSlot& s) { return s.routine; }));
}

void IndexDoc(Doc& doc) {
  // All eight indexes are cleared first, so rebuilding a document that is already indexed keeps no
  // stale keys.
  doc.rules_by_node = {};
  doc.rules_by_billing_day = {};
  doc.counters_by_rule = {};
  doc.nonces_by_time = {};
  doc.rules_by_user = {};
  doc.rules_by_created = {};
  doc.nodes_by_name = {};
  doc.nodes_by_seen = {};
  for (const auto& [id, r] : doc.data.rules) {
    doc.rules_by_node.Add(r.node_id, id);
    // Rules without a billing day, and nodes never seen below, are left out of those two indexes,
    // matching what reindex files.
    if (hasBillingDay(r)) doc.rules_by_billing_day.Add(r.quota_reset_day, id);
    doc.rules_by_user.Add(r.user_id, id);
    doc.rules_by_created.Add(r.created_at, id);
  }
  for (const auto& [id, n] : doc.data.nodes) {
    doc.nodes_by_name.Add(n.name, id);
    if (n.last_seen_at) doc.nodes_by_seen.Add(*n.last_seen_at, id);
  }
  for (const auto& [key, c] : doc.data.counters) doc.counters_by_rule.Add(c.rule_id, key);
  for (const auto& [key, at] : doc.data.seen_nonces) doc.nonces_by_time.Add(at, key);
}

bool DocIndexesMatch(const Doc& doc) {
  // Only the four indexed maps are copied into a fresh document; its indexes are then built and
  // all eight are compared with doc's.
  Doc fresh;
  fresh.data.rules = doc.data.rules;
  fresh.data.counters = doc.data.counters;
  fresh.data.seen_nonces = doc.data.seen_nonces;
  fresh.data.nodes = doc.data.nodes;
  IndexDoc(fresh);
  return fresh.rules_by_node == doc.rules_by_node && fresh.rules_by_user == doc.rules_by_user &&
         fresh.rules_by_created == doc.rules_by_created &&
         fresh.nodes_by_name == doc.nodes_by_name && fresh.nodes_by_seen == doc.nodes_by_seen &&
         fresh.rules_by_billing_day == doc.rules_by_billing_day &&
         fresh.counters_by_rule == doc.counters_by_rule &&
         fresh.nonces_by_time == doc.nonces_by_time;
}

template <class F>
void DocTx::moveKey(KeyIndex<F>& index, const std::string& key, const F* from, const F* to) {
  // An unchanged field does nothing and logs no undo.
  if (from != nullptr && to != nullptr && *from == *to) return;
  std::optional<F> was, now;
  if (from != nullptr) {
    index.Remove(*from, key);
    was = *from;
  }
  if (to != nullptr) {
    index.Add(*to, key);
    now = *to;
  }
  // The undo removes the key from its new group before putting it back in the old one, the reverse
  // of the steps above. Either side may be absent, as for an insert or an erase.
  undo_.push_back([&index, key, was = std::move(was), now = std::move(now)] {
    if (now) index.Remove(*now, key);
    if (was) index.Add(*was, key);
  });
}

void DocTx::reindex(const std::map<std::string, ForwardRule>& map, const std::string& key,
                    const ForwardRule* before, const ForwardRule* after) {
  // Only the document's own rules map is indexed; a rule put into any other map of this type
  // changes no index. The same check guards the overloads below.
  if (&map != &doc_.data.rules) return;
  moveKey(doc_.rules_by_node, key, before ? &before->node_id : nullptr,
          after ? &after->node_id : nullptr);
  auto day = [](const ForwardRule* r) {
    // A rule without a billing day counts as absent from that index, so gaining or losing one adds
    // or removes the key.
    return r != nullptr && hasBillingDay(*r) ? &r->quota_reset_day : nullptr;
  };
  moveKey(doc_.rules_by_billing_day, key, day(before), day(after));
  moveKey(doc_.rules_by_user, key, before ? &before->user_id : nullptr,
          after ? &after->user_id : nullptr);
  moveKey(doc_.rules_by_created, key, before ? &before->created_at : nullptr,
          after ? &after->created_at : nullptr);
}

void DocTx::reindex(const std::map<std::string, Node>& map, const std::string& key,
                    const Node* before, const Node* after) {
  if (&map != &doc_.data.nodes) return;
  moveKey(doc_.nodes_by_name, key, before ? &before->name : nullptr,
          after ? &after->name : nullptr);
  auto seen = [](const Node* n) {
    // A node not yet seen has no entry in nodes_by_seen.
    return n != nullptr && n->last_seen_at ? &*n->last_seen_at : nullptr;
  };
  moveKey(doc_.nodes_by_seen, key, seen(before), seen(after));
}

void DocTx::reindex(const std::map<std::string, RuleCounter>& map, const std::string& key,
                    const RuleCounter* before, const RuleCounter* after) {
  if (&map != &doc_.data.counters) return;
  moveKey(doc_.counters_by_rule, key, before ? &before->rule_id : nullptr,
          after ? &after->rule_id : nullptr);
}

void DocTx::reindex(const std::map<std::string, Time>& map, const std::string& key,
                    const Time* before, const Time* after) {
  if (&map != &doc_.data.seen_nonces) return;
  moveKey(doc_.nonces_by_time, key, before, after);
}

void DocTx::SetRuleVersion(int64_t v) {
  Data& d = doc_.data;
  // The undo restores the old version; the meta row holds the new one as decimal text.
  undo_.push_back([&d, old = d.rule_version] { d.rule_version = old; });
  d.rule_version = v;
  changes_.Put(schema::kMeta, "rule_version", std::to_string(v));
}

void DocTx::AddEvent(Event e, Duration retention) {
  // Encoding comes first, so a failed encoding leaves memory, rows and the sequence counter
  // untouched.
  auto row = RowValue(e);
  if (!row) return failWith(row.error());
  Data& d = doc_.data;
  std::vector<EventSlot>& slots = doc_.event_slots;
  // The sequence number is taken even if this event is later pruned; the undo gives it back.
  const int64_t seq = doc_.next_event_seq++;
  changes_.AppendEvent(seq, std::move(*row));
  // The marker row is written only when the list goes from null to present; was_null lets the undo
  // make it null again.
  if (d.events.IsNull()) changes_.Put(schema::kMeta, "events_present", "true");
  const bool was_null = d.events.IsNull();
  const bool routine = IsRoutineEvent(e.action);
  // cutoff is measured from the new event's time, not from the clock.
  const Time cutoff = e.created_at.Add(-retention);
  d.events.push_back(std::move(e));
  d.events.SetPresent(true);
  slots.push_back({seq, routine});
  if (routine) ++doc_.routine_events;

  // The list runs oldest first: the walk stops at the first event within
  // the retention once no routine event is still over the cap.
  size_t excess = doc_.routine_events > kMaxEvents ? doc_.routine_events - kMaxEvents : 0;
  // Each dropped event with its index before this call and its slot, kept for the undo.
  struct Dropped {
    size_t index;
    Event event;
    EventSlot slot;
  };
  std::vector<Dropped> dropped;
  size_t kept = 0;
  size_t i = 0;
  // The last element, the event just added, is never visited, so it is never dropped.
  for (; i + 1 < d.events.size(); ++i) {
    const bool old = d.events[i].created_at.Before(cutoff);
    if (!old && excess == 0) break;
    bool drop = false;
    // Routine events go only to meet the count, oldest first, even when past retention; other
    // events go only for age.
    if (slots[i].routine) {
      if (excess > 0) {
        drop = true;
        --excess;
      }
    } else {
      drop = old;
    }
    if (drop) {
      changes_.DeleteEvent(slots[i].seq);
      dropped.push_back({i, std::move(d.events[i]), slots[i]});
    } else {
      // Kept events slide down over dropped ones. For example, with events old, old-routine,
      // recent-routine and no excess, the first is dropped, the second moves to index 0, and the
      // walk breaks at index 2.
      if (kept != i) {
        d.events[kept] = std::move(d.events[i]);
        slots[kept] = slots[i];
      }
      ++kept;
    }
  }
  if (!dropped.empty()) {
    for (const Dropped& x : dropped) doc_.routine_events -= x.slot.routine;
    // Events from i on, which the walk never reached, move down to follow the kept ones, and the
    // leftover end is cut. The slots get the same moves so they stay in step.
    d.events.erase(std::move(d.events.begin() + static_cast<long>(i), d.events.end(),
                             d.events.begin() + static_cast<long>(kept)),
                   d.events.end());
    slots.erase(std::move(slots.begin() + static_cast<long>(i), slots.end(),
                          slots.begin() + static_cast<long>(kept)),
                slots.end());
  }
  // This undo assumes the event added here is still last, which holds because Undo runs entries
  // newest first. Dropped events go back at their old indexes in ascending order, each insert
  // restoring the positions the later ones count on.
  undo_.push_back([this, &d, was_null, dropped = std::move(dropped)]() mutable {
    std::vector<EventSlot>& slots = doc_.event_slots;
    if (slots.back().routine) --doc_.routine_events;
    d.events.pop_back();
    slots.pop_back();
    for (Dropped& x : dropped) {
      d.events.insert(d.events.begin() + static_cast<long>(x.index), std::move(x.event));
      slots.insert(slots.begin() + static_cast<long>(x.index), x.slot);
      doc_.routine_events += x.slot.routine;
    }
    if (was_null) d.events.SetPresent(false);
    --doc_.next_event_seq;
  });
}

void DocTx::AppendMetric(const std::string& node_id, NodeMetricSample s) {
  // The row is encoded before touch, so a failed encoding logs no undo and leaves the tail as it
  // was.
  auto row = SampleRow(node_id, s);
  if (!row) return failWith(row.error());
  Tail<NodeMetricSample>& t = touch(doc_.metric_tails, node_id);
  // Disorder is checked before appending, against the previous newest sample.
  if (FallsBehind(t, s.at)) changes_.MarkSampleDisorder(schema::kMetricSamples, node_id);
  changes_.AppendSample(schema::kMetricSamples, node_id, t.next_seq++, std::move(*row));
  // An unknown count stays unknown, and TrimTail then cuts rows by order.
  if (t.count >= 0) ++t.count;
  t.recent.push_back(std::move(s));
  TrimTail(t, changes_, schema::kMetricSamples, node_id, kMetricHistoryCap, kMemoryTailWindow);
}

void DocTx::AppendCounter(const std::string& key, const RuleCounterSample& s) {
  auto row = SampleRow(key, s);
  if (!row) return failWith(row.error());
  Tail<CounterPoint>& t = touch(doc_.counter_tails, key);
  if (FallsBehind(t, s.at)) changes_.MarkSampleDisorder(schema::kCounterSamples, key);
  changes_.AppendSample(schema::kCounterSamples, key, t.next_seq++, std::move(*row));
  if (t.count >= 0) ++t.count;
  // The point keeps the whole sample only when key is not its rule's own.
  t.recent.push_back(CounterPoint::From(key, s));
  TrimTail(t, changes_, schema::kCounterSamples, key, kCounterHistoryCap, kMemoryTailWindow);
}

void DocTx::AppendTarget(const std::string& rule_id, const TargetIPSample& s) {
  auto row = SampleRow(rule_id, s);
  if (!row) return failWith(row.error());
  TargetTail& t = touch(doc_.target_tails, rule_id);
  if (FallsBehind(t, s.resolved_at)) changes_.MarkSampleDisorder(schema::kTargetSamples, rule_id);
  changes_.AppendSample(schema::kTargetSamples, rule_id, t.next_seq++, std::move(*row));
  if (t.count >= 0) ++t.count;
  t.Push(rule_id, s);
  // With window zero, memory keeps every target sample up to the cap; Compact then sheds texts no
  // kept sample uses.
  TrimTail(t, changes_, schema::kTargetSamples, rule_id, kTargetHistoryCap, Duration::zero());
  t.Compact();
}

void DocTx::DropMetrics(const std::string& node_id) {
  if (!doc_.metric_tails.contains(node_id)) return;
  // touch is called only for its undo copy; the tail is erased right after.
  touch(doc_.metric_tails, node_id);
  doc_.metric_tails.erase(node_id);
  changes_.DropSamples(schema::kMetricSamples, node_id);
}

void DocTx::DropCounters(const std::string& key) {
  if (!doc_.counter_tails.contains(key)) return;
  touch(doc_.counter_tails, key);
  doc_.counter_tails.erase(key);
  changes_.DropSamples(schema::kCounterSamples, key);
  changes_.Exec("DELETE FROM counter_foreign WHERE k = ?1", {key});
}

void DocTx::DropTargets(const std::string& rule_id) {
  if (!doc_.target_tails.contains(rule_id)) return;
  touch(doc_.target_tails, rule_id);
  doc_.target_tails.erase(rule_id);
  changes_.DropSamples(schema::kTargetSamples, rule_id);
}

void DocTx::DropForeignCounterSamples(const std::string& rule_id) {
  auto f = doc_.counter_foreign.find(rule_id);
  if (f == doc_.counter_foreign.end()) return;
  for (const std::string& key : f->second) {
    // Foreign samples keep their JSON; packed rows are the key's own.
    changes_.Exec(
        "DELETE FROM counter_samples WHERE k = ?1 AND CASE WHEN substr(v, 1, 1) = '{' THEN "
        "json_extract(v, '$.rule_id') END = ?2",
        {key, rule_id});
    changes_.Exec("DELETE FROM counter_foreign WHERE k = ?1 AND rule_id = ?2", {key, rule_id});
    // Rows leave the middle of the list, so the table is marked as having gaps and the tail in
    // memory loses its count; TrimTail then trims it by order.
    changes_.MarkSampleGaps(schema::kCounterSamples, key);
    // Keys whose tail is not in memory change only in rows.
    if (!doc_.counter_tails.contains(key)) continue;
    Tail<CounterPoint>& t = touch(doc_.counter_tails, key);
    std::erase_if(t.recent, [&](const CounterPoint& p) {
      return p.foreign != nullptr && p.foreign->rule_id == rule_id;
    });
    t.count = -1;
    t.holes = true;
  }
  // The undo restores rule_id's whole key set; the entry is erased once the rows are queued.
  undo_.push_back([this, rule_id, keys = f->second] { doc_.counter_foreign[rule_id] = keys; });
  doc_.counter_foreign.erase(f);
}

void DocTx::Undo() {
  // Entries run newest first, so each undo sees the state its own change left, and a tail touched
  // twice ends at its first snapshot. Clearing makes a second Undo do nothing.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) (*it)();
  undo_.clear();
}

}  // namespace fm::panel
