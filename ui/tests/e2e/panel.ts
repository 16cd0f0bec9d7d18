// Starts the real ferrymesh-panel on a free loopback port with a temporary
// data directory and the committed web/ build, and plays agents against it
// over the signed agent API.
import { spawn, type ChildProcess } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer as createHttpServer, request as httpRequest } from "node:http";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, type Page } from "@playwright/test";

const UI = fileURLToPath(new URL("../..", import.meta.url));
export const PANEL_BIN = process.env.FERRYMESH_PANEL ?? join(UI, "../build/ferrymesh-panel");
export const WEB_DIR = process.env.FERRYMESH_WEB ?? join(UI, "../web");
export const ADMIN = "admin";
export const ADMIN_PASSWORD = "e2e-admin-password-1";

function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => ok(port));
    });
  });
}

export class Panel {
  private constructor(
    readonly url: string,
    private proc: ChildProcess,
    private dir: string,
    readonly log: string[],
  ) {}

  // adminPassword null: let the panel generate one (read it from the log).
  static async start(adminPassword: string | null = ADMIN_PASSWORD): Promise<Panel> {
    const port = await freePort();
    const dir = mkdtempSync(join(tmpdir(), "fm-e2e-"));
    const args = ["-addr", `127.0.0.1:${port}`, "-data", dir, "-web", WEB_DIR, "-admin-user", ADMIN];
    if (adminPassword !== null) args.push("-admin-password", adminPassword);
    const env = { ...process.env };
    delete env.ADMIN_PASSWORD;
    delete env.ADMIN_USER;
    // The test receivers of alerts listen on loopback, which the panel
    // refuses as an alert destination unless told otherwise.
    env.FERRYMESH_ALERTS_ALLOW_LOCAL = "1";
    const proc = spawn(PANEL_BIN, args, { stdio: ["ignore", "pipe", "pipe"], env });
    const log: string[] = [];
    proc.stderr!.on("data", (b: Buffer) => log.push(...b.toString().split("\n").filter(Boolean)));
    proc.stdout!.on("data", (b: Buffer) => log.push(...b.toString().split("\n").filter(Boolean)));
    const url = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 15_000;
    for (;;) {
      try {
        const r = await fetch(`${url}/healthz`);
        if (r.ok) break;
      } catch {
        /* not yet listening */
      }
      if (proc.exitCode !== null || Date.now() > deadline) {
        throw new Error(`panel did not start (${PANEL_BIN}):\n${log.join("\n")}`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    return new Panel(url, proc, dir, log);
  }

  async stop() {
    if (this.proc.exitCode === null) {
      const done = new Promise((r) => this.proc.once("exit", r));
      this.proc.kill("SIGTERM");
      await done;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }

  // A JSON call with an optional session cookie; returns status and body.
  async call(method: string, path: string, body?: unknown, cookie?: string, headers: Record<string, string> = {}) {
    const h: Record<string, string> = { ...headers };
    if (cookie) h.Cookie = `ferrymesh_session=${cookie}`;
    // The panel takes a state change only as JSON, also one without a body
    // (a DELETE), as the browser client sends it.
    if (body !== undefined || (method !== "GET" && method !== "HEAD")) h["Content-Type"] = "application/json";
    const r = await fetch(this.url + path, {
      method,
      headers: h,
      body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
    });
    const text = await r.text();
    let json: any = null;
    try {
      json = JSON.parse(text);
    } catch {
      json = null;
    }
    return { status: r.status, json, text, setCookie: r.headers.get("set-cookie") ?? "" };
  }

  // Signs in over the API and returns the session token.
  async login(username: string, password: string, code = ""): Promise<string> {
    const r = await this.call("POST", "/api/auth/login", { username, password, totp_code: code });
    expect(r.status, r.text).toBe(200);
    return /ferrymesh_session=([^;]+)/.exec(r.setCookie)![1];
  }

  async adminToken() {
    return this.login(ADMIN, ADMIN_PASSWORD);
  }

  // Registers an agent with a plain enrollment token.
  async register(token: string, name: string): Promise<Agent> {
    const r = await this.call("POST", "/api/agent/register", {
      token,
      name,
      hostname: `${name}.example`,
      os: "linux",
      arch: "amd64",
      agent_version: "0.1.0-dev",
      private_ips: ["10.0.0.2"],
    });
    expect(r.status, r.text).toBe(200);
    return new Agent(this, r.json.node_id, r.json.node_secret, name);
  }

  // Creates an enrollment token as admin and registers an agent with it.
  async enroll(name: string, admin: string): Promise<Agent> {
    const r = await this.call("POST", "/api/node-tokens", { name, hours: 1 }, admin);
    expect(r.status, r.text).toBe(200);
    return this.register(r.json.item.plain_token, name);
  }
}

export interface Beat {
  metrics?: Record<string, number>;
  counters?: { rule_id: string; protocol: string; packets: number; bytes: number }[];
  rule_reports?: unknown[];
  diagnostics?: unknown[];
  ruleset_preview?: string;
  rule_version?: number;
  firewall_mode?: string;
  last_error?: string;
}

export class Agent {
  constructor(
    private panel: Panel,
    readonly id: string,
    private secret: string,
    readonly name: string,
  ) {}

  async heartbeat(b: Beat = {}) {
    // Counters and most metrics are whole numbers on the wire.
    const whole = (o: Record<string, number>) =>
      Object.fromEntries(Object.entries(o).map(([k, v]) => [k, k === "load1" || k === "cpu_percent" ? v : Math.round(v)]));
    const body = JSON.stringify({
      node_id: this.id,
      agent_version: "0.1.0-dev",
      hostname: `${this.name}.example`,
      os: "linux",
      arch: "amd64",
      private_ips: ["10.0.0.2"],
      metrics: whole({
        load1: 0.4,
        cpu_percent: 12,
        memory_total: 2 * 2 ** 30,
        memory_used: 2 ** 30,
        disk_total: 40 * 2 ** 30,
        disk_used: 12 * 2 ** 30,
        net_in: 1e9,
        net_out: 8e8,
        uptime: 86400,
        conntrack_count: 800,
        conntrack_max: 65536,
        tcp_retrans_segments: 10,
        tcp_out_segments: 100000,
        forwarding_rule_count: 1,
        ...b.metrics,
      }),
      counters: (b.counters ?? []).map((c) => ({ ...c, packets: Math.round(c.packets), bytes: Math.round(c.bytes) })),
      diagnostics: b.diagnostics ?? [],
      rule_reports: b.rule_reports ?? [],
      ruleset_preview: b.ruleset_preview ?? "",
      rule_version: b.rule_version ?? 0,
      forwarding_mode: "nftables",
      firewall_mode: b.firewall_mode ?? "managed",
      last_error: b.last_error ?? "",
    });
    const ts = String(Math.floor(Date.now() / 1000));
    const nonce = randomBytes(9).toString("hex");
    const sig = createHmac("sha256", this.secret).update(`${ts}\n${nonce}\n${body}`).digest("hex");
    const r = await this.panel.call("POST", "/api/agent/heartbeat", body, undefined, {
      "X-Node-ID": this.id,
      "X-Timestamp": ts,
      "X-Nonce": nonce,
      "X-Signature": sig,
    });
    expect(r.status, r.text).toBe(200);
    return r.json;
  }
}

// The current six-digit code of a Base32 secret (30-second steps, SHA-1).
export function totp(secret: string, at = Date.now()): string {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const c of secret.replace(/=+$/, "").toUpperCase()) {
    const v = alphabet.indexOf(c);
    if (v < 0) continue;
    bits += v.toString(2).padStart(5, "0");
  }
  const key = Buffer.alloc(Math.floor(bits.length / 8));
  for (let i = 0; i < key.length; i++) key[i] = parseInt(bits.slice(i * 8, i * 8 + 8), 2);
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(at / 1000 / 30)));
  const h = createHmac("sha1", key).update(counter).digest();
  const off = h[h.length - 1] & 0x0f;
  const n = (h.readUInt32BE(off) & 0x7fffffff) % 1_000_000;
  return String(n).padStart(6, "0");
}

// Records every Content-Security-Policy violation the page reports, and
// console errors that mention the policy.
export async function watchCSP(page: Page): Promise<string[]> {
  const seen: string[] = [];
  await page.exposeFunction("__fmCSP", (v: string) => seen.push(v));
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window as any).__fmCSP(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`);
    });
  });
  page.on("console", (m) => {
    if (m.type() === "error" && /Content Security Policy/i.test(m.text())) seen.push(m.text());
  });
  page.on("pageerror", (e) => seen.push(`page error: ${e.message}`));
  return seen;
}

// Signs in through the form.
export async function signIn(page: Page, url: string, username: string, password: string, code = "") {
  await page.goto(url + "/");
  await page.locator('input[name="username"]').fill(username);
  await page.locator('input[name="password"]').fill(password);
  if (code) await page.locator('input[name="totp_code"]').fill(code);
  await page.locator('button[type="submit"]').click();
}

// Where the panel does not serve a history endpoint (404, or 405 from the
// node routes), answers it with a smooth series of the last 24 hours in its
// documented shape ({"points": [[time, values…]]}), so charts are drawn under
// the real page and its policy. A real reply of the panel is passed through
// unchanged unless `always` asks for the day-long series in any case (a
// fresh panel's own history spans only the seconds the test has run).
export async function historyStandIn(page: Page, { always = false } = {}) {
  await page.route(/\/api\/(nodes\/[^/]+\/history|rules\/[^/]+\/traffic)(\?|$)/, async (route) => {
    const res = await route.fetch();
    if (!always && res.status() !== 404 && res.status() !== 405) return route.fulfill({ response: res });
    const node = route.request().url().includes("/history");
    const step = 300;
    const end = Math.floor(Date.now() / 1000 / step) * step;
    const points: number[][] = [];
    for (let i = 287; i >= 0; i--) {
      const w = Math.sin(i / 24) * 0.5 + 0.5 + Math.sin(i / 7) * 0.15;
      const row = node
        ? [+(0.4 + w).toFixed(2), +(15 + 30 * w).toFixed(1), Math.round(2 ** 30 * (0.9 + 0.3 * w)), 2 ** 31, Math.round(step * (2e6 + 6e6 * w)), Math.round(step * (1.6e6 + 5e6 * w))]
        : [Math.round(3e8 + 9e8 * w), Math.round(2.5e5 + 7e5 * w)];
      points.push([end - i * step, ...row]);
    }
    const columns = node
      ? ["time", "load1_avg", "cpu_percent_avg", "memory_used_avg", "memory_total", "net_in", "net_out"]
      : ["time", "bytes", "packets"];
    await route.fulfill({ status: 200, contentType: "application/json; charset=utf-8", body: JSON.stringify({ columns, points, step }) });
  });
}

// A reverse proxy that serves the panel under a sub-path ("/fm/"), passing
// the Host header through as a proxy that keeps it would.
export async function subPathProxy(panelUrl: string, prefix: string) {
  const target = new URL(panelUrl);
  const server = createHttpServer((req, res) => {
    if (!req.url!.startsWith(prefix)) {
      res.writeHead(404).end();
      return;
    }
    const up = httpRequest(
      { host: target.hostname, port: target.port, method: req.method, path: "/" + req.url!.slice(prefix.length), headers: req.headers },
      (r) => {
        res.writeHead(r.statusCode ?? 502, r.headers);
        r.pipe(res);
      },
    );
    up.on("error", () => res.writeHead(502).end());
    req.pipe(up);
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const port = (server.address() as { port: number }).port;
  return { url: `http://127.0.0.1:${port}${prefix}`, close: () => new Promise((ok) => server.close(ok)) };
}

// A loopback HTTP receiver for alert deliveries: records each request and
// answers 200 with {"ok": true} (what Telegram's API answers too).
export async function alertReceiver() {
  const received: { path: string; headers: Record<string, string | string[] | undefined>; body: string }[] = [];
  const server = createHttpServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      received.push({ path: req.url ?? "", headers: req.headers, body: Buffer.concat(chunks).toString() });
      res.writeHead(200, { "Content-Type": "application/json" }).end('{"ok":true}');
    });
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const port = (server.address() as { port: number }).port;
  return { url: `http://127.0.0.1:${port}`, received, close: () => new Promise((ok) => server.close(ok)) };
}
