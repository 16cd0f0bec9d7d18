import { useState } from "preact/hooks";
import { post, put, quotaExceeded, type Rule } from "../../api";
import { t } from "../../i18n";
import { parseBytes, time } from "../../format";
import { Modal, Msg } from "../../components/ui";
import { QuotaUse } from "./QuotaUse";

// Administrators: set a rule's used traffic to zero (delivery resumes), or
// correct it to a given amount. Both are recorded in the audit log.
export function QuotaDialog({ rule, onDone }: { rule: Rule; onDone: (changed: boolean) => void }) {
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
