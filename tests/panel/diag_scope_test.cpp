// Which nodes and rules a diagnosis covers for a viewer and the node/rule
// filters, and which records follow them.
#include <gtest/gtest.h>

#include "panel/diag/report.h"
#include "panel/diag/scope.h"

namespace fm::panel {
namespace {

// A non-empty last_ruleset lets the test see whether NarrowSubjects clears it for the viewer.
Node node(const std::string& id) {
  Node n;
  n.id = id;
  n.name = id + "-name";
  n.last_ruleset = "table ip ferrymesh {}";
  return n;
}

ForwardRule rule(const std::string& id, const std::string& user, const std::string& node_id) {
  ForwardRule r;
  r.id = id;
  r.user_id = user;
  r.node_id = node_id;
  return r;
}

User viewer(const std::string& id, std::string_view role) {
  User u;
  u.id = id;
  u.role = std::string(role);
  return u;
}

// Ids in order, so the expectations check order as well as membership.
template <class T>
std::vector<std::string> ids(const std::vector<T>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.id);
  return out;
}

using Ids = std::vector<std::string>;

// NarrowSubjects filters the node and rule lists in place and returns a result code. Admins of
// both roles see everything; a user sees own rules and the nodes they sit on; a rule on a deleted
// node stays with no node; a filter the viewer cannot see reads as not found; filters that do not
// meet give Ok with empty lists.
TEST(NarrowSubjectsTest, Cases) {
  const User admin = viewer("usr_admin", kRoleAdmin);
  const User super = viewer("usr_super", kRoleSuperAdmin);
  const User u1 = viewer("usr_1", "user");
  const User u3 = viewer("usr_3", "user");
  struct Case {
    const char* name;
    User who;
    DiagnosisScope scope;
    ScopeResult want_result;
    Ids want_nodes;
    Ids want_rules;
  };
  // Nodes n1..n3 in list order; rules newest first: r1 (u1 on n1), r2 (u2
  // on n1), r3 (u1 on n2), r4 (u2 on n3), r5 (u1 on a deleted node).
  const Case cases[] = {
      {"admin, everything",
       admin,
       {},
       ScopeResult::Ok,
       {"n1", "n2", "n3"},
       {"r1", "r2", "r3", "r4", "r5"}},
      {"super admin, everything",
       super,
       {},
       ScopeResult::Ok,
       {"n1", "n2", "n3"},
       {"r1", "r2", "r3", "r4", "r5"}},
      {"admin, one node with its rules", admin, {"n1", ""}, ScopeResult::Ok, {"n1"}, {"r1", "r2"}},
      {"admin, one rule with its node", admin, {"", "r3"}, ScopeResult::Ok, {"n2"}, {"r3"}},
      {"admin, rule on a deleted node", admin, {"", "r5"}, ScopeResult::Ok, {}, {"r5"}},
      {"admin, node and rule that do not meet", admin, {"n1", "r3"}, ScopeResult::Ok, {}, {}},
      {"admin, node and its rule", admin, {"n1", "r2"}, ScopeResult::Ok, {"n1"}, {"r2"}},
      {"admin, unknown node", admin, {"nZ", ""}, ScopeResult::NodeNotFound, {}, {}},
      {"admin, unknown rule", admin, {"", "rZ"}, ScopeResult::RuleNotFound, {}, {}},
      {"user, own rules and their nodes",
       u1,
       {},
       ScopeResult::Ok,
       {"n1", "n2"},
       {"r1", "r3", "r5"}},
      {"user, shared node shows only own rules", u1, {"n1", ""}, ScopeResult::Ok, {"n1"}, {"r1"}},
      {"user, node without own rules is hidden", u1, {"n3", ""}, ScopeResult::NodeNotFound, {}, {}},
      {"user, another's rule is hidden", u1, {"", "r2"}, ScopeResult::RuleNotFound, {}, {}},
      {"user, own rule", u1, {"", "r1"}, ScopeResult::Ok, {"n1"}, {"r1"}},
      {"user without rules sees nothing", u3, {}, ScopeResult::Ok, {}, {}},
  };
  for (const Case& c : cases) {
    // Rebuilt for every case because the call edits them in place.
    std::vector<Node> nodes = {node("n1"), node("n2"), node("n3")};
    std::vector<ForwardRule> rules = {rule("r1", "usr_1", "n1"), rule("r2", "usr_2", "n1"),
                                      rule("r3", "usr_1", "n2"), rule("r4", "usr_2", "n3"),
                                      rule("r5", "usr_1", "nX")};
    ScopeResult got = NarrowSubjects(nodes, rules, c.who, c.scope);
    EXPECT_EQ(got, c.want_result) << c.name;
    // After a not-found result the lists are not examined.
    if (got != ScopeResult::Ok) continue;
    EXPECT_EQ(ids(nodes), c.want_nodes) << c.name;
    EXPECT_EQ(ids(rules), c.want_rules) << c.name;
    // Any role other than user keeps node rulesets; for a user they come back empty.
    const bool admin_view = c.who.role != "user";
    for (const Node& n : nodes) {
      // The preview lists every rule of the node, other users' included.
      EXPECT_EQ(n.last_ruleset.empty(), !admin_view) << c.name;
    }
  }
}

// KeepRecordsOf drops counters, reports and history entries whose node or rule is not in the
// inputs, keeping the rest in order.
TEST(KeepRecordsOfTest, KeepsTheRecordsOfTheRemainingNodesAndRules) {
  DiagnosisInputs in;
  in.nodes = {node("n1")};
  // A rule id containing the key separator: its counter history under a|b|tcp must still be kept.
  in.rules = {rule("r1", "u", "n1"), rule("a|b", "u", "n1")};
  in.counters = {{"a|b", "tcp", 1, 1, {}}, {"r1", "tcp", 1, 1, {}}, {"r2", "udp", 1, 1, {}}};
  in.reports.resize(2);
  in.reports[0].rule_id = "r2";
  in.reports[1].rule_id = "r1";
  // operator[] creates empty entries; only the keys matter. n2, r2 and their records belong to
  // nothing in nodes or rules.
  in.histories.metrics["n1"];
  in.histories.metrics["n2"];
  in.histories.counters["a|b|tcp"];
  // Kept although r1 has no udp counter, so histories are matched by rule id, not by the live
  // counters.
  in.histories.counters["r1|udp"];
  in.histories.counters["r2|tcp"];
  in.histories.targets["r1"];
  in.histories.targets["r2"];
  KeepRecordsOf(in);
  ASSERT_EQ(in.counters.size(), 2u);
  EXPECT_EQ(in.counters[0].rule_id, "a|b");
  EXPECT_EQ(in.counters[1].rule_id, "r1");
  ASSERT_EQ(in.reports.size(), 1u);
  EXPECT_EQ(in.reports[0].rule_id, "r1");
  EXPECT_EQ(in.histories.metrics.size(), 1u);
  EXPECT_TRUE(in.histories.metrics.contains("n1"));
  EXPECT_EQ(in.histories.counters.size(), 2u);
  EXPECT_TRUE(in.histories.counters.contains("a|b|tcp"));
  EXPECT_TRUE(in.histories.counters.contains("r1|udp"));
  EXPECT_EQ(in.histories.targets.size(), 1u);
}

}  // namespace
}  // namespace fm::panel
