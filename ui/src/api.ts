// JSON calls to the panel. Paths are relative ("api/…"), so the client works
// under any sub-path a reverse proxy puts it at.

export class ApiError extends Error {
  constructor(
    public status: number,
    message: string,
  ) {
    super(message);
  }
}

type Listener = () => void;
let onSignedOut: Listener = () => {};
// Called when a request that needed a session is refused with 401.
export function setSignedOutListener(fn: Listener) {
  onSignedOut = fn;
}

export async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: "same-origin", headers: {} };
  // The panel refuses a state change made with the session cookie unless it
  // says application/json (no form or plain-text post can say that), also
  // when it has no body, like a DELETE.
  if (body !== undefined || (method !== "GET" && method !== "HEAD")) {
    (init.headers as Record<string, string>)["Content-Type"] = "application/json";
  }
  if (body !== undefined) init.body = JSON.stringify(body);
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch {
    throw new ApiError(0, "网络错误，无法连接面板");
  }
  let data: unknown = null;
  const type = res.headers.get("Content-Type") ?? "";
  if (type.includes("application/json")) {
    try {
      data = await res.json();
    } catch {
      data = null;
    }
  }
  if (!res.ok) {
    const msg =
      data && typeof data === "object" && "error" in data
        ? String((data as { error: unknown }).error)
        : `HTTP ${res.status}`;
    if (res.status === 401 && path !== "api/auth/login") onSignedOut();
    throw new ApiError(res.status, msg);
  }
  if (data === null) throw new ApiError(res.status, "面板返回了无法识别的内容");
  return data as T;
}

export const get = <T>(path: string) => api<T>("GET", path);
export const post = <T>(path: string, body?: unknown) => api<T>("POST", path, body ?? {});
export const put = <T>(path: string, body: unknown) => api<T>("PUT", path, body);
export const del = <T>(path: string) => api<T>("DELETE", path);

// ---- Records as the panel writes them --------------------------------

export type Role = "user" | "admin" | "super_admin";

export interface User {
  id: string;
  username: string;
  role: Role;
  disabled: boolean;
  must_change: boolean;
  totp_enabled: boolean;
  created_at: string;
  updated_at: string;
  // Limits of an ordinary user (absent or 0: none, except allowed_nodes:
  // absent or empty allows no node) and the traffic the panel counted.
  allowed_nodes?: string[];
  port_min?: number;
  port_max?: number;
  max_rules?: number;
  traffic_limit?: number;
  quota_reset_day?: number;
  expire_at?: string;
  traffic_used?: number;
  quota_reset_at?: string;
}

// A change of a user's limits; expire_at "" clears the end date.
export interface UserLimits {
  allowed_nodes: string[];
  port_min: number;
  port_max: number;
  max_rules: number;
  traffic_limit: number;
  quota_reset_day: number;
  expire_at: string;
}

// An API token as its owner sees it; the secret is only in the reply that
// created it.
export interface ApiToken {
  id: string;
  name: string;
  scope: "read" | "write";
  user_id: string;
  created_at: string;
  expires_at: string | null;
  last_used_at: string | null;
}

export interface Finding {
  severity: string;
  code: string;
  title: string;
  detail: string;
  created_at: string;
  rule_id?: string;
  title_en?: string;
  fix?: string;
}

export interface NodeMetrics {
  load1: number;
  cpu_percent: number;
  memory_total: number;
  memory_used: number;
  disk_total: number;
  disk_used: number;
  net_in: number;
  net_out: number;
  uptime: number;
  conntrack_count: number;
  conntrack_max: number;
  tcp_retrans_segments: number;
  tcp_out_segments: number;
  forwarding_rule_count: number;
}

export interface Node {
  id: string;
  name: string;
  status: string;
  hostname: string;
  os: string;
  arch: string;
  agent_version: string;
  public_ip: string;
  private_ips: string[] | null;
  forwarding_mode: string;
  firewall_mode: string;
  rule_version: number;
  last_seen_at?: string;
  last_metrics: NodeMetrics;
  last_diagnostics?: Finding[];
  last_error: string;
  created_at: string;
}

export interface NodeToken {
  id: string;
  name: string;
  plain_token?: string;
  used_by_node?: string;
  used_at?: string;
  max_uses: number;
  used_count: number;
  expires_at: string;
  created_at: string;
}

// One of a rule's targets; the first is also target_host/target_port.
export interface RuleTarget {
  host: string;
  port: number;
  weight: number;
}

// How the node checks the targets of a rule with several (a zero field
// reads as its default).
export interface HealthCheck {
  interval_s: number;
  timeout_ms: number;
  rise: number;
  fall: number;
}

export const HEALTH_CHECK_DEFAULT: HealthCheck = { interval_s: 5, timeout_ms: 1000, rise: 2, fall: 3 };

// A target's health as the node last reported it; error "not checked yet"
// for a target the report does not name yet.
export interface TargetStatus {
  host: string;
  port: number;
  ip: string;
  healthy: boolean;
  since: string | null;
  error: string;
}

export const TARGET_NOT_CHECKED = "not checked yet";

export interface Rule {
  id: string;
  name: string;
  user_id: string;
  node_id: string;
  protocol: string;
  listen_port: number;
  target_host: string;
  target_port: number;
  // Every target in order (always present in replies), the balance mode
  // ("" is failover), the checks, and the keep-client-address switch.
  targets?: RuleTarget[];
  balance?: string;
  health_check?: HealthCheck;
  keep_client_ip?: boolean;
  // Rules with several targets that have a report: each target's health.
  target_status?: TargetStatus[];
  enabled: boolean;
  source_cidrs: string[] | null;
  traffic_limit: number;
  // Listen range end and kernel limits (the zero values are left out).
  listen_port_end?: number;
  max_connections?: number;
  max_connections_per_ip?: number;
  bandwidth_limit?: number;
  expire_at?: string;
  description: string;
  tags: string[] | null;
  rule_version: number;
  created_at: string;
  updated_at: string;
  last_apply_state: string;
  last_error: string;
  // Traffic quota (kept by the panel; the zero values are left out).
  quota_reset_day?: number;
  traffic_used?: number;
  quota_reset_at?: string;
}

export interface RuleCounter {
  rule_id: string;
  protocol: string;
  packets: number;
  bytes: number;
  connections?: number;
  refused?: number;
  updated_at: string;
}

export interface ProbeResult {
  rule_id: string;
  protocol: string;
  target_host: string;
  target_port: number;
  ok: boolean;
  latency_ms: number;
  error?: string;
  checked_at: string;
}

export interface RuleReport {
  rule_id: string;
  state: string;
  message: string;
  target_ip?: string;
  target_ip6?: string;
  families?: string[];
  probes?: ProbeResult[];
  target_status?: TargetStatus[];
  checked_at: string;
}

export interface RulesReply {
  items: Rule[];
  counters: RuleCounter[];
  reports: RuleReport[];
  rule_version: number;
  total?: number; // on a page (limit given)
  node_names?: Record<string, string>; // on a page: the names of its rules' nodes
}

// The diagnosis summary of exactly the entries of one page another list
// gave (list "nodes" or "rules", their ids).
export function diagnosisOf(list: "nodes" | "rules", ids: string[]): string {
  const q = new URLSearchParams({ view: "summary", list, limit: "500", ids: ids.join(",") });
  return `api/diagnostics?${q.toString()}`;
}

export interface CounterRate {
  protocol: string;
  window_seconds: number;
  packets_delta: number;
  bytes_delta: number;
  packets_per_second: number;
  bytes_per_second: number;
}

export interface NodeTrend {
  sample_count: number;
  window_seconds: number;
  conntrack_delta: number;
  conntrack_direction: string;
  tcp_retrans_delta: number;
  tcp_out_delta: number;
  tcp_retrans_ratio: number;
  net_in_bytes_per_sec: number;
  net_out_bytes_per_sec: number;
}

export interface NodeDiagnosis {
  node_id: string;
  node_name: string;
  status: string;
  health: number;
  summary: string;
  metrics: NodeMetrics;
  trend: NodeTrend;
  ruleset?: string;
  findings: Finding[];
}

export interface TargetSample {
  resolved_at: string;
  target_host: string;
  target_ip: string;
}

export interface RuleDiagnosis {
  rule_id: string;
  rule_name: string;
  node_id: string;
  node_name: string;
  protocol: string;
  listen: number;
  target: string;
  enabled: boolean;
  apply_state: string;
  apply_message: string;
  target_ip?: string;
  counters: RuleCounter[] | null;
  counter_rates: CounterRate[];
  probes: ProbeResult[] | null;
  target_history: TargetSample[] | null;
  likely_cause: string;
  findings: Finding[];
  blocked_by?: string;
}

export interface DiagnosisReport {
  generated_at: string;
  findings: Finding[];
  nodes: NodeDiagnosis[];
  rules: RuleDiagnosis[];
}

// The diagnosis report's address. The summary carries every judgement but
// leaves out each node's ruleset preview and each rule's target address
// history, which grow with the fleet; ask for one node or rule in full when
// they are to be shown.
export function diagnosticsPath(view: "summary" | "full", filter: { node?: string; rule?: string } = {}): string {
  const q = new URLSearchParams();
  if (view !== "full") q.set("view", view);
  if (filter.node) q.set("node", filter.node);
  if (filter.rule) q.set("rule", filter.rule);
  const s = q.toString();
  return s ? `api/diagnostics?${s}` : "api/diagnostics";
}

export interface Dashboard {
  nodes: number;
  online_nodes: number;
  rules: number;
  enabled_rules: number;
  rule_version: number;
  findings: Finding[];
  // With ?limit=N: findings per severity and in all ("total"), while
  // findings holds only the N most severe.
  finding_counts?: Record<string, number>;
}

export interface AuditEvent {
  id: string;
  actor_id: string;
  action: string;
  target: string;
  ip: string;
  detail: string;
  created_at: string;
}

// Alert channels as the panel shows them: stored secrets come back as a mask
// with a flag saying one is stored, never in clear.
export interface AlertSettings {
  webhook_enabled: boolean;
  webhook_url: string;
  webhook_secret: string;
  webhook_secret_set: boolean;
  telegram_enabled: boolean;
  telegram_bot_token: string;
  telegram_bot_token_set: boolean;
  telegram_chat_id: string;
  telegram_api_base: string;
}

// A save: an empty secret keeps the stored one, the clear flags remove it.
export interface AlertSettingsUpdate {
  webhook_enabled: boolean;
  webhook_url: string;
  webhook_secret: string;
  clear_webhook_secret: boolean;
  telegram_enabled: boolean;
  telegram_bot_token: string;
  clear_telegram_bot_token: boolean;
  telegram_chat_id: string;
  telegram_api_base: string;
}

export interface AlertTestResult {
  channel: string;
  ok: boolean;
  status: number;
  error: string;
}

export interface AlertTestReply {
  ok: boolean;
  results: AlertTestResult[];
}

export const isAdmin = (u: User | null) => !!u && (u.role === "admin" || u.role === "super_admin");
export const isSuperAdmin = (u: User | null) => !!u && u.role === "super_admin";

// A rule with a traffic limit and the amount used against it.
export const hasQuota = (r: Rule) => r.traffic_limit > 0;
export const quotaExceeded = (r: Rule) => r.last_apply_state === "quota_exceeded";
