import { useState } from "preact/hooks";
import { get, type AuditEvent, type User } from "../api";
import { t } from "../i18n";
import { time } from "../format";
import { Loading, Msg, usePoll } from "../components/ui";
import { Table, usePaging, type Column } from "../components/Table";

export function Audit() {
  const [events, setEvents] = useState<AuditEvent[] | null>(null);
  const [users, setUsers] = useState<User[]>([]);
  const [action, setAction] = useState("");
  const [error, setError] = useState<unknown>(null);
  const paging = usePaging();
  usePoll(() => {
    get<{ items: AuditEvent[] }>("api/events")
      .then((r) => setEvents(r.items))
      .catch(setError);
    get<{ items: User[] }>("api/users")
      .then((r) => setUsers(r.items))
      .catch(() => {});
  }, 30000);
  if (!events) return error ? <Msg error={error} /> : <Loading />;
  const actor = (id: string) => users.find((u) => u.id === id)?.username ?? (id || "–");
  const actions = Array.from(new Set(events.map((e) => e.action))).sort();
  const shown = action ? events.filter((e) => e.action === action) : events;
  const columns: Column<AuditEvent>[] = [
    { head: t("时间"), class: "small", cell: (e) => time(e.created_at) },
    { head: t("操作者"), cell: (e) => actor(e.actor_id) },
    { head: t("动作"), cell: (e) => <code>{e.action}</code> },
    { head: t("对象"), class: "small", cell: (e) => e.target },
    { head: t("来源 IP"), class: "small", cell: (e) => e.ip },
    { head: t("详情"), class: "small", cell: (e) => e.detail },
  ];
  return (
    <section class="card stack">
      <div class="row spread">
        <span class="muted small">{t("最近 100 条事件")}</span>
        <select
          value={action}
          onChange={(e) => {
            setAction(e.currentTarget.value);
            paging.first();
          }}
          aria-label={t("动作")}
          data-testid="action-filter"
        >
          <option value="">{t("全部动作")}</option>
          {actions.map((a) => (
            <option key={a} value={a}>
              {a}
            </option>
          ))}
        </select>
      </div>
      <Table
        testid="audit-table"
        columns={columns}
        page={paging.slice(shown)}
        paging={paging}
        rowKey={(e) => e.id}
        empty={t("暂无事件")}
      />
    </section>
  );
}
