// The plain records both programs share, each with its one JSON declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/time.h"

namespace fm {

using Role = std::string;
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleSuperAdmin = "super_admin";

inline constexpr std::string_view kProductName = "FerryMesh";
inline constexpr std::string_view kVersion = "0.1.0-dev";

struct APIError {
  std::string error;
};
template <>
struct JsonSchema<APIError> {
  static constexpr auto fields = std::make_tuple(JsonField("error", &APIError::error));
};

struct User {
  std::string id;
  std::string username;
  std::string password_hash;
  Role role;
  bool disabled = false;
  bool must_change = false;
  bool totp_enabled = false;
  std::string totp_secret;
  Time created_at;
  Time updated_at;
  // Limits of an ordinary user, set by administrators (0 or absent: no
  // limit, except allowed_nodes: absent or empty allows no node). They bind
  // the rules the user owns; administrators' own rules have none.
  List<std::string> allowed_nodes;
  int64_t port_min = 0;
  int64_t port_max = 0;
  int64_t max_rules = 0;
  uint64_t traffic_limit = 0;   // bytes per billing period over all the user's rules
  int64_t quota_reset_day = 0;  // 1-28
  std::optional<Time> expire_at;
  // Kept by the panel: bytes used in the current period and when it began.
  uint64_t traffic_used = 0;
  std::optional<Time> quota_reset_at;
};
template <>
struct JsonSchema<User> {
  static constexpr auto fields = std::make_tuple(
      JsonField("id", &User::id), JsonField("username", &User::username),
      JsonField("password_hash", &User::password_hash, kOmitEmpty), JsonField("role", &User::role),
      JsonField("disabled", &User::disabled), JsonField("must_change", &User::must_change),
      JsonField("totp_enabled", &User::totp_enabled),
      JsonField("totp_secret", &User::totp_secret, kOmitEmpty),
      JsonField("created_at", &User::created_at), JsonField("updated_at", &User::updated_at),
      JsonField("allowed_nodes", &User::allowed_nodes, kOmitEmpty),
      JsonField("port_min", &User::port_min, kOmitEmpty),
      JsonField("port_max", &User::port_max, kOmitEmpty),
      JsonField("max_rules", &User::max_rules, kOmitEmpty),
      JsonField("traffic_limit", &User::traffic_limit, kOmitEmpty),
      JsonField("quota_reset_day", &User::quota_reset_day, kOmitEmpty),
      JsonField("expire_at", &User::expire_at, kOmitEmpty),
      JsonField("traffic_used", &User::traffic_used, kOmitEmpty),
      JsonField("quota_reset_at", &User::quota_reset_at, kOmitEmpty));
};

struct Session {
  std::string token;
  std::string user_id;
  std::string ip;
  std::string user_agent;
  Time expires_at;
  Time created_at;
};
template <>
struct JsonSchema<Session> {
  static constexpr auto fields = std::make_tuple(
      JsonField("token", &Session::token), JsonField("user_id", &Session::user_id),
      JsonField("ip", &Session::ip), JsonField("user_agent", &Session::user_agent),
      JsonField("expires_at", &Session::expires_at), JsonField("created_at", &Session::created_at));
};

struct NodeToken {
  std::string id;
  std::string name;
  std::string token_hash;
  std::string plain_token;
  std::string used_by_node;
  std::optional<Time> used_at;
  int64_t max_uses = 0;
  int64_t used_count = 0;
  Time expires_at;
  Time created_at;
};
template <>
struct JsonSchema<NodeToken> {
  static constexpr auto fields = std::make_tuple(
      JsonField("id", &NodeToken::id), JsonField("name", &NodeToken::name),
      JsonField("token_hash", &NodeToken::token_hash),
      JsonField("plain_token", &NodeToken::plain_token, kOmitEmpty),
      JsonField("used_by_node", &NodeToken::used_by_node, kOmitEmpty),
      JsonField("used_at", &NodeToken::used_at, kOmitEmpty),
      JsonField("max_uses", &NodeToken::max_uses), JsonField("used_count", &NodeToken::used_count),
      JsonField("expires_at", &NodeToken::expires_at),
      JsonField("created_at", &NodeToken::created_at));
};

struct NodeMetrics {
  double load1 = 0;
  double cpu_percent = 0;
  uint64_t memory_total = 0;
  uint64_t memory_used = 0;
  uint64_t disk_total = 0;
  uint64_t disk_used = 0;
  uint64_t net_in = 0;
  uint64_t net_out = 0;
  uint64_t uptime = 0;
  uint64_t conntrack_count = 0;
  uint64_t conntrack_max = 0;
  uint64_t tcp_retrans_segments = 0;
  uint64_t tcp_out_segments = 0;
  int64_t forwarding_rule_count = 0;
  // Resident memory of the agent process itself, in bytes; 0 (left out of
  // the JSON) when unknown or sent by an older agent.
  uint64_t agent_rss = 0;
};
template <>
struct JsonSchema<NodeMetrics> {
  static constexpr auto fields = std::make_tuple(
      JsonField("load1", &NodeMetrics::load1), JsonField("cpu_percent", &NodeMetrics::cpu_percent),
      JsonField("memory_total", &NodeMetrics::memory_total),
      JsonField("memory_used", &NodeMetrics::memory_used),
      JsonField("disk_total", &NodeMetrics::disk_total),
      JsonField("disk_used", &NodeMetrics::disk_used), JsonField("net_in", &NodeMetrics::net_in),
      JsonField("net_out", &NodeMetrics::net_out), JsonField("uptime", &NodeMetrics::uptime),
      JsonField("conntrack_count", &NodeMetrics::conntrack_count),
      JsonField("conntrack_max", &NodeMetrics::conntrack_max),
      JsonField("tcp_retrans_segments", &NodeMetrics::tcp_retrans_segments),
      JsonField("tcp_out_segments", &NodeMetrics::tcp_out_segments),
      JsonField("forwarding_rule_count", &NodeMetrics::forwarding_rule_count),
      JsonField("agent_rss", &NodeMetrics::agent_rss, kOmitEmpty));
};

struct Finding {
  std::string severity;
  std::string code;
  std::string title;
  std::string detail;
  Time created_at;
  // The rule an agent's per-rule check names; the panel shows the finding
  // with that rule. Empty for node-wide findings.
  std::string rule_id;
  // The title in English, for the browser client's English view.
  std::string title_en;
  // The command (or step) that resolves what the finding names.
  std::string fix;
};
template <>
struct JsonSchema<Finding> {
  static constexpr auto fields =
      std::make_tuple(JsonField("severity", &Finding::severity), JsonField("code", &Finding::code),
                      JsonField("title", &Finding::title), JsonField("detail", &Finding::detail),
                      JsonField("created_at", &Finding::created_at),
                      JsonField("rule_id", &Finding::rule_id, kOmitEmpty),
                      JsonField("title_en", &Finding::title_en, kOmitEmpty),
                      JsonField("fix", &Finding::fix, kOmitEmpty));
};

struct RuleCounter {
  std::string rule_id;
  std::string protocol;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  Time updated_at;
  // New connections since the counters were loaded; older agents do not
  // send it (reads as 0).
  uint64_t connections = 0;
  // New connections refused by the rule's connection limits since the
  // counters were loaded; older agents do not send it (reads as 0).
  uint64_t refused = 0;
};
template <>
struct JsonSchema<RuleCounter> {
  static constexpr auto fields = std::make_tuple(
      JsonField("rule_id", &RuleCounter::rule_id), JsonField("protocol", &RuleCounter::protocol),
      JsonField("packets", &RuleCounter::packets), JsonField("bytes", &RuleCounter::bytes),
      JsonField("connections", &RuleCounter::connections),
      JsonField("refused", &RuleCounter::refused),
      JsonField("updated_at", &RuleCounter::updated_at));
};

struct RuleProbeResult {
  std::string rule_id;
  std::string protocol;
  std::string target_host;
  int64_t target_port = 0;
  bool ok = false;
  int64_t latency_ms = 0;
  std::string error;
  Time checked_at;
};
template <>
struct JsonSchema<RuleProbeResult> {
  static constexpr auto fields = std::make_tuple(
      JsonField("rule_id", &RuleProbeResult::rule_id),
      JsonField("protocol", &RuleProbeResult::protocol),
      JsonField("target_host", &RuleProbeResult::target_host),
      JsonField("target_port", &RuleProbeResult::target_port),
      JsonField("ok", &RuleProbeResult::ok), JsonField("latency_ms", &RuleProbeResult::latency_ms),
      JsonField("error", &RuleProbeResult::error, kOmitEmpty),
      JsonField("checked_at", &RuleProbeResult::checked_at));
};

// One target's health as the agent last saw it (rules with several
// targets; single-target rules leave the list empty).
struct TargetStatus {
  std::string host;
  int64_t port = 0;
  std::string ip;  // the address the host resolved to ("" when it did not)
  bool healthy = false;
  std::optional<Time> since;  // when the target last changed between healthy and down
  std::string error;
};
template <>
struct JsonSchema<TargetStatus> {
  static constexpr auto fields = std::make_tuple(
      JsonField("host", &TargetStatus::host), JsonField("port", &TargetStatus::port),
      JsonField("ip", &TargetStatus::ip), JsonField("healthy", &TargetStatus::healthy),
      JsonField("since", &TargetStatus::since), JsonField("error", &TargetStatus::error));
};

struct RuleApplyReport {
  std::string rule_id;
  std::string state;
  std::string message;
  // The IPv4 address the rule forwards to, or its IPv6 address when it
  // serves IPv6 clients only.
  std::string target_ip;
  // The IPv6 address IPv6 clients are forwarded to, when the rule serves
  // IPv6 ("" otherwise).
  std::string target_ip6;
  // The client families the rule serves: "ipv4", "ipv6" (a client reaches
  // the target's address of its own family only).
  List<std::string> families;
  List<std::string> counters;
  List<RuleProbeResult> probes;
  // Each target's health, in the rule's target order (several targets only).
  List<TargetStatus> target_status;
  Time checked_at;
};
template <>
struct JsonSchema<RuleApplyReport> {
  static constexpr auto fields = std::make_tuple(
      JsonField("rule_id", &RuleApplyReport::rule_id), JsonField("state", &RuleApplyReport::state),
      JsonField("message", &RuleApplyReport::message),
      JsonField("target_ip", &RuleApplyReport::target_ip, kOmitEmpty),
      JsonField("target_ip6", &RuleApplyReport::target_ip6, kOmitEmpty),
      JsonField("families", &RuleApplyReport::families, kOmitEmpty),
      JsonField("counters", &RuleApplyReport::counters, kOmitEmpty),
      JsonField("probes", &RuleApplyReport::probes, kOmitEmpty),
      JsonField("target_status", &RuleApplyReport::target_status, kOmitEmpty),
      JsonField("checked_at", &RuleApplyReport::checked_at));
};

// One of a rule's targets; the first one is also kept in the rule's
// target_host/target_port, so agents that know one target forward there.
struct RuleTarget {
  std::string host;
  int64_t port = 0;
  int64_t weight = 1;  // 1-100, the share of new connections under round_robin
};
template <>
struct JsonSchema<RuleTarget> {
  static constexpr auto fields =
      std::make_tuple(JsonField("host", &RuleTarget::host), JsonField("port", &RuleTarget::port),
                      JsonField("weight", &RuleTarget::weight));
};

// How the agent checks the targets of a rule with several targets. All
// zero means absent; a zero field reads as its default (kHealthCheckDefault).
struct HealthCheck {
  int64_t interval_s = 0;
  int64_t timeout_ms = 0;
  int64_t rise = 0;
  int64_t fall = 0;
  bool empty() const { return interval_s == 0 && timeout_ms == 0 && rise == 0 && fall == 0; }
};
template <>
struct JsonSchema<HealthCheck> {
  static constexpr auto fields = std::make_tuple(
      JsonField("interval_s", &HealthCheck::interval_s),
      JsonField("timeout_ms", &HealthCheck::timeout_ms), JsonField("rise", &HealthCheck::rise),
      JsonField("fall", &HealthCheck::fall));
};
inline constexpr HealthCheck kHealthCheckDefault{5, 1000, 2, 3};

inline constexpr std::string_view kBalanceFailover = "failover";
inline constexpr std::string_view kBalanceRoundRobin = "round_robin";
inline constexpr std::string_view kBalanceSourceHash = "source_hash";

struct ForwardRule {
  std::string id;
  std::string name;
  std::string user_id;
  std::string node_id;
  std::string protocol;
  int64_t listen_port = 0;
  // Last port of a listen range (0: the one listen_port); see rule_ports.h.
  int64_t listen_port_end = 0;
  std::string target_host;
  int64_t target_port = 0;
  // Every target in order (the first equals target_host/target_port); how
  // new connections are spread over the healthy ones ("" reads as
  // failover), and how the agent checks them.
  List<RuleTarget> targets;
  std::string balance;
  HealthCheck health_check;
  // Forward without masquerading, so targets see the client's address
  // (their replies must route back through the node).
  bool keep_client_ip = false;
  bool enabled = false;
  List<std::string> source_cidrs;
  uint64_t traffic_limit = 0;
  // Kernel-enforced limits, 0 meaning none: concurrent connections of the
  // whole rule and of one client address, and bytes per second in each
  // direction (policed: packets over the rate are dropped).
  int64_t max_connections = 0;
  int64_t max_connections_per_ip = 0;
  int64_t bandwidth_limit = 0;
  std::optional<Time> expire_at;
  std::string description;
  List<std::string> tags;
  int64_t rule_version = 0;
  Time created_at;
  Time updated_at;
  std::string last_apply_state;
  std::string last_error;
  // Traffic quota: billing day 1-28 (0: none), bytes used in the current
  // period and when that period began (kept by the panel).
  int64_t quota_reset_day = 0;
  uint64_t traffic_used = 0;
  std::optional<Time> quota_reset_at;
};
template <>
struct JsonSchema<ForwardRule> {
  static constexpr auto fields = std::make_tuple(
      JsonField("id", &ForwardRule::id), JsonField("name", &ForwardRule::name),
      JsonField("user_id", &ForwardRule::user_id), JsonField("node_id", &ForwardRule::node_id),
      JsonField("protocol", &ForwardRule::protocol),
      JsonField("listen_port", &ForwardRule::listen_port),
      JsonField("listen_port_end", &ForwardRule::listen_port_end, kOmitEmpty),
      JsonField("target_host", &ForwardRule::target_host),
      JsonField("target_port", &ForwardRule::target_port),
      JsonField("targets", &ForwardRule::targets, kOmitEmpty),
      JsonField("balance", &ForwardRule::balance, kOmitEmpty),
      JsonField("health_check", &ForwardRule::health_check, kOmitEmpty),
      JsonField("keep_client_ip", &ForwardRule::keep_client_ip, kOmitEmpty),
      JsonField("enabled", &ForwardRule::enabled),
      JsonField("source_cidrs", &ForwardRule::source_cidrs),
      JsonField("traffic_limit", &ForwardRule::traffic_limit),
      JsonField("max_connections", &ForwardRule::max_connections, kOmitEmpty),
      JsonField("max_connections_per_ip", &ForwardRule::max_connections_per_ip, kOmitEmpty),
      JsonField("bandwidth_limit", &ForwardRule::bandwidth_limit, kOmitEmpty),
      JsonField("expire_at", &ForwardRule::expire_at, kOmitEmpty),
      JsonField("description", &ForwardRule::description), JsonField("tags", &ForwardRule::tags),
      JsonField("rule_version", &ForwardRule::rule_version),
      JsonField("created_at", &ForwardRule::created_at),
      JsonField("updated_at", &ForwardRule::updated_at),
      JsonField("last_apply_state", &ForwardRule::last_apply_state),
      JsonField("last_error", &ForwardRule::last_error),
      JsonField("quota_reset_day", &ForwardRule::quota_reset_day, kOmitEmpty),
      JsonField("traffic_used", &ForwardRule::traffic_used, kOmitEmpty),
      JsonField("quota_reset_at", &ForwardRule::quota_reset_at, kOmitEmpty));
};

struct Node {
  std::string id;
  std::string name;
  std::string secret;
  std::string status;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::string public_ip;
  List<std::string> private_ips;
  std::string forwarding_mode;
  std::string firewall_mode;
  int64_t rule_version = 0;
  std::optional<Time> last_seen_at;
  NodeMetrics last_metrics;
  List<Finding> last_diagnostics;
  std::string last_ruleset;
  std::string last_error;
  Time created_at;
  Time updated_at;
  // Hash of the installation id the agent registered with; empty for nodes
  // registered by agents that sent none. Never handed to clients.
  std::string installation_hash;
};
template <>
struct JsonSchema<Node> {
  static constexpr auto fields = std::make_tuple(
      JsonField("id", &Node::id), JsonField("name", &Node::name),
      JsonField("secret", &Node::secret, kOmitEmpty), JsonField("status", &Node::status),
      JsonField("hostname", &Node::hostname), JsonField("os", &Node::os),
      JsonField("arch", &Node::arch), JsonField("agent_version", &Node::agent_version),
      JsonField("public_ip", &Node::public_ip), JsonField("private_ips", &Node::private_ips),
      JsonField("forwarding_mode", &Node::forwarding_mode),
      JsonField("firewall_mode", &Node::firewall_mode),
      JsonField("rule_version", &Node::rule_version),
      JsonField("last_seen_at", &Node::last_seen_at, kOmitEmpty),
      JsonField("last_metrics", &Node::last_metrics),
      JsonField("last_diagnostics", &Node::last_diagnostics, kOmitEmpty),
      JsonField("last_ruleset", &Node::last_ruleset, kOmitEmpty),
      JsonField("last_error", &Node::last_error), JsonField("created_at", &Node::created_at),
      JsonField("updated_at", &Node::updated_at),
      JsonField("installation_hash", &Node::installation_hash, kOmitEmpty));
};

struct AgentRegisterRequest {
  std::string token;
  std::string name;
  std::string hostname;
  std::string os;
  std::string arch;
  std::string agent_version;
  List<std::string> private_ips;
  // A random id the agent keeps in its data directory from before its first
  // registration: a repeated registration must carry the same one. Older
  // agents send none.
  std::string installation_id;
};
template <>
struct JsonSchema<AgentRegisterRequest> {
  static constexpr auto fields = std::make_tuple(
      JsonField("token", &AgentRegisterRequest::token),
      JsonField("name", &AgentRegisterRequest::name),
      JsonField("hostname", &AgentRegisterRequest::hostname),
      JsonField("os", &AgentRegisterRequest::os), JsonField("arch", &AgentRegisterRequest::arch),
      JsonField("agent_version", &AgentRegisterRequest::agent_version),
      JsonField("private_ips", &AgentRegisterRequest::private_ips),
      JsonField("installation_id", &AgentRegisterRequest::installation_id, kOmitEmpty));
};

struct AgentRegisterResponse {
  std::string node_id;
  std::string node_secret;
  std::string panel_name;
  std::string version;
};
template <>
struct JsonSchema<AgentRegisterResponse> {
  static constexpr auto fields =
      std::make_tuple(JsonField("node_id", &AgentRegisterResponse::node_id),
                      JsonField("node_secret", &AgentRegisterResponse::node_secret),
                      JsonField("panel_name", &AgentRegisterResponse::panel_name),
                      JsonField("version", &AgentRegisterResponse::version));
};

struct AgentHeartbeatRequest {
  std::string node_id;
  std::string agent_version;
  std::string hostname;
  std::string os;
  std::string arch;
  List<std::string> private_ips;
  NodeMetrics metrics;
  List<RuleCounter> counters;
  List<Finding> diagnostics;
  List<RuleApplyReport> rule_reports;
  std::string ruleset_preview;
  int64_t rule_version = 0;
  std::string forwarding_mode;
  std::string firewall_mode;
  std::string last_error;
};
template <>
struct JsonSchema<AgentHeartbeatRequest> {
  static constexpr auto fields = std::make_tuple(
      JsonField("node_id", &AgentHeartbeatRequest::node_id),
      JsonField("agent_version", &AgentHeartbeatRequest::agent_version),
      JsonField("hostname", &AgentHeartbeatRequest::hostname),
      JsonField("os", &AgentHeartbeatRequest::os), JsonField("arch", &AgentHeartbeatRequest::arch),
      JsonField("private_ips", &AgentHeartbeatRequest::private_ips),
      JsonField("metrics", &AgentHeartbeatRequest::metrics),
      JsonField("counters", &AgentHeartbeatRequest::counters),
      JsonField("diagnostics", &AgentHeartbeatRequest::diagnostics),
      JsonField("rule_reports", &AgentHeartbeatRequest::rule_reports),
      JsonField("ruleset_preview", &AgentHeartbeatRequest::ruleset_preview, kOmitEmpty),
      JsonField("rule_version", &AgentHeartbeatRequest::rule_version),
      JsonField("forwarding_mode", &AgentHeartbeatRequest::forwarding_mode),
      JsonField("firewall_mode", &AgentHeartbeatRequest::firewall_mode),
      JsonField("last_error", &AgentHeartbeatRequest::last_error));
};

struct AgentHeartbeatResponse {
  Time server_time;
  int64_t rule_version = 0;
  List<ForwardRule> rules;  // absent (null) when the versions agree
  std::string message;
};
template <>
struct JsonSchema<AgentHeartbeatResponse> {
  static constexpr auto fields =
      std::make_tuple(JsonField("server_time", &AgentHeartbeatResponse::server_time),
                      JsonField("rule_version", &AgentHeartbeatResponse::rule_version),
                      JsonField("rules", &AgentHeartbeatResponse::rules),
                      JsonField("message", &AgentHeartbeatResponse::message));
};

}  // namespace fm
