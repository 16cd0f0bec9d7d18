import { useState } from "preact/hooks";
import { get, type DiagnosisReport } from "../api";
import { findingTitle, serverText, t } from "../i18n";
import { applyStateLabel, rate, severityLabel, time } from "../format";
import { Loading, Msg, usePoll } from "../components/ui";
import { FindingList } from "./Dashboard";

export function Diagnosis() {
  const [report, setReport] = useState<DiagnosisReport | null>(null);
  const [error, setError] = useState<unknown>(null);
  usePoll(
    () =>
      get<DiagnosisReport>("api/diagnostics")
        .then((r) => {
          setReport(r);
          setError(null);
        })
        .catch(setError),
    30000,
  );
  if (!report) return error ? <Msg error={error} /> : <Loading />;

  return (
    <div class="stack" data-testid="diagnosis">
      <Msg error={error} />
      <section class="card">
        <div class="row spread">
          <h2>{t("全部问题")}</h2>
          <span class="muted small">{t("生成于 {t}", { t: time(report.generated_at) })}</span>
        </div>
        <FindingList findings={report.findings} />
      </section>

      <section class="card">
        <h2>{t("节点诊断")}</h2>
        {report.nodes.length === 0 && <p class="muted">{t("暂无数据")}</p>}
        <div class="diag-list">
          {report.nodes.map((n) => (
            <article key={n.node_id} class="diag">
              <header class="row spread">
                <span class="row">
                  <strong>{n.node_name}</strong>
                  <span class={`badge ${n.status}`}>{n.status === "online" ? t("在线") : t("离线")}</span>
                </span>
                <span class={`score small ${n.health >= 90 ? "ok" : n.health >= 60 ? "warn" : "crit"}`}>
                  {t("健康度")} {n.health}
                </span>
              </header>
              <p>{serverText(n.summary)}</p>
              <div class="small muted">
                {t("趋势")}: {t("窗口 {s} 秒，样本 {n} 个", { s: n.trend.window_seconds, n: n.trend.sample_count })} ·{" "}
                {t("conntrack 变化")} {n.trend.conntrack_delta >= 0 ? "+" : ""}
                {n.trend.conntrack_delta} · {t("TCP 重传比例")} {(n.trend.tcp_retrans_ratio * 100).toFixed(2)}% · {t("入站")}{" "}
                {rate(n.trend.net_in_bytes_per_sec)} · {t("出站")} {rate(n.trend.net_out_bytes_per_sec)}
              </div>
              <MiniFindings list={n.findings} />
              {n.ruleset && (
                <details>
                  <summary>{t("规则集预览")}</summary>
                  <pre class="ruleset">{n.ruleset}</pre>
                </details>
              )}
            </article>
          ))}
        </div>
      </section>

      <section class="card">
        <h2>{t("规则诊断")}</h2>
        {report.rules.length === 0 && <p class="muted">{t("暂无数据")}</p>}
        <div class="diag-list">
          {report.rules.map((r) => (
            <article key={r.rule_id} class="diag" data-rule={r.rule_name}>
              <header class="row spread">
                <span class="row">
                  <strong>{r.rule_name}</strong>
                  <span class="small muted">
                    {r.node_name || "–"} · {r.protocol} {r.listen} → {r.target}
                    {r.target_ip ? ` (${r.target_ip})` : ""}
                  </span>
                </span>
                <span class={`badge state-${r.apply_state || "pending"}`}>{applyStateLabel(r.apply_state)}</span>
              </header>
              <p class="cause">
                <span class="muted">{t("可能原因")}: </span>
                {serverText(r.likely_cause)}
              </p>
              {r.apply_message && <p class="small errtext">{r.apply_message}</p>}
              <MiniFindings list={r.findings} />
              {(r.probes ?? []).length > 0 && (
                <div class="small">
                  <span class="muted">{t("探测")}: </span>
                  {(r.probes ?? []).map((p, i) => (
                    <span key={i} class={`probe ${p.ok ? "ok" : "bad"}`}>
                      {p.protocol} {p.target_host}:{p.target_port} {p.ok ? t("成功") : t("失败")} · {t("延迟")} {p.latency_ms} ms
                      {p.error ? ` · ${p.error}` : ""}
                    </span>
                  ))}
                </div>
              )}
              {(r.target_history ?? []).length > 0 && (
                <div class="small">
                  <span class="muted">{t("目标地址历史")}: </span>
                  {(r.target_history ?? [])
                    .slice()
                    .reverse()
                    .map((h, i) => (
                      <span key={i} class="hist">
                        {h.target_ip} ({time(h.resolved_at)})
                      </span>
                    ))}
                </div>
              )}
            </article>
          ))}
        </div>
      </section>
    </div>
  );
}

function MiniFindings({ list }: { list: DiagnosisReport["findings"] }) {
  if (list.length === 0) return null;
  return (
    <ul class="mini-findings">
      {list.map((f, i) => (
        <li key={i}>
          <span class={`sev ${f.severity}`}>{severityLabel(f.severity)}</span> {findingTitle(f.code, f.title)}{" "}
          <span class="muted small">{f.detail}</span>
        </li>
      ))}
    </ul>
  );
}
