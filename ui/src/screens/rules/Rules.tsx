import { useState } from "preact/hooks";
import {
  diagnosisOf,
  get,
  hasQuota,
  isAdmin,
  put,
  quotaExceeded,
  TARGET_NOT_CHECKED,
  type DiagnosisReport,
  type Node,
  type Rule,
  type RulesReply,
  type User,
} from "../../api";
import { t } from "../../i18n";
import { ago, applyStateLabel, bytes, rate, ruleState, time } from "../../format";
import { Loading, Msg, usePoll } from "../../components/ui";
import { ListControls, Table, useListControl, type Column } from "../../components/Table";
import { DeleteRule } from "./DeleteRule";
import { QuotaDialog } from "./QuotaDialog";
import { QuotaUse } from "./QuotaUse";
import { RuleForm } from "./RuleForm";
import { familiesText, hostPort, portSpan, targetAddresses } from "../../validate";

// "≤100 conn · ≤2/IP · 1 MiB/s", or "–" without limits.
function limitsText(r: Rule): string {
  const parts: string[] = [];
  if (r.max_connections) parts.push(t("≤{n} 连接", { n: r.max_connections }));
  if (r.max_connections_per_ip) parts.push(t("≤{n}/IP", { n: r.max_connections_per_ip }));
  if (r.bandwidth_limit) parts.push(`${bytes(r.bandwidth_limit)}/s`);
  return parts.length ? parts.join(" · ") : "–";
}

// A rule's target, or each of its targets with a health dot and since when
// (rules with several targets, once the node has reported on them).
function Targets({ rule: r }: { rule: Rule }) {
  const targets = r.targets?.length ? r.targets : [{ host: r.target_host, port: r.target_port, weight: 1 }];
  if (targets.length === 1) return <>{hostPort(targets[0].host, targets[0].port)}</>;
  const status = r.target_status ?? [];
  return (
    <ul class="target-list" data-testid="targets">
      {targets.map((x, i) => {
        const st = status.find((s) => s.host === x.host && s.port === x.port);
        const known = st && st.error !== TARGET_NOT_CHECKED;
        const cls = !known ? "dot" : st.healthy ? "dot up" : "dot down";
        const label = !known ? t("尚未检查") : st.healthy ? t("健康") : t("不可达");
        let title = label;
        if (known && st.since) title += ` · ${t("自 {t}", { t: time(st.since) })}`;
        if (known && !st.healthy && st.error) title += ` · ${st.error}`;
        return (
          <li key={i} data-testid="target" data-health={!known ? "unknown" : st.healthy ? "up" : "down"} title={title}>
            <span class={cls} aria-label={label} />
            {hostPort(x.host, x.port)}
            {r.balance === "round_robin" && <span class="muted small"> ×{x.weight}</span>}
            {known && st.since && <span class="muted small"> · {ago(st.since)}</span>}
          </li>
        );
      })}
    </ul>
  );
}

// A rule with its counters summed over protocols and its last report.
interface RuleRow {
  rule: Rule;
  bytes: number;
  packets: number;
  connections: number;
  refused: number;
  bytesPerSecond: number;
  targetIP: string;
  families: string;
}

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
  // An ordinary user's own record, for their limits and traffic used.
  const [me, setMe] = useState<User>(user);
  const list = useListControl("-created_at", { node: "", state: "", user: "" });
  const [ownCount, setOwnCount] = useState(0); // an ordinary user's rules, whatever the filters

  // The rule page, then the diagnosis of its rules (their rates); the node
  // picker offers the first 500 nodes by name.
  const load = () => {
    get<RulesReply>(`api/rules?${list.query()}`)
      .then((r) => {
        setData(r);
        setError(null);
        if (r.items.length > 0)
          get<DiagnosisReport>(diagnosisOf("rules", r.items.map((x) => x.id)))
            .then(setDiag)
            .catch(() => {});
      })
      .catch(setError);
    get<{ items: Node[] }>("api/nodes?limit=500")
      .then((r) => setNodes(r.items))
      .catch(() => {});
    if (admin)
      get<{ items: User[] }>("api/users")
        .then((r) => setUsers(r.items))
        .catch(() => {});
    else {
      get<{ user: User }>("api/me")
        .then((r) => setMe(r.user))
        .catch(() => {});
      get<RulesReply>("api/rules?limit=1")
        .then((r) => setOwnCount(r.total ?? 0))
        .catch(() => {});
    }
  };
  usePoll(load, 30000, [list.key]);

  if (!data) return error ? <Msg error={error} /> : <Loading />;
  const nodeNames = new Map(nodes.map((n) => [n.id, n.name]));
  const nodeName = (id: string) => data.node_names?.[id] ?? nodeNames.get(id) ?? id;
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

  // The server sends the page's rules with their counters and reports.
  const page = list.paging.served(data.items, data.total ?? data.items.length);
  const countersOf = new Map<string, RulesReply["counters"]>();
  for (const c of data.counters) {
    const had = countersOf.get(c.rule_id);
    if (had) had.push(c);
    else countersOf.set(c.rule_id, [c]);
  }
  const reportOf = new Map(data.reports.map((p) => [p.rule_id, p]));
  const ratesOf = new Map((diag?.rules ?? []).map((d) => [d.rule_id, d.counter_rates]));
  const rows = page.rows.map((rule): RuleRow => {
    const counters = countersOf.get(rule.id) ?? [];
    return {
      rule,
      bytes: counters.reduce((a, c) => a + c.bytes, 0),
      packets: counters.reduce((a, c) => a + c.packets, 0),
      connections: counters.reduce((a, c) => a + (c.connections ?? 0), 0),
      refused: counters.reduce((a, c) => a + (c.refused ?? 0), 0),
      bytesPerSecond: (ratesOf.get(rule.id) ?? []).reduce((a, c) => a + c.bytes_per_second, 0),
      targetIP: targetAddresses(reportOf.get(rule.id)),
      families: familiesText(reportOf.get(rule.id)?.families),
    };
  });

  const columns: Column<RuleRow>[] = [
    {
      head: t("启用"),
      cell: ({ rule: r }) => (
        <label class="switch">
          <input type="checkbox" checked={r.enabled} aria-label={t("启用")} onChange={() => toggle(r)} />
          <span />
        </label>
      ),
    },
    {
      head: t("名称"),
      sort: "name",
      cell: ({ rule: r }) => (
        <>
          <strong>{r.name}</strong>
          {r.description && <div class="muted small">{r.description}</div>}
        </>
      ),
    },
    { head: t("节点"), class: "nowrap", sort: "node", cell: ({ rule: r }) => nodeName(r.node_id) },
    { head: t("监听端口"), class: "nowrap", sort: "listen_port", cell: ({ rule: r }) => portSpan(r) },
    { head: t("目标"), cell: ({ rule: r }) => <Targets rule={r} /> },
    {
      head: t("目标 IP"),
      cell: (row) => (
        <>
          {row.targetIP || "–"}
          {row.families && (
            <div class="muted small" data-testid="families">
              {row.families}
            </div>
          )}
        </>
      ),
    },
    { head: t("应用状态"), sort: "state", cell: ({ rule: r }) => <ApplyState rule={r} /> },
    {
      head: t("计数"),
      class: "small",
      sort: "traffic_used",
      cell: (row) => (
        <>
          {bytes(row.bytes)}
          <div class="muted">
            {row.packets} {t("包")}
            {row.connections > 0 && ` · ${row.connections} ${t("连接")}`}
            {row.refused > 0 && ` · ${row.refused} ${t("拒绝")}`}
          </div>
        </>
      ),
    },
    { head: t("流量配额"), class: "small", cell: ({ rule: r }) => <QuotaUse rule={r} /> },
    { head: t("限制"), class: "small", cell: ({ rule: r }) => limitsText(r) },
    { head: t("速率"), class: "small", cell: (row) => rate(row.bytesPerSecond) },
    { head: t("来源 CIDR"), class: "small", cell: ({ rule: r }) => (r.source_cidrs ?? []).join(", ") || "–" },
    { head: t("过期时间"), class: "small", cell: ({ rule: r }) => (r.expire_at ? time(r.expire_at) : t("永不过期")) },
  ];
  if (admin) columns.push({ head: t("所有者"), cell: ({ rule: r }) => userName(r.user_id) });
  // Ordinary users manage their own rules within their limits; the panel
  // refuses what goes beyond them and the form shows its message.
  columns.push({
    head: t("操作"),
    class: "actions",
    cell: ({ rule: r }) => (
      <>
        <button type="button" onClick={() => setEditing(r)}>
          {t("编辑")}
        </button>
        {admin && hasQuota(r) && (
          <button type="button" data-testid="quota-open" onClick={() => setQuota(r)}>
            {t("流量")}
          </button>
        )}
        <button type="button" class="danger" onClick={() => setDeleting(r)}>
          {t("删除")}
        </button>
      </>
    ),
  });

  return (
    <div class="stack">
      <div class="row spread">
        {admin || nodes.length > 0 ? (
          <button type="button" class="primary" data-testid="new-rule" onClick={() => setEditing("new")}>
            {t("新建规则")}
          </button>
        ) : (
          <span class="muted" data-testid="no-nodes">{t("还没有可用的节点，请联系管理员分配")}</span>
        )}
        <span class="muted small">
          {t("规则版本")} v{data.rule_version}
        </span>
      </div>
      {!admin && <MyLimits user={me} count={ownCount} nodes={nodes} />}
      <Msg error={error} />
      <section class="card stack">
        <ListControls testid="rules" list={list} placeholder={t("搜索名称、目标、端口、标签")}>
          <select
            value={list.filters.node}
            onChange={(e) => list.setFilter("node", e.currentTarget.value)}
            aria-label={t("节点")}
            data-testid="node-filter"
          >
            <option value="">{t("全部节点")}</option>
            {nodes.map((n) => (
              <option key={n.id} value={n.id}>
                {n.name}
              </option>
            ))}
          </select>
          <select
            value={list.filters.state}
            onChange={(e) => list.setFilter("state", e.currentTarget.value)}
            aria-label={t("应用状态")}
            data-testid="state-filter"
          >
            <option value="">{t("全部状态")}</option>
            {RULE_STATES.map((st) => (
              <option key={st} value={st}>
                {applyStateLabel(st)}
              </option>
            ))}
          </select>
          {admin && (
            <select
              value={list.filters.user}
              onChange={(e) => list.setFilter("user", e.currentTarget.value)}
              aria-label={t("所有者")}
              data-testid="owner-filter"
            >
              <option value="">{t("全部所有者")}</option>
              {users.map((u) => (
                <option key={u.id} value={u.id}>
                  {u.username}
                </option>
              ))}
            </select>
          )}
        </ListControls>
        <Table
          testid="rules-table"
          columns={columns}
          page={{ ...page, rows }}
          paging={list.paging}
          sort={list}
          rowKey={(row) => row.rule.id}
          rowAttrs={(row) => ({ "data-rule": row.rule.name })}
          empty={list.q || list.filters.node || list.filters.state || list.filters.user ? t("没有符合条件的规则") : t("还没有规则。")}
        />
      </section>
      {editing && (
        <RuleForm
          rule={editing === "new" ? null : editing}
          rules={data.items}
          nodes={nodes}
          users={users}
          admin={admin}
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
        <DeleteRule
          rule={deleting}
          onDone={(deleted) => {
            setDeleting(null);
            if (deleted) load();
          }}
        />
      )}
    </div>
  );
}

// The badge of a rule's state; a delivery error is spelled out under it (a
// used-up quota's figures are in the quota column, a disabled rule's last
// error no longer applies).
function ApplyState({ rule }: { rule: Rule }) {
  const state = ruleState(rule.enabled, rule.last_apply_state);
  return (
    <>
      <span class={`badge state-${state}`} data-testid="apply-state" title={rule.last_error || undefined}>
        {applyStateLabel(state)}
      </span>
      {rule.last_error && state !== "disabled" && !quotaExceeded(rule) && <div class="errtext small clip">{rule.last_error}</div>}
    </>
  );
}

// What an ordinary user may use, as their administrator set it.
function MyLimits({ user, count, nodes }: { user: User; count: number; nodes: Node[] }) {
  const lo = user.port_min ?? 0;
  const hi = user.port_max ?? 0;
  const max = user.max_rules ?? 0;
  const limit = user.traffic_limit ?? 0;
  return (
    <section class="card" data-testid="my-limits">
      <div class="row wrap small">
        <span>
          {t("可用节点")}: {nodes.length > 0 ? nodes.map((n) => n.name).join(", ") : t("无")}
        </span>
        <span>
          · {t("端口范围")}: {lo > 0 || hi > 0 ? `${lo || 1}–${hi || 65535}` : t("不限")}
        </span>
        <span>
          · {t("规则数")}: {max > 0 ? `${count} / ${max}` : count}
        </span>
        <span>
          · {t("流量")}: {limit > 0 ? `${bytes(user.traffic_used ?? 0)} / ${bytes(limit)}` : t("不限")}
        </span>
        <span>
          · {t("到期时间")}: {user.expire_at ? time(user.expire_at) : t("永不过期")}
        </span>
      </div>
    </section>
  );
}

// The states a rule may be filtered by, as the lists show them.
const RULE_STATES = ["applied", "pending", "error", "disabled", "quota_exceeded", "user_expired"];
