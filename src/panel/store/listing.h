// Paged, filtered and sorted reads of nodes, rules and events for the lists
// people look at. Each read walks the document's indexes under the store
// lock, tests the filters on the stored records in place and copies only
// the page it returns: a page of an unfiltered list in its default order
// costs the page (after skipping offset entries of an index), an owner's
// or a node's rules cost that owner's or that node's rules, and a search or
// a sort by another field walks pointers to the matching records, never
// copies of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "panel/store/data.h"
#include "panel/store/store.h"

namespace fm::panel {

// Which part of a list is asked for: limit entries after skipping offset.
struct ListWindow {
  size_t offset = 0;
  size_t limit = 0;
};

// One field of a list's documented sort set, ascending unless descending.
struct ListSort {
  std::string field;
  bool descending = false;
};

template <class T>
struct ListPage {
  std::vector<T> items;
  size_t total = 0;  // entries matching the filters, before the window
};

// Whether needle (already lower case) is in text, ignoring ASCII letter
// case; an empty needle is in every text.
bool ContainsFolded(std::string_view text, std::string_view needle);
// Lower-cases ASCII letters.
std::string FoldCase(std::string_view s);

// The sort fields of the node list; "name" by default.
inline constexpr std::string_view kNodeSortFields[] = {"name", "status", "last_seen_at",
                                                       "created_at"};
// The node list's filters. q (lower case) is looked for in the name, host
// name, public and private addresses; status is "online", "offline" or ""
// (any); only, when set, keeps just those node ids (an ordinary user's
// allowed_nodes).
struct NodeListFilter {
  std::string q;
  std::string status;
  std::optional<std::vector<std::string>> only;
  ListSort sort{"name", false};
  bool with_ruleset = false;  // else last_ruleset is left out
};
// A page of nodes as ListNodes gives them (status at now, secret and
// installation hash blank); ties in the sort field keep name then id order.
ListPage<Node> PageNodes(Store& store, const NodeListFilter& filter, ListWindow window);

// The sort fields of the rule list; "-created_at" (newest first) by default.
inline constexpr std::string_view kRuleSortFields[] = {"created_at", "name",  "listen_port",
                                                       "node",       "state", "traffic_used"};
// The rule list's filters. q (lower case) is looked for in the name, target
// host, the target as "host:port", the listen port, description and tags;
// node and user keep one node's or one owner's rules; state is a rule's
// state as the lists show it ("disabled" for a rule switched off, else its
// apply state, "pending" when it has none). owner, when set, is the scope of
// an ordinary user: only their rules, read through the owner index.
struct RuleListFilter {
  std::string q;
  std::string node;
  std::string user;
  std::string state;
  std::optional<std::string> owner;
  ListSort sort{"created_at", true};
};
// A page of rules with the latest counters and apply reports of the rules
// on it (the orders of Counters and RuleReports), the names of their nodes
// and the rule version.
struct RulePage {
  ListPage<ForwardRule> rules;
  std::vector<RuleCounter> counters;
  std::vector<RuleApplyReport> reports;
  std::map<std::string, std::string> node_names;  // node id -> name, of the rules' nodes
  int64_t rule_version = 0;
};
// Ties in the sort field keep the default order (newest first, then id).
RulePage PageRules(Store& store, const RuleListFilter& filter, ListWindow window);

// The state of a rule as the lists filter it.
std::string_view RuleListState(const ForwardRule& r);

// The event list's filters: q (lower case) in the action, target, address
// and detail; user keeps one actor's events; action one action. Sorted by
// created_at, newest first unless sort is ascending.
struct EventListFilter {
  std::string q;
  std::string user;
  std::string action;
  ListSort sort{"created_at", true};
};
inline constexpr std::string_view kEventSortFields[] = {"created_at"};
ListPage<Event> PageEvents(Store& store, const EventListFilter& filter, ListWindow window);

// Everything of one owner's (viewer's) rules a diagnosis reads: the rules
// newest first, the nodes they run on by name (status at now), their
// counters and reports in the orders of Counters and RuleReports. Read
// through the owner index: costs what the owner's rules cost.
struct OwnedRecords {
  std::vector<Node> nodes;
  std::vector<ForwardRule> rules;
  std::vector<RuleCounter> counters;
  std::vector<RuleApplyReport> reports;
};
OwnedRecords ReadOwnedRecords(Store& store, const std::string& user_id);

// The same of the rules rule_ids and the nodes node_ids together with the
// nodes those rules run on, read through the indexes: costs what those
// records cost. Ids that name no record are left out.
OwnedRecords ReadRecordsOf(Store& store, const std::vector<std::string>& node_ids,
                           const std::vector<std::string>& rule_ids);

// The ids of the rules user_id owns (the owner index).
std::set<std::string> RuleIdsOfOwner(Store& store, const std::string& user_id);

}  // namespace fm::panel
