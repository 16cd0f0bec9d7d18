import { hasQuota, quotaExceeded, type Rule } from "../../api";
import { t } from "../../i18n";
import { bytes, pct } from "../../format";
import { Bar } from "../../components/ui";

// Used / allowed traffic of a rule with a limit, as a bar; a used-up quota is
// marked plainly.
export function QuotaUse({ rule }: { rule: Rule }) {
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
