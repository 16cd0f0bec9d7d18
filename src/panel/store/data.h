// The panel's persisted document and its panel-only records.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/records.h"

namespace fm::panel {

struct Event {
  std::string id;
  std::string actor_id;
  std::string action;
  std::string target;
  std::string ip;
  std::string detail;
  Time created_at;
};

struct NodeMetricSample {
  Time at;
  NodeMetrics metrics;
};

struct RuleCounterSample {
  Time at;
  std::string rule_id;
  std::string protocol;
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

struct TargetIPSample {
  Time resolved_at;
  std::string rule_id;
  std::string target_host;
  std::string target_ip;
};

// A token a program signs in with (Authorization: Bearer). Only the hash
// of its secret is kept; the secret is shown once, when it is made.
struct ApiToken {
  std::string id;
  std::string user_id;
  std::string name;
  std::string scope;  // "read" (GET only) or "write"
  std::string token_hash;
  Time created_at;
  std::optional<Time> expires_at;    // absent: never
  std::optional<Time> last_used_at;  // written at most once a minute
};


// The audit log keeps two classes of events apart. Routine events come in
// volume and anyone can cause them (sign-ins and failed sign-ins, refused
// heartbeats, alert deliveries): the newest kMaxEvents of them are kept.
// Every other event records a change that matters to security (users,
// roles, passwords, second factors, tokens, nodes, rules, settings,
// exports) and is kept by age, for the audit retention, however many
// routine events come after it.
inline constexpr size_t kMaxEvents = 2000;
inline constexpr int kDefaultAuditRetentionDays = 90;
inline constexpr int kMinAuditRetentionDays = 90;
inline constexpr int kMaxAuditRetentionDays = 3650;
// Whether an event of this action is routine (capped by count) rather than
// security-relevant (kept by age).
bool IsRoutineEvent(std::string_view action);
inline constexpr size_t kMetricHistoryCap = 240;
inline constexpr size_t kCounterHistoryCap = 240;
inline constexpr size_t kTargetHistoryCap = 50;

// The whole panel state; written as one JSON object in this field order.
struct Data {
  std::map<std::string, User> users;
  std::map<std::string, Session> sessions;  // keyed by the session key
  std::map<std::string, Node> nodes;
  std::map<std::string, NodeToken> node_tokens;
  std::map<std::string, ForwardRule> rules;
  std::map<std::string, RuleCounter> counters;  // "rule_id|protocol"
  std::map<std::string, RuleApplyReport> rule_reports;
  std::map<std::string, std::vector<NodeMetricSample>> metric_history;
  std::map<std::string, std::vector<RuleCounterSample>> counter_history;
  std::map<std::string, std::vector<TargetIPSample>> target_history;
  List<Event> events;  // oldest first; absent until the first event
  std::map<std::string, std::string> settings;
  int64_t rule_version = 0;
  std::map<std::string, Time> seen_nonces;  // "node_id|nonce" -> accepted at
  std::map<std::string, int64_t> totp_replay;
  Time initialized_at;
  std::map<std::string, ApiToken> api_tokens;  // by token id
};

}  // namespace fm::panel

namespace fm {

template <>
struct JsonSchema<panel::Event> {
  using E = panel::Event;
  static constexpr auto fields = std::make_tuple(
      JsonField("id", &E::id), JsonField("actor_id", &E::actor_id), JsonField("action", &E::action),
      JsonField("target", &E::target), JsonField("ip", &E::ip), JsonField("detail", &E::detail),
      JsonField("created_at", &E::created_at));
};

template <>
struct JsonSchema<panel::ApiToken> {
  using T = panel::ApiToken;
  static constexpr auto fields = std::make_tuple(
      JsonField("id", &T::id), JsonField("user_id", &T::user_id), JsonField("name", &T::name),
      JsonField("scope", &T::scope), JsonField("token_hash", &T::token_hash),
      JsonField("created_at", &T::created_at), JsonField("expires_at", &T::expires_at),
      JsonField("last_used_at", &T::last_used_at));
};

template <>
struct JsonSchema<panel::NodeMetricSample> {
  using S = panel::NodeMetricSample;
  static constexpr auto fields =
      std::make_tuple(JsonField("at", &S::at), JsonField("metrics", &S::metrics));
};

template <>
struct JsonSchema<panel::RuleCounterSample> {
  using S = panel::RuleCounterSample;
  static constexpr auto fields =
      std::make_tuple(JsonField("at", &S::at), JsonField("rule_id", &S::rule_id),
                      JsonField("protocol", &S::protocol), JsonField("packets", &S::packets),
                      JsonField("bytes", &S::bytes));
};

template <>
struct JsonSchema<panel::TargetIPSample> {
  using S = panel::TargetIPSample;
  static constexpr auto fields = std::make_tuple(
      JsonField("resolved_at", &S::resolved_at), JsonField("rule_id", &S::rule_id),
      JsonField("target_host", &S::target_host), JsonField("target_ip", &S::target_ip));
};

template <>
struct JsonSchema<panel::Data> {
  using D = panel::Data;
  static constexpr auto fields = std::make_tuple(
      JsonField("users", &D::users), JsonField("sessions", &D::sessions),
      JsonField("nodes", &D::nodes), JsonField("node_tokens", &D::node_tokens),
      JsonField("rules", &D::rules), JsonField("counters", &D::counters),
      JsonField("rule_reports", &D::rule_reports), JsonField("metric_history", &D::metric_history),
      JsonField("counter_history", &D::counter_history),
      JsonField("target_history", &D::target_history), JsonField("events", &D::events),
      JsonField("settings", &D::settings), JsonField("rule_version", &D::rule_version),
      JsonField("seen_nonces", &D::seen_nonces), JsonField("totp_replay", &D::totp_replay),
      JsonField("initialized_at", &D::initialized_at),
      JsonField("api_tokens", &D::api_tokens, kOmitEmpty));
};

}  // namespace fm
