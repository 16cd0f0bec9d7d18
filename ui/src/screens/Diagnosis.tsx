import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { diagnosticsPath, get, isAdmin, type DiagnosisReport, type TargetSample, type User } from "../api";
import { findingTitle, serverText, t } from "../i18n";
import { applyStateLabel, rate, ruleState, severityLabel, time } from "../format";
import { FixLine, Loading, Msg, usePoll } from "../components/ui";
import { ListControls, useListControl, type ListControl } from "../components/Table";
import { FindingList } from "./Dashboard";

type ReportPage = DiagnosisReport & { total: number };

// The lists come from pages of the summary report, which leaves out what
// only one node or rule shows: a node's ruleset preview and a rule's target
// address history are fetched for that node or rule when opened. Each list
// pages, searches, filters and sorts on the server.
export function Diagnosis({ user }: { user: User }) {
  const admin = isAdmin(user);
  const [nodes, setNodes] = useState<ReportPage | null>(null);
  const [rules, setRules] = useState<ReportPage | null>(null);
  const [error, setError] = useState<unknown>(null);
  const nodeList = useListControl("name", { status: "", severity: "" });
  const ruleList = useListControl("-created_at", { state: "", severity: "" });
  usePoll(
    () =>
      get<ReportPage>(`${diagnosticsPath("summary")}&list=nodes&${nodeList.query()}`)
        .then((r) => {
          setNodes(r);
          setError(null);
        })
        .catch(setError),
    30000,
    [nodeList.key],
  );
  usePoll(
    () =>
      get<ReportPage>(`${diagnosticsPath("summary")}&list=rules&${ruleList.query()}`)
        .then((r) => {
          setRules(r);
          setError(null);
        })
        .catch(setError),
    30000,
    [ruleList.key],
  );
  if (!nodes || !rules) return error ? <Msg error={error} /> : <Loading />;
  const report = rules;
  const findings = [...nodes.findings, ...rules.findings].sort((a, b) => rank(b.severity) - rank(a.severity));

  return (
    <div class="stack" data-testid="diagnosis">
      <Msg error={error} />
      <section class="card">
        <div class="row spread">
          <h2>{t("本页问题")}</h2>
          <span class="muted small">{t("生成于 {t}", { t: time(report.generated_at) })}</span>
        </div>
        <FindingList findings={findings} />
      </section>

      <section class="card stack">
        <h2>{t("节点诊断")}</h2>
        <ListControls testid="diag-nodes" list={nodeList} placeholder={t("搜索节点名称")}>
          <select value={nodeList.filters.status} onChange={(e) => nodeList.setFilter("status", e.currentTarget.value)} aria-label={t("状态")}>
            <option value="">{t("全部状态")}</option>
            <option value="online">{t("在线")}</option>
            <option value="offline">{t("离线")}</option>
          </select>
          <SeverityFilter list={nodeList} />
          <SortPicker list={nodeList} fields={[["name", t("名称")], ["health", t("健康度")], ["status", t("状态")], ["severity", t("严重程度")]]} />
        </ListControls>
        {nodes.nodes.length === 0 && <p class="muted">{t("暂无数据")}</p>}
        <div class="diag-list">
          {nodes.nodes.map((n) => (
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
              {admin && (
                <OnOpen<string>
                  title={t("规则集预览")}
                  testid="ruleset"
                  load={() => get<DiagnosisReport>(diagnosticsPath("full", { node: n.node_id })).then((r) => r.nodes[0]?.ruleset ?? "")}
                  show={(text) => (text ? <pre class="ruleset">{text}</pre> : <p class="muted small">{t("暂无数据")}</p>)}
                />
              )}
            </article>
          ))}
        </div>
        <ListPager list={nodeList} page={nodes} shown={nodes.nodes.length} testid="diag-nodes" />
      </section>

      <section class="card stack">
        <h2>{t("规则诊断")}</h2>
        <ListControls testid="diag-rules" list={ruleList} placeholder={t("搜索规则名称、目标、节点、端口")}>
          <select value={ruleList.filters.state} onChange={(e) => ruleList.setFilter("state", e.currentTarget.value)} aria-label={t("应用状态")}>
            <option value="">{t("全部状态")}</option>
            {["applied", "pending", "error", "disabled", "quota_exceeded", "user_expired"].map((st) => (
              <option key={st} value={st}>
                {applyStateLabel(st)}
              </option>
            ))}
          </select>
          <SeverityFilter list={ruleList} />
          <SortPicker list={ruleList} fields={[["created_at", t("创建时间")], ["name", t("名称")], ["node", t("节点")], ["state", t("应用状态")], ["severity", t("严重程度")]]} />
        </ListControls>
        {rules.rules.length === 0 && <p class="muted">{t("暂无数据")}</p>}
        <div class="diag-list">
          {rules.rules.map((r) => (
            <article key={r.rule_id} class="diag" data-rule={r.rule_name}>
              <header class="row spread">
                <span class="row">
                  <strong>{r.rule_name}</strong>
                  <span class="small muted">
                    {r.node_name || "–"} · {r.protocol} {r.listen} → {r.target}
                    {r.target_ip ? ` (${r.target_ip})` : ""}
                  </span>
                </span>
                {r.blocked_by ? (
                  <span class="badge state-error" data-testid="apply-state" title={r.blocked_by}>
                    {t("无法转发")}
                  </span>
                ) : (
                  <span class={`badge state-${ruleState(r.enabled, r.apply_state)}`} data-testid="apply-state">
                    {applyStateLabel(ruleState(r.enabled, r.apply_state))}
                  </span>
                )}
              </header>
              <p class="cause">
                <span class="muted">{t("可能原因")}: </span>
                {serverText(r.likely_cause)}
              </p>
              {r.apply_message && (
                <p class={`small ${messageClass(ruleState(r.enabled, r.apply_state))}`} data-testid="apply-message">
                  {r.apply_message}
                </p>
              )}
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
              {r.target_ip && (
                <OnOpen<TargetSample[]>
                  title={t("目标地址历史")}
                  testid="target-history"
                  load={() => get<DiagnosisReport>(diagnosticsPath("full", { rule: r.rule_id })).then((d) => d.rules[0]?.target_history ?? [])}
                  show={(list) =>
                    list.length === 0 ? (
                      <p class="muted small">{t("暂无数据")}</p>
                    ) : (
                      <div class="small">
                        {list
                          .slice()
                          .reverse()
                          .map((h, i) => (
                            <span key={i} class="hist">
                              {h.target_ip} ({time(h.resolved_at)})
                            </span>
                          ))}
                      </div>
                    )
                  }
                />
              )}
            </article>
          ))}
        </div>
        <ListPager list={ruleList} page={rules} shown={rules.rules.length} testid="diag-rules" />
      </section>
    </div>
  );
}

function rank(severity: string): number {
  return severity === "critical" ? 3 : severity === "warn" ? 2 : severity === "info" ? 1 : 0;
}

function SeverityFilter({ list }: { list: ListControl }) {
  return (
    <select value={list.filters.severity} onChange={(e) => list.setFilter("severity", e.currentTarget.value)} aria-label={t("严重程度")}>
      <option value="">{t("全部严重程度")}</option>
      {["critical", "warn", "info"].map((s) => (
        <option key={s} value={s}>
          {t("至少")} {severityLabel(s)}
        </option>
      ))}
    </select>
  );
}

// The sort of a list shown as cards (no column headings): a field and a
// direction.
function SortPicker({ list, fields }: { list: ListControl; fields: [string, string][] }) {
  const field = list.sort.replace(/^-/, "");
  const desc = list.sort.startsWith("-");
  return (
    <label class="inline small">
      {t("排序")}
      <select value={field} onChange={(e) => list.setSort(desc ? `-${e.currentTarget.value}` : e.currentTarget.value)}>
        {fields.map(([f, label]) => (
          <option key={f} value={f}>
            {label}
          </option>
        ))}
      </select>
      <button type="button" onClick={() => list.setSort(desc ? field : `-${field}`)} aria-label={t("排序方向")}>
        {desc ? "▼" : "▲"}
      </button>
    </label>
  );
}

function ListPager({ list, page, shown, testid }: { list: ListControl; page: { total: number }; shown: number; testid: string }) {
  const p = list.paging.served(new Array(shown).fill(null), page.total);
  const next = p.offset + p.limit < p.total!;
  if (p.offset === 0 && !next) return null;
  return (
    <div class="row pager" data-testid={`${testid}-pager`}>
      <button type="button" disabled={p.offset === 0} onClick={list.paging.back}>
        {t("上一页")}
      </button>
      <span class="muted small">{t("第 {from}–{to} 条，共 {n} 条", { from: p.offset + 1, to: p.offset + shown, n: page.total })}</span>
      <button type="button" disabled={!next} onClick={() => list.paging.next(p)}>
        {t("下一页")}
      </button>
    </div>
  );
}

// The agent's last word on a rule: red only when delivery failed; "applied"
// and the like are good news or plain notes.
function messageClass(applyState: string): string {
  return applyState === "error" ? "errtext" : applyState === "applied" ? "ok" : "muted";
}

function MiniFindings({ list }: { list: DiagnosisReport["findings"] }) {
  if (list.length === 0) return null;
  return (
    <ul class="mini-findings">
      {list.map((f, i) => (
        <li key={i}>
          <span class={`sev ${f.severity}`}>{severityLabel(f.severity)}</span> {findingTitle(f.code, f.title, f.title_en)}{" "}
          <span class="muted small">{f.detail}</span>
          {f.fix && <FixLine fix={f.fix} />}
        </li>
      ))}
    </ul>
  );
}

// A details element whose content is fetched each time it is opened.
function OnOpen<T>({
  title,
  testid,
  load,
  show,
}: {
  title: string;
  testid: string;
  load: () => Promise<T>;
  show: (value: T) => ComponentChildren;
}) {
  const [opened, setOpened] = useState(false);
  const [value, setValue] = useState<{ v: T } | null>(null);
  const [error, setError] = useState<unknown>(null);
  const toggled = (e: Event) => {
    if (!(e.currentTarget as HTMLDetailsElement).open) return;
    setOpened(true);
    load()
      .then((v) => {
        setValue({ v });
        setError(null);
      })
      .catch(setError);
  };
  return (
    <details data-testid={testid} onToggle={toggled}>
      <summary>{title}</summary>
      {opened && (error ? <Msg error={error} /> : value ? show(value.v) : <p class="muted small">{t("加载中…")}</p>)}
    </details>
  );
}
