// Nodes, their one-use registration tokens and agent registration, over the
// store core (store.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "panel/store/store.h"

namespace fm::panel {

// Makes a one-use registration token (name trimmed, "new-node" when empty;
// valid for hours when 1..720, else 24) and records "node_token.create". The
// result carries the plain token; the document keeps only its hash.
Result<NodeToken> CreateNodeToken(Store& store, const std::string& name, int64_t hours);
// Every token record, newest first, plain token blank.
std::vector<NodeToken> ListNodeTokens(Store& store);
// Spends one use of a plain token (trimmed). Unknown tokens fail with bare
// unauthorized; expired and used-up ones with unauthorized "token expired" /
// "token already used". Records no event.
Result<NodeToken> ConsumeNodeToken(Store& store, const std::string& plain);
// Consumes the request's token and creates the node with a new secret and
// the hash of the installation id; records "node.register". Token errors are
// returned unchanged; an installation id that is not 16 to 64 token-alphabet
// characters is a bad request "invalid installation id". A repeat (same
// spent token, host name and installation id within 10 minutes of the
// token's use) is answered with the same identity.
Result<AgentRegisterResponse> RegisterNode(Store& store, const std::string& ip,
                                           const AgentRegisterRequest& req);
// The node's signing secret; nullopt for an unknown node or an empty secret.
std::optional<std::string> NodeSecret(Store& store, const std::string& id);
// Every node by name, secret and installation hash blank, status "online"
// when last seen at most 90 s ago, else "offline".
std::vector<Node> ListNodes(Store& store);
// Renames a node (name trimmed; blank fails with bad request "node name is
// required" before the lock) and records "node.update". Secret blank.
Result<Node> UpdateNode(Store& store, const User& actor, const std::string& id,
                        const std::string& name, const std::string& ip);
// Removes a node with its rules and histories, frees its token's
// used_by_node, raises the rule version by one and records "node.delete".
Status DeleteNode(Store& store, const User& actor, const std::string& id, const std::string& ip);

// A node is "online" when last seen at most this long ago.
inline constexpr Duration kNodeOnlineWindow = std::chrono::seconds(90);
// Whether n is online at now.
bool NodeOnline(const Node& n, Time now);
// The order of ListNodes, with each node's status at now and its secret
// blanked.
void OrderNodeListing(std::vector<Node>& nodes, Time now);

// Spends one use of a registration token (see ConsumeNodeToken) in tx.
Result<NodeToken> consumeNodeTokenLocked(Store& store, DocTx& tx, const std::string& plain)
    REQUIRES(store.mu());

}  // namespace fm::panel
