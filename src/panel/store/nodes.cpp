/*
 * Keeps registration tokens and nodes in the store document. Every function takes the store mutex,
 * and each write is staged in a DocTx that also carries its event, then committed once.
 * CreateNodeToken stores only a token's hash and gives the plain value to the caller. RegisterNode
 * spends that token through consumeNodeTokenLocked, creates the node in the same transaction and
 * links the token to it with used_by_node. repeatedRegistration relies on that link to answer a
 * lost reply, and DeleteNode clears it again.
 */
#include "panel/store/nodes.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "common/agent_wire.h"
#include "common/crypto.h"
#include "common/strings.h"
#include "panel/store/history.h"
#include "panel/store/rule_store.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

constexpr int kNodeTokenLength = 32;
constexpr int kNodeSecretLength = 48;
// Requested hours outside 1..720 fall back to 24, so 0 or 1000 both give a token valid for 24
// hours.
constexpr int64_t kMaxTokenHours = 720;
constexpr int64_t kDefaultTokenHours = 24;
constexpr Duration kRepeatRegistrationWindow = std::chrono::minutes(10);

// A registration whose reply was lost (or whose agent could not save it) is
// answered again with the same identity: same spent token, same non-empty
// host name, within 10 minutes of the token's use, node still there, and
// the same installation id as the first time. The token and the host name
// alone prove nothing (the token sits on the agent's command line, host
// names are guessable); the installation id never leaves the agent's data
// directory but in this request. An agent that sent none (older versions)
// is never answered again. For anyone else the token stays spent.
std::optional<AgentRegisterResponse> repeatedRegistration(const Data& data, Time now,
                                                          const AgentRegisterRequest& req) {
  if (req.hostname.empty()) return std::nullopt;
  // The token is hashed the same way consumeNodeTokenLocked hashes it, so the same plain token
  // finds the same record.
  const std::string hash = HashToken(TrimSpace(req.token));
  for (const auto& [id, t] : data.node_tokens) {
    if (t.token_hash != hash) continue;
    // Only a token with no uses left, linked to a node and with a use time qualifies; with
    // max_uses 1 that means used_count 1.
    if (t.used_count < t.max_uses || t.used_by_node.empty() || !t.used_at) return std::nullopt;
    // If the token was used at 10:00, a request at 10:09 qualifies and one at 10:11 does not; a
    // clock earlier than used_at also refuses.
    if (now.Before(*t.used_at) || now.Sub(*t.used_at) > kRepeatRegistrationWindow) {
      return std::nullopt;
    }
    auto n = data.nodes.find(t.used_by_node);
    if (n == data.nodes.end() || n->second.hostname != req.hostname) return std::nullopt;
    // An empty installation id on either side refuses, and the hashes are compared in constant
    // time.
    if (req.installation_id.empty() || n->second.installation_hash.empty() ||
        !ConstantTimeEqual(HashToken(req.installation_id), n->second.installation_hash)) {
      return std::nullopt;
    }
    // The existing id and secret are returned, so no node, event or token change is written.
    return AgentRegisterResponse{n->second.id, n->second.secret, std::string(kProductName),
                                 std::string(kVersion)};
  }
  return std::nullopt;
}

}  // namespace

Result<NodeToken> CreateNodeToken(Store& store, const std::string& name, int64_t hours) {
  // The random value is drawn before the lock, so a failure returns without touching the store.
  auto plain = RandomToken(kNodeTokenLength);
  if (!plain) return Fail(plain.error());
  if (hours < 1 || hours > kMaxTokenHours) hours = kDefaultTokenHours;

  MutexLock lock(store.mu());
  Time now = store.clock().Now();
  NodeToken t;
  t.id = RandomID("ntk");
  t.name = std::string(TrimSpace(name));
  if (t.name.empty()) t.name = "new-node";
  t.token_hash = HashToken(*plain);
  t.max_uses = 1;
  t.used_count = 0;
  t.created_at = now;
  t.expires_at = now.Add(std::chrono::hours(hours));
  DocTx tx(store.docLocked());
  tx.Put(store.dataLocked().node_tokens, schema::kNodeTokens, t.id, t);
  store.addEventLocked(tx, "", "node_token.create", "node-token:" + t.id, "", "created node token");
  // On a failed commit the caller gets only the error and never the plain token.
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  t.plain_token = *plain;
  return t;
}

std::vector<NodeToken> ListNodeTokens(Store& store) {
  std::vector<NodeToken> out;
  {
    MutexLock lock(store.mu());
    out.reserve(store.dataLocked().node_tokens.size());
    for (const auto& [id, t] : store.dataLocked().node_tokens) out.push_back(t);
  }
  // The plain token is cleared on the copies, after the lock is released.
  for (auto& t : out) t.plain_token.clear();
  // Newest first; tokens with equal created_at keep the map's id order.
  std::stable_sort(out.begin(), out.end(), [](const NodeToken& a, const NodeToken& b) {
    return b.created_at < a.created_at;
  });
  return out;
}

// The caller holds the lock and commits tx. The token is found by a linear scan over every token.
// Because the expiry test is After, a token at exactly expires_at still passes.
Result<NodeToken> consumeNodeTokenLocked(Store& store, DocTx& tx, const std::string& plain) {
  const std::string hash = HashToken(TrimSpace(plain));
  Time now = store.clock().Now();
  auto it =
      std::find_if(store.dataLocked().node_tokens.begin(), store.dataLocked().node_tokens.end(),
                   [&](const auto& kv) { return kv.second.token_hash == hash; });
  if (it == store.dataLocked().node_tokens.end()) return Fail(Error::Of(ErrorKind::Unauthorized));
  // A copy is changed and put into tx rather than edited in place.
  NodeToken t = it->second;
  if (now.After(t.expires_at)) return Fail(Error::Wrap(ErrorKind::Unauthorized, "token expired"));
  if (t.used_count >= t.max_uses) {
    return Fail(Error::Wrap(ErrorKind::Unauthorized, "token already used"));
  }
  ++t.used_count;
  t.used_at = now;
  tx.Put(store.dataLocked().node_tokens, schema::kNodeTokens, t.id, t);
  return t;
}

Result<NodeToken> ConsumeNodeToken(Store& store, const std::string& plain) {
  MutexLock lock(store.mu());
  DocTx tx(store.docLocked());
  auto t = consumeNodeTokenLocked(store, tx, plain);
  // A failed consume returns before any commit, so nothing is written.
  if (!t) return t;
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  return t;
}

Result<AgentRegisterResponse> RegisterNode(Store& store, const std::string& ip,
                                           const AgentRegisterRequest& req) {
  // An empty installation id is accepted, but such a node can never be answered again as a repeat.
  if (const std::string& id = req.installation_id;
      !id.empty() && (id.size() < kMinInstallationID || id.size() > kMaxInstallationID ||
                      id.find_first_not_of(kTokenAlphabet) != std::string::npos)) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "invalid installation id"));
  }
  auto secret = RandomToken(kNodeSecretLength);
  if (!secret) return Fail(secret.error());

  // The token's use and the new node are one transaction.
  MutexLock lock(store.mu());
  // The repeat check runs before consuming, because a spent token would fail there with "token
  // already used".
  if (auto repeat = repeatedRegistration(store.dataLocked(), store.clock().Now(), req))
    return *repeat;
  DocTx tx(store.docLocked());
  auto token = consumeNodeTokenLocked(store, tx, req.token);
  if (!token) return Fail(token.error());
  Time now = store.clock().Now();
  Node n;
  n.id = RandomID("nod");
  n.name = std::string(TrimSpace(req.name));
  // A blank requested name falls back to the token's name.
  if (n.name.empty()) n.name = token->name;
  n.secret = *secret;
  n.status = "online";
  n.hostname = req.hostname;
  n.os = req.os;
  n.arch = req.arch;
  n.agent_version = req.agent_version;
  n.public_ip = ip;
  n.private_ips = req.private_ips;
  if (!req.installation_id.empty()) n.installation_hash = HashToken(req.installation_id);
  n.forwarding_mode = "nftables";
  n.firewall_mode = "managed";
  // The new node starts at the current rule version.
  n.rule_version = store.dataLocked().rule_version;
  n.last_seen_at = now;
  n.created_at = now;
  n.updated_at = now;
  tx.Put(store.dataLocked().nodes, schema::kNodes, n.id, n);
  // This link is what repeatedRegistration and DeleteNode look up later.
  if (auto it = store.dataLocked().node_tokens.find(token->id);
      it != store.dataLocked().node_tokens.end()) {
    NodeToken t = it->second;
    t.used_by_node = n.id;
    const std::string id = t.id;
    tx.Put(store.dataLocked().node_tokens, schema::kNodeTokens, id, std::move(t));
  }
  store.addEventLocked(tx, "", "node.register", "node:" + n.id, ip, "agent registered");
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  return AgentRegisterResponse{n.id, n.secret, std::string(kProductName), std::string(kVersion)};
}

std::optional<std::string> NodeSecret(Store& store, const std::string& id) {
  MutexLock lock(store.mu());
  auto it = store.dataLocked().nodes.find(id);
  if (it == store.dataLocked().nodes.end() || it->second.secret.empty()) return std::nullopt;
  return it->second.secret;
}

std::vector<Node> ListNodes(Store& store) {
  const Time now = store.clock().Now();
  // The copies carry stored status and secrets; OrderNodeListing replaces the status and blanks
  // the secrets.
  std::vector<Node> out = store.copyValues([](const Doc& doc) { return &doc.data.nodes; });
  OrderNodeListing(out, now);
  return out;
}

bool NodeOnline(const Node& n, Time now) {
  // A node never seen is offline; one seen exactly 90 s ago is still online.
  return n.last_seen_at && now.Sub(*n.last_seen_at) <= kNodeOnlineWindow;
}

void OrderNodeListing(std::vector<Node>& nodes, Time now) {
  for (auto& n : nodes) {
    n.secret.clear();
    n.installation_hash.clear();
    n.status = NodeOnline(n, now) ? "online" : "offline";
  }
  // Nodes with equal names keep the order in which they were copied.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const Node& a, const Node& b) { return a.name < b.name; });
}

Result<Node> UpdateNode(Store& store, const User& actor, const std::string& id,
                        const std::string& name, const std::string& ip) {
  std::string trimmed(TrimSpace(name));
  // The name is checked before the lock is taken.
  if (trimmed.empty()) return Fail(Error::Wrap(ErrorKind::BadRequest, "node name is required"));
  MutexLock lock(store.mu());
  auto it = store.dataLocked().nodes.find(id);
  if (it == store.dataLocked().nodes.end()) return Fail(Error::Of(ErrorKind::NotFound));
  Node out = it->second;
  out.name = trimmed;
  out.updated_at = store.clock().Now();
  DocTx tx(store.docLocked());
  tx.Put(store.dataLocked().nodes, schema::kNodes, id, out);
  store.addEventLocked(tx, actor.id, "node.update", "node:" + id, ip, "updated node " + trimmed);
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  // The secret and hash are blanked only on the returned copy, after the commit.
  out.secret.clear();
  out.installation_hash.clear();
  return out;
}

Status DeleteNode(Store& store, const User& actor, const std::string& id, const std::string& ip) {
  MutexLock lock(store.mu());
  if (!store.dataLocked().nodes.contains(id)) return Fail(Error::Of(ErrorKind::NotFound));
  DocTx tx(store.docLocked());
  tx.Erase(store.dataLocked().nodes, schema::kNodes, id);
  // Tokens are gathered first and written afterwards, so the loop never changes the map it walks.
  std::vector<NodeToken> freed;
  for (const auto& [tid, t] : store.dataLocked().node_tokens) {
    if (t.used_by_node == id) freed.push_back(t);
  }
  for (NodeToken& t : freed) {
    t.used_by_node.clear();
    const std::string id = t.id;
    tx.Put(store.dataLocked().node_tokens, schema::kNodeTokens, id, std::move(t));
  }
  // The node's rule ids are taken as a set first, so the loop does not walk the index while rules
  // are being deleted.
  const std::set<std::string> rule_ids = store.docLocked().rules_by_node.Keys(id);
  for (const auto& rid : rule_ids) deleteRuleLocked(store, tx, rid);
  tx.DropMetrics(id);
  dropNodeBucketsLocked(store, tx, id);
  // The rule version is raised once for all the removed rules together.
  tx.SetRuleVersion(store.dataLocked().rule_version + 1);
  store.addEventLocked(tx, actor.id, "node.delete", "node:" + id, ip,
                       "deleted node and " + std::to_string(rule_ids.size()) + " rule(s)");
  return store.commitLocked(tx);
}

}  // namespace fm::panel
