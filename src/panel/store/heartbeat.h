// Heartbeat ingestion, over the store core (store.h): the nonce check, the
// one commit of each heartbeat, and the latest counters and apply reports it
// leaves.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "panel/store/store.h"

namespace fm::panel {

// Checks and records a heartbeat nonce atomically: prunes entries older than
// 900 s, refuses an empty or already seen nonce and a request time more than
// 300 s away from now, else records it. The rows are committed with the
// heartbeat that follows (or the next commit of any operation).
bool AcceptNonce(Store& store, const std::string& node_id, const std::string& nonce,
                 int64_t request_unix);
// Records one heartbeat of the node req.node_id: node state, metric, counter
// and target histories, apply reports, rule apply states, quota use and chart
// buckets, all stamped with one clock reading, committed in one transaction
// together with the nonces accepted before it. Counters ("tcp" and "udp"
// only) and reports are taken only for existing rules of that node. Returns
// the global rule version; bare not found (nothing changed) for an unknown
// node; a failed commit is returned and nothing changes.
Result<int64_t> UpdateHeartbeat(Store& store, const std::string& public_ip,
                                const AgentHeartbeatRequest& req);
// Every latest counter, by rule id then protocol.
std::vector<RuleCounter> Counters(Store& store);
// Every latest apply report, newest checked_at first.
std::vector<RuleApplyReport> RuleReports(Store& store);

// The orders of Counters and RuleReports.
void OrderCounterListing(std::vector<RuleCounter>& counters);
void OrderReportListing(std::vector<RuleApplyReport>& reports);

// Appends a target sample when the report's address or the rule's target
// host changed since the newest one; capped at the newest 50.
void recordTargetHistoryLocked(Store& store, DocTx& tx, const Time& now,
                               const RuleApplyReport& report) REQUIRES(store.mu());

}  // namespace fm::panel
