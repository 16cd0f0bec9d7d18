import { lang, t } from "./i18n";

export function bytes(n: number): string {
  if (!isFinite(n) || n <= 0) return "0 B";
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) {
    n /= 1024;
    i++;
  }
  return `${n >= 100 || i === 0 ? n.toFixed(0) : n.toFixed(1)} ${units[i]}`;
}

// "10GiB", "1.5 MiB", "500M", "1024": a byte amount (binary units), or null
// when the text is not one. Whole bytes only, at most 2^53.
export function parseBytes(text: string): number | null {
  const m = /^\s*([0-9]+(?:\.[0-9]+)?)\s*(?:([kmgtp])(?:i?b)?|b)?\s*$/i.exec(text);
  if (!m) return null;
  const unit = m[2] ? 1024 ** ("kmgtp".indexOf(m[2].toLowerCase()) + 1) : 1;
  const n = Math.floor(Number(m[1]) * unit);
  return Number.isSafeInteger(n) ? n : null;
}

export const rate = (n: number) => `${bytes(n)}/s`;

export function pct(used: number, total: number): number {
  return total > 0 ? Math.min(100, (used / total) * 100) : 0;
}

const ZERO = "0001-01-01T00:00:00Z";

export function time(s?: string | null): string {
  if (!s || s === ZERO) return t("从不");
  const d = new Date(s);
  if (isNaN(d.getTime())) return s;
  return d.toLocaleString(lang() === "en" ? "en-GB" : "zh-CN", { hour12: false });
}

export function ago(s?: string | null): string {
  if (!s || s === ZERO) return t("从不");
  const sec = Math.round((Date.now() - new Date(s).getTime()) / 1000);
  if (!isFinite(sec)) return s;
  const en = lang() === "en";
  if (sec < 60) return en ? `${Math.max(sec, 0)} s ago` : `${Math.max(sec, 0)} 秒前`;
  if (sec < 3600) return en ? `${Math.floor(sec / 60)} min ago` : `${Math.floor(sec / 60)} 分钟前`;
  if (sec < 86400) return en ? `${Math.floor(sec / 3600)} h ago` : `${Math.floor(sec / 3600)} 小时前`;
  return en ? `${Math.floor(sec / 86400)} d ago` : `${Math.floor(sec / 86400)} 天前`;
}

export const severityRank = (s: string) => (s === "critical" ? 3 : s === "warn" ? 2 : s === "info" ? 1 : 0);

export function severityLabel(s: string): string {
  return s === "critical" ? t("严重") : s === "warn" ? t("警告") : t("提示");
}

export function roleLabel(r: string): string {
  return r === "super_admin" ? t("超级管理员") : r === "admin" ? t("管理员") : t("普通用户");
}

// What a rule's badge shows: a disabled rule is "disabled" whatever its
// node last reported; otherwise the last reported state ("" before any).
export function ruleState(enabled: boolean, applyState: string): string {
  if (!enabled) return "disabled";
  return applyState || "pending";
}

export function applyStateLabel(s: string): string {
  switch (s) {
    case "disabled":
      return t("已停用");
    case "applied":
      return t("已应用");
    case "error":
      return t("应用失败");
    case "quota_exceeded":
      return t("配额已用完");
    case "user_expired":
      return t("用户已到期");
    case "pending":
    case "":
      return t("等待下发");
    default:
      return s;
  }
}

const p2 = (n: number) => String(n).padStart(2, "0");

// A day as the interface writes it short: "12-15", or "15/12" in English.
function shortDay(d: Date): string {
  return lang() === "en" ? `${p2(d.getDate())}/${p2(d.getMonth() + 1)}` : `${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
}

// Labels of a time axis whose ticks are incr seconds apart, on the 24-hour
// clock: "15:00" within a day (a tick at midnight names the day instead),
// "12-15" for days, "2026-12" for months. Times are Unix seconds, shown in
// the browser's time zone like every other time here.
export function timeTicks(ticks: number[], incr: number): string[] {
  return ticks.map((s) => {
    const d = new Date(s * 1000);
    if (incr >= 28 * 86400) return `${d.getFullYear()}-${p2(d.getMonth() + 1)}`;
    if (incr >= 86400) return shortDay(d);
    const hm = `${p2(d.getHours())}:${p2(d.getMinutes())}`;
    if (incr < 60) return `${hm}:${p2(d.getSeconds())}`;
    return d.getHours() === 0 && d.getMinutes() === 0 ? shortDay(d) : hm;
  });
}

// One point's time in a chart's legend: "12-15 15:05".
export function chartTime(s: number): string {
  const d = new Date(s * 1000);
  return `${shortDay(d)} ${p2(d.getHours())}:${p2(d.getMinutes())}`;
}

// "2026-01-02T03:04" in local time, as a datetime-local input wants it.
export function localInput(iso?: string | null): string {
  if (!iso || iso === ZERO) return "";
  const d = new Date(iso);
  if (isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}T${p2(d.getHours())}:${p2(d.getMinutes())}`;
}

// The byte units a limit is typed in, largest first.
export const BYTE_UNITS: [string, number][] = [
  ["TiB", 1024 ** 4],
  ["GiB", 1024 ** 3],
  ["MiB", 1024 ** 2],
];

// An amount as a number in the largest unit that holds it whole (GiB for 0).
export function splitBytes(n: number): { amount: string; unit: number } {
  for (const [, size] of BYTE_UNITS) if (n > 0 && n % size === 0) return { amount: String(n / size), unit: size };
  if (n > 0) return { amount: String(+(n / 1024 ** 3).toFixed(6)), unit: 1024 ** 3 };
  return { amount: "0", unit: 1024 ** 3 };
}
