// The paged lists against the whole lists they page: after every step of a
// run of creates, renames, heartbeats, moves, owner changes, refused
// commits and deletes, each query of a grid (every sort both ways, each
// filter, filters together, windows inside, across and past the end) must
// give the page and total that filtering, sorting and cutting the whole
// list gives, and the document's indexes must be what a rebuild gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/json.h"
#include "panel/fleet_store_fixture.h"
#include "panel/store/accounts.h"
#include "panel/store/events.h"
#include "panel/store/heartbeat.h"
#include "panel/store/listing.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

using testing::FleetStoreTest;

// Lower-cases byte by byte through unsigned char, as std::tolower requires. In the default C
// locale only ASCII letters change, matching ContainsFolded.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// needle must already be lower case, since only text is folded.
bool has(const std::string& text, const std::string& needle) {
  return lower(text).find(needle) != std::string::npos;
}

// Applies a window to a whole list. An offset at or past the end gives an empty page, otherwise
// the offset items are dropped and the rest truncated to limit. For example, 10 items with {5, 4}
// give items 5 to 8, and {40, 10} gives none.
template <class T>
std::vector<T> cut(std::vector<T> all, ListWindow w) {
  if (w.offset >= all.size()) return {};
  all.erase(all.begin(), all.begin() + static_cast<long>(w.offset));
  if (all.size() > w.limit) all.resize(w.limit);
  return all;
}

// The sort is stable and descending swaps the comparison instead of reversing. Equal keys
// therefore keep their ListNodes or ListRules order in both directions, and the paged queries must
// reproduce that tie-break.
template <class T, class Key>
void sortWhole(std::vector<T>& v, bool desc, Key key) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) {
    return desc ? key(b) < key(a) : key(a) < key(b);
  });
}

// What a page of nodes must hold, from the whole list.
ListPage<Node> expectedNodes(Store& store, const NodeListFilter& f, ListWindow w) {
  std::vector<Node> all = ListNodes(store);
  std::erase_if(all, [&](const Node& n) {
    if (f.only && std::find(f.only->begin(), f.only->end(), n.id) == f.only->end()) return true;
    if (!f.status.empty() && n.status != f.status) return true;
    if (f.q.empty()) return false;
    bool hit = has(n.name, f.q) || has(n.hostname, f.q) || has(n.public_ip, f.q);
    for (const auto& ip : n.private_ips) hit = hit || has(ip, f.q);
    return !hit;
  });
  const bool d = f.sort.descending;
  // ListNodes order is taken as name ascending, so name descending is its exact reverse, ties
  // included. A sort field that matches no branch keeps the ListNodes order.
  if (f.sort.field == "name" && d) std::reverse(all.begin(), all.end());
  if (f.sort.field == "status") sortWhole(all, d, [](const Node& n) { return n.status; });
  if (f.sort.field == "last_seen_at")
    sortWhole(all, d, [](const Node& n) { return n.last_seen_at; });
  if (f.sort.field == "created_at") sortWhole(all, d, [](const Node& n) { return n.created_at; });
  // Rulesets appear on a page only when with_ruleset is asked for.
  if (!f.with_ruleset) {
    for (Node& n : all) n.last_ruleset.clear();
  }
  // The total counts every filtered node, not just the page.
  return ListPage<Node>{cut(all, w), all.size()};
}

// A disabled rule reads "disabled" whatever it last applied, and an enabled rule with no apply
// state reads "pending".
std::string stateOf(const ForwardRule& r) {
  if (!r.enabled) return "disabled";
  return r.last_apply_state.empty() ? "pending" : r.last_apply_state;
}

// What a page of rules must hold, from the whole list.
ListPage<ForwardRule> expectedRules(Store& store, const RuleListFilter& f, ListWindow w) {
  std::vector<ForwardRule> all = ListRules(store);
  std::map<std::string, std::string> node_names;
  for (const Node& n : ListNodes(store)) node_names[n.id] = n.name;
  std::erase_if(all, [&](const ForwardRule& r) {
    if (f.owner && r.user_id != *f.owner) return true;
    if (!f.user.empty() && r.user_id != f.user) return true;
    if (!f.node.empty() && r.node_id != f.node) return true;
    if (!f.state.empty() && stateOf(r) != f.state) return true;
    if (f.q.empty()) return false;
    bool hit = has(r.name, f.q) || has(r.target_host, f.q) || has(r.description, f.q) ||
               has(r.target_host + ":" + std::to_string(r.target_port), f.q) ||
               std::to_string(r.listen_port) == f.q;
    for (const auto& t : r.tags) hit = hit || has(t, f.q);
    return !hit;
  });
  const bool d = f.sort.descending;
  const std::string& s = f.sort.field;
  // ListRules order is taken as newest created first, so created_at descending keeps it and
  // ascending reverses it.
  if (s == "created_at" && !d) std::reverse(all.begin(), all.end());
  if (s == "name") sortWhole(all, d, [](const ForwardRule& r) { return r.name; });
  if (s == "listen_port") sortWhole(all, d, [](const ForwardRule& r) { return r.listen_port; });
  if (s == "state") sortWhole(all, d, [](const ForwardRule& r) { return stateOf(r); });
  if (s == "traffic_used") sortWhole(all, d, [](const ForwardRule& r) { return r.traffic_used; });
  // A rule whose node is unknown sorts under an empty name.
  if (s == "node") sortWhole(all, d, [&](const ForwardRule& r) { return node_names[r.node_id]; });
  return ListPage<ForwardRule>{cut(all, w), all.size()};
}

class StoreListing : public FleetStoreTest {
 protected:
  void SetUp() override {
    FleetStoreTest::SetUp();
    // A second account with role "user", whose rules exercise the owner and user filters.
    auto made = CreateUser(*store_, admin_, "cust", "password-123", "user", "");
    ASSERT_TRUE(made) << made.error().message();
    cust_ = made->user;
  }

  // Compares every query of the grid; trace names the step.
  void checkAll(const std::string& step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(IndexesMatchForTest(*store_));
    const ListWindow windows[] = {{0, 500}, {0, 3}, {2, 3}, {5, 4}, {40, 10}};
    std::vector<Node> nodes = ListNodes(*store_);
    const std::string some_node = nodes.empty() ? "" : nodes[nodes.size() / 2].id;

    std::vector<NodeListFilter> node_filters;
    for (std::string_view field : kNodeSortFields) {
      for (bool desc : {false, true}) {
        NodeListFilter f;
        f.sort = ListSort{std::string(field), desc};
        node_filters.push_back(f);
      }
    }
    for (const char* status : {"online", "offline"}) {
      NodeListFilter f;
      f.status = status;
      node_filters.push_back(f);
      f.sort = ListSort{"last_seen_at", true};
      node_filters.push_back(f);
    }
    for (const char* q : {"edge-1", "EDGE", "198.51", "zz"}) {
      NodeListFilter f;
      // q is lowered here because the lists expect an already folded q, so "EDGE" is searched as
      // "edge".
      f.q = lower(q);
      node_filters.push_back(f);
      f.status = "online";
      node_filters.push_back(f);
    }
    {
      NodeListFilter f;
      // Repeats one id and adds an unknown one. The page must hold that node once and ignore the
      // unknown id.
      f.only = std::vector<std::string>{some_node, "nod_unknown", some_node};
      node_filters.push_back(f);
      f.with_ruleset = true;
      f.sort = ListSort{"name", true};
      node_filters.push_back(f);
    }
    for (const NodeListFilter& f : node_filters) {
      for (ListWindow w : windows) {
        auto got = PageNodes(*store_, f, w);
        auto want = expectedNodes(*store_, f, w);
        EXPECT_EQ(got.total, want.total) << f.sort.field << " q=" << f.q << " " << f.status;
        EXPECT_EQ(*json::Encode(got.items), *json::Encode(want.items))
            << f.sort.field << (f.sort.descending ? " desc" : "") << " q=" << f.q
            << " status=" << f.status << " window " << w.offset << "+" << w.limit;
      }
    }

    std::vector<RuleListFilter> rule_filters;
    for (std::string_view field : kRuleSortFields) {
      for (bool desc : {false, true}) {
        RuleListFilter f;
        f.sort = ListSort{std::string(field), desc};
        rule_filters.push_back(f);
      }
    }
    // Each filter is queried twice: in default order and by listen port ascending.
    auto add = [&](auto edit) {
      RuleListFilter f;
      edit(f);
      rule_filters.push_back(f);
      f.sort = ListSort{"listen_port", false};
      rule_filters.push_back(f);
    };
    add([&](RuleListFilter& f) { f.node = some_node; });
    add([&](RuleListFilter& f) { f.user = cust_.id; });
    add([&](RuleListFilter& f) { f.owner = cust_.id; });
    add([&](RuleListFilter& f) {
      f.owner = cust_.id;
      f.user = admin_.id;  // another owner's rules: none
    });
    add([&](RuleListFilter& f) { f.state = "disabled"; });
    add([&](RuleListFilter& f) { f.state = "pending"; });
    add([&](RuleListFilter& f) { f.q = "backend"; });
    add([&](RuleListFilter& f) { f.q = "10.0.0.5:80"; });
    add([&](RuleListFilter& f) { f.q = "gold"; });
    // Rule i is created with listen port 9000 + i, so this matches rule 3's port exactly.
    add([&](RuleListFilter& f) { f.q = "9003"; });
    add([&](RuleListFilter& f) {
      f.node = some_node;
      f.state = "pending";
      f.q = "web";
    });
    add([&](RuleListFilter& f) {
      f.owner = cust_.id;
      f.node = some_node;
    });
    for (const RuleListFilter& f : rule_filters) {
      for (ListWindow w : windows) {
        RulePage got = PageRules(*store_, f, w);
        auto want = expectedRules(*store_, f, w);
        const std::string what = f.sort.field + (f.sort.descending ? " desc" : "") + " q=" + f.q +
                                 " node=" + f.node + " user=" + f.user + " state=" + f.state +
                                 (f.owner ? " owner" : "") + " window " + std::to_string(w.offset) +
                                 "+" + std::to_string(w.limit);
        EXPECT_EQ(got.rules.total, want.total) << what;
        EXPECT_EQ(*json::Encode(got.rules.items), *json::Encode(want.items)) << what;
        // The counters and reports are those of the rules on the page.
        std::set<std::string> ids;
        for (const ForwardRule& r : want.items) ids.insert(r.id);
        std::vector<RuleCounter> counters = Counters(*store_);
        std::erase_if(counters, [&](const RuleCounter& c) { return !ids.contains(c.rule_id); });
        EXPECT_EQ(*json::Encode(got.counters), *json::Encode(counters)) << what;
        std::vector<RuleApplyReport> reports = RuleReports(*store_);
        std::erase_if(reports, [&](const RuleApplyReport& r) { return !ids.contains(r.rule_id); });
        EXPECT_EQ(*json::Encode(got.reports), *json::Encode(reports)) << what;
      }
    }
  }

  // Sends one tcp counter and one report for each rule listed on the node: "applied" for an odd
  // listen port, "error" for an even one. The rules vector is not updated by later moves, so the
  // listed node can be stale.
  Result<int64_t> beat(const std::string& node, const std::vector<ForwardRule>& rules) {
    AgentHeartbeatRequest req;
    req.node_id = node;
    for (const ForwardRule& r : rules) {
      if (r.node_id != node) continue;
      req.counters.push_back(RuleCounter{r.id, "tcp", 3, 400, {}});
      RuleApplyReport rep;
      rep.rule_id = r.id;
      rep.state = r.listen_port % 2 ? "applied" : "error";
      rep.message = "ok";
      req.rule_reports.push_back(rep);
    }
    return UpdateHeartbeat(*store_, "198.51.100.9", req);
  }

  User cust_;
};

TEST_F(StoreListing, PagesMatchTheWholeListsThroughEveryChange) {
  checkAll("empty");
  std::mt19937 rng(7);
  std::vector<std::string> nodes;
  // Nodes 0, 3 and 6 are named Edge-0, Edge-3 and Edge-2, and the others core-i. Each registration
  // is 1 s later than the one before, so created and seen times differ.
  for (int i = 0; i < 9; ++i) {
    nodes.push_back(
        AddNode(i % 3 == 0 ? "Edge-" + std::to_string(i % 4) : "core-" + std::to_string(i)));
    clock_.Advance(std::chrono::seconds(1));
  }
  checkAll("nodes registered, all online");
  // The customer may own rules on every node.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    d.users[cust_.id].allowed_nodes = List<std::string>(nodes);
  }));

  std::vector<ForwardRule> rules;
  for (int i = 0; i < 24; ++i) {
    // The fixed seed keeps node choices and traffic numbers the same on every run.
    ForwardRule r = MakeRule(nodes[rng() % nodes.size()], 9000 + i);
    // Most rules share the name "web", which gives the name sort many ties. Every fifth rule is
    // disabled, every sixth is tagged, and every third is owned by the customer.
    r.name = i % 4 == 0 ? "backend-" + std::to_string(i) : "web";
    r.enabled = i % 5 != 0;
    if (i % 6 == 0) r.tags = List<std::string>{"Gold", "eu"};
    r.traffic_used = static_cast<uint64_t>(rng() % 1000);
    if (i % 3 == 0) r.user_id = cust_.id;
    auto saved = SaveRule(*store_, admin_, r, "");
    ASSERT_TRUE(saved) << saved.error().message();
    rules.push_back(*saved);
    // Half the rules share a creation time with the one before.
    if (i % 2) clock_.Advance(std::chrono::seconds(1));
  }
  checkAll("rules created");

  // After 120 s every node reads offline. Then only the even-indexed nodes beat, bringing five
  // back online.
  clock_.Advance(std::chrono::seconds(120));
  for (size_t i = 0; i < nodes.size(); i += 2) ASSERT_TRUE(beat(nodes[i], rules));
  checkAll("some nodes went offline; heartbeats set apply states");

  // "aaa-first" moves node 1 to the front of name order, and "Edge-0" gives node 4 the same name
  // as node 0.
  ASSERT_TRUE(UpdateNode(*store_, admin_, nodes[1], "aaa-first", ""));
  ASSERT_TRUE(UpdateNode(*store_, admin_, nodes[4], "Edge-0", ""));
  // The rule changes node, owner and name in one save, so every index keyed on those must move
  // together.
  ForwardRule moved = rules[3];
  moved.node_id = nodes[0];
  moved.user_id = cust_.id;
  moved.name = "renamed";
  ASSERT_TRUE(SaveRule(*store_, admin_, moved, ""));
  checkAll("renamed, moved, owner changed");

  // Each write while the database is broken must fail and leave lists and indexes as they were.
  BreakDatabase();
  EXPECT_FALSE(UpdateNode(*store_, admin_, nodes[2], "zzz", ""));
  EXPECT_FALSE(SaveRule(*store_, admin_, MakeRule(nodes[2], 7000), ""));
  EXPECT_FALSE(DeleteRule(*store_, admin_, rules[5].id, ""));
  EXPECT_FALSE(DeleteNode(*store_, admin_, nodes[3], ""));
  EXPECT_FALSE(beat(nodes[1], rules));
  MendDatabase();
  checkAll("refused commits change nothing");

  ASSERT_TRUE(DeleteRule(*store_, admin_, rules[7].id, ""));
  // Deleting node 0 also removes the rules on it.
  ASSERT_TRUE(DeleteNode(*store_, admin_, nodes[0], ""));
  checkAll("deleted");

  // Reopening from the same file rebuilds the indexes from stored data, and the pages must still
  // match.
  store_.reset();
  auto reopened = OpenStore(db_path_, "admin", "", clock_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = std::move(reopened->store);
  checkAll("reopened");
}

TEST_F(StoreListing, EventPagesFilterAndWalkBothWays) {
  // Events 0, 3, 6 and 9 are "node.delete" and the rest "rule.save". Event 4 alone has the detail
  // "Deleted Backend", and each event is 1 s after the one before.
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(RecordEvent(*store_, i % 3 ? "rule.save" : "node.delete",
                            "rule:" + std::to_string(i), i == 4 ? "Deleted Backend" : "detail"));
    clock_.Advance(std::chrono::seconds(1));
  }
  // The newest-first list all expected pages are cut from.
  std::vector<Event> newest = Events(*store_, 500);
  struct Case {
    const char* name;
    EventListFilter filter;
    ListWindow window;
    std::function<bool(const Event&)> keep;
    bool ascending;
  };
  auto all = [](const Event&) { return true; };
  // EventListFilter fields here are q, actor, action, then sort. The action case skips the newest
  // of the four node.delete events and takes events 6 and 3. "rule:1" matches the targets rule:1,
  // rule:10 and rule:11.
  const Case cases[] = {
      {"first page", {}, {0, 5}, all, false},
      {"middle", {}, {5, 5}, all, false},
      {"past the end", {}, {100, 5}, all, false},
      {"oldest first", {"", "", "", {"created_at", false}}, {0, 4}, all, true},
      {"action",
       {"", "", "node.delete", {"created_at", true}},
       {1, 2},
       [](const Event& e) { return e.action == "node.delete"; },
       false},
      {"q in detail, any case",
       {"backend", "", "", {"created_at", true}},
       {0, 10},
       [](const Event& e) { return e.detail == "Deleted Backend"; },
       false},
      {"q in target",
       {"rule:1", "", "", {"created_at", true}},
       {0, 10},
       [](const Event& e) { return e.target.starts_with("rule:1"); },
       false},
      {"actor",
       {"", "usr_nobody", "", {"created_at", true}},
       {0, 10},
       [](const Event&) { return false; },
       false},
  };
  for (const Case& c : cases) {
    std::vector<Event> want = newest;
    std::erase_if(want, [&](const Event& e) { return !c.keep(e); });
    if (c.ascending) std::reverse(want.begin(), want.end());
    const size_t total = want.size();
    want = cut(want, c.window);
    auto got = PageEvents(*store_, c.filter, c.window);
    EXPECT_EQ(got.total, total) << c.name;
    EXPECT_EQ(*json::Encode(got.items), *json::Encode(want)) << c.name;
  }
}

// An empty needle is always found and a needle longer than the text never is. Non-ASCII letters
// are not folded, so "ÄBC" does not contain "äbc".
TEST(ContainsFolded, IgnoresAsciiCaseOnly) {
  struct Case {
    const char* text;
    const char* needle;  // lower case, as the lists fold q
    bool want;
  } const cases[] = {
      {"Edge-1", "edge", true}, {"edge", "edge-1", false}, {"anything", "", true},
      {"", "a", false},         {"10.0.0.5", "0.5", true}, {"ÄBC", "äbc", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsFolded(c.text, c.needle), c.want) << c.text << " / " << c.needle;
  }
}

}  // namespace
}  // namespace fm::panel
