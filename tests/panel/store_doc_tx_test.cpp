// DocTx on its own, without a database: what each change records as rows,
// and that undo puts the document back exactly.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/json.h"
#include "panel/store/doc.h"
#include "panel/store/persist.h"
#include "panel/store/schema.h"
#include "panel/store_test_doc.h"

namespace fm::panel {
namespace {

// Base time for every sample, event and nonce below, and the time the test document is built at.
const Time kT0 = Time::FromUnix(1700000000);

// The whole memory state as text, tails included.
std::string State(const Doc& doc) {
  // Starts with the encoded data, then appends every tail, foreign-sample list, index and event
  // slot. Any in-memory difference left by a change or an undo then shows up as a different
  // string.
  std::string s = *json::Encode(doc.data);
  for (const auto& [k, t] : doc.metric_tails) {
    s += "|m" + k + *json::Encode(t.recent) + std::to_string(t.next_seq) + std::to_string(t.count) +
         t.dropped_at.Format();
  }
  // Each recent counter point is turned back into a full sample with its key before encoding, so
  // the key is part of the compared text.
  for (const auto& [k, t] : doc.counter_tails) {
    s += "|c" + k + std::to_string(t.recent.size()) + std::to_string(t.next_seq) +
         std::to_string(t.count);
    for (const auto& p : t.recent) s += *json::Encode(p.ToSample(k));
  }
  // Target tails are compared through Samples(k), which rebuilds full samples from the tail.
  for (const auto& [k, t] : doc.target_tails) {
    s += "|t" + k + *json::Encode(t.Samples(k)) + std::to_string(t.next_seq);
  }
  for (const auto& [r, keys] : doc.counter_foreign) {
    s += "|f" + r;
    for (const auto& k : keys) s += "," + k;
  }
  // Writes each index group as its field, converted to text by field_text, followed by its keys.
  // The four indexes thus join the comparison.
  auto index = [&s](std::string_view name, const auto& idx, auto field_text) {
    for (const auto& [field, keys] : idx.groups()) {
      s += "|" + std::string(name) + field_text(field);
      for (const auto& k : keys) s += "," + k;
    }
  };
  auto same = [](const std::string& f) { return f; };
  index("n", doc.rules_by_node, same);
  index("b", doc.rules_by_billing_day, [](int64_t d) { return std::to_string(d); });
  index("r", doc.counters_by_rule, same);
  index("a", doc.nonces_by_time, [](const Time& t) { return t.Format(); });
  // Event bookkeeping is compared too: the next sequence number, the count of routine events, and
  // each slot's sequence marked "r" when routine.
  s += "|e" + std::to_string(doc.next_event_seq) + "," + std::to_string(doc.routine_events);
  for (const EventSlot& e : doc.event_slots)
    s += "," + std::to_string(e.seq) + (e.routine ? "r" : "");
  return s;
}

// Each case starts from a fresh document at its caps. The change must record at least min_ops row
// operations without error, alter the state and keep the indexes matching; Undo must then restore
// the exact prior State.
TEST(DocTx, UndoRestoresEveryKindOfChange) {
  struct Case {
    const char* name;
    std::function<void(DocTx&)> change;
    size_t min_ops;
  };
  const Case cases[] = {
      {"put new and changed entries",
       [](DocTx& tx) {
         // A new settings key and a changed existing user: one insert and one replacement.
         tx.Put(tx.data().settings, schema::kSettings, "new", "x");
         User u = tx.data().users.at("usr_admin");
         u.disabled = true;
         tx.Put(tx.data().users, schema::kUsers, u.id, u);
       },
       2},
      {"erase entries",
       [](DocTx& tx) {
         tx.Erase(tx.data().sessions, schema::kSessions, "hash-of-token");
         tx.Erase(tx.data().rules, schema::kRules, "rul_0_0");
         // Erasing a key that is not there must not set tx.error().
         tx.Erase(tx.data().rules, schema::kRules, "no-such-rule");
       },
       2},
      {"rules moved, added and removed, their counters and nonces",
       [](DocTx& tx) {
         Data& d = tx.data();
         // Changing the node, traffic limit and billing day moves the rule in both rules_by_node
         // and rules_by_billing_day.
         ForwardRule moved = d.rules.at("rul_0_0");
         moved.node_id = "nod_1";
         moved.traffic_limit = 1000;
         moved.quota_reset_day = 3;
         tx.Put(d.rules, schema::kRules, moved.id, moved);
         ForwardRule added = moved;
         added.id = "rul_new";
         added.node_id = "nod_new";
         tx.Put(d.rules, schema::kRules, added.id, added);
         added.quota_reset_day = 0;  // no billing day any more
         tx.Put(d.rules, schema::kRules, added.id, added);
         tx.Erase(d.rules, schema::kRules, "rul_1_1");
         // A counter under a key not shaped "rule|protocol". Undo must still remove it and its
         // index entry.
         tx.Put(d.counters, schema::kCounters, "odd-key", RuleCounter{"rul_new", "tcp", 1, 2, kT0});
         tx.Erase(d.counters, schema::kCounters, "rul_0_1|tcp");
         // The nonce is changed and then erased in the same transaction; undo must walk both steps
         // back to the original entry.
         tx.Put(d.seen_nonces, schema::kSeenNonces, "nod_0|abc", kT0.Add(std::chrono::hours(1)));
         tx.Put(d.seen_nonces, schema::kSeenNonces, "nod_1|new", kT0);
         tx.Erase(d.seen_nonces, schema::kSeenNonces, "nod_0|abc");
       },
       9},
      {"routine events past their cap, other events past their age",
       [](DocTx& tx) {
         const Duration retention = std::chrono::days(90);
         auto event = [](std::string id, std::string action, Time at) {
           Event e;
           e.id = std::move(id);
           e.action = std::move(action);
           e.created_at = at;
           return e;
         };
         // Three routine logins on a document already holding kMaxEvents routine events force old
         // routine events out. The routine count stays at kMaxEvents.
         for (int i = 0; i < 3; ++i) {
           tx.AddEvent(
               event("evt_new" + std::to_string(i), "auth.login", kT0.Add(std::chrono::hours(3))),
               retention);
         }
         tx.AddEvent(event("evt_rule", "rule.save", kT0), retention);
         tx.AddEvent(event("evt_late", "settings.update", kT0.Add(std::chrono::days(91))),
                     retention);
         // Non-routine events are kept past the routine cap, so the list holds kMaxEvents + 1.
         // evt_late, the newest, is last.
         EXPECT_EQ(tx.data().events.size(), kMaxEvents + 1);
         EXPECT_EQ(tx.data().events.back().id, "evt_late");
         EXPECT_EQ(tx.data().events[kMaxEvents - 1].id, "evt_new2");
         EXPECT_EQ(tx.doc().routine_events, kMaxEvents);
       },
       9},
      {"samples past the caps",
       [](DocTx& tx) {
         // Appends to tails already at their caps, which forces trims, plus a first sample for a
         // node with no tail yet.
         tx.AppendMetric("nod_0", NodeMetricSample{kT0.Add(std::chrono::hours(5)), {}});
         tx.AppendCounter("rul_0_0|tcp", RuleCounterSample{kT0.Add(std::chrono::hours(5)),
                                                           "rul_0_0", "tcp", 1, 2});
         tx.AppendTarget("rul_0_0", TargetIPSample{kT0, "rul_0_0", "h", "192.0.2.250"});
         tx.AppendMetric("nod_new", NodeMetricSample{kT0, {}});
       },
       7},
      {"drop lists and a rule's samples under other keys",
       [](DocTx& tx) {
         tx.DropMetrics("nod_1");
         tx.DropCounters("rul_1_0|udp");
         tx.DropTargets("rul_1_1");
         tx.DropForeignCounterSamples("rul_0_1");
         // SetRuleVersion is undone with the drops, so the version is part of the restored
         // document.
         tx.SetRuleVersion(99);
       },
       5},
  };
  for (const auto& c : cases) {
    // A fresh copy per case, so no case sees another's changes.
    Data d = testing::DocumentAtCaps(kT0);
    // A sample of rule rul_0_1 filed under another rule's key.
    d.counter_history["rul_0_0|tcp"].push_back(
        RuleCounterSample{kT0.Add(std::chrono::hours(3)), "rul_0_1", "tcp", 7, 8});
    // DocFromData builds the tails and indexes that State and DocIndexesMatch read.
    Doc doc = DocFromData(std::move(d));
    const std::string before = State(doc);
    // The transaction changes doc in place, which is why State(doc) differs before Undo.
    DocTx tx(doc);
    c.change(tx);
    EXPECT_FALSE(tx.error()) << c.name;
    EXPECT_GE(tx.changes().size(), c.min_ops) << c.name;
    EXPECT_NE(State(doc), before) << c.name;
    EXPECT_TRUE(DocIndexesMatch(doc)) << c.name;
    tx.Undo();
    EXPECT_EQ(State(doc), before) << c.name;
    EXPECT_TRUE(DocIndexesMatch(doc)) << c.name;
  }
}

// In the test document, nod_0 holds rul_0_0 and rul_0_1, nod_1 holds rul_1_0 and rul_1_1, and rule
// rul_1_0 has tcp and udp counters.
TEST(DocTx, IndexesFollowPutsAndErases) {
  Doc doc = DocFromData(testing::DocumentAtCaps(kT0));
  ASSERT_TRUE(DocIndexesMatch(doc));
  EXPECT_EQ(doc.rules_by_node.Keys("nod_0"), (std::set<std::string>{"rul_0_0", "rul_0_1"}));
  EXPECT_TRUE(doc.rules_by_node.Keys("nod_unknown").empty());
  DocTx tx(doc);
  ForwardRule r = doc.data.rules.at("rul_0_1");
  r.node_id = "nod_1";
  // Moving rul_0_1 to nod_1 takes it out of nod_0's group and adds it to nod_1's within the same
  // Put.
  tx.Put(doc.data.rules, schema::kRules, r.id, r);
  EXPECT_EQ(doc.rules_by_node.Keys("nod_0"), (std::set<std::string>{"rul_0_0"}));
  EXPECT_EQ(doc.rules_by_node.Keys("nod_1"),
            (std::set<std::string>{"rul_0_1", "rul_1_0", "rul_1_1"}));
  // Erasing nod_0's last rule removes the group itself rather than leaving an empty set.
  tx.Erase(doc.data.rules, schema::kRules, "rul_0_0");
  EXPECT_FALSE(doc.rules_by_node.groups().contains("nod_0")) << "no empty groups are kept";
  tx.Erase(doc.data.counters, schema::kCounters, "rul_1_0|tcp");
  // counters_by_rule groups counter keys by rule, so erasing "rul_1_0|tcp" leaves only
  // "rul_1_0|udp".
  EXPECT_EQ(doc.counters_by_rule.Keys("rul_1_0"), (std::set<std::string>{"rul_1_0|udp"}));
  EXPECT_TRUE(DocIndexesMatch(doc));
  // Drift shows: a map changed behind DocTx's back.
  doc.data.rules.erase("rul_1_1");
  EXPECT_FALSE(DocIndexesMatch(doc));
}

// Appends one sample more than the cap to an empty document, 30 s apart. The last recorded row op
// must then be the trim of the oldest.
TEST(DocTx, AppendsNumberSamplesAndTrimBelowTheCap) {
  Doc doc;
  DocTx tx(doc);
  // Sequence numbers start at 1, so the samples get 1 to cap + 1. next_seq ends at cap + 2, and
  // the trim deletes seq below 2.
  for (size_t i = 0; i < kCounterHistoryCap + 1; ++i) {
    tx.AppendCounter("r|tcp", RuleCounterSample{kT0.Add(std::chrono::seconds(30 * (int64_t)i)), "r",
                                                "tcp", i, i});
  }
  const auto& ops = tx.changes().ops();
  const RowOp& trim = ops.back();
  EXPECT_EQ(trim.sql, "DELETE FROM counter_samples WHERE k = ?1 AND seq < ?2");
  EXPECT_EQ(std::get<int64_t>(trim.args[1]), 2);  // seq 1 goes, 2..241 stay
  const auto& t = doc.counter_tails.at("r|tcp");
  EXPECT_EQ(t.count, static_cast<int64_t>(kCounterHistoryCap));
  EXPECT_EQ(t.next_seq, static_cast<int64_t>(kCounterHistoryCap) + 2);
  // Memory keeps the newest window only (30 s apart: 13 samples in 6 min).
  EXPECT_EQ(t.recent.size(), 13u);
  // The newest sample was appended with i = kCounterHistoryCap, which is its packet count.
  EXPECT_EQ(t.recent.back().packets, kCounterHistoryCap);
  // Memory points convert back to samples that carry the rule id given at append.
  EXPECT_EQ(t.recent.front().ToSample("r|tcp").rule_id, "r");
}

TEST(DocTx, TargetHistoryKeepsEverySampleExactlyWhileItsTextsTurnOver) {
  // Every sample a new address (and now and then one filed under another
  // rule's id): memory must give back exactly the newest 50 as appended,
  // and its table of texts must not grow with the number of appends.
  Doc doc;
  // Every 7th sample names rul_other, hosts alternate between two names, and the last octet cycles
  // through 250 values. The texts therefore repeat only now and then.
  DocTx tx(doc);
  std::vector<TargetIPSample> appended;
  for (int i = 0; i < 400; ++i) {
    TargetIPSample s{kT0.Add(std::chrono::seconds(i)), i % 7 == 0 ? "rul_other" : "rul_a",
                     i % 3 == 0 ? "a.example" : "b.example", "192.0.2." + std::to_string(i % 250)};
    tx.AppendTarget("rul_a", s);
    appended.push_back(s);
  }
  const TargetTail& t = doc.target_tails.at("rul_a");
  // The newest kTargetHistoryCap samples in append order, which the tail must give back exactly.
  const std::vector<TargetIPSample> want(appended.end() - kTargetHistoryCap, appended.end());
  EXPECT_EQ(*json::Encode(t.Samples("rul_a")), *json::Encode(want));
  // Bounds the text table by the cap rather than by the 400 appends; each kept sample holds at
  // most three texts.
  EXPECT_LE(t.texts.size(), 3 * kTargetHistoryCap + 8);
  EXPECT_EQ(t.count, static_cast<int64_t>(kTargetHistoryCap));
}

}  // namespace
}  // namespace fm::panel
