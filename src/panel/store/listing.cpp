/*
 * Serves the store's list reads: paged, filtered and sorted nodes, rules and events, plus the
 * records of one owner or of a set of ids. Each call takes the store lock once. It reads
 * candidates straight off an index when no filter narrows them and the sort matches that index,
 * and otherwise filters and then stable-sorts them. The page is then cut with windowOf. Node times
 * are judged against one clock reading taken before the lock, and rule pages carry the counters,
 * reports and node names of exactly the rules shown.
 */
#include "panel/store/listing.h"

#include <algorithm>
#include <set>
#include <span>

#include "panel/store/heartbeat.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"

namespace fm::panel {
namespace {

// Only ASCII A–Z is folded; every other byte, including UTF-8 sequences, passes through unchanged.
char foldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The part of the walked entries that window keeps.
template <class P>
std::span<P const> windowOf(const std::vector<P>& hits, ListWindow w) {
  // An offset at or past the end gives an empty span, and the count is clipped to what remains: 7
  // hits, offset 5 and limit 10 give n = 2.
  if (w.offset >= hits.size()) return {};
  const size_t n = std::min(w.limit, hits.size() - w.offset);
  return std::span<P const>(hits.data() + w.offset, n);
}

// Calls fn(id) on each id of index, by field value (descending when
// reversed), ids of one value in id order (backwards too when ids_reversed),
// until fn returns false.
template <class F, class Fn>
void walkIndex(const KeyIndex<F>& index, bool reversed, bool ids_reversed, const Fn& fn) {
  // group returns false once fn has stopped the walk, so the outer loop over groups ends too.
  auto group = [&](const std::set<std::string>& ids) {
    if (!ids_reversed) {
      for (const std::string& id : ids) {
        if (!fn(id)) return false;
      }
    } else {
      for (auto id = ids.rbegin(); id != ids.rend(); ++id) {
        if (!fn(*id)) return false;
      }
    }
    return true;
  };
  if (!reversed) {
    for (const auto& [field, ids] : index.groups()) {
      if (!group(ids)) return;
    }
  } else {
    for (auto g = index.groups().rbegin(); g != index.groups().rend(); ++g) {
      if (!group(g->second)) return;
    }
  }
}

// Stable-sorts hits (already in their default order) by key, descending when
// asked: ties keep the default order.
template <class P, class Key>
void sortBy(std::vector<P>& hits, bool descending, const Key& key) {
  // Descending swaps the operands instead of negating, so equal keys are never "less" either way
  // and keep their incoming order.
  std::stable_sort(hits.begin(), hits.end(),
                   [&](P a, P b) { return descending ? key(*b) < key(*a) : key(*a) < key(*b); });
}

// ---- nodes

bool nodeMatches(const Node& n, const NodeListFilter& f, Time now) {
  // Any non-empty status other than "online" keeps only offline nodes, since the test asks only
  // whether the filter equals "online".
  if (!f.status.empty() && (f.status == "online") != NodeOnline(n, now)) return false;
  if (f.q.empty()) return true;
  // A node matches when the query appears in its name, hostname, public IP or any private IP.
  if (ContainsFolded(n.name, f.q) || ContainsFolded(n.hostname, f.q) ||
      ContainsFolded(n.public_ip, f.q)) {
    return true;
  }
  return std::any_of(n.private_ips.begin(), n.private_ips.end(),
                     [&](const std::string& ip) { return ContainsFolded(ip, f.q); });
}

// The caller gets a copy with secret and installation hash cleared and status computed from now;
// last_ruleset is kept only when the filter asks for it.
Node listedNode(const Node& stored, const NodeListFilter& f, Time now) {
  Node n = stored;
  n.secret.clear();
  n.installation_hash.clear();
  n.status = NodeOnline(n, now) ? "online" : "offline";
  if (!f.with_ruleset) n.last_ruleset.clear();
  return n;
}

// ---- rules

bool ruleMatches(const ForwardRule& r, const RuleListFilter& f) {
  if (!f.node.empty() && r.node_id != f.node) return false;
  if (!f.user.empty() && r.user_id != f.user) return false;
  if (!f.state.empty() && RuleListState(r) != f.state) return false;
  if (f.q.empty()) return true;
  if (ContainsFolded(r.name, f.q) || ContainsFolded(r.target_host, f.q) ||
      ContainsFolded(r.description, f.q)) {
    return true;
  }
  std::string target = r.target_host;
  target += ':';
  target += std::to_string(r.target_port);
  if (ContainsFolded(target, f.q) || std::to_string(r.listen_port) == f.q) return true;
  return std::any_of(r.tags.begin(), r.tags.end(),
                     [&](const std::string& tag) { return ContainsFolded(tag, f.q); });
}

// The default order of the rule list: newest created_at first, then id.
bool newerRule(const ForwardRule* a, const ForwardRule* b) {
  // Newer created_at comes first, and equal times fall back to ascending id.
  if (a->created_at != b->created_at) return b->created_at < a->created_at;
  return a->id < b->id;
}

// hits arrive in default order (newest first). An unknown field leaves them so, and ascending
// created_at is that order reversed, which reverses id ties as well.
void sortRules(std::vector<const ForwardRule*>& hits, const ListSort& sort, const Data& data) {
  const bool desc = sort.descending;
  if (sort.field == "created_at") {
    if (!desc) std::reverse(hits.begin(), hits.end());
  } else if (sort.field == "name") {
    sortBy(hits, desc, [](const ForwardRule& r) -> const std::string& { return r.name; });
  } else if (sort.field == "listen_port") {
    sortBy(hits, desc, [](const ForwardRule& r) { return r.listen_port; });
  } else if (sort.field == "state") {
    sortBy(hits, desc, [](const ForwardRule& r) { return RuleListState(r); });
  } else if (sort.field == "traffic_used") {
    sortBy(hits, desc, [](const ForwardRule& r) { return r.traffic_used; });
  } else if (sort.field == "node") {
    // A rule whose node no longer exists sorts under the empty name, so it comes first in
    // ascending order.
    static const std::string kNone;
    sortBy(hits, desc, [&](const ForwardRule& r) -> const std::string& {
      auto it = data.nodes.find(r.node_id);
      return it == data.nodes.end() ? kNone : it->second.name;
    });
  }
}

// The counters and report of rule id, appended.
void recordsOfRule(const Doc& doc, const std::string& id, std::vector<RuleCounter>& counters,
                   std::vector<RuleApplyReport>& reports) {
  // Counters are found through the counters_by_rule index. A report is taken only when its own
  // rule_id equals the key it is stored under.
  for (const std::string& key : doc.counters_by_rule.Keys(id)) {
    counters.push_back(doc.data.counters.at(key));
  }
  auto rep = doc.data.rule_reports.find(id);
  if (rep != doc.data.rule_reports.end() && rep->second.rule_id == id) {
    reports.push_back(rep->second);
  }
}

// The order of RuleReports: newest checked_at first, ties in the order of
// the map (rule id).
void orderReports(std::vector<RuleApplyReport>& reports) {
  // This first puts reports in rule id order, the map's order, so that order underlies the
  // checked_at order applied next.
  std::sort(reports.begin(), reports.end(), [](const RuleApplyReport& a, const RuleApplyReport& b) {
    return a.rule_id < b.rule_id;
  });
  OrderReportListing(reports);
}

// ---- events

bool eventMatches(const Event& e, const EventListFilter& f) {
  if (!f.user.empty() && e.actor_id != f.user) return false;
  if (!f.action.empty() && e.action != f.action) return false;
  if (f.q.empty()) return true;
  return ContainsFolded(e.action, f.q) || ContainsFolded(e.target, f.q) ||
         ContainsFolded(e.ip, f.q) || ContainsFolded(e.detail, f.q);
}

// The nodes of the ids that exist, after the rules already read.
void addOwnedNodes(const Doc& doc, const std::set<std::string>& ids, OwnedRecords& out) {
  // Nodes are appended in id order, and ids with no stored node are skipped.
  for (const std::string& id : ids) {
    if (auto it = doc.data.nodes.find(id); it != doc.data.nodes.end()) {
      out.nodes.push_back(it->second);
    }
  }
}

// Each list in its listing order.
void orderOwned(OwnedRecords& out, Time now) {
  OrderNodeListing(out.nodes, now);
  OrderRuleListing(out.rules);
  OrderCounterListing(out.counters);
  orderReports(out.reports);
}

}  // namespace

std::string FoldCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldChar(c);
  return out;
}

// Only text is folded; needle is compared as given, so it must already be folded (for example by
// FoldCase) to match letters. An empty needle always matches.
bool ContainsFolded(std::string_view text, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > text.size()) return false;
  auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return foldChar(a) == b; });
  return it != text.end();
}

// A disabled rule reads "disabled" whatever its apply state, and an enabled one with no apply
// state reads "pending".
std::string_view RuleListState(const ForwardRule& r) {
  if (!r.enabled) return "disabled";
  return r.last_apply_state.empty() ? std::string_view("pending") : r.last_apply_state;
}

ListPage<Node> PageNodes(Store& store, const NodeListFilter& f, ListWindow w) {
  // The clock is read before locking, so one value serves every online test of this page.
  const Time now = store.clock().Now();
  ListPage<Node> page;
  MutexLock lock(store.mu());
  const Doc& doc = store.docLocked();
  const auto& nodes = doc.data.nodes;
  const bool by_name = f.sort.field == "name";

  // Fast path: with no filter and a name sort, the page comes off the name index without building
  // a hit list. Descending flips both the name order and the id order within a name, giving the
  // exact reverse of ascending.
  if (f.q.empty() && f.status.empty() && !f.only && by_name) {
    // The whole list in name order: the page is read off the name index.
    page.total = nodes.size();
    size_t skip = w.offset;
    // An offset past the end still reports the full total, with no items.
    if (skip >= nodes.size()) return page;
    page.items.reserve(std::min(w.limit, nodes.size() - skip));
    const bool desc = f.sort.descending;
    walkIndex(doc.nodes_by_name, desc, desc, [&](const std::string& id) {
      if (page.items.size() >= w.limit) return false;
      if (skip > 0) {
        --skip;
        return true;
      }
      page.items.push_back(listedNode(nodes.at(id), f, now));
      return true;
    });
    return page;
  }

  std::vector<const Node*> hits;
  // Unknown and repeated ids in only are skipped. The sort by name then id matches the name index
  // order, which the branch at the end relies on.
  if (f.only) {
    std::set<std::string> seen;
    for (const std::string& id : *f.only) {
      auto it = nodes.find(id);
      if (it == nodes.end() || !seen.insert(id).second) continue;
      if (nodeMatches(it->second, f, now)) hits.push_back(&it->second);
    }
    std::sort(hits.begin(), hits.end(), [](const Node* a, const Node* b) {
      return a->name != b->name ? a->name < b->name : a->id < b->id;
    });
  } else if (f.status == "online" && f.q.empty()) {
    // Online nodes are the newest stretch of the last-seen index.
    const auto& groups = doc.nodes_by_seen.groups();
    // Groups keyed before now minus the online window cannot be online, so the walk starts there.
    // nodeMatches still checks each node at the boundary.
    for (auto g = groups.lower_bound(now.Add(-kNodeOnlineWindow)); g != groups.end(); ++g) {
      for (const std::string& id : g->second) {
        const Node& n = nodes.at(id);
        if (nodeMatches(n, f, now)) hits.push_back(&n);
      }
    }
    std::sort(hits.begin(), hits.end(), [](const Node* a, const Node* b) {
      return a->name != b->name ? a->name < b->name : a->id < b->id;
    });
  } else {
    hits.reserve(nodes.size());
    walkIndex(doc.nodes_by_name, false, false, [&](const std::string& id) {
      const Node& n = nodes.at(id);
      if (nodeMatches(n, f, now)) hits.push_back(&n);
      return true;
    });
  }

  // Every branch above leaves hits in name-then-id order, so a descending name sort is a reverse,
  // and the other sorts are stable over name order.
  if (by_name) {
    if (f.sort.descending) std::reverse(hits.begin(), hits.end());
  } else if (f.sort.field == "status") {
    sortBy(hits, f.sort.descending, [&](const Node& n) { return NodeOnline(n, now); });
  } else if (f.sort.field == "last_seen_at") {
    sortBy(hits, f.sort.descending, [](const Node& n) { return n.last_seen_at; });
  } else if (f.sort.field == "created_at") {
    sortBy(hits, f.sort.descending, [](const Node& n) { return n.created_at; });
  }
  page.total = hits.size();
  for (const Node* n : windowOf(hits, w)) page.items.push_back(listedNode(*n, f, now));
  return page;
}

RulePage PageRules(Store& store, const RuleListFilter& f, ListWindow w) {
  RulePage out;
  MutexLock lock(store.mu());
  const Doc& doc = store.docLocked();
  const auto& rules = doc.data.rules;
  out.rule_version = doc.data.rule_version;
  // The default order is created_at newest first, which the creation index gives directly.
  const bool default_order = f.sort.field == "created_at" && f.sort.descending;

  // A narrower candidate set from an index, when a filter names one.
  const std::set<std::string>* keyed = nullptr;
  // For an owner-restricted reader, a user filter naming anyone else yields an empty page: total 0
  // and no items, though rule_version is set.
  if (f.owner) {
    if (!f.user.empty() && f.user != *f.owner) return out;
    keyed = &doc.rules_by_user.Keys(*f.owner);
  } else if (!f.user.empty()) {
    keyed = &doc.rules_by_user.Keys(f.user);
  } else if (!f.node.empty()) {
    keyed = &doc.rules_by_node.Keys(f.node);
  }

  std::vector<const ForwardRule*> hits;
  if (keyed == nullptr && f.q.empty() && f.state.empty() && f.node.empty() && default_order) {
    // The whole list newest first: the page is read off the creation index.
    out.rules.total = rules.size();
    if (w.offset >= rules.size()) return out;
    size_t skip = w.offset;
    // This walks the creation index newest first with ids ascending within one time, the same
    // order newerRule gives.
    walkIndex(doc.rules_by_created, true, false, [&](const std::string& id) {
      if (hits.size() >= w.limit) return false;
      if (skip > 0) {
        --skip;
        return true;
      }
      hits.push_back(&rules.at(id));
      return true;
    });
  } else {
    if (keyed != nullptr) {
      hits.reserve(keyed->size());
      for (const std::string& id : *keyed) {
        const ForwardRule& r = rules.at(id);
        if (ruleMatches(r, f)) hits.push_back(&r);
      }
      // Index sets come in id order, so they are sorted into default order before sortRules, as
      // the walk path already provides.
      std::sort(hits.begin(), hits.end(), newerRule);
    } else {
      hits.reserve(rules.size());
      walkIndex(doc.rules_by_created, true, false, [&](const std::string& id) {
        const ForwardRule& r = rules.at(id);
        if (ruleMatches(r, f)) hits.push_back(&r);
        return true;
      });
    }
    sortRules(hits, f.sort, doc.data);
    out.rules.total = hits.size();
    auto shown = windowOf(hits, w);
    // hits is cut to the page so only the shown rules fetch counters, reports and node names.
    hits.assign(shown.begin(), shown.end());
  }
  for (const ForwardRule* r : hits) {
    out.rules.items.push_back(*r);
    recordsOfRule(doc, r->id, out.counters, out.reports);
    if (auto n = doc.data.nodes.find(r->node_id); n != doc.data.nodes.end()) {
      // emplace keeps the first entry, so several rules on one node add its name once.
      out.node_names.emplace(n->first, n->second.name);
    }
  }
  OrderCounterListing(out.counters);
  orderReports(out.reports);
  return out;
}

ListPage<Event> PageEvents(Store& store, const EventListFilter& f, ListWindow w) {
  ListPage<Event> page;
  MutexLock lock(store.mu());
  const List<Event>& events = store.dataLocked().events;
  const size_t n = events.size();
  // Events are appended as they happen: newest first is the list backwards.
  auto at = [&](size_t i) -> const Event& {
    // When descending, position i reads the event at n - 1 - i, so 0 is the newest.
    return f.sort.descending ? events[n - 1 - i] : events[i];
  };
  if (f.q.empty() && f.user.empty() && f.action.empty()) {
    page.total = n;
    // An offset past n gives no items but still reports total n.
    for (size_t i = w.offset; i < n && page.items.size() < w.limit; ++i) {
      page.items.push_back(at(i));
    }
    return page;
  }
  for (size_t i = 0; i < n; ++i) {
    const Event& e = at(i);
    if (!eventMatches(e, f)) continue;
    // total counts every match, while items take matches from the offset-th on until the limit.
    // With offset 10 and limit 5, matches 10 to 14 are kept and counting goes on to the end.
    if (page.total >= w.offset && page.items.size() < w.limit) page.items.push_back(e);
    ++page.total;
  }
  return page;
}

OwnedRecords ReadOwnedRecords(Store& store, const std::string& user_id) {
  const Time now = store.clock().Now();
  OwnedRecords out;
  {
    MutexLock lock(store.mu());
    const Doc& doc = store.docLocked();
    std::set<std::string> node_ids;
    // Rules come through the user index. Node ids are gathered in a set so each node is added once
    // after the loop.
    for (const std::string& id : doc.rules_by_user.Keys(user_id)) {
      const ForwardRule& r = doc.data.rules.at(id);
      out.rules.push_back(r);
      node_ids.insert(r.node_id);
      recordsOfRule(doc, id, out.counters, out.reports);
    }
    addOwnedNodes(doc, node_ids, out);
  }
  orderOwned(out, now);
  return out;
}

OwnedRecords ReadRecordsOf(Store& store, const std::vector<std::string>& node_ids,
                           const std::vector<std::string>& rule_ids) {
  const Time now = store.clock().Now();
  OwnedRecords out;
  {
    MutexLock lock(store.mu());
    const Doc& doc = store.docLocked();
    std::set<std::string> nodes(node_ids.begin(), node_ids.end());
    // Requested rule ids are deduplicated through a set and unknown ones skipped. Each found
    // rule's node joins the node set even when that node was not named.
    for (const std::string& id : std::set<std::string>(rule_ids.begin(), rule_ids.end())) {
      auto it = doc.data.rules.find(id);
      if (it == doc.data.rules.end()) continue;
      out.rules.push_back(it->second);
      nodes.insert(it->second.node_id);
      recordsOfRule(doc, id, out.counters, out.reports);
    }
    addOwnedNodes(doc, nodes, out);
  }
  orderOwned(out, now);
  return out;
}

// This returns a copy of the index set, so the caller may use it after the lock is released.
std::set<std::string> RuleIdsOfOwner(Store& store, const std::string& user_id) {
  MutexLock lock(store.mu());
  return store.docLocked().rules_by_user.Keys(user_id);
}

}  // namespace fm::panel
