// The browser client against the real panel: every screen within the
// Content-Security-Policy, sign-in with lock and second factor, enrolling a
// node, the life of a rule, what an ordinary user sees, and English.
import { createHmac } from "node:crypto";
import { expect, test, type Page } from "@playwright/test";
import { ADMIN, ADMIN_PASSWORD, alertReceiver, historyStandIn, Panel, signIn, subPathProxy, totp, watchCSP } from "./panel";

let panel: Panel;
let admin: string;

test.beforeAll(async () => {
  panel = await Panel.start();
  admin = await panel.adminToken();
});
test.afterAll(async () => {
  await panel?.stop();
});

const SCREENS = ["dashboard", "nodes", "rules", "diagnosis", "users", "audit", "alerts", "account"];

async function openScreen(page: Page, name: string) {
  await page.locator(`nav a[data-nav="${name}"]`).click();
  await expect(page.locator(`nav a[data-nav="${name}"]`)).toHaveClass(/active/);
}

test("every screen renders without a policy violation", async ({ page }) => {
  const agent = await panel.enroll("csp-node", admin);
  await agent.heartbeat();
  const rule = await panel.call(
    "POST",
    "/api/rules",
    { name: "csp-rule", node_id: agent.id, protocol: "tcp", listen_port: 18080, target_host: "192.0.2.10", target_port: 80 },
    admin,
  );
  expect(rule.status, rule.text).toBe(200);

  const violations = await watchCSP(page);
  await historyStandIn(page);
  await signIn(page, panel.url, ADMIN, ADMIN_PASSWORD);
  await expect(page.getByTestId("dashboard")).toBeVisible();
  await expect(page.locator(".chart-box canvas").first()).toBeVisible();
  for (const s of SCREENS) {
    await openScreen(page, s);
    await expect(page.locator("main p.muted", { hasText: "加载中" })).toHaveCount(0);
  }
  // Dialogs, bars, the QR code and charts are where styles come from script.
  await openScreen(page, "rules");
  await page.getByTestId("new-rule").click();
  await expect(page.getByTestId("rule-form")).toBeVisible();
  await page.keyboard.press("Escape");
  await openScreen(page, "account");
  await page.getByTestId("totp").locator('input[name="password"]').fill(ADMIN_PASSWORD);
  await page.getByTestId("totp").locator('button[type="submit"]').click();
  await expect(page.locator("svg.qr")).toBeVisible();
  // The page itself, fetched directly, carries the policy and cache headers.
  const res = await page.request.get(panel.url + "/");
  expect(res.headers()["content-security-policy"]).toContain("script-src 'self'");
  expect(res.headers()["cache-control"]).toBe("no-cache");
  const api = await page.request.get(panel.url + "/api/no-such-thing");
  expect(api.status()).toBe(404);
  expect(await api.json()).toEqual({ error: "not found" });
  expect(violations).toEqual([]);
});

test("sign-in: wrong password, lock with countdown, second factor", async ({ page }) => {
  const locky = await panel.call("POST", "/api/users", { username: "locky", password: "locky-password-1", role: "user" }, admin);
  expect(locky.status).toBe(200);

  await signIn(page, panel.url, "locky", "wrong-password");
  await expect(page.getByRole("alert")).toHaveText("用户名或密码错误");
  for (let i = 0; i < 3; i++) await page.locator('button[type="submit"]').click();
  await page.locator('input[name="password"]').fill("locky-password-1");
  // The fourth failure locked the name: the right password now waits too.
  await page.locator('button[type="submit"]').click();
  await expect(page.getByTestId("lock")).toContainText(/登录已锁定，\d+ 秒后可重试/);
  await expect(page.locator('button[type="submit"]')).toBeDisabled();

  // Second factor, set up through the account screen.
  const otp = await panel.call("POST", "/api/users", { username: "otp", password: "otp-password-12", role: "user" }, admin);
  expect(otp.status).toBe(200);
  await page.reload();
  await signIn(page, panel.url, "otp", "otp-password-12");
  await openScreen(page, "account");
  const box = page.getByTestId("totp");
  await box.locator('input[name="password"]').fill("otp-password-12");
  await box.locator('button[type="submit"]').click();
  const secret = (await page.getByTestId("totp-secret").textContent())!;
  await expect(page.locator("svg.qr path")).toHaveAttribute("d", /^M/);
  await box.locator('input[name="code"]').fill("000000" === totp(secret) ? "111111" : "000000");
  await box.locator('button[type="submit"]').click();
  await expect(box.getByRole("alert")).toHaveText("验证码错误");
  await box.locator('input[name="code"]').fill(totp(secret));
  await box.locator('button[type="submit"]').click();
  await expect(box).toContainText("两步验证已启用");

  await page.getByRole("button", { name: "退出" }).click();
  await signIn(page, panel.url, "otp", "otp-password-12");
  await expect(page.getByRole("alert")).toHaveText("两步验证码错误");
  // A valid code of the next step, so it is not the one spent on enabling.
  await signIn(page, panel.url, "otp", "otp-password-12", totp(secret, Date.now() + 30_000));
  await expect(page.getByTestId("whoami")).toContainText("otp");
});

test("a generated first password must be changed after sign-in", async ({ page }) => {
  const fresh = await Panel.start(null);
  try {
    const line = fresh.log.find((l) => l.includes("initial admin password: "));
    expect(line, fresh.log.join("\n")).toBeTruthy();
    const generated = line!.split("initial admin password: ")[1].trim();
    await signIn(page, fresh.url, ADMIN, generated);
    const form = page.getByTestId("change-password");
    await expect(form).toBeVisible();
    await form.locator('input[name="old_password"]').fill("not-the-password");
    await form.locator('input[name="new_password"]').fill("brand-new-pass-1");
    await form.locator('input[name="new_password_again"]').fill("brand-new-pass-1");
    await form.locator('button[type="submit"]').click();
    await expect(form.getByRole("alert")).toHaveText("密码错误");
    await form.locator('input[name="old_password"]').fill(generated);
    await form.locator('button[type="submit"]').click();
    await expect(page.getByTestId("dashboard")).toBeVisible();
    expect((await fresh.call("POST", "/api/auth/login", { username: ADMIN, password: generated })).status).toBe(401);
  } finally {
    await fresh.stop();
  }
});

test("enroll a node and read its install command", async ({ page }) => {
  await signIn(page, panel.url, ADMIN, ADMIN_PASSWORD);
  await openScreen(page, "nodes");
  const enroll = page.getByTestId("enroll");
  await enroll.locator('input[name="node_name"]').fill("edge-tokyo");
  await enroll.locator('input[name="hours"]').fill("2");
  await enroll.getByRole("button", { name: "生成安装命令" }).click();
  const command = await enroll.getByTestId("copy-text").inputValue();
  expect(command).toMatch(new RegExp(`^ferrymesh-agent -panel ${panel.url.replace(/\./g, "\\.")} -token [A-Za-z0-9]{32}$`));
  await enroll.getByRole("button", { name: "复制" }).click();
  // Loopback counts as a secure page, so the clipboard API is used here;
  // elsewhere on plain http the text is selected for copying by hand.
  await expect(enroll.locator(".note")).toHaveText(/^(已复制|请手动复制（已选中）)$/);
  await expect(page.getByTestId("tokens-table")).toContainText("edge-tokyo");

  // The command's token registers a real agent, which then shows up.
  const agent = await panel.register(command.split(" -token ")[1], "edge-tokyo");
  await agent.heartbeat();
  await page.reload();
  const row = page.getByTestId("nodes-table").locator("tr", { hasText: "edge-tokyo" });
  await expect(row).toContainText("在线");
  await expect(page.getByTestId("tokens-table").locator("tr", { hasText: "edge-tokyo" })).toContainText("已使用");
});

test("a rule with several targets: add, reorder, weigh and remove targets; health dots in the table", async ({ page }) => {
  const node = await panel.enroll("pool-node", admin);
  await node.heartbeat();
  await signIn(page, panel.url, ADMIN, ADMIN_PASSWORD);
  await openScreen(page, "rules");

  const form = page.getByTestId("rule-form");
  const rows = form.getByTestId("target-row");
  await page.getByTestId("new-rule").click();
  await form.locator('input[name="name"]').fill("pool");
  await form.locator('select[name="node_id"]').selectOption({ label: "pool-node" });
  await form.locator('input[name="listen_port"]').fill("7000");
  await form.locator('input[name="target_host"]').fill("192.0.2.21");
  await form.locator('input[name="target_port"]').fill("80");
  // One target: no balancing settings.
  await expect(form.getByTestId("balance-settings")).toHaveCount(0);
  await form.getByTestId("target-add").click();
  await form.locator('input[name="target_host_1"]').fill("192.0.2.22");
  await form.getByTestId("target-add").click();
  await form.locator('input[name="target_host_2"]').fill("192.0.2.23");
  await expect(rows).toHaveCount(3);
  // The third target moves to the front, the old first is removed.
  await rows.nth(2).getByTestId("target-up").click();
  await rows.nth(1).getByTestId("target-up").click();
  await expect(form.locator('input[name="target_host"]')).toHaveValue("192.0.2.23");
  await rows.nth(1).getByTestId("target-remove").click();
  await expect(rows).toHaveCount(2);
  await form.locator('input[name="target_weight_0"]').fill("3");
  await form.locator('select[name="balance"]').selectOption("round_robin");
  await form.locator('input[name="fall"]').fill("11");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(form.getByRole("alert")).toHaveText("恢复与判定失败次数必须在 1 到 10 之间");
  await form.locator('input[name="fall"]').fill("2");
  await form.locator('input[name="interval_s"]').fill("1");
  await form.getByTestId("keep-client-ip").locator("input").check();
  await form.getByRole("button", { name: "保存" }).click();
  await expect(form).toBeHidden();

  const stored = (await panel.call("GET", "/api/rules", undefined, admin)).json.items.find((r: any) => r.name === "pool");
  expect(stored).toMatchObject({
    target_host: "192.0.2.23",
    target_port: 80,
    targets: [
      { host: "192.0.2.23", port: 80, weight: 3 },
      { host: "192.0.2.22", port: 80, weight: 1 },
    ],
    balance: "round_robin",
    health_check: { interval_s: 1, timeout_ms: 1000, rise: 2, fall: 2 },
    keep_client_ip: true,
  });

  // The node reports one target down: a dot per target, with since when.
  const since = new Date(Date.now() - 90_000).toISOString();
  await node.heartbeat({
    rule_reports: [
      {
        rule_id: stored.id,
        state: "applied",
        message: "",
        checked_at: new Date().toISOString(),
        target_status: [
          { host: "192.0.2.23", port: 80, ip: "192.0.2.23", healthy: true, since: null, error: "" },
          { host: "192.0.2.22", port: 80, ip: "192.0.2.22", healthy: false, since, error: "connect: connection refused" },
        ],
      },
    ],
  });
  await page.reload();
  const row = page.locator('tr[data-rule="pool"]');
  const targets = row.getByTestId("target");
  await expect(targets).toHaveCount(2);
  await expect(targets.nth(0)).toHaveAttribute("data-health", "up");
  await expect(targets.nth(0)).toContainText("192.0.2.23:80");
  await expect(targets.nth(1)).toHaveAttribute("data-health", "down");
  await expect(targets.nth(1)).toContainText("分钟前");
  await expect(targets.nth(1)).toHaveAttribute("title", /connect: connection refused/);

  // Editing keeps the list: the form opens with both targets.
  await row.getByRole("button", { name: "编辑" }).click();
  await expect(rows).toHaveCount(2);
  await expect(form.locator('input[name="target_host_1"]')).toHaveValue("192.0.2.22");
  await expect(form.locator('select[name="balance"]')).toHaveValue("round_robin");
  await expect(form.getByTestId("keep-client-ip").locator("input")).toBeChecked();
  await form.getByRole("button", { name: "取消" }).click();
});

test("create, edit, disable and delete a rule; the server's refusal is shown", async ({ page }) => {
  const node = await panel.enroll("rule-node", admin);
  await node.heartbeat();
  const doomed = await panel.enroll("doomed-node", admin);
  await signIn(page, panel.url, ADMIN, ADMIN_PASSWORD);
  await openScreen(page, "rules");

  const form = page.getByTestId("rule-form");
  await page.getByTestId("new-rule").click();
  await form.locator('input[name="name"]').fill("web-in");
  await form.locator('select[name="node_id"]').selectOption({ label: "rule-node" });
  await form.locator('input[name="listen_port"]').fill("8443");
  await form.locator('input[name="target_host"]').fill("192.0.2.10");
  await form.locator('input[name="target_port"]').fill("443");
  await form.locator('textarea[name="source_cidrs"]').fill("198.51.100.0/24\n10.0.0.0/33");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(form.getByRole("alert")).toHaveText("无效的来源 CIDR：10.0.0.0/33");
  await form.locator('textarea[name="source_cidrs"]').fill("198.51.100.0/24");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(form).toBeHidden();
  const row = page.locator('tr[data-rule="web-in"]');
  await expect(row).toContainText("192.0.2.10:443");
  await expect(row).toContainText("198.51.100.0/24");

  // Edit: the target port changes, everything else stays.
  await row.getByRole("button", { name: "编辑" }).click();
  await form.locator('input[name="target_port"]').fill("8443");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(row).toContainText("192.0.2.10:8443");
  await expect(row).toContainText("198.51.100.0/24");

  // Disable through the switch: the whole record goes back with the flag.
  await row.locator("label.switch").click();
  await expect(row.locator('input[type="checkbox"]')).not.toBeChecked();
  await expect(row.getByTestId("apply-state")).toHaveText("已停用");
  const stored = (await panel.call("GET", "/api/rules", undefined, admin)).json.items.find((r: any) => r.name === "web-in");
  expect(stored).toMatchObject({ enabled: false, target_port: 8443, source_cidrs: ["198.51.100.0/24"], listen_port: 8443 });

  // Same port on the same node: a warning before saving.
  await page.getByTestId("new-rule").click();
  await form.locator('select[name="node_id"]').selectOption({ label: "rule-node" });
  await form.locator('input[name="listen_port"]').fill("8443");
  await expect(page.getByTestId("port-clash")).toContainText("web-in");
  // Saved anyway: the server refuses with 409, shown at the port field.
  await form.locator('input[name="name"]').fill("dup");
  await form.locator('input[name="target_host"]').fill("192.0.2.11");
  await form.locator('input[name="target_port"]').fill("443");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(page.getByTestId("port-conflict")).toContainText("端口冲突：与规则 web-in (");
  // The node goes away while the form is open: the server refuses.
  await form.locator('select[name="node_id"]').selectOption({ label: "doomed-node" });
  await form.locator('input[name="name"]').fill("late");
  await form.locator('input[name="listen_port"]').fill("9000");
  await form.locator('input[name="target_host"]').fill("example.net");
  await form.locator('input[name="target_port"]').fill("9000");
  expect((await panel.call("DELETE", `/api/nodes/${doomed.id}`, undefined, admin, { Origin: panel.url })).status).toBe(200);
  await form.getByRole("button", { name: "保存" }).click();
  await expect(form.getByRole("alert")).toHaveText("bad request: node does not exist");
  await form.getByRole("button", { name: "取消" }).click();

  await row.getByRole("button", { name: "删除" }).click();
  await page.locator("dialog").getByRole("button", { name: "删除" }).click();
  await expect(row).toHaveCount(0);
});

test("an ordinary user sees only their own rules and no admin screens", async ({ page }) => {
  const node = await panel.enroll("shared-node", admin);
  const bob = await panel.call("POST", "/api/users", { username: "bob", password: "bob-password-1", role: "user", allowed_nodes: [node.id] }, admin);
  const mk = (name: string, port: number, user_id: string) =>
    panel.call("POST", "/api/rules", { name, node_id: node.id, protocol: "tcp", listen_port: port, target_host: "192.0.2.1", target_port: 80, user_id }, admin);
  expect((await mk("bobs-rule", 7001, bob.json.item.id)).status).toBe(200);
  expect((await mk("admins-rule", 7002, "")).status).toBe(200);
  // The node is taken back; bob's rule stays his.
  const revoke = await panel.call("PUT", `/api/users/${bob.json.item.id}`, { allowed_nodes: [] }, admin);
  expect(revoke.status, revoke.text).toBe(200);

  await signIn(page, panel.url, "bob", "bob-password-1");
  await expect(page.getByTestId("whoami")).toContainText("bob");
  await expect(page.locator("nav a")).toHaveText(["概览", "节点", "规则", "诊断", "账户"]);
  await openScreen(page, "rules");
  await expect(page.locator('tr[data-rule="bobs-rule"]')).toBeVisible();
  await expect(page.locator('tr[data-rule="admins-rule"]')).toHaveCount(0);
  // No node granted: nothing to create a rule on, but bob's own rule is his
  // to switch, edit and delete.
  await expect(page.getByTestId("new-rule")).toHaveCount(0);
  await expect(page.getByTestId("no-nodes")).toBeVisible();
  await expect(page.locator('tr[data-rule="bobs-rule"] input[type="checkbox"]')).toBeEnabled();
  await expect(page.locator('tr[data-rule="bobs-rule"]').getByRole("button", { name: "编辑" })).toBeVisible();
  // An admin screen by address falls back to the dashboard.
  await page.goto(panel.url + "/#/users");
  await expect(page.getByTestId("dashboard")).toBeVisible();
  await openScreen(page, "nodes");
  await expect(page.getByTestId("enroll")).toHaveCount(0);
});

test("an ordinary user creates, edits and deletes their own rules; the panel's limits show at the form", async ({ page }) => {
  const node = await panel.enroll("dave-node", admin);
  const other = await panel.enroll("not-daves-node", admin);
  const dave = await panel.call(
    "POST",
    "/api/users",
    { username: "dave", password: "dave-password-1", role: "user", allowed_nodes: [node.id], port_min: 30000, port_max: 30005, max_rules: 1 },
    admin,
  );
  expect(dave.status, dave.text).toBe(200);

  await signIn(page, panel.url, "dave", "dave-password-1");
  await openScreen(page, "rules");
  const limits = page.getByTestId("my-limits");
  await expect(limits).toContainText("dave-node");
  await expect(limits).toContainText("30000–30005");
  await expect(limits).toContainText("0 / 1");
  // Only the granted node is offered.
  const form = page.getByTestId("rule-form");
  await page.getByTestId("new-rule").click();
  await expect(form.locator('select[name="node_id"] option')).toHaveText(["dave-node"]);
  await expect(form.locator('select[name="user_id"]')).toHaveCount(0);
  await form.locator('input[name="name"]').fill("daves-web");
  await form.locator('input[name="target_host"]').fill("192.0.2.30");
  await form.locator('input[name="target_port"]').fill("80");
  // Each end of the port range: the panel's message is shown at the form.
  for (const port of ["29999", "30006"]) {
    await form.locator('input[name="listen_port"]').fill(port);
    await form.getByRole("button", { name: "保存" }).click();
    await expect(form.getByRole("alert")).toContainText("listen port outside the user's port range (port_min 30000, port_max 30005)");
  }
  await form.locator('input[name="listen_port"]').fill("30005");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(form).toBeHidden();
  const row = page.locator('tr[data-rule="daves-web"]');
  await expect(row).toContainText("192.0.2.30:80");
  await expect(limits).toContainText("1 / 1");

  // The rule budget is spent: the next one is refused with the limit named.
  await page.getByTestId("new-rule").click();
  await form.locator('input[name="name"]').fill("one-too-many");
  await form.locator('input[name="listen_port"]').fill("30001");
  await form.locator('input[name="target_host"]').fill("192.0.2.31");
  await form.locator('input[name="target_port"]').fill("80");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(form.getByRole("alert")).toContainText("rule limit reached: max_rules is 1");
  await form.getByRole("button", { name: "取消" }).click();

  // Edit, switch off and delete the own rule; it stays dave's.
  await row.getByRole("button", { name: "编辑" }).click();
  await form.locator('input[name="target_port"]').fill("8080");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(row).toContainText("192.0.2.30:8080");
  await row.locator("label.switch").click();
  await expect(row.getByTestId("apply-state")).toHaveText("已停用");
  const stored = (await panel.call("GET", "/api/rules", undefined, admin)).json.items.find((r: any) => r.name === "daves-web");
  expect(stored).toMatchObject({ user_id: dave.json.item.id, node_id: node.id, listen_port: 30005, target_port: 8080, enabled: false });
  expect(stored.node_id).not.toBe(other.id);
  await row.getByRole("button", { name: "删除" }).click();
  await page.locator("dialog").getByRole("button", { name: "删除" }).click();
  await expect(row).toHaveCount(0);
});

test("an administrator sets a user's limits and sees the use against them", async ({ page }) => {
  const a = await panel.enroll("limit-node-a", admin);
  await a.heartbeat();
  await panel.enroll("limit-node-b", admin);
  const carol = await panel.call("POST", "/api/users", { username: "carol", password: "carol-password-1", role: "user" }, admin);
  expect(carol.status, carol.text).toBe(200);
  const id = carol.json.item.id;
  const stored = async () => (await panel.call("GET", "/api/users", undefined, admin)).json.items.find((u: any) => u.id === id);

  await signIn(page, panel.url, ADMIN, ADMIN_PASSWORD);
  await openScreen(page, "users");
  const row = page.locator('tr[data-user="carol"]');
  await expect(row).toContainText("不限");
  await row.getByTestId("limits-open").click();
  const form = page.getByTestId("limits-form");
  const picker = form.getByTestId("node-picker");
  await expect(picker.getByLabel("limit-node-a")).not.toBeChecked();
  await expect(picker.getByLabel("limit-node-b")).not.toBeChecked();
  await picker.getByLabel("limit-node-a").check();
  // A range upside down is caught before sending.
  await form.locator('input[name="port_min"]').fill("20010");
  await form.locator('input[name="port_max"]').fill("20000");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(form.getByRole("alert")).toHaveText("起始端口不能大于结束端口");
  await form.locator('input[name="port_min"]').fill("20000");
  await form.locator('input[name="port_max"]').fill("20010");
  await form.locator('input[name="max_rules"]').fill("2");
  await form.locator('input[name="traffic_limit"]').fill("1.5");
  await form.locator('select[name="traffic_unit"]').selectOption({ label: "TiB" });
  await form.locator('select[name="quota_reset_day"]').selectOption("5");
  await form.locator('input[name="expire_at"]').fill("2030-01-02T03:04");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(form).toBeHidden();
  expect(await stored()).toMatchObject({
    allowed_nodes: [a.id],
    port_min: 20000,
    port_max: 20010,
    max_rules: 2,
    traffic_limit: 1.5 * 2 ** 40,
    quota_reset_day: 5,
    expire_at: "2030-01-02T03:04:00Z",
  });
  await expect(row).toContainText("limit-node-a");
  await expect(row).toContainText("20000–20010");
  await expect(row.getByTestId("rule-use")).toHaveText("0 / 2");
  await expect(row.getByTestId("traffic-use")).toContainText("0 B / 1.5 TiB");
  await expect(row).toContainText("每月 5 日重置");

  // The form opens with what is stored, in the largest unit that holds it whole.
  await row.getByTestId("limits-open").click();
  await expect(picker.getByLabel("limit-node-a")).toBeChecked();
  await expect(picker.getByLabel("limit-node-b")).not.toBeChecked();
  await expect(form.locator('input[name="traffic_limit"]')).toHaveValue("1536");
  await expect(form.locator('select[name="traffic_unit"] option:checked')).toHaveText("GiB");
  await expect(form.locator('input[name="expire_at"]')).toHaveValue("2030-01-02T03:04");
  await form.getByRole("button", { name: "取消" }).click();

  // A rule of carol's with traffic: her use is counted against her allowance.
  const rule = await panel.call(
    "POST",
    "/api/rules",
    { name: "carols-rule", node_id: a.id, protocol: "tcp", listen_port: 20001, target_host: "192.0.2.40", target_port: 80, user_id: id },
    admin,
  );
  expect(rule.status, rule.text).toBe(200);
  await a.heartbeat({ counters: [{ rule_id: rule.json.item.id, protocol: "tcp", packets: 10, bytes: 3 * 2 ** 30 }] });
  await page.reload();
  await expect(row.getByTestId("rule-use")).toHaveText("1 / 2");
  await expect(row.getByTestId("traffic-use")).toContainText("3.0 GiB / 1.5 TiB");

  // Reset: a new period begins with nothing used.
  await row.getByTestId("user-traffic-open").click();
  const reset = page.getByTestId("user-traffic-reset");
  await reset.getByRole("button", { name: "重置流量" }).click();
  await expect(reset).toBeHidden();
  await expect(row.getByTestId("traffic-use")).toContainText("0 B / 1.5 TiB");
  expect((await stored()).traffic_used ?? 0).toBe(0);

  // Clearing: no nodes, no end date.
  await row.getByTestId("limits-open").click();
  await picker.getByLabel("limit-node-a").uncheck();
  await form.locator('input[name="expire_at"]').fill("");
  await form.getByRole("button", { name: "保存" }).click();
  await expect(form).toBeHidden();
  const cleared = await stored();
  expect(cleared.allowed_nodes ?? []).toEqual([]);
  expect(cleared.expire_at).toBeUndefined();
  await expect(row.locator("td", { hasText: /^无$/ })).toHaveCount(1);
});

test("API tokens: the secret is shown once, works, and stops when revoked", async ({ page }) => {
  const erin = await panel.call("POST", "/api/users", { username: "erin", password: "erin-password-1", role: "user" }, admin);
  expect(erin.status, erin.text).toBe(200);
  await signIn(page, panel.url, "erin", "erin-password-1");
  await openScreen(page, "account");
  const tokens = page.getByTestId("api-tokens");
  await expect(tokens.getByTestId("api-tokens-table-empty")).toBeVisible();

  const create = tokens.getByTestId("token-create");
  await create.getByRole("button", { name: "创建 Token" }).click();
  await expect(create.getByRole("alert")).toHaveText("请填写 Token 名称");
  await create.locator('input[name="token_name"]').fill("ci-bot");
  await create.locator('select[name="scope"]').selectOption("write");
  await create.locator('input[name="expires_in_days"]').fill("30");
  await create.getByRole("button", { name: "创建 Token" }).click();
  const shown = tokens.getByTestId("token-secret");
  await expect(shown).toContainText("此 Token 只显示这一次");
  const secret = await shown.getByTestId("copy-text").inputValue();
  expect(secret).toMatch(/^fmk_[A-Za-z0-9]+$/);
  await shown.getByRole("button", { name: "复制" }).click();
  await expect(shown.locator(".note")).toHaveText(/已复制|请手动复制/);

  const row = tokens.locator('tr[data-token="ci-bot"]');
  await expect(row).toContainText("读写");
  await expect(row).toContainText("从不");
  const listed = (await panel.call("GET", "/api/tokens", undefined, await panel.login("erin", "erin-password-1"))).json.items;
  expect(listed).toHaveLength(1);
  const expires = new Date(listed[0].expires_at).getTime() - new Date(listed[0].created_at).getTime();
  expect(Math.round(expires / 86400_000)).toBe(30);

  // The token signs a program in as erin.
  const bearer = { Authorization: `Bearer ${secret}` };
  const me = await panel.call("GET", "/api/me", undefined, undefined, bearer);
  expect(me.status, me.text).toBe(200);
  expect(me.json.user.username).toBe("erin");

  // Once dismissed, the secret is nowhere on the page (text or field), nor
  // after a reload.
  const onPage = () =>
    page.evaluate(
      (s) => document.body.innerText.includes(s) || [...document.querySelectorAll("input, textarea")].some((e) => (e as HTMLInputElement).value.includes(s)),
      secret,
    );
  expect(await onPage()).toBe(true);
  await shown.getByTestId("token-secret-done").click();
  await expect(shown).toHaveCount(0);
  expect(await onPage()).toBe(false);
  await page.reload();
  await expect(row).toBeVisible();
  await expect(row).not.toContainText("从不");
  expect(await onPage()).toBe(false);

  // Revoking asks first; cancelling keeps the token.
  await row.getByRole("button", { name: "吊销" }).click();
  const dialog = page.locator("dialog");
  await expect(dialog).toContainText("ci-bot");
  await dialog.getByRole("button", { name: "取消" }).click();
  await expect(row).toBeVisible();
  expect((await panel.call("GET", "/api/me", undefined, undefined, bearer)).status).toBe(200);
  await row.getByRole("button", { name: "吊销" }).click();
  await dialog.getByRole("button", { name: "吊销" }).click();
  await expect(row).toHaveCount(0);
  await expect(tokens.getByTestId("api-tokens-table-empty")).toBeVisible();
  expect((await panel.call("GET", "/api/me", undefined, undefined, bearer)).status).toBe(401);
});

test("alert settings keep secrets masked; an administrator resets a used-up traffic quota", async ({ page }) => {
  const receiver = await alertReceiver();
  try {
    const violations = await watchCSP(page);
    await signIn(page, panel.url, ADMIN, ADMIN_PASSWORD);
    await openScreen(page, "alerts");
    const form = page.getByTestId("alert-form");
    await expect(page.getByTestId("webhook-secret-state")).toHaveText("未设置");
    // The server's refusal is shown as sent.
    await form.locator('input[name="webhook_enabled"]').check();
    await form.locator('input[name="webhook_url"]').fill("ftp://127.0.0.1/hook");
    await form.getByRole("button", { name: "保存" }).click();
    await expect(form.getByRole("alert")).toContainText("webhook_url 必须是 http:// 或 https:// 开头的地址");

    const secret = "e2e-webhook-secret-1";
    const token = "123456789:e2e-bot-token-abcdefghij";
    await form.locator('input[name="webhook_url"]').fill(`${receiver.url}/hook`);
    await form.locator('input[name="webhook_secret"]').fill(secret);
    await form.locator('input[name="telegram_enabled"]').check();
    await form.locator('input[name="telegram_bot_token"]').fill(token);
    await form.locator('input[name="telegram_chat_id"]').fill("-100200300");
    await form.locator('input[name="telegram_api_base"]').fill(receiver.url);
    await form.getByRole("button", { name: "保存" }).click();
    await expect(form.getByRole("status")).toHaveText("告警设置已保存");
    // Saved secrets come back masked, in the page and from the panel.
    for (let pass = 0; pass < 2; pass++) {
      await expect(page.getByTestId("webhook-secret-state")).toHaveText("已保存 ******");
      await expect(page.getByTestId("telegram-token-state")).toHaveText("已保存 ******");
      await expect(form.locator('input[name="webhook_secret"]')).toHaveValue("");
      await expect(form.locator('input[name="webhook_url"]')).toHaveValue(`${receiver.url}/hook`);
      expect(await page.content()).not.toContain(secret);
      if (pass === 0) await page.reload();
    }
    const stored = await panel.call("GET", "/api/settings/alerts", undefined, admin);
    expect(stored.json.item).toMatchObject({ webhook_secret: "******", webhook_secret_set: true, telegram_bot_token: "******", telegram_chat_id: "-100200300" });
    expect(stored.text).not.toContain(secret);
    expect(stored.text).not.toContain("e2e-bot-token-abcdefghij");

    // A test message reaches both channels; the webhook's is signed with the secret.
    await page.getByTestId("send-test").click();
    await expect(page.getByTestId("test-results").locator("li")).toHaveCount(2);
    await expect(page.getByTestId("test-results")).toContainText("Webhook: 发送成功 (HTTP 200)");
    await expect(page.getByTestId("test-results")).toContainText("Telegram: 发送成功 (HTTP 200)");
    const hook = receiver.received.find((r) => r.path === "/hook")!;
    expect(hook.headers["x-ferrymesh-signature"]).toBe("sha256=" + createHmac("sha256", secret).update(hook.body).digest("hex"));
    expect(receiver.received.some((r) => r.path === `/bot${token}/sendMessage`)).toBe(true);
    expect(violations).toEqual([]);
  } finally {
    await receiver.close();
  }

  // An administrator (not super) has no alert screen, but sets and resets quotas.
  const ops = await panel.call("POST", "/api/users", { username: "ops", password: "ops-password-12", role: "admin" }, admin);
  expect(ops.status, ops.text).toBe(200);
  const node = await panel.enroll("quota-node", admin);
  await node.heartbeat();
  await page.context().clearCookies();
  await signIn(page, panel.url, "ops", "ops-password-12");
  await expect(page.locator('nav a[data-nav="users"]')).toBeVisible();
  await expect(page.locator('nav a[data-nav="alerts"]')).toHaveCount(0);
  await openScreen(page, "rules");
  const ruleForm = page.getByTestId("rule-form");
  await page.getByTestId("new-rule").click();
  await ruleForm.locator('input[name="name"]').fill("metered");
  await ruleForm.locator('select[name="node_id"]').selectOption({ label: "quota-node" });
  await ruleForm.locator('input[name="listen_port"]').fill("7443");
  await ruleForm.locator('input[name="target_host"]').fill("192.0.2.20");
  await ruleForm.locator('input[name="target_port"]').fill("443");
  await ruleForm.locator('input[name="traffic_limit"]').fill("1KiB");
  await ruleForm.locator('select[name="quota_reset_day"]').selectOption("5");
  await ruleForm.getByRole("button", { name: "保存" }).click();
  await expect(ruleForm).toBeHidden();
  const rule = (await panel.call("GET", "/api/rules", undefined, admin)).json.items.find((r: any) => r.name === "metered");
  expect(rule).toMatchObject({ traffic_limit: 1024, quota_reset_day: 5 });

  // The node reports more traffic than the limit: the rule stops, marked.
  await node.heartbeat({ counters: [{ rule_id: rule.id, protocol: "tcp", packets: 4, bytes: 1536 }] });
  await page.reload();
  const row = page.locator('tr[data-rule="metered"]');
  await expect(row.getByTestId("quota-use")).toContainText("1.5 KiB / 1.0 KiB");
  await expect(row.getByTestId("quota-exceeded")).toHaveText("配额已用完");
  await expect(row).toContainText("每月 5 日重置");
  await expect(row.locator(".badge.state-quota_exceeded").first()).toBeVisible();

  // Reset: nothing used, delivery resumes.
  await row.getByTestId("quota-open").click();
  const dialog = page.getByTestId("quota-dialog");
  await dialog.getByTestId("quota-reset").click();
  await expect(dialog).toBeHidden();
  await expect(row.getByTestId("quota-use")).toContainText("0 B / 1.0 KiB");
  await expect(row.getByTestId("quota-exceeded")).toHaveCount(0);
  // A correction above the limit stops it again.
  await row.getByTestId("quota-open").click();
  await dialog.locator('input[name="traffic_used"]').fill("2KiB");
  await dialog.getByRole("button", { name: "保存" }).click();
  await expect(row.getByTestId("quota-exceeded")).toBeVisible();
  const events = (await panel.call("GET", "/api/events", undefined, admin)).json.items.map((e: any) => e.action);
  expect(events).toEqual(expect.arrayContaining(["rule.quota_exceeded", "rule.traffic_reset", "rule.traffic_correct"]));
});

test("screens read the diagnosis summary; a ruleset and an address history load when opened", async ({ page }) => {
  const agent = await panel.enroll("diag-node", admin);
  const created = await panel.call(
    "POST",
    "/api/rules",
    { name: "diag-rule", node_id: agent.id, protocol: "tcp", listen_port: 18443, target_host: "app.example.com", target_port: 443 },
    admin,
  );
  expect(created.status, created.text).toBe(200);
  const id: string = created.json.item.id;
  const ruleset = "table ip ferrymesh {\n  chain prerouting {\n  }\n}";
  for (const ip of ["192.0.2.10", "192.0.2.20"]) {
    const checked_at = new Date().toISOString();
    await agent.heartbeat({ ruleset_preview: ruleset, rule_reports: [{ rule_id: id, state: "applied", message: "", target_ip: ip, checked_at }] });
  }

  const asked: string[] = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.endsWith("/api/diagnostics")) asked.push(u.search);
  });
  await signIn(page, panel.url, ADMIN, ADMIN_PASSWORD);
  await expect(page.getByTestId("dashboard")).toBeVisible();
  await expect(page.locator(".health", { hasText: "diag-node" })).toBeVisible();
  await openScreen(page, "nodes");
  await expect(page.getByTestId("nodes-table")).toBeVisible();
  await openScreen(page, "rules");
  await expect(page.locator('tr[data-rule="diag-rule"]')).toBeVisible();
  await openScreen(page, "diagnosis");

  const rule = page.locator('article.diag[data-rule="diag-rule"]');
  await expect(rule.locator(".cause")).toContainText("目标域名近期解析到新 IP");
  await expect(rule.locator(".hist")).toHaveCount(0);
  await rule.getByTestId("target-history").locator("summary").click();
  await expect(rule.locator(".hist")).toHaveText([/^192\.0\.2\.20 /, /^192\.0\.2\.10 /]);

  const node = page.locator("article.diag", { hasText: "diag-node" }).first();
  await node.getByTestId("ruleset").locator("summary").click();
  await expect(node.locator("pre.ruleset")).toHaveText(ruleset);

  // Every list asked for a page of the summary; only the opened details
  // asked for one node or rule in full.
  const lists = asked.filter((q) => !q.includes("node=") && !q.includes("rule="));
  expect(lists.length).toBeGreaterThanOrEqual(4);
  expect(lists.every((q) => q.startsWith("?view=summary&") && /[?&]limit=\d+/.test(q)), lists.join(" ")).toBe(true);
  expect(asked).toContain(`?rule=${encodeURIComponent(id)}`);
  expect(asked).toContain(`?node=${encodeURIComponent(agent.id)}`);
});

test("states read as meant: a disabled rule, an applied rule's message, a chart's 24-hour clock", async ({ page }) => {
  const agent = await panel.enroll("state-node", admin);
  const mk = async (name: string, port: number) => {
    const r = await panel.call(
      "POST",
      "/api/rules",
      { name, node_id: agent.id, protocol: "tcp", listen_port: port, target_host: "192.0.2.30", target_port: port },
      admin,
    );
    expect(r.status, r.text).toBe(200);
    return r.json.item;
  };
  const applied = await mk("state-applied", 17001);
  const failed = await mk("state-failed", 17002);
  const off = await mk("state-off", 17003);
  // Never delivered, then switched off: it is off, not waiting for delivery.
  expect((await panel.call("PUT", `/api/rules/${off.id}`, { ...off, enabled: false }, admin)).status).toBe(200);
  const checked_at = new Date().toISOString();
  await agent.heartbeat({
    rule_reports: [
      { rule_id: applied.id, state: "applied", message: "nftables ruleset applied", target_ip: "192.0.2.30", checked_at },
      { rule_id: failed.id, state: "error", message: "nft: Could not process rule: Device or resource busy", target_ip: "192.0.2.30", checked_at },
    ],
  });

  // Every text uPlot draws on its canvases, the axis labels among them.
  await page.addInitScript(() => {
    const drawn: string[] = ((window as any).__fmDrawn = []);
    const fillText = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text: string, x: number, y: number, w?: number) {
      drawn.push(String(text));
      return w === undefined ? fillText.call(this, text, x, y) : fillText.call(this, text, x, y, w);
    };
  });
  await historyStandIn(page, { always: true });
  await signIn(page, panel.url, ADMIN, ADMIN_PASSWORD);

  await openScreen(page, "rules");
  const state = (name: string) => page.locator(`tr[data-rule="${name}"]`).getByTestId("apply-state");
  const table: [string, string, RegExp][] = [
    ["state-off", "已停用", /state-disabled/],
    ["state-applied", "已应用", /state-applied/],
    ["state-failed", "应用失败", /state-error/],
  ];
  for (const [name, label, cls] of table) {
    await expect(state(name)).toHaveText(label);
    await expect(state(name)).toHaveClass(cls);
  }

  await openScreen(page, "diagnosis");
  const red = "rgb(220, 38, 38)";
  const diag = (name: string) => page.locator(`article.diag[data-rule="${name}"]`);
  await expect(diag("state-off").getByTestId("apply-state")).toHaveText("已停用");
  const ok = diag("state-applied").getByTestId("apply-message");
  await expect(ok).toHaveText("nftables ruleset applied");
  await expect(ok).not.toHaveClass(/errtext/);
  expect(await ok.evaluate((e) => getComputedStyle(e).color)).not.toBe(red);
  const bad = diag("state-failed").getByTestId("apply-message");
  await expect(bad).toContainText("Could not process rule");
  expect(await bad.evaluate((e) => getComputedStyle(e).color)).toBe(red);

  // The dashboard's charts span a day: hours on the 24-hour clock, the
  // day at midnight, nothing in "3pm" form.
  await openScreen(page, "dashboard");
  await expect(page.locator(".chart-box canvas").first()).toBeVisible();
  await expect.poll(() => page.evaluate(() => (window as any).__fmDrawn.length)).toBeGreaterThan(0);
  const drawn: string[] = await page.evaluate(() => (window as any).__fmDrawn);
  expect(drawn.filter((s) => /^([01]\d|2[0-3]):[0-5]\d$/.test(s)).length, drawn.join(" | ")).toBeGreaterThan(0);
  expect(drawn.some((s) => /^(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$/.test(s)), drawn.join(" | ")).toBe(true);
  expect(drawn.filter((s) => /\d\s*(am|pm)\b/i.test(s))).toEqual([]);
  // The legend names a point's time the same way, under a Chinese heading.
  const box = (await page.locator(".chart-box .u-over").first().boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  const when = page.locator(".u-legend").first().locator(".u-series").first();
  await expect(when.locator(".u-label")).toHaveText("时间");
  await expect(when.locator(".u-value")).toHaveText(/^\d{2}-\d{2} \d{2}:\d{2}$/);
});

test("the English switch translates texts and finding titles and is remembered", async ({ page }) => {
  await signIn(page, panel.url, ADMIN, ADMIN_PASSWORD);
  await expect(page.locator("nav a").first()).toHaveText("概览");
  await page.getByTestId("lang-switch").click();
  await expect(page.locator("nav a")).toHaveText(["Dashboard", "Nodes", "Rules", "Diagnosis", "Users", "Audit log", "Alerts", "Account"]);
  await expect(page.locator("html")).toHaveAttribute("lang", "en");
  await openScreen(page, "diagnosis");
  // Titles by code in English; details the panel filled in stay as sent.
  const pending = page.locator(".finding", { hasText: "rule.apply_pending" }).first();
  await expect(pending).toContainText("Rule waiting for delivery");
  await expect(pending).toContainText("已保存，等待 Agent 拉取并应用");
  await page.reload();
  await expect(page.locator("h1")).toHaveText("Diagnosis");
  await page.getByTestId("lang-switch").click();
  await expect(page.locator("h1")).toHaveText("诊断");
});

test("works behind a reverse proxy under a sub-path", async ({ page }) => {
  const proxy = await subPathProxy(panel.url, "/fm/");
  try {
    const violations = await watchCSP(page);
    await page.goto(proxy.url);
    await page.locator('input[name="username"]').fill(ADMIN);
    await page.locator('input[name="password"]').fill(ADMIN_PASSWORD);
    await page.locator('button[type="submit"]').click();
    await expect(page.getByTestId("dashboard")).toBeVisible();
    await page.locator('nav a[data-nav="rules"]').click();
    await expect(page).toHaveURL(`${proxy.url}#/rules`);
    await expect(page.getByTestId("new-rule")).toBeVisible();
    expect(violations).toEqual([]);
  } finally {
    await proxy.close();
  }
});

test("a long list is shown a page at a time", async ({ page }) => {
  const own = await Panel.start();
  try {
    const token = await own.adminToken();
    for (let i = 0; i < 57; i++) {
      const r = await own.call("POST", "/api/node-tokens", { name: `tok-${String(i).padStart(2, "0")}`, hours: 1 }, token);
      expect(r.status, r.text).toBe(200);
    }
    await signIn(page, own.url, ADMIN, ADMIN_PASSWORD);
    await openScreen(page, "nodes");
    // No node yet: the nodes table is its empty line, the tokens table pages.
    await expect(page.getByTestId("nodes-table-empty")).toBeVisible();
    const rows = page.getByTestId("tokens-table").locator("tbody tr");
    const pager = page.getByTestId("tokens-table-pager");
    await expect(rows).toHaveCount(50);
    await expect(pager).toContainText("第 1–50 条，共 57 条");
    await expect(pager.getByRole("button", { name: "上一页" })).toBeDisabled();
    const first = await rows.locator("td:first-child").allTextContents();
    await pager.getByRole("button", { name: "下一页" }).click();
    await expect(rows).toHaveCount(7);
    await expect(pager).toContainText("第 51–57 条，共 57 条");
    await expect(pager.getByRole("button", { name: "下一页" })).toBeDisabled();
    const second = await rows.locator("td:first-child").allTextContents();
    expect(new Set([...first, ...second]).size).toBe(57);
    await pager.getByRole("button", { name: "上一页" }).click();
    await expect(rows).toHaveCount(50);
    expect(await rows.locator("td:first-child").allTextContents()).toEqual(first);
  } finally {
    await own.stop();
  }
});

test("the lists page, search, filter and sort on the server and keep their place", async ({ page }) => {
  const own = await Panel.start();
  try {
    const token = await own.adminToken();
    const agents = [];
    for (let i = 0; i < 23; i++) agents.push(await own.enroll(`edge-${String(i).padStart(2, "0")}`, token));
    for (let i = 0; i < 3; i++) {
      const r = await own.call(
        "POST",
        "/api/rules",
        { name: `svc-${i}`, node_id: agents[i].id, protocol: "tcp", listen_port: 20000 + i, target_host: i === 1 ? "db.internal" : "app.example.com", target_port: 80 },
        token,
      );
      expect(r.status, r.text).toBe(200);
    }
    const asked: string[] = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (u.pathname.endsWith("/api/nodes") || u.pathname.endsWith("/api/rules")) asked.push(u.pathname + u.search);
    });
    await signIn(page, own.url, ADMIN, ADMIN_PASSWORD);
    await openScreen(page, "nodes");
    const rows = page.getByTestId("nodes-table").locator("tbody tr");
    const pager = page.getByTestId("nodes-table-pager");
    const names = () => rows.locator("td:first-child strong").allTextContents();

    await page.getByTestId("nodes-size").selectOption("20");
    await expect(rows).toHaveCount(20);
    await expect(pager).toContainText("第 1–20 条，共 23 条");
    await pager.getByRole("button", { name: "下一页" }).click();
    await expect(rows).toHaveCount(3);
    expect(await names()).toEqual(["edge-20", "edge-21", "edge-22"]);

    // Sorting by the name heading starts again at the first page.
    await page.getByTestId("nodes-table").getByTestId("sort-name").click();
    await expect(rows.first()).toContainText("edge-22");
    await expect(pager).toContainText("第 1–20 条，共 23 条");

    // A search and a filter together; the poll keeps them.
    await page.getByTestId("nodes-search").fill("EDGE-0");
    await expect(rows).toHaveCount(10);
    // Every node registered moments ago counts as online.
    await page.getByTestId("status-filter").selectOption("offline");
    await expect(page.getByTestId("nodes-table-empty")).toContainText("没有符合条件的节点");
    await page.getByTestId("status-filter").selectOption("online");
    await expect(rows).toHaveCount(10);
    await page.getByTestId("nodes-search").fill("edge-0");
    await page.getByTestId("nodes-size").selectOption("50");
    await page.getByTestId("nodes-search").fill("EDGE-00");
    await expect(rows).toHaveCount(1);
    await page.getByTestId("nodes-search").fill("edge-0");
    await expect(rows).toHaveCount(10);
    expect(await names()).toEqual(["edge-09", "edge-08", "edge-07", "edge-06", "edge-05", "edge-04", "edge-03", "edge-02", "edge-01", "edge-00"]);
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await expect(rows).toHaveCount(10);
    await expect(page.getByTestId("nodes-search")).toHaveValue("edge-0");
    await expect(page.getByTestId("status-filter")).toHaveValue("online");

    await openScreen(page, "rules");
    const ruleRows = page.getByTestId("rules-table").locator("tbody tr");
    await expect(ruleRows).toHaveCount(3);
    await page.getByTestId("rules-search").fill("db.internal");
    await expect(ruleRows).toHaveCount(1);
    await expect(page.locator('tr[data-rule="svc-1"]')).toBeVisible();
    await page.getByTestId("rules-search").fill("");
    await page.getByTestId("rules-table").getByTestId("sort-listen_port").click();
    await expect(ruleRows.first()).toHaveAttribute("data-rule", "svc-0");
    await page.getByTestId("rules-table").getByTestId("sort-listen_port").click();
    await expect(ruleRows.first()).toHaveAttribute("data-rule", "svc-2");

    await openScreen(page, "dashboard");
    await expect(page.getByTestId("dashboard")).toBeVisible();
    // No screen asked for a whole list.
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.filter((a) => !/[?&]limit=\d+/.test(a)), asked.join(" ")).toEqual([]);
  } finally {
    await own.stop();
  }
});
