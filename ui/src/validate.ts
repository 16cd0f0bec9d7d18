// The checks the panel makes on a rule before saving it, so the form can
// say what is wrong before sending. The panel still decides.

function isIPv4(a: string): boolean {
  const parts = a.split(".");
  return (
    parts.length === 4 &&
    parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255)
  );
}

function isIPv6(a: string): boolean {
  if (!/^[0-9a-fA-F:.]+$/.test(a) || a.includes(":::")) return false;
  const dbl = a.split("::");
  if (dbl.length > 2) return false;
  const groups = (s: string) => (s === "" ? [] : s.split(":"));
  const head = groups(dbl[0]);
  const tail = dbl.length === 2 ? groups(dbl[1]) : [];
  let count = 0;
  const all = [...head, ...tail];
  for (let i = 0; i < all.length; i++) {
    const g = all[i];
    if (i === all.length - 1 && g.includes(".")) {
      if (!isIPv4(g)) return false;
      count += 2;
    } else if (/^[0-9a-fA-F]{1,4}$/.test(g)) count += 1;
    else return false;
  }
  return dbl.length === 2 ? count < 8 : count === 8;
}

export function isCIDR(text: string): boolean {
  const slash = text.indexOf("/");
  if (slash < 0) return false;
  const addr = text.slice(0, slash);
  const bits = text.slice(slash + 1);
  if (!/^[0-9]{1,3}$/.test(bits)) return false;
  const n = Number(bits);
  if (isIPv4(addr)) return n <= 32;
  if (isIPv6(addr)) return n <= 128;
  return false;
}

export interface RuleInput {
  name: string;
  node_id: string;
  protocol: string;
  listen_port: number;
  listen_port_end: number; // 0: the one listen port
  target_host: string;
  target_port: number;
  source_cidrs: string[];
  // Every target (the first equals target_host/target_port) and the checks.
  targets?: { host: string; port: number; weight: number }[];
  balance?: string;
  health_check?: { interval_s: number; timeout_ms: number; rise: number; fall: number };
}

// The first problem, as a Chinese text key and its arguments, or null.
export function ruleProblem(r: RuleInput): [string, Record<string, string>?] | null {
  if (r.name.trim() === "") return ["请填写规则名称"];
  if (r.node_id === "") return ["请选择节点"];
  if (!["tcp", "udp", "both"].includes(r.protocol)) return ["协议必须是 tcp、udp 或 both"];
  const port = (p: number) => Number.isInteger(p) && p >= 1 && p <= 65535;
  if (!port(r.listen_port) || !port(r.target_port)) return ["端口必须在 1 到 65535 之间"];
  if (r.listen_port_end !== 0) {
    if (!port(r.listen_port_end) || r.listen_port_end < r.listen_port)
      return ["监听端口结束必须在监听端口与 65535 之间"];
    if (r.listen_port_end - r.listen_port + 1 > 1000) return ["端口范围最多 1000 个端口"];
    if (r.target_port + (r.listen_port_end - r.listen_port) > 65535) return ["目标端口范围超出 65535"];
  }
  if (r.target_host.trim() === "") return ["请填写目标地址"];
  const targets = r.targets ?? [];
  if (targets.length > 16) return ["最多 16 个目标"];
  const seen = new Set<string>();
  for (const [i, tg] of targets.entries()) {
    const n = String(i + 1);
    if (tg.host.trim() === "") return ["请填写第 {n} 个目标的地址", { n }];
    if (!port(tg.port)) return ["第 {n} 个目标的端口必须在 1 到 65535 之间", { n }];
    if (!Number.isInteger(tg.weight) || tg.weight < 1 || tg.weight > 100)
      return ["第 {n} 个目标的权重必须在 1 到 100 之间", { n }];
    const key = `${tg.host.trim().toLowerCase()}|${tg.port}`;
    if (seen.has(key)) return ["目标 {t} 重复", { t: hostPort(tg.host.trim(), tg.port) }];
    seen.add(key);
  }
  if (targets.length > 1 && r.listen_port_end !== 0 && r.listen_port_end !== r.listen_port)
    return ["多个目标的规则只能监听一个端口，不能使用端口范围"];
  const hc = r.health_check;
  if (targets.length > 1 && hc) {
    const within = (v: number, lo: number, hi: number) => Number.isInteger(v) && v >= lo && v <= hi;
    if (!within(hc.interval_s, 1, 300)) return ["检查间隔必须在 1 到 300 秒之间"];
    if (!within(hc.timeout_ms, 100, 10000)) return ["检查超时必须在 100 到 10000 毫秒之间"];
    if (!within(hc.rise, 1, 10) || !within(hc.fall, 1, 10)) return ["恢复与判定失败次数必须在 1 到 10 之间"];
  }
  for (const c of r.source_cidrs) if (!isCIDR(c)) return ["无效的来源 CIDR：{c}", { c }];
  return null;
}

// A target as typed, trimmed, with the brackets of an IPv6 literal dropped
// ("[fd00::1]" -> "fd00::1"): the panel takes the bare address.
export function targetHostInput(s: string): string {
  const t = s.trim();
  return /^\[[0-9A-Fa-f:.]+\]$/.test(t) ? t.slice(1, -1) : t;
}

// "host:port", with an IPv6 literal in brackets ("[fd00::1]:80").
export function hostPort(host: string, port: number): string {
  return host.includes(":") ? `[${host}]:${port}` : `${host}:${port}`;
}

// The addresses a rule forwards to, as its node reported them: the IPv4
// and the IPv6 address ("10.0.0.5, fd00::5"), "" when none.
export function targetAddresses(rep?: { target_ip?: string; target_ip6?: string }): string {
  if (!rep) return "";
  const out: string[] = [];
  if (rep.target_ip) out.push(rep.target_ip);
  if (rep.target_ip6 && rep.target_ip6 !== rep.target_ip) out.push(rep.target_ip6);
  return out.join(", ");
}

// The client families a rule serves ("IPv4 + IPv6"), "" when the report
// names none.
export function familiesText(families?: string[]): string {
  const names: Record<string, string> = { ipv4: "IPv4", ipv6: "IPv6" };
  return (families ?? []).map((f) => names[f] ?? f).join(" + ");
}

// "tcp 8080" or "tcp 5000-5004".
export function portSpan(r: { protocol: string; listen_port: number; listen_port_end?: number }): string {
  const end = r.listen_port_end ?? 0;
  return end > 0 && end !== r.listen_port ? `${r.protocol} ${r.listen_port}-${end}` : `${r.protocol} ${r.listen_port}`;
}

// Whether two rules of one node would claim a common port.
export function portsCollide(
  a: { protocol: string; listen_port: number; listen_port_end?: number },
  b: { protocol: string; listen_port: number; listen_port_end?: number },
): boolean {
  const shares = a.protocol === "both" || b.protocol === "both" || a.protocol === b.protocol;
  const last = (r: typeof a) => (r.listen_port_end ? r.listen_port_end : r.listen_port);
  return shares && a.listen_port <= last(b) && b.listen_port <= last(a);
}

// Splits a text of CIDRs (lines, commas or blanks) into trimmed entries.
export const splitList = (s: string) =>
  s
    .split(/[\s,]+/)
    .map((x) => x.trim())
    .filter((x) => x !== "");
