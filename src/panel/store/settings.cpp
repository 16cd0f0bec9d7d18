// Settings and the alert checks that read and mark them.
#include "panel/store/settings.h"

#include <string>

#include "panel/store/quotas.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {
// The settings map of the document: opaque texts under keys, written by the
// features that own them (alert channels, per-node alert marks).

std::optional<std::string> Setting(Store& store, const std::string& key) {
  MutexLock lock(store.mu());
  auto it = store.dataLocked().settings.find(key);
  if (it == store.dataLocked().settings.end()) return std::nullopt;
  return it->second;
}

Status PutSetting(Store& store, const User& actor, const std::string& key, const std::string& value,
                  const std::string& ip, const std::string& action, const std::string& detail) {
  MutexLock lock(store.mu());
  DocTx tx(store.docLocked());
  tx.Put(store.dataLocked().settings, schema::kSettings, key, value);
  store.addEventLocked(tx, actor.id, action, "settings:" + key, ip, detail);
  return store.commitLocked(tx);
}

// The store's side of alerting: noticing, while state changes under the
// lock, what an operator should hear about. Each check compares the stored
// state with the incoming one, so a condition that persists (the same error
// text, the same finding, a node still silent) is noticed once, also across
// panel restarts.
namespace {

// Per-node mark of an outage already announced: the key holds the time it
// was noticed.
constexpr std::string_view kOfflineMarkPrefix = "alerts.offline.";

// "firewall.rollback" and "firewall.rollback_failed" from the agent's
// engine; any other code naming a rollback is taken as well.
bool isRollbackFinding(const Finding& f) { return f.code.find("rollback") != std::string::npos; }

}  // namespace

void noteRuleReportLocked(Store& store, const ForwardRule& rule, const RuleApplyReport& report,
                          const Time& now, NoticeBatch& notices) {
  if (report.state != "error" || quotaExceeded(rule)) return;
  if (rule.last_apply_state == "error" && rule.last_error == report.message) return;
  std::string node_name;
  if (auto n = store.dataLocked().nodes.find(rule.node_id); n != store.dataLocked().nodes.end())
    node_name = n->second.name;
  notices.Add(
      StoreNotice{"rule.error", rule.node_id, node_name, rule.id, rule.name, report.message, now});
}

void noteTargetChangesLocked(Store& store, const ForwardRule& rule,
                             const List<TargetStatus>& before, const List<TargetStatus>& after,
                             const Time& now, NoticeBatch& notices) {
  std::string node_name;
  bool named = false;
  for (const TargetStatus& now_seen : after) {
    for (const TargetStatus& was : before) {
      if (was.host != now_seen.host || was.port != now_seen.port) continue;
      if (was.healthy == now_seen.healthy) break;
      if (!named) {
        named = true;
        if (auto n = store.dataLocked().nodes.find(rule.node_id);
            n != store.dataLocked().nodes.end())
          node_name = n->second.name;
      }
      std::string detail = now_seen.host;
      detail += ":";
      detail += std::to_string(now_seen.port);
      if (!now_seen.ip.empty() && now_seen.ip != now_seen.host) {
        detail += " (";
        detail += now_seen.ip;
        detail += ")";
      }
      if (!now_seen.healthy && !now_seen.error.empty()) {
        detail += "：";
        detail += now_seen.error;
      }
      notices.Add(StoreNotice{now_seen.healthy ? "rule.target_up" : "rule.target_down",
                              rule.node_id, node_name, rule.id, rule.name, detail, now});
      break;
    }
  }
}

void noteFindings(const Node& node, const List<Finding>& findings, const Time& now,
                  NoticeBatch& notices) {
  for (const Finding& f : findings) {
    if (!isRollbackFinding(f)) continue;
    bool known = false;
    for (const Finding& old : node.last_diagnostics) {
      if (old.code == f.code && old.created_at == f.created_at) known = true;
    }
    if (known) continue;
    std::string detail = f.title;
    if (!f.detail.empty()) detail += detail.empty() ? f.detail : "：" + f.detail;
    notices.Add(StoreNotice{"firewall.rollback", node.id, node.name, "", "", detail, now});
  }
}

std::vector<StoreNotice> CheckNodeLiveness(Store& store, Time watch_start, Duration threshold) {
  NoticeBatch notices(store.noticeSink());
  MutexLock lock(store.mu());
  const Time now = store.clock().Now();

  // The marks are settings keyed by prefix and node id, so they sort as
  // the nodes do: one walk over both finds each node's mark, and the marks
  // of nodes deleted since (which go without a word). Nothing is copied or
  // built for a node whose state stays.
  auto mark = store.dataLocked().settings.lower_bound(std::string(kOfflineMarkPrefix));
  auto at_mark = [&] {
    store.mu().AssertHeld();  // called only below, under the lock
    return mark != store.dataLocked().settings.end() && mark->first.starts_with(kOfflineMarkPrefix);
  };
  auto mark_id = [&] { return std::string_view(mark->first).substr(kOfflineMarkPrefix.size()); };
  std::vector<std::string> stale;
  struct Turned {
    const std::string* id;
    const Node* node;
    bool offline;
  };
  std::vector<Turned> turned;
  for (const auto& [id, node] : store.dataLocked().nodes) {
    for (; at_mark() && mark_id() < id; ++mark) stale.push_back(mark->first);
    const bool marked = at_mark() && mark_id() == id;
    // While the panel itself was down nobody could hear a node: silence
    // counts from the start of watching at the earliest.
    Time heard = watch_start;
    if (node.last_seen_at && *node.last_seen_at > heard) heard = *node.last_seen_at;
    const bool silent = now.Sub(heard) > threshold;
    if (!marked) {
      if (silent) turned.push_back({&id, &node, true});
      continue;
    }
    const std::string& marked_text = mark->second;
    ++mark;
    if (silent || !node.last_seen_at) continue;
    auto marked_at = Time::Parse(marked_text);
    if (marked_at && *node.last_seen_at <= *marked_at) continue;  // not heard since
    turned.push_back({&id, &node, false});
  }
  for (; at_mark(); ++mark) stale.push_back(mark->first);
  if (stale.empty() && turned.empty()) return {};

  DocTx tx(store.docLocked());
  for (const std::string& key : stale)
    tx.Erase(store.dataLocked().settings, schema::kSettings, key);
  for (const auto& [id, node, offline] : turned) {
    const std::string key = std::string(kOfflineMarkPrefix) + *id;
    const std::string last_seen = node->last_seen_at ? node->last_seen_at->Format() : "";
    if (offline) {
      tx.Put(store.dataLocked().settings, schema::kSettings, key, now.Format());
      notices.Add(StoreNotice{"node.offline", *id, node->name, "", "", last_seen, now});
    } else {
      tx.Erase(store.dataLocked().settings, schema::kSettings, key);
      notices.Add(StoreNotice{"node.online", *id, node->name, "", "", last_seen, now});
    }
  }
  if (tx.changes().empty()) return {};
  // A failed commit puts the marks back as they were: nothing is announced,
  // and the next check notices the same changes again.
  if (auto st = store.commitLocked(tx); !st) {
    notices.Drop();
    return {};
  }
  notices.Committed();
  return notices.notices();
}

}  // namespace fm::panel
