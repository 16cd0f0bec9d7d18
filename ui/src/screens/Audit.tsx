import { useState } from "preact/hooks";
import { get, type AuditEvent, type User } from "../api";
import { t } from "../i18n";
import { time } from "../format";
import { Loading, Msg, usePoll } from "../components/ui";
import { ListControls, Table, useListControl, type Column } from "../components/Table";

// The event log, paged, searched and filtered on the server.
export function Audit() {
  const [events, setEvents] = useState<{ items: AuditEvent[]; total: number } | null>(null);
  const [users, setUsers] = useState<User[]>([]);
  const [error, setError] = useState<unknown>(null);
  const list = useListControl("-created_at", { action: "", user: "" });
  usePoll(
    () => {
      get<{ items: AuditEvent[]; total: number }>(`api/events?${list.query()}`)
        .then((r) => {
          setEvents(r);
          setError(null);
        })
        .catch(setError);
      get<{ items: User[] }>("api/users")
        .then((r) => setUsers(r.items))
        .catch(() => {});
    },
    30000,
    [list.key],
  );
  if (!events) return error ? <Msg error={error} /> : <Loading />;
  const actor = (id: string) => users.find((u) => u.id === id)?.username ?? (id || "–");
  const columns: Column<AuditEvent>[] = [
    { head: t("时间"), class: "small", cell: (e) => time(e.created_at), sort: "created_at" },
    { head: t("操作者"), cell: (e) => actor(e.actor_id) },
    { head: t("动作"), cell: (e) => <code>{e.action}</code> },
    { head: t("对象"), class: "small", cell: (e) => e.target },
    { head: t("来源 IP"), class: "small", cell: (e) => e.ip },
    { head: t("详情"), class: "small", cell: (e) => e.detail },
  ];
  return (
    <section class="card stack">
      <Msg error={error} />
      <ListControls testid="audit" list={list} placeholder={t("搜索动作、对象、地址、详情")}>
        <select
          value={list.filters.action}
          onChange={(e) => list.setFilter("action", e.currentTarget.value)}
          aria-label={t("动作")}
          data-testid="action-filter"
        >
          <option value="">{t("全部动作")}</option>
          {ACTIONS.map((a) => (
            <option key={a} value={a}>
              {a}
            </option>
          ))}
        </select>
        <select
          value={list.filters.user}
          onChange={(e) => list.setFilter("user", e.currentTarget.value)}
          aria-label={t("操作者")}
          data-testid="actor-filter"
        >
          <option value="">{t("全部操作者")}</option>
          {users.map((u) => (
            <option key={u.id} value={u.id}>
              {u.username}
            </option>
          ))}
        </select>
      </ListControls>
      <Table
        testid="audit-table"
        columns={columns}
        page={list.paging.served(events.items, events.total)}
        paging={list.paging}
        sort={list}
        rowKey={(e) => e.id}
        empty={t("暂无事件")}
      />
    </section>
  );
}

// The actions the panel records, for the filter.
const ACTIONS = [
  "account.password",
  "account.totp",
  "auth.failed",
  "auth.login",
  "node.delete",
  "node.register",
  "node.update",
  "node_token.create",
  "rule.delete",
  "rule.quota_exceeded",
  "rule.save",
  "rule.traffic_correct",
  "rule.traffic_reset",
  "system.bootstrap",
  "token.create",
  "token.delete",
  "token.use",
  "user.create",
  "user.quota_exceeded",
  "user.reset_password",
  "user.traffic_reset",
  "user.update",
];
