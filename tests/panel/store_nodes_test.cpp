/*
 * Exercises the node lifecycle in the store: one-use registration tokens, their consumption, agent
 * registration, secret lookup, node listing, renames and deletes. Request builds a registration
 * with a padded name to check trimming. Tests read back stored data and the last event to see what
 * each write recorded, and use RowText to show that a refused call wrote nothing.
 */
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "panel/fleet_store_fixture.h"
#include "panel/store/events.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

using testing::FleetStoreTest;

class StoreNodes : public FleetStoreTest {
 protected:
  AgentRegisterRequest Request(const std::string& token) {
    AgentRegisterRequest req;
    req.token = token;
    req.name = "  edge-1 ";
    req.hostname = "host1";
    req.os = "linux";
    req.arch = "amd64";
    req.agent_version = "0.1.0-dev";
    req.private_ips = {"10.1.0.2", "fd00::2"};
    return req;
  }
};

// Blank names become "new-node", and others are trimmed. A lifetime outside 1 to 720 hours falls
// back to 24 hours, so 0, -5 and 721 all give 24. Each token allows one use.
TEST_F(StoreNodes, TokenLifetimeAndName) {
  struct Case {
    const char* name;
    int64_t hours;
    const char* want_name;
    Duration want_life;
  };
  const Case cases[] = {
      {"", 0, "new-node", std::chrono::hours(24)},
      {"   ", -5, "new-node", std::chrono::hours(24)},
      {" lab ", 721, "lab", std::chrono::hours(24)},
      {"lab", 720, "lab", std::chrono::hours(720)},
      {"lab", 1, "lab", std::chrono::hours(1)},
  };
  for (const auto& c : cases) {
    auto tok = CreateNodeToken(*store_, c.name, c.hours);
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ(tok->name, c.want_name) << c.hours;
    EXPECT_EQ(tok->expires_at, clock_.Now().Add(c.want_life)) << c.hours;
    EXPECT_EQ(tok->created_at, clock_.Now());
    EXPECT_EQ(tok->max_uses, 1);
    EXPECT_EQ(tok->used_count, 0);
    EXPECT_FALSE(tok->used_at.has_value());
    EXPECT_TRUE(tok->used_by_node.empty());
    clock_.Advance(std::chrono::seconds(1));
  }
}

// Only the create result carries the plain token, which is checked to be 32 characters. The
// listing blanks it and the stored row never contains it, while the hash matches HashToken of the
// plain value.
TEST_F(StoreNodes, PlainTokenIsGivenOutOnce) {
  auto tok = CreateNodeToken(*store_, "lab", 2);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->plain_token.size(), 32u);
  EXPECT_TRUE(tok->id.starts_with("ntk_"));
  EXPECT_EQ(tok->token_hash, HashToken(tok->plain_token));

  auto listed = ListNodeTokens(*store_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].plain_token, "");
  EXPECT_EQ(listed[0].token_hash, tok->token_hash);

  std::string row = *RowText();
  EXPECT_EQ(row.find(tok->plain_token), std::string::npos);
  Data stored = StoredData();
  EXPECT_EQ(stored.node_tokens[tok->id].token_hash, tok->token_hash);
  const Event& ev = stored.events.back();
  EXPECT_EQ(ev.action, "node_token.create");
  EXPECT_EQ(ev.actor_id, "");
  EXPECT_EQ(ev.target, "node-token:" + tok->id);
  EXPECT_EQ(ev.ip, "");
  EXPECT_EQ(ev.detail, "created node token");
}

// Listed newest created first, and spent or expired tokens are still included.
TEST_F(StoreNodes, ListNodeTokensNewestFirstIncludingSpent) {
  auto a = CreateNodeToken(*store_, "a", 1);
  clock_.Advance(std::chrono::seconds(1));
  auto b = CreateNodeToken(*store_, "b", 1);
  ASSERT_TRUE(ConsumeNodeToken(*store_, b->plain_token));
  clock_.Advance(std::chrono::hours(3));  // both expired now
  auto listed = ListNodeTokens(*store_);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, b->id);
  EXPECT_EQ(listed[1].id, a->id);
}

// The checks run in this order: unknown token, expiry, then prior use. Surrounding whitespace in
// the token is trimmed. Created at t with 1 h life, used at t+10 min, then retried at t+61 min: it
// reports expired although already spent, and no refusal changes the row.
TEST_F(StoreNodes, ConsumeChecksInOrder) {
  auto tok = CreateNodeToken(*store_, "lab", 1);
  ASSERT_TRUE(tok);

  auto never = ConsumeNodeToken(*store_, "not-a-token");
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(ErrorKind::Unauthorized));
  EXPECT_EQ(never.error().message(), "unauthorized");

  clock_.Advance(std::chrono::minutes(10));
  auto used = ConsumeNodeToken(*store_, " \t" + tok->plain_token + "\n ");
  ASSERT_TRUE(used) << used.error().message();
  EXPECT_EQ(used->used_count, 1);
  EXPECT_EQ(used->used_at, clock_.Now());
  EXPECT_EQ(StoredData().node_tokens[tok->id].used_count, 1);

  std::string before = *RowText();
  auto again = ConsumeNodeToken(*store_, tok->plain_token);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::Unauthorized));
  EXPECT_EQ(again.error().message(), "unauthorized: token already used");

  // Expiry is checked before use: a spent token past its time reads expired.
  clock_.Advance(std::chrono::minutes(51));
  auto expired = ConsumeNodeToken(*store_, tok->plain_token);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "unauthorized: token expired");
  EXPECT_EQ(*RowText(), before);
  EXPECT_EQ(Snapshot(*store_).node_tokens[tok->id].used_count, 1);
}

// Both tokens expire at the same instant. One is accepted exactly at it and the other is refused 1
// ns later.
TEST_F(StoreNodes, TokenIsValidUpToItsExpiryInstant) {
  auto tok = CreateNodeToken(*store_, "lab", 1);
  auto other = CreateNodeToken(*store_, "lab", 1);
  clock_.Advance(std::chrono::hours(1));
  EXPECT_TRUE(ConsumeNodeToken(*store_, tok->plain_token));
  clock_.Advance(std::chrono::nanoseconds(1));
  auto late = ConsumeNodeToken(*store_, other->plain_token);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "unauthorized: token expired");
}

// The node is named from the trimmed request name, and the version sent back is the agent's own.
// It starts at the version carried by the latest saved rule, even though that rule is on another
// node, with defaults of online, "nftables" forwarding and "managed" firewall. Its diagnostics are
// null rather than an empty list, and the token records which node used it.
TEST_F(StoreNodes, RegisterBuildsTheNode) {
  auto tok = CreateNodeToken(*store_, "from-token", 1);
  std::string node_a = AddNode("a");
  ForwardRule r = AddRule(node_a);
  clock_.Advance(std::chrono::seconds(30));

  auto reg = RegisterNode(*store_, "198.51.100.20", Request(tok->plain_token));
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_TRUE(reg->node_id.starts_with("nod_"));
  EXPECT_EQ(reg->node_secret.size(), 48u);
  EXPECT_EQ(reg->panel_name, "FerryMesh");
  EXPECT_EQ(reg->version, "0.1.0-dev");

  Data d = StoredData();
  const Node& n = d.nodes.at(reg->node_id);
  EXPECT_EQ(n.name, "edge-1");
  EXPECT_EQ(n.secret, reg->node_secret);
  EXPECT_EQ(n.hostname, "host1");
  EXPECT_EQ(n.os, "linux");
  EXPECT_EQ(n.arch, "amd64");
  EXPECT_EQ(n.agent_version, "0.1.0-dev");
  EXPECT_EQ(n.private_ips, (std::vector<std::string>{"10.1.0.2", "fd00::2"}));
  EXPECT_EQ(n.public_ip, "198.51.100.20");
  EXPECT_EQ(n.rule_version, r.rule_version);
  EXPECT_EQ(n.status, "online");
  EXPECT_EQ(n.forwarding_mode, "nftables");
  EXPECT_EQ(n.firewall_mode, "managed");
  EXPECT_EQ(n.last_seen_at, clock_.Now());
  EXPECT_EQ(n.created_at, clock_.Now());
  EXPECT_EQ(n.updated_at, clock_.Now());
  EXPECT_EQ(n.last_error, "");
  EXPECT_TRUE(n.last_diagnostics.IsNull());

  const NodeToken& t = d.node_tokens.at(tok->id);
  EXPECT_EQ(t.used_by_node, reg->node_id);
  EXPECT_EQ(t.used_count, 1);

  const Event& ev = d.events.back();
  EXPECT_EQ(ev.action, "node.register");
  EXPECT_EQ(ev.actor_id, "");
  EXPECT_EQ(ev.target, "node:" + reg->node_id);
  EXPECT_EQ(ev.ip, "198.51.100.20");
  EXPECT_EQ(ev.detail, "agent registered");

  EXPECT_EQ(NodeSecret(*store_, reg->node_id), reg->node_secret);
}

// A blank request name falls back to the trimmed token name. A second registration with the spent
// token is refused and adds no node.
TEST_F(StoreNodes, RegisterTakesTheTokenNameAndPassesTokenErrors) {
  auto tok = CreateNodeToken(*store_, " lab-7 ", 1);
  AgentRegisterRequest req = Request(tok->plain_token);
  req.name = "   ";
  auto reg = RegisterNode(*store_, "", req);
  ASSERT_TRUE(reg);
  EXPECT_EQ(Snapshot(*store_).nodes.at(reg->node_id).name, "lab-7");

  size_t nodes = Snapshot(*store_).nodes.size();
  req.hostname = "another-host";  // the same host may repeat its registration
  auto twice = RegisterNode(*store_, "", req);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "unauthorized: token already used");
  EXPECT_EQ(Snapshot(*store_).nodes.size(), nodes);
}

// A secret is returned only for a known, non-empty id whose stored secret is not empty.
TEST_F(StoreNodes, NodeSecretNeedsANodeWithASecret) {
  std::string id = AddNode();
  EXPECT_EQ(NodeSecret(*store_, id)->size(), 48u);
  EXPECT_FALSE(NodeSecret(*store_, "nod_unknown"));
  EXPECT_FALSE(NodeSecret(*store_, ""));
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[id].secret.clear(); }));
  EXPECT_FALSE(NodeSecret(*store_, id));
}

// Listed by name. A node seen 90 s ago is online, one seen 91 s ago is offline, and one never seen
// is offline. Secrets are blanked in the list.
TEST_F(StoreNodes, ListNodesComputesStatusAndHidesSecrets) {
  std::string b90 = AddNode("b-90s");
  std::string a91 = AddNode("a-91s");
  std::string c_never = AddNode("c-never");
  Time now = clock_.Now();
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    d.nodes[b90].last_seen_at = now.Add(-std::chrono::seconds(90));
    d.nodes[a91].last_seen_at = now.Add(-std::chrono::seconds(91));
    d.nodes[c_never].last_seen_at.reset();
  }));
  auto nodes = ListNodes(*store_);
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].id, a91);
  EXPECT_EQ(nodes[0].status, "offline");
  EXPECT_EQ(nodes[1].id, b90);
  EXPECT_EQ(nodes[1].status, "online");
  EXPECT_EQ(nodes[2].id, c_never);
  EXPECT_EQ(nodes[2].status, "offline");
  for (const auto& n : nodes) EXPECT_EQ(n.secret, "");
  // The stored status is never turned to offline.
  for (const auto& [id, n] : StoredData().nodes) EXPECT_EQ(n.status, "online");
}

// The name is checked before the lookup, so an unknown id with a blank name fails as a bad request
// rather than not found. The result carries the stored status, not a computed one, and hides the
// secret, which stays stored.
TEST_F(StoreNodes, UpdateNodeRenames) {
  std::string id = AddNode("old");
  auto blank = UpdateNode(*store_, admin_, "nod_unknown", " \t", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "bad request: node name is required");
  auto missing = UpdateNode(*store_, admin_, "nod_unknown", "x", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found");
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));

  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[id].status = "stored-status"; }));
  clock_.Advance(std::chrono::minutes(5));
  auto updated = UpdateNode(*store_, admin_, id, "  new name ", "203.0.113.4");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(updated->name, "new name");
  EXPECT_EQ(updated->secret, "");
  EXPECT_EQ(updated->status, "stored-status");
  EXPECT_EQ(updated->updated_at, clock_.Now());

  Data d = StoredData();
  EXPECT_EQ(d.nodes[id].name, "new name");
  EXPECT_EQ(d.nodes[id].secret.size(), 48u);
  const Event& ev = d.events.back();
  EXPECT_EQ(ev.action, "node.update");
  EXPECT_EQ(ev.actor_id, admin_.id);
  EXPECT_EQ(ev.target, "node:" + id);
  EXPECT_EQ(ev.ip, "203.0.113.4");
  EXPECT_EQ(ev.detail, "updated node new name");
}

// Deleting the node removes its three rules and everything keyed to them: counters, counter and
// target histories, reports, and its metric history. The other node and its rule stay. The spent
// token keeps its count and use time but loses the node id, and it still cannot be consumed again.
TEST_F(StoreNodes, DeleteNodeTakesItsRulesAndHistories) {
  auto tok = CreateNodeToken(*store_, "lab", 1);
  auto reg = RegisterNode(*store_, "", Request(tok->plain_token));
  ASSERT_TRUE(reg);
  std::string id = reg->node_id;
  std::string other = AddNode("other");
  ForwardRule r1 = AddRule(id, 1);
  ForwardRule r2 = AddRule(id, 2);
  ForwardRule r3 = AddRule(id, 3);
  ForwardRule keep = AddRule(other, 4);
  Time t = clock_.Now();
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    d.metric_history[id] = {NodeMetricSample{t, {}}};
    d.metric_history[other] = {NodeMetricSample{t, {}}};
    d.counters[r1.id + "|tcp"] = RuleCounter{r1.id, "tcp", 1, 1, t};
    d.counter_history[r2.id + "|tcp"] = {RuleCounterSample{t, r2.id, "tcp", 1, 1}};
    d.target_history[r3.id] = {TargetIPSample{t, r3.id, "h", "10.0.0.1"}};
    d.rule_reports[r3.id] = RuleApplyReport{.rule_id = r3.id};
  }));
  int64_t version = RuleVersion(*store_);

  ASSERT_TRUE(DeleteNode(*store_, admin_, id, "203.0.113.5"));
  Data d = StoredData();
  EXPECT_FALSE(d.nodes.contains(id));
  EXPECT_TRUE(d.nodes.contains(other));
  EXPECT_EQ(d.rules.size(), 1u);
  EXPECT_TRUE(d.rules.contains(keep.id));
  EXPECT_TRUE(d.counters.empty());
  EXPECT_FALSE(d.counter_history.contains(r2.id + "|tcp"));
  EXPECT_TRUE(d.target_history.empty());
  EXPECT_TRUE(d.rule_reports.empty());
  EXPECT_FALSE(d.metric_history.contains(id));
  EXPECT_TRUE(d.metric_history.contains(other));
  EXPECT_EQ(d.rule_version, version + 1);
  const NodeToken& spent = d.node_tokens.at(tok->id);
  EXPECT_EQ(spent.used_by_node, "");
  EXPECT_EQ(spent.used_count, 1);
  EXPECT_TRUE(spent.used_at.has_value());
  const Event& ev = d.events.back();
  EXPECT_EQ(ev.action, "node.delete");
  EXPECT_EQ(ev.actor_id, admin_.id);
  EXPECT_EQ(ev.target, "node:" + id);
  EXPECT_EQ(ev.ip, "203.0.113.5");
  EXPECT_EQ(ev.detail, "deleted node and 3 rule(s)");

  EXPECT_FALSE(NodeSecret(*store_, id));
  EXPECT_FALSE(ConsumeNodeToken(*store_, tok->plain_token));

  // A repeated delete finds nothing and does not raise the version again.
  auto again = DeleteNode(*store_, admin_, id, "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "not found");
  EXPECT_EQ(RuleVersion(*store_), version + 1);
}

// The rule version is raised even when no rule was removed.
TEST_F(StoreNodes, DeleteNodeWithoutRulesStillRaisesTheVersion) {
  std::string id = AddNode();
  int64_t version = RuleVersion(*store_);
  ASSERT_TRUE(DeleteNode(*store_, admin_, id, ""));
  EXPECT_EQ(RuleVersion(*store_), version + 1);
  EXPECT_EQ(Events(*store_, 1)[0].detail, "deleted node and 0 rule(s)");
}

}  // namespace
}  // namespace fm::panel
