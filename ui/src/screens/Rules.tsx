import { useState } from "preact/hooks";
import {
  del,
  diagnosticsPath,
  get,
  hasQuota,
  isAdmin,
  post,
  put,
  quotaExceeded,
  type DiagnosisReport,
  type Node,
  type Rule,
  type RulesReply,
  type User,
} from "../api";
import { t } from "../i18n";
import { applyStateLabel, bytes, parseBytes, pct, rate, time } from "../format";
import { Bar, Loading, Modal, Msg, usePoll } from "../components/ui";
import { ruleProblem, splitList } from "../validate";

export function Rules({ user }: { user: User }) {
  const admin = isAdmin(user);
  const [data, setData] = useState<RulesReply | null>(null);
  const [nodes, setNodes] = useState<Node[]>([]);
  const [users, setUsers] = useState<User[]>([]);
  const [diag, setDiag] = useState<DiagnosisReport | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [editing, setEditing] = useState<Rule | "new" | null>(null);
  const [deleting, setDeleting] = useState<Rule | null>(null);
  const [quota, setQuota] = useState<Rule | null>(null);

  const load = () => {
    get<RulesReply>("api/rules")
      .then((r) => {
        setData(r);
        setError(null);
      })
      .catch(setError);
    get<{ items: Node[] }>("api/nodes")
      .then((r) => setNodes(r.items))
      .catch(() => {});
    get<DiagnosisReport>(diagnosticsPath("summary"))
      .then(setDiag)
      .catch(() => {});
    if (admin)
      get<{ items: User[] }>("api/users")
        .then((r) => setUsers(r.items))
        .catch(() => {});
  };
  usePoll(load, 30000);

  if (!data) return error ? <Msg error={error} /> : <Loading />;
  const nodeNames = new Map(nodes.map((n) => [n.id, n.name]));
  const nodeName = (id: string) => nodeNames.get(id) ?? id;
  const userName = (id: string) => users.find((u) => u.id === id)?.username ?? (id === user.id ? user.username : id);

  const toggle = async (r: Rule) => {
    setError(null);
    try {
      // PUT saves the whole record: send every field, with the flag flipped.
      await put(`api/rules/${encodeURIComponent(r.id)}`, { ...r, enabled: !r.enabled });
      load();
    } catch (err) {
      setError(err);
    }
  };

  // Looked up by rule id: a fleet has thousands of rules.
  const countersOf = new Map<string, RulesReply["counters"]>();
  for (const c of data.counters) {
    const list = countersOf.get(c.rule_id);
    if (list) list.push(c);
    else countersOf.set(c.rule_id, [c]);
  }
  const reportOf = new Map(data.reports.map((p) => [p.rule_id, p]));
  const ratesOf = new Map((diag?.rules ?? []).map((d) => [d.rule_id, d.counter_rates]));

  return (
    <div class="stack">
      <div class="row spread">
        {admin ? (
          <button type="button" class="primary" data-testid="new-rule" onClick={() => setEditing("new")}>
            {t("新建规则")}
          </button>
        ) : (
          <span class="muted">{t("只读：规则由管理员维护")}</span>
        )}
        <span class="muted small">
          {t("规则版本")} v{data.rule_version}
        </span>
      </div>
      <Msg error={error} />
      <section class="card">
        {data.items.length === 0 ? (
          <p class="muted">{t("还没有规则。")}</p>
        ) : (
          <div class="table-wrap">
            <table data-testid="rules-table">
              <thead>
                <tr>
                  <th>{t("启用")}</th>
                  <th>{t("名称")}</th>
                  <th>{t("节点")}</th>
                  <th>{t("监听端口")}</th>
                  <th>{t("目标")}</th>
                  <th>{t("目标 IP")}</th>
                  <th>{t("应用状态")}</th>
                  <th>{t("计数")}</th>
                  <th>{t("流量配额")}</th>
                  <th>{t("速率")}</th>
                  <th>{t("来源 CIDR")}</th>
                  <th>{t("过期时间")}</th>
                  {admin && <th>{t("所有者")}</th>}
                  {admin && <th>{t("操作")}</th>}
                </tr>
              </thead>
              <tbody>
                {data.items.map((r) => {
                  const counters = countersOf.get(r.id) ?? [];
                  const report = reportOf.get(r.id);
                  const rates = ratesOf.get(r.id) ?? [];
                  const total = counters.reduce((a, c) => a + c.bytes, 0);
                  const packets = counters.reduce((a, c) => a + c.packets, 0);
                  const conns = counters.reduce((a, c) => a + (c.connections ?? 0), 0);
                  const bps = rates.reduce((a, c) => a + c.bytes_per_second, 0);
                  const state = r.last_apply_state;
                  return (
                    <tr key={r.id} data-rule={r.name}>
                      <td>
                        <label class="switch">
                          <input
                            type="checkbox"
                            checked={r.enabled}
                            disabled={!admin}
                            aria-label={t("启用")}
                            onChange={() => toggle(r)}
                          />
                          <span />
                        </label>
                      </td>
                      <td>
                        <strong>{r.name}</strong>
                        {r.description && <div class="muted small">{r.description}</div>}
                      </td>
                      <td class="nowrap">{nodeName(r.node_id)}</td>
                      <td class="nowrap">
                        {r.protocol} {r.listen_port}
                      </td>
                      <td>
                        {r.target_host}:{r.target_port}
                      </td>
                      <td>{report?.target_ip || "–"}</td>
                      <td>
                        <span class={`badge state-${state || "pending"}`} title={r.last_error || undefined}>
                          {applyStateLabel(state)}
                        </span>
                        {/* A used-up quota's figures are in the quota column. */}
                        {r.last_error && !quotaExceeded(r) && <div class="errtext small clip">{r.last_error}</div>}
                      </td>
                      <td class="small">
                        {bytes(total)}
                        <div class="muted">
                          {packets} {t("包")}
                          {conns > 0 && ` · ${conns} ${t("连接")}`}
                        </div>
                      </td>
                      <td class="small">
                        <QuotaUse rule={r} />
                      </td>
                      <td class="small">{rate(bps)}</td>
                      <td class="small">{(r.source_cidrs ?? []).join(", ") || "–"}</td>
                      <td class="small">{r.expire_at ? time(r.expire_at) : t("永不过期")}</td>
                      {admin && <td>{userName(r.user_id)}</td>}
                      {admin && (
                        <td class="actions">
                          <button type="button" onClick={() => setEditing(r)}>
                            {t("编辑")}
                          </button>
                          {hasQuota(r) && (
                            <button type="button" data-testid="quota-open" onClick={() => setQuota(r)}>
                              {t("流量")}
                            </button>
                          )}
                          <button type="button" class="danger" onClick={() => setDeleting(r)}>
                            {t("删除")}
                          </button>
                        </td>
                      )}
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </section>
      {editing && (
        <RuleForm
          rule={editing === "new" ? null : editing}
          rules={data.items}
          nodes={nodes}
          users={users}
          onDone={(saved) => {
            setEditing(null);
            if (saved) load();
          }}
        />
      )}
      {quota && (
        <QuotaDialog
          rule={quota}
          onDone={(changed) => {
            setQuota(null);
            if (changed) load();
          }}
        />
      )}
      {deleting && (
        <Modal title={t("删除规则")} onClose={() => setDeleting(null)}>
          <p class="warnline">{t("删除规则 {name}？", { name: deleting.name })}</p>
          <div class="row">
            <button
              type="button"
              class="danger"
              onClick={async () => {
                try {
                  await del(`api/rules/${encodeURIComponent(deleting.id)}`);
                } catch (err) {
                  setError(err);
                }
                setDeleting(null);
                load();
              }}
            >
              {t("删除")}
            </button>
            <button type="button" onClick={() => setDeleting(null)}>
              {t("取消")}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}

// "2026-01-02T03:04" in local time, as a datetime-local input wants it.
function localInput(iso?: string): string {
  if (!iso) return "";
  const d = new Date(iso);
  if (isNaN(d.getTime())) return "";
  const p = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

function RuleForm({
  rule,
  rules,
  nodes,
  users,
  onDone,
}: {
  rule: Rule | null;
  rules: Rule[];
  nodes: Node[];
  users: User[];
  onDone: (saved: boolean) => void;
}) {
  const [name, setName] = useState(rule?.name ?? "");
  const [nodeID, setNodeID] = useState(rule?.node_id ?? nodes[0]?.id ?? "");
  const [protocol, setProtocol] = useState(rule?.protocol ?? "tcp");
  const [listen, setListen] = useState(rule ? String(rule.listen_port) : "");
  const [host, setHost] = useState(rule?.target_host ?? "");
  const [tport, setTport] = useState(rule ? String(rule.target_port) : "");
  const [cidrs, setCidrs] = useState((rule?.source_cidrs ?? []).join("\n"));
  const [expire, setExpire] = useState(localInput(rule?.expire_at));
  const [limit, setLimit] = useState(rule ? String(rule.traffic_limit) : "0");
  const [resetDay, setResetDay] = useState(String(rule?.quota_reset_day ?? 0));
  const [desc, setDesc] = useState(rule?.description ?? "");
  const [tags, setTags] = useState((rule?.tags ?? []).join(", "));
  const [owner, setOwner] = useState(rule?.user_id ?? "");
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  const listenPort = Number(listen);
  const clash = rules.find(
    (r) =>
      r.id !== rule?.id &&
      r.node_id === nodeID &&
      r.listen_port === listenPort &&
      (r.protocol === "both" || protocol === "both" || r.protocol === protocol),
  );

  const submit = async (e: Event) => {
    e.preventDefault();
    const input = {
      name: name.trim(),
      node_id: nodeID,
      protocol,
      listen_port: listenPort,
      target_host: host.trim(),
      target_port: Number(tport),
      source_cidrs: splitList(cidrs),
    };
    const problem = ruleProblem(input);
    if (problem) {
      setError(t(problem[0], problem[1]));
      return;
    }
    const trafficLimit = limit.trim() === "" ? 0 : parseBytes(limit);
    if (trafficLimit === null) {
      setError(t("流量限额必须是字节数，可带单位，如 10GiB"));
      return;
    }
    const body: Partial<Rule> = {
      ...(rule ?? {}),
      ...input,
      enabled: rule ? rule.enabled : true,
      traffic_limit: trafficLimit,
      quota_reset_day: Number(resetDay),
      description: desc,
      tags: tags
        .split(",")
        .map((x) => x.trim())
        .filter((x) => x !== ""),
      user_id: owner,
      expire_at: expire ? new Date(expire).toISOString() : undefined,
    };
    setBusy(true);
    setError(null);
    try {
      if (rule) await put(`api/rules/${encodeURIComponent(rule.id)}`, body);
      else await post("api/rules", body);
      onDone(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={rule ? t("编辑规则") : t("新建规则")} onClose={() => onDone(false)}>
      <form class="grid2" onSubmit={submit} noValidate data-testid="rule-form">
        <label>
          {t("名称")}
          <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label>
          {t("节点")}
          <select name="node_id" value={nodeID} onChange={(e) => setNodeID(e.currentTarget.value)}>
            {nodes.map((n) => (
              <option key={n.id} value={n.id}>
                {n.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t("协议")}
          <select name="protocol" value={protocol} onChange={(e) => setProtocol(e.currentTarget.value)}>
            <option value="tcp">tcp</option>
            <option value="udp">udp</option>
            <option value="both">both</option>
          </select>
        </label>
        <label>
          {t("监听端口")}
          <input name="listen_port" inputMode="numeric" value={listen} onInput={(e) => setListen(e.currentTarget.value)} />
        </label>
        <label>
          {t("目标地址")}
          <input name="target_host" value={host} onInput={(e) => setHost(e.currentTarget.value)} />
        </label>
        <label>
          {t("目标端口")}
          <input name="target_port" inputMode="numeric" value={tport} onInput={(e) => setTport(e.currentTarget.value)} />
        </label>
        <label class="span2">
          {t("来源 CIDR")} <span class="muted small">{t("每行一个，留空表示不限制")}</span>
          <textarea name="source_cidrs" rows={3} value={cidrs} onInput={(e) => setCidrs(e.currentTarget.value)} />
        </label>
        <label>
          {t("过期时间（可选）")}
          <input name="expire_at" type="datetime-local" value={expire} onInput={(e) => setExpire(e.currentTarget.value)} />
        </label>
        <label>
          {t("流量限额（字节，0 不限）")}{" "}
          <span class="muted small">
            {t("可带单位，如 10GiB")}
            {(parseBytes(limit) ?? 0) > 0 && ` = ${bytes(parseBytes(limit)!)}`}
          </span>
          <input name="traffic_limit" value={limit} onInput={(e) => setLimit(e.currentTarget.value)} />
        </label>
        <label>
          {t("配额重置日")} <span class="muted small">{t("每月该日 0 点（面板时区）清零")}</span>
          <select name="quota_reset_day" value={resetDay} onChange={(e) => setResetDay(e.currentTarget.value)}>
            <option value="0">{t("不自动重置")}</option>
            {Array.from({ length: 28 }, (_, i) => (
              <option key={i + 1} value={String(i + 1)}>
                {t("每月 {d} 日", { d: i + 1 })}
              </option>
            ))}
          </select>
        </label>
        <label>
          {t("描述")}
          <input name="description" value={desc} onInput={(e) => setDesc(e.currentTarget.value)} />
        </label>
        <label>
          {t("标签")} <span class="muted small">{t("逗号分隔")}</span>
          <input name="tags" value={tags} onInput={(e) => setTags(e.currentTarget.value)} />
        </label>
        <label>
          {t("所有者")}
          <select name="user_id" value={owner} onChange={(e) => setOwner(e.currentTarget.value)}>
            <option value="">{t("（默认：自己）")}</option>
            {users.map((u) => (
              <option key={u.id} value={u.id}>
                {u.username}
              </option>
            ))}
          </select>
        </label>
        {clash && (
          <p class="msg warn span2" data-testid="port-clash">
            {t("该节点的 {port} 端口已被规则 {name} 使用", { port: listenPort, name: clash.name })}
          </p>
        )}
        <div class="span2">
          <Msg error={error} />
        </div>
        <div class="row span2">
          <button type="submit" class="primary" disabled={busy}>
            {t("保存")}
          </button>
          <button type="button" onClick={() => onDone(false)}>
            {t("取消")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

// Used / allowed traffic of a rule with a limit, as a bar; a used-up quota is
// marked plainly.
function QuotaUse({ rule }: { rule: Rule }) {
  if (!hasQuota(rule)) return <span class="muted">{t("不限")}</span>;
  const used = rule.traffic_used ?? 0;
  const over = quotaExceeded(rule);
  return (
    <div class={over ? "quota exceeded" : "quota"} data-testid="quota-use">
      <Bar value={over ? 100 : pct(used, rule.traffic_limit)} label={`${bytes(used)} / ${bytes(rule.traffic_limit)}`} />
      {over && (
        <span class="badge state-quota_exceeded" data-testid="quota-exceeded">
          {t("配额已用完")}
        </span>
      )}
      {(rule.quota_reset_day ?? 0) > 0 && <span class="muted">{t("每月 {d} 日重置", { d: rule.quota_reset_day! })}</span>}
    </div>
  );
}

// Administrators: set a rule's used traffic to zero (delivery resumes), or
// correct it to a given amount. Both are recorded in the audit log.
function QuotaDialog({ rule, onDone }: { rule: Rule; onDone: (changed: boolean) => void }) {
  const [amount, setAmount] = useState(String(rule.traffic_used ?? 0));
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const path = `api/rules/${encodeURIComponent(rule.id)}`;
  const run = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await fn();
      onDone(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  const correct = (e: Event) => {
    e.preventDefault();
    const n = parseBytes(amount);
    if (n === null) {
      setError(t("已用量必须是字节数，可带单位，如 10GiB"));
      return;
    }
    run(() => put(`${path}/traffic-used`, { traffic_used: n }));
  };
  return (
    <Modal title={t("流量配额：{name}", { name: rule.name })} onClose={() => onDone(false)}>
      <div class="stack" data-testid="quota-dialog">
        <QuotaUse rule={rule} />
        {quotaExceeded(rule) && rule.last_error && <p class="errtext small">{rule.last_error}</p>}
        <p class="muted small">
          {t("已用 {used} 字节，限额 {limit} 字节；统计起点：{since}", {
            used: rule.traffic_used ?? 0,
            limit: rule.traffic_limit,
            since: time(rule.quota_reset_at ?? rule.created_at),
          })}
        </p>
        <div class="row">
          <button type="button" class="primary" data-testid="quota-reset" disabled={busy} onClick={() => run(() => post(`${path}/reset-traffic`))}>
            {t("重置流量")}
          </button>
          <span class="muted small">{t("已用量清零，规则恢复下发")}</span>
        </div>
        <form class="row end" onSubmit={correct}>
          <label>
            {t("修正已用量")} <span class="muted small">{t("字节，可带单位，如 10GiB")}</span>
            <input name="traffic_used" value={amount} onInput={(e) => setAmount(e.currentTarget.value)} />
          </label>
          <button type="submit" disabled={busy}>
            {t("保存")}
          </button>
        </form>
        <Msg error={error} />
      </div>
    </Modal>
  );
}
