// Screenshots of a seeded panel for the README: sign-in, dashboard,
// rules, diagnosis and alert settings. They land in docs/screenshots/ when FM_SCREENSHOTS
// is set (make screenshots), else beside the other test output.
import { expect, test, type Page } from "@playwright/test";
import { fileURLToPath } from "node:url";
import { ADMIN, ADMIN_PASSWORD, historyStandIn, Panel, signIn, type Agent } from "./panel";

let panel: Panel;
const DOCS = fileURLToPath(new URL("../../../docs/screenshots/", import.meta.url));

test.beforeAll(async () => {
  panel = await Panel.start();
  const admin = await panel.adminToken();
  const hk = await panel.enroll("hk-edge-01", admin);
  const sg = await panel.enroll("sg-edge-02", admin);
  await panel.enroll("fra-edge-03", admin); // enrolled, never reported
  const rule = async (name: string, node: Agent, protocol: string, listen: number, host: string, port: number, cidrs: string[] = [], extra = {}) => {
    const r = await panel.call(
      "POST",
      "/api/rules",
      { name, node_id: node.id, protocol, listen_port: listen, target_host: host, target_port: port, source_cidrs: cidrs, description: "", ...extra },
      admin,
    );
    expect(r.status, r.text).toBe(200);
    return r.json.item.id as string;
  };
  const web = await rule("web-https", hk, "tcp", 443, "10.1.0.10", 443, ["0.0.0.0/0"], { traffic_limit: 5 * 2 ** 30, quota_reset_day: 1 });
  const ssh = await rule("ssh-jump", hk, "tcp", 2222, "bastion.internal", 22, ["203.0.113.0/24"]);
  const game = await rule("game-udp", sg, "udp", 27015, "10.2.0.20", 27015, [], { traffic_limit: 512 * 2 ** 20 });
  const api = await rule("api-backend", sg, "both", 8443, "api.internal", 8443);
  const version = (await panel.call("GET", "/api/rules", undefined, admin)).json.rule_version;
  const alerts = await panel.call(
    "PUT",
    "/api/settings/alerts",
    { webhook_enabled: true, webhook_url: "https://hooks.example.com/ferrymesh", webhook_secret: "screenshot-secret", telegram_enabled: false, telegram_chat_id: "@ferrymesh_ops" },
    admin,
  );
  expect(alerts.status, alerts.text).toBe(200);

  const now = () => new Date().toISOString();
  for (let i = 1; i <= 3; i++) {
    await hk.heartbeat({
      rule_version: version,
      metrics: { cpu_percent: 18 + i, load1: 0.6, conntrack_count: 5200 + 300 * i, net_in: 4e9 + i * 9e6, net_out: 3.1e9 + i * 7e6, tcp_out_segments: 2e6 + i * 1e4, tcp_retrans_segments: 4000 + i * 20 },
      counters: [
        { rule_id: web, protocol: "tcp", packets: 120000 + i * 4000, bytes: 1.6e9 + i * 5.2e6 },
        { rule_id: ssh, protocol: "tcp", packets: 0, bytes: 0 },
      ],
      rule_reports: [
        { rule_id: web, state: "applied", message: "", target_ip: "10.1.0.10", probes: [{ rule_id: web, protocol: "tcp", target_host: "10.1.0.10", target_port: 443, ok: true, latency_ms: 3, checked_at: now() }], checked_at: now() },
        { rule_id: ssh, state: "applied", message: "", target_ip: "10.9.0.4", probes: [{ rule_id: ssh, protocol: "tcp", target_host: "bastion.internal", target_port: 22, ok: false, latency_ms: 3000, error: "dial tcp 10.9.0.4:22: i/o timeout", checked_at: now() }], checked_at: now() },
      ],
      ruleset_preview: "table ip ferrymesh {\n  chain prerouting {\n    type nat hook prerouting priority dstnat;\n    tcp dport 443 counter name fm_web_tcp dnat to 10.1.0.10:443\n  }\n}",
    });
    await sg.heartbeat({
      rule_version: version,
      metrics: { cpu_percent: 64, load1: 2.8, memory_used: 1.9 * 2 ** 30, conntrack_count: 52000 + 500 * i, conntrack_max: 65536, net_in: 9e9 + i * 3e7, net_out: 8.7e9 + i * 2.9e7 },
      counters: [
        { rule_id: game, protocol: "udp", packets: 900000 + i * 30000, bytes: 7.2e8 + i * 2.4e7 },
        { rule_id: api, protocol: "tcp", packets: 0, bytes: 0 },
      ],
      rule_reports: [
        { rule_id: game, state: "applied", message: "", target_ip: "10.2.0.20", checked_at: now() },
        { rule_id: api, state: "error", message: "nft: Could not process rule: No such file or directory", target_ip: "10.2.0.31", checked_at: now() },
      ],
    });
    if (i < 3) await new Promise((r) => setTimeout(r, 1100));
  }
});
test.afterAll(async () => {
  await panel?.stop();
});

async function shoot(page: Page, name: string) {
  const path = process.env.FM_SCREENSHOTS ? `${DOCS}${name}.png` : test.info().outputPath(`${name}.png`);
  await page.screenshot({ path, fullPage: name === "dashboard" });
}

test("screenshots of a seeded panel", async ({ page }) => {
  await page.goto(panel.url + "/");
  await expect(page.locator('input[name="username"]')).toBeVisible();
  await shoot(page, "sign-in");

  await historyStandIn(page);
  await signIn(page, panel.url, ADMIN, ADMIN_PASSWORD);
  await expect(page.getByTestId("dashboard")).toBeVisible();
  await expect(page.locator(".health")).toHaveCount(3);
  await expect(page.locator(".chart-box canvas")).toHaveCount(3);
  await page.waitForTimeout(500); // charts draw after their data arrives
  await shoot(page, "dashboard");

  await page.locator('nav a[data-nav="rules"]').click();
  await expect(page.locator('tr[data-rule="api-backend"]')).toBeVisible();
  await shoot(page, "rules");

  await page.locator('nav a[data-nav="diagnosis"]').click();
  await expect(page.getByTestId("diagnosis")).toBeVisible();
  await shoot(page, "diagnosis");

  await page.locator('nav a[data-nav="alerts"]').click();
  await expect(page.getByTestId("alert-form")).toBeVisible();
  await shoot(page, "alerts");
});
