import { useState } from "preact/hooks";
import { get, type AuditEvent, type User } from "../api";
import { t } from "../i18n";
import { time } from "../format";
import { Loading, Msg, usePoll } from "../components/ui";

export function Audit() {
  const [events, setEvents] = useState<AuditEvent[] | null>(null);
  const [users, setUsers] = useState<User[]>([]);
  const [action, setAction] = useState("");
  const [error, setError] = useState<unknown>(null);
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
  return (
    <section class="card stack">
      <div class="row spread">
        <span class="muted small">{t("最近 100 条事件")}</span>
        <select value={action} onChange={(e) => setAction(e.currentTarget.value)} aria-label={t("动作")} data-testid="action-filter">
          <option value="">{t("全部动作")}</option>
          {actions.map((a) => (
            <option key={a} value={a}>
              {a}
            </option>
          ))}
        </select>
      </div>
      <div class="table-wrap">
        <table data-testid="audit-table">
          <thead>
            <tr>
              <th>{t("时间")}</th>
              <th>{t("操作者")}</th>
              <th>{t("动作")}</th>
              <th>{t("对象")}</th>
              <th>{t("来源 IP")}</th>
              <th>{t("详情")}</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((e) => (
              <tr key={e.id}>
                <td class="small">{time(e.created_at)}</td>
                <td>{actor(e.actor_id)}</td>
                <td>
                  <code>{e.action}</code>
                </td>
                <td class="small">{e.target}</td>
                <td class="small">{e.ip}</td>
                <td class="small">{e.detail}</td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </section>
  );
}
