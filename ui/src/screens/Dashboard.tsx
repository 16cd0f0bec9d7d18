import { useEffect, useMemo, useState } from "preact/hooks";
import { diagnosticsPath, get, type Dashboard as DashboardData, type DiagnosisReport, type Node, type RulesReply } from "../api";
import { findingTitle, serverText, t } from "../i18n";
import { bytes, rate, severityLabel, time } from "../format";
import { FixLine, Loading, Msg, usePoll } from "../components/ui";
import { column, emptyHistory, parseHistory, TimeChart, type History, type Series } from "../components/Chart";

const RANGES: [string, string][] = [
  ["1h", "1 小时"],
  ["24h", "24 小时"],
  ["7d", "7 天"],
  ["30d", "30 天"],
];

export function useHistory(path: string | null): History {
  const [h, setH] = useState<History>(emptyHistory);
  useEffect(() => {
    if (!path) {
      setH(emptyHistory);
      return;
    }
    let live = true;
    get<unknown>(path)
      .then((r) => live && setH(parseHistory(r)))
      .catch(() => live && setH(emptyHistory));
    return () => {
      live = false;
    };
  }, [path]);
  return h;
}

type Col = (number | null)[];
const zip = (a: Col, b: Col, f: (x: number, y: number) => number): Col =>
  a.map((x, i) => (x == null || b[i] == null ? null : f(x, b[i]!)));

// Node points hold averages of load, CPU and memory and the network bytes
// moved in each step; charts show load, percentages and rates.
export function NodeCharts({ h }: { h: History }) {
  const [load, net] = useMemo(() => {
    const a: Series[] = [];
    const b: Series[] = [];
    const l = column(h, "load1_avg");
    const cpu = column(h, "cpu_percent_avg");
    const used = column(h, "memory_used_avg");
    const total = column(h, "memory_total");
    if (l) a.push({ label: t("负载"), values: l, scale: "load", format: (v) => v.toFixed(2) });
    if (cpu) a.push({ label: t("CPU %"), values: cpu, format: (v) => v.toFixed(0) });
    if (used && total) a.push({ label: t("内存 %"), values: zip(used, total, (u, m) => (m > 0 ? (u / m) * 100 : 0)), format: (v) => v.toFixed(0) });
    const perSec = (c: Col | null) => (c && h.step > 0 ? c.map((v) => (v == null ? null : v / h.step)) : null);
    const rx = perSec(column(h, "net_in"));
    const tx = perSec(column(h, "net_out"));
    if (rx) b.push({ label: t("入站 B/s"), values: rx, format: rate });
    if (tx) b.push({ label: t("出站 B/s"), values: tx, format: rate });
    return [a, b];
  }, [h]);
  return (
    <div class="charts">
      <TimeChart title={t("节点负载")} xs={load.length ? h.xs : []} series={load} />
      <TimeChart title={t("网络速率")} xs={net.length ? h.xs : []} series={net} />
    </div>
  );
}

// Traffic points hold the bytes and packets moved in each step.
export function RuleChart({ h }: { h: History }) {
  const series = useMemo(() => {
    const out: Series[] = [];
    const b = column(h, "bytes");
    const p = column(h, "packets");
    if (b) out.push({ label: t("字节"), values: b, format: bytes });
    if (p) out.push({ label: t("包"), values: p, scale: "pk", format: (v) => v.toFixed(0) });
    return out;
  }, [h]);
  return <TimeChart title={t("规则流量")} xs={series.length ? h.xs : []} series={series} />;
}

const FINDINGS_SHOWN = 20;

export function Dashboard() {
  const [data, setData] = useState<DashboardData | null>(null);
  const [diag, setDiag] = useState<DiagnosisReport | null>(null);
  const [nodes, setNodes] = useState<Node[]>([]);
  const [rules, setRules] = useState<RulesReply | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [range, setRange] = useState("24h");
  const [nodeID, setNodeID] = useState("");
  const [ruleID, setRuleID] = useState("");
  const [stamp, setStamp] = useState(0);

  usePoll(
    () => {
      Promise.all([
        // The counts and the most severe findings, not every finding of the fleet.
        get<DashboardData>(`api/dashboard?limit=${FINDINGS_SHOWN}`),
        // Summaries and short pages only: the least healthy nodes, and the
        // first nodes and newest rules for the chart pickers.
        get<DiagnosisReport>(`${diagnosticsPath("summary")}&list=nodes&limit=${HEALTH_CARDS}&sort=health`),
        get<{ items: Node[] }>(`api/nodes?limit=${PICKER_SIZE}`),
        get<RulesReply>(`api/rules?limit=${PICKER_SIZE}`),
      ])
        .then(([d, r, n, ru]) => {
          setData(d);
          setDiag(r);
          setNodes(n.items);
          setRules(ru);
          setError(null);
          setStamp(Date.now());
        })
        .catch(setError);
    },
    30000,
  );

  // Until one is chosen: the first online node that has sent metrics and
  // the first rule with traffic.
  const reporting = nodes.find((n) => n.status === "online" && n.last_metrics.memory_total > 0);
  const node = nodeID || (reporting ?? nodes[0])?.id || "";
  const busy = rules?.items.find((r) => rules.counters.some((c) => c.rule_id === r.id && c.bytes > 0));
  const rule = ruleID || (busy ?? rules?.items[0])?.id || "";
  const nodeHist = useHistory(node ? `api/nodes/${encodeURIComponent(node)}/history?range=${range}&_=${stamp}` : null);
  const ruleHist = useHistory(rule ? `api/rules/${encodeURIComponent(rule)}/traffic?range=${range}&_=${stamp}` : null);

  if (!data) return error ? <Msg error={error} /> : <Loading />;
  const count = (s: string) =>
    data.finding_counts?.[s] ?? data.findings.filter((f) => f.severity === s).length;
  const nodeCards = diag?.nodes ?? [];

  return (
    <div class="stack" data-testid="dashboard">
      <Msg error={error} />
      <div class="stats">
        <Stat label={t("节点数")} value={`${data.online_nodes} / ${data.nodes}`} sub={t("在线节点")} />
        <Stat label={t("规则数")} value={`${data.enabled_rules} / ${data.rules}`} sub={t("启用规则")} />
        <Stat label={t("规则版本")} value={String(data.rule_version)} />
        <div class="stat">
          <div class="stat-label">{t("发现的问题")}</div>
          <div class="sev-counts">
            <span class="sev critical">{severityLabel("critical")} {count("critical")}</span>
            <span class="sev warn">{severityLabel("warn")} {count("warn")}</span>
            <span class="sev info">{severityLabel("info")} {count("info")}</span>
          </div>
        </div>
      </div>

      <section class="card">
        <div class="row spread">
          <h2>{t("节点健康")}</h2>
          <span class="muted small">{t("每 30 秒自动刷新，页面隐藏时暂停")}</span>
        </div>
        {nodeCards.length === 0 ? (
          <p class="muted">{t("暂无数据")}</p>
        ) : (
          <div class="health-grid">
            {nodeCards.map((n) => (
              <div class={`health ${n.status}`} key={n.node_id}>
                <div class="row spread">
                  <strong>{n.node_name}</strong>
                  <span class={`badge ${n.status}`}>{n.status === "online" ? t("在线") : t("离线")}</span>
                </div>
                <div class={`score ${n.health >= 90 ? "ok" : n.health >= 60 ? "warn" : "crit"}`}>{n.health}</div>
                <div class="small">{serverText(n.summary)}</div>
              </div>
            ))}
          </div>
        )}
      </section>

      <section class="card">
        <div class="row spread wrap">
          <h2>{t("趋势")}</h2>
          <div class="seg" role="group">
            {RANGES.map(([r, label]) => (
              <button type="button" key={r} class={r === range ? "on" : ""} onClick={() => setRange(r)}>
                {t(label)}
              </button>
            ))}
          </div>
        </div>
        <div class="row wrap">
          <label class="inline">
            {t("选择节点")}
            <select value={node} onChange={(e) => setNodeID(e.currentTarget.value)}>
              {nodes.map((n) => (
                <option value={n.id} key={n.id}>
                  {n.name}
                </option>
              ))}
            </select>
          </label>
        </div>
        <NodeCharts h={nodeHist} />
        <div class="row wrap">
          <label class="inline">
            {t("选择规则")}
            <select value={rule} onChange={(e) => setRuleID(e.currentTarget.value)}>
              {(rules?.items ?? []).map((r) => (
                <option value={r.id} key={r.id}>
                  {r.name}
                </option>
              ))}
            </select>
          </label>
        </div>
        <RuleChart h={ruleHist} />
      </section>

      <section class="card">
        <h2>{t("发现的问题")}</h2>
        <FindingList findings={data.findings} limit={FINDINGS_SHOWN} />
        {diag && <p class="muted small">{t("生成于 {t}", { t: time(diag.generated_at) })}</p>}
      </section>
    </div>
  );
}

function Stat({ label, value, sub }: { label: string; value: string; sub?: string }) {
  return (
    <div class="stat">
      <div class="stat-label">{label}</div>
      <div class="stat-value">{value}</div>
      {sub && <div class="muted small">{sub}</div>}
    </div>
  );
}

export function FindingList({ findings, limit }: { findings: DashboardData["findings"]; limit?: number }) {
  if (findings.length === 0) return <p class="muted">{t("没有发现问题")}</p>;
  const shown = limit ? findings.slice(0, limit) : findings;
  return (
    <ul class="findings">
      {shown.map((f, i) => (
        <li key={i} class={`finding ${f.severity}`}>
          <span class={`sev ${f.severity}`}>{severityLabel(f.severity)}</span>
          <strong>{findingTitle(f.code, f.title, f.title_en)}</strong>
          <code class="muted">{f.code}</code>
          <div class="detail">{f.detail}</div>
          {f.fix && <FixLine fix={f.fix} />}
          <div class="muted small">{time(f.created_at)}</div>
        </li>
      ))}
    </ul>
  );
}

// How many node health cards the Dashboard shows (the least healthy), and
// how many nodes and rules its chart pickers offer.
const HEALTH_CARDS = 24;
const PICKER_SIZE = 100;
