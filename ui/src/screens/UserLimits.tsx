import { useState } from "preact/hooks";
import { post, put, type Node, type User, type UserLimits } from "../api";
import { t } from "../i18n";
import { BYTE_UNITS, bytes, localInput, pct, splitBytes, time } from "../format";
import { Bar, Modal, Msg } from "../components/ui";

// A user's rules against their rule budget: "3 / 10", or the count alone.
export function RuleUse({ user, count }: { user: User; count: number }) {
  const max = user.max_rules ?? 0;
  if (max <= 0) return <span data-testid="rule-use">{count}</span>;
  return (
    <span data-testid="rule-use" class={count >= max ? "warnline" : undefined}>
      {count} / {max}
    </span>
  );
}

// A user's traffic in the current period against their allowance.
export function TrafficUse({ user }: { user: User }) {
  const limit = user.traffic_limit ?? 0;
  const used = user.traffic_used ?? 0;
  if (limit <= 0) return <span class="muted">{t("不限")}</span>;
  return (
    <div class="quota" data-testid="traffic-use">
      <Bar value={pct(used, limit)} label={`${bytes(used)} / ${bytes(limit)}`} />
      {(user.quota_reset_day ?? 0) > 0 && <span class="muted">{t("每月 {d} 日重置", { d: user.quota_reset_day! })}</span>}
    </div>
  );
}

const whole = (s: string) => (s.trim() === "" ? 0 : Number(s));

// Administrators: the nodes, ports, rule budget, traffic allowance and end
// date of an ordinary user. The panel checks them again.
export function LimitsForm({ target, nodes, onDone }: { target: User; nodes: Node[]; onDone: (saved: boolean) => void }) {
  const [allowed, setAllowed] = useState<string[]>(target.allowed_nodes ?? []);
  const [portMin, setPortMin] = useState(String(target.port_min ?? 0));
  const [portMax, setPortMax] = useState(String(target.port_max ?? 0));
  const [maxRules, setMaxRules] = useState(String(target.max_rules ?? 0));
  const initial = splitBytes(target.traffic_limit ?? 0);
  const [amount, setAmount] = useState(initial.amount);
  const [unit, setUnit] = useState(initial.unit);
  const [resetDay, setResetDay] = useState(String(target.quota_reset_day ?? 0));
  const [expire, setExpire] = useState(localInput(target.expire_at));
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  // A granted node that is gone from the fleet is still shown, to be removed.
  const known = new Set(nodes.map((n) => n.id));
  const choices = [...nodes.map((n) => ({ id: n.id, name: n.name })), ...allowed.filter((id) => !known.has(id)).map((id) => ({ id, name: id }))];
  const flip = (id: string, on: boolean) => setAllowed(on ? [...allowed.filter((x) => x !== id), id] : allowed.filter((x) => x !== id));

  const submit = async (e: Event) => {
    e.preventDefault();
    const lo = whole(portMin);
    const hi = whole(portMax);
    const rules = whole(maxRules);
    const port = (p: number) => Number.isInteger(p) && p >= 0 && p <= 65535;
    if (!port(lo) || !port(hi)) return setError(t("端口必须在 0 到 65535 之间（0 不限）"));
    if (lo > 0 && hi > 0 && lo > hi) return setError(t("起始端口不能大于结束端口"));
    if (!Number.isInteger(rules) || rules < 0) return setError(t("规则上限必须是不小于 0 的整数"));
    const n = Number(amount.trim() === "" ? "0" : amount);
    const limit = Math.round(n * unit);
    if (!isFinite(n) || n < 0 || !Number.isSafeInteger(limit)) return setError(t("流量限额必须是不小于 0 的数"));
    const body: UserLimits = {
      allowed_nodes: allowed,
      port_min: lo,
      port_max: hi,
      max_rules: rules,
      traffic_limit: limit,
      quota_reset_day: Number(resetDay),
      expire_at: expire ? new Date(expire).toISOString() : "",
    };
    setBusy(true);
    setError(null);
    try {
      await put(`api/users/${encodeURIComponent(target.id)}`, body);
      onDone(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={t("用户限额：{name}", { name: target.username })} onClose={() => onDone(false)}>
      <form class="grid2" onSubmit={submit} noValidate data-testid="limits-form">
        <fieldset class="picks span2" data-testid="node-picker">
          <legend>{t("可用节点")}</legend>
          {choices.length === 0 && <p class="muted small">{t("还没有节点。")}</p>}
          {choices.map((c) => (
            <label key={c.id}>
              <input
                type="checkbox"
                name="allowed_nodes"
                value={c.id}
                checked={allowed.includes(c.id)}
                onChange={(e) => flip(c.id, e.currentTarget.checked)}
              />
              {c.name}
            </label>
          ))}
          <p class="muted small">{t("不选节点则该用户不能使用任何节点")}</p>
        </fieldset>
        <label>
          {t("起始端口")} <span class="muted small">{t("0 不限")}</span>
          <input name="port_min" inputMode="numeric" value={portMin} onInput={(e) => setPortMin(e.currentTarget.value)} />
        </label>
        <label>
          {t("结束端口")} <span class="muted small">{t("0 不限")}</span>
          <input name="port_max" inputMode="numeric" value={portMax} onInput={(e) => setPortMax(e.currentTarget.value)} />
        </label>
        <label>
          {t("规则上限")} <span class="muted small">{t("0 不限")}</span>
          <input name="max_rules" inputMode="numeric" value={maxRules} onInput={(e) => setMaxRules(e.currentTarget.value)} />
        </label>
        <label>
          {t("流量限额")} <span class="muted small">{t("所有规则合计，0 不限")}</span>
          <span class="unit">
            <input name="traffic_limit" inputMode="decimal" value={amount} onInput={(e) => setAmount(e.currentTarget.value)} />
            <select name="traffic_unit" aria-label={t("单位")} value={String(unit)} onChange={(e) => setUnit(Number(e.currentTarget.value))}>
              {BYTE_UNITS.map(([name, size]) => (
                <option key={name} value={String(size)}>
                  {name}
                </option>
              ))}
            </select>
          </span>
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
          {t("到期时间")} <span class="muted small">{t("留空表示永不到期")}</span>
          <input name="expire_at" type="datetime-local" value={expire} onInput={(e) => setExpire(e.currentTarget.value)} />
        </label>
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

// Administrators: start a new traffic period for a user (used goes to 0 and
// rules held back by the allowance run again).
export function ResetUserTraffic({ target, onDone }: { target: User; onDone: (changed: boolean) => void }) {
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const go = async () => {
    setBusy(true);
    setError(null);
    try {
      await post(`api/users/${encodeURIComponent(target.id)}/reset-traffic`);
      onDone(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Modal title={t("重置流量")} onClose={() => onDone(false)}>
      <div class="stack" data-testid="user-traffic-reset">
        <p>
          {t("将 {name} 的已用流量清零？", { name: target.username })} {t("统计起点：{since}", { since: time(target.quota_reset_at) })}
        </p>
        <TrafficUse user={target} />
        <Msg error={error} />
        <div class="row">
          <button type="button" class="primary" disabled={busy} onClick={go}>
            {t("重置流量")}
          </button>
          <button type="button" onClick={() => onDone(false)}>
            {t("取消")}
          </button>
        </div>
      </div>
    </Modal>
  );
}
