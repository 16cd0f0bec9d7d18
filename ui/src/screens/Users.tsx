import { useState } from "preact/hooks";
import { get, post, put, type Node, type User } from "../api";
import { t } from "../i18n";
import { roleLabel, time } from "../format";
import { CopyBox, Loading, Modal, Msg, usePoll } from "../components/ui";
import { Table, usePaging, type Column } from "../components/Table";
import { LimitsForm, ResetUserTraffic, RuleUse, TrafficUse } from "./UserLimits";

export function Users({ user }: { user: User }) {
  const [users, setUsers] = useState<User[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [temp, setTemp] = useState<{ name: string; password: string } | null>(null);
  const [resetting, setResetting] = useState<User | null>(null);
  const [limiting, setLimiting] = useState<User | null>(null);
  const [resetTraffic, setResetTraffic] = useState<User | null>(null);
  const [nodes, setNodes] = useState<Node[]>([]);
  const [ruleCount, setRuleCount] = useState<Map<string, number>>(new Map());
  const paging = usePaging();
  const superAdmin = user.role === "super_admin";
  const roles = superAdmin ? ["user", "admin", "super_admin"] : ["user", "admin"];

  const load = () => {
    get<{ items: User[] }>("api/users")
      .then((r) => setUsers(r.items))
      .catch(setError);
    // The allowed-nodes picker offers the first 500 nodes by name.
    get<{ items: Node[] }>("api/nodes?limit=500")
      .then((r) => setNodes(r.items))
      .catch(() => {});
  };
  usePoll(load, 30000);

  // Each shown user's rule count: one page of one rule through the owner
  // index, never the whole rule list.
  const shownIDs = users ? paging.slice(users).rows.map((u) => u.id) : [];
  const countKey = shownIDs.join(",");
  usePoll(
    () => {
      Promise.all(
        shownIDs.map((id) =>
          get<{ total?: number }>(`api/rules?limit=1&user=${encodeURIComponent(id)}`).then((r): [string, number] => [id, r.total ?? 0]),
        ),
      )
        .then((pairs) => setRuleCount(new Map(pairs)))
        .catch(() => {});
    },
    30000,
    [countKey],
  );

  const change = async (u: User, role: string, disabled: boolean) => {
    setError(null);
    try {
      await put(`api/users/${encodeURIComponent(u.id)}`, { role, disabled });
      load();
    } catch (err) {
      setError(err);
    }
  };

  if (!users) return error ? <Msg error={error} /> : <Loading />;
  const self = (u: User) => u.id === user.id;
  // Nobody changes their own role or state here, nor an administrator a
  // super administrator's.
  const beyond = (u: User) => !superAdmin && u.role === "super_admin";
  const locked = (u: User) => self(u) || beyond(u);
  // Limits bind ordinary users only; an administrator's are ignored.
  const limited = (u: User) => u.role === "user";
  const nodeNames = new Map(nodes.map((n) => [n.id, n.name]));
  const columns: Column<User>[] = [
    {
      head: t("用户名"),
      cell: (u) => (
        <>
          {u.username} {self(u) && <span class="muted small">{t("（你自己）")}</span>}
        </>
      ),
    },
    {
      head: t("角色"),
      class: "nowrap",
      cell: (u) =>
        locked(u) ? (
          roleLabel(u.role)
        ) : (
          <select value={u.role} onChange={(e) => change(u, e.currentTarget.value, u.disabled)} aria-label={t("角色")}>
            {roles.map((r) => (
              <option key={r} value={r}>
                {roleLabel(r)}
              </option>
            ))}
          </select>
        ),
    },
    {
      head: t("状态"),
      cell: (u) => <span class={`badge ${u.disabled ? "offline" : "online"}`}>{u.disabled ? t("已禁用") : t("正常")}</span>,
    },
    { head: t("两步验证"), cell: (u) => (u.totp_enabled ? t("是") : t("否")) },
    {
      head: t("可用节点"),
      class: "small",
      cell: (u) =>
        !limited(u) ? (
          <span class="muted">{t("不限")}</span>
        ) : (u.allowed_nodes ?? []).length === 0 ? (
          <span class="muted">{t("无")}</span>
        ) : (
          (u.allowed_nodes ?? []).map((id) => nodeNames.get(id) ?? id).join(", ")
        ),
    },
    {
      head: t("端口范围"),
      class: "small nowrap",
      cell: (u) =>
        limited(u) && ((u.port_min ?? 0) > 0 || (u.port_max ?? 0) > 0)
          ? `${u.port_min || 1}–${u.port_max || 65535}`
          : <span class="muted">{t("不限")}</span>,
    },
    { head: t("规则数"), class: "small", cell: (u) => <RuleUse user={limited(u) ? u : { ...u, max_rules: 0 }} count={ruleCount.get(u.id) ?? 0} /> },
    { head: t("流量"), class: "small", cell: (u) => (limited(u) ? <TrafficUse user={u} /> : <span class="muted">{t("不限")}</span>) },
    {
      head: t("到期时间"),
      class: "small",
      cell: (u) =>
        limited(u) && u.expire_at ? (
          <span class={new Date(u.expire_at).getTime() <= Date.now() ? "errtext" : undefined}>{time(u.expire_at)}</span>
        ) : (
          <span class="muted">{t("永不过期")}</span>
        ),
    },
    { head: t("创建时间"), cell: (u) => time(u.created_at) },
    {
      head: t("操作"),
      class: "actions",
      cell: (u) => (
        <>
          {!locked(u) && (
            <button type="button" onClick={() => change(u, u.role, !u.disabled)}>
              {u.disabled ? t("恢复") : t("禁用")}
            </button>
          )}
          {!beyond(u) && (
            <button type="button" onClick={() => setResetting(u)}>
              {t("重置密码")}
            </button>
          )}
          {limited(u) && (
            <button type="button" data-testid="limits-open" onClick={() => setLimiting(u)}>
              {t("限额")}
            </button>
          )}
          {limited(u) && (u.traffic_limit ?? 0) > 0 && (
            <button type="button" data-testid="user-traffic-open" onClick={() => setResetTraffic(u)}>
              {t("重置流量")}
            </button>
          )}
        </>
      ),
    },
  ];
  return (
    <div class="stack">
      <CreateUser roles={roles} onCreated={(name, pw) => (pw && setTemp({ name, password: pw }), load())} />
      {temp && (
        <section class="card" data-testid="temp-password">
          <CopyBox text={temp.password} label={`${temp.name} · ${t("临时密码（只显示一次）：")}`} />
        </section>
      )}
      <Msg error={error} />
      <section class="card">
        <Table
          testid="users-table"
          columns={columns}
          page={paging.slice(users)}
          paging={paging}
          rowKey={(u) => u.id}
          rowAttrs={(u) => ({ "data-user": u.username })}
        />
      </section>
      {limiting && (
        <LimitsForm
          target={limiting}
          nodes={nodes}
          onDone={(saved) => {
            setLimiting(null);
            if (saved) load();
          }}
        />
      )}
      {resetTraffic && (
        <ResetUserTraffic
          target={resetTraffic}
          onDone={(changed) => {
            setResetTraffic(null);
            if (changed) load();
          }}
        />
      )}
      {resetting && (
        <ResetPassword
          target={resetting}
          onDone={(pw) => {
            if (pw) setTemp({ name: resetting.username, password: pw });
            setResetting(null);
            load();
          }}
        />
      )}
    </div>
  );
}

function CreateUser({ roles, onCreated }: { roles: string[]; onCreated: (name: string, pw: string) => void }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [role, setRole] = useState("user");
  const [error, setError] = useState<unknown>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    try {
      const r = await post<{ item: User; temporary_password?: string }>("api/users", { username, password, role });
      onCreated(r.item.username, r.temporary_password ?? "");
      setUsername("");
      setPassword("");
    } catch (err) {
      setError(err);
    }
  };
  return (
    <section class="card">
      <h2>{t("新建用户")}</h2>
      <form class="row wrap end" onSubmit={submit}>
        <label>
          {t("用户名")}
          <input name="new_username" required value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        <label>
          {t("密码")}
          <input
            name="new_password"
            type="password"
            autocomplete="new-password"
            placeholder={t("留空则生成临时密码")}
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        <label>
          {t("角色")}
          <select name="role" value={role} onChange={(e) => setRole(e.currentTarget.value)}>
            {roles.map((r) => (
              <option key={r} value={r}>
                {roleLabel(r)}
              </option>
            ))}
          </select>
        </label>
        <button type="submit" class="primary">
          {t("新建用户")}
        </button>
      </form>
      <Msg error={error} />
    </section>
  );
}

function ResetPassword({ target, onDone }: { target: User; onDone: (pw: string) => void }) {
  const [password, setPassword] = useState("");
  const [error, setError] = useState<unknown>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    try {
      const r = await post<{ temporary_password?: string }>(
        `api/users/${encodeURIComponent(target.id)}/reset-password`,
        { password },
      );
      onDone(r.temporary_password ?? "");
    } catch (err) {
      setError(err);
    }
  };
  return (
    <Modal title={t("重置密码")} onClose={() => onDone("")}>
      <form onSubmit={submit}>
        <p>{t("重置 {name} 的密码？留空则生成临时密码。", { name: target.username })}</p>
        <label>
          {t("新密码")}
          <input type="password" autocomplete="new-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
        <Msg error={error} />
        <div class="row">
          <button type="submit" class="primary">
            {t("确认")}
          </button>
          <button type="button" onClick={() => onDone("")}>
            {t("取消")}
          </button>
        </div>
      </form>
    </Modal>
  );
}
