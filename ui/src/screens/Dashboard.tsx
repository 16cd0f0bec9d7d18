import { useEffect, useMemo, useState } from "preact/hooks";
import { get, type Dashboard as DashboardData, type DiagnosisReport, type Node, type RulesReply, type User } from "../api";
import { findingTitle, serverText, t } from "../i18n";
import { bytes, rate, severityLabel, time } from "../format";
import { Loading, Msg, usePoll } from "../components/ui";
import { parseHistory, TimeChart, type History, type Series } from "../components/Chart";

const RANGES: [string, string][] = [
  ["1h", "1 小时"],
  ["24h", "24 小时"],
  ["7d", "7 天"],
  ["30d", "30 天"],
];

const NODE_COLUMNS = ["load1", "cpu_percent", "memory_percent", "net_in_bytes_per_sec", "net_out_bytes_per_sec"];
const RULE_COLUMNS = ["bytes", "packets"];

function columnLabel(c: string): string {
  const known: Record<string, string> = {
    load1: "负载",
    load: "负载",
    cpu_percent: "CPU %",
    cpu: "CPU %",
    memory_percent: "内存 %",
    mem_percent: "内存 %",
    memory: "内存 %",
    net_in_bytes_per_sec: "入站 B/s",
    net_in: "入站 B/s",
    net_out_bytes_per_sec: "出站 B/s",
    net_out: "出站 B/s",
    bytes: "字节",
    packets: "包",
  };
  return known[c] ? t(known[c]) : c;
}

const isNet = (c: string) => c.startsWith("net") || c.includes("bytes_per");
const isLoad = (c: string) => c.startsWith("load");
const isPackets = (c: string) => c.includes("packet");

export function useHistory(path: string | null, fallback: string[]): History {
  const [h, setH] = useState<History>({ xs: [], columns: [], values: [] });
  useEffect(() => {
    if (!path) {
      setH({ xs: [], columns: [], values: [] });
      return;
    }
    let live = true;
    get<unknown>(path)
      .then((r) => live && setH(parseHistory(r, fallback)))
      .catch(() => live && setH({ xs: [], columns: [], values: [] }));
    return () => {
      live = false;
    };
  }, [path]);
  return h;
}

export function NodeCharts({ h }: { h: History }) {
  const [load, net] = useMemo(() => {
    const a: Series[] = [];
    const b: Series[] = [];
    h.columns.forEach((c, i) => {
      const s: Series = { label: columnLabel(c), values: h.values[i] };
      if (isNet(c)) b.push({ ...s, format: rate });
      else a.push({ ...s, scale: isLoad(c) ? "load" : "y", format: (v) => v.toFixed(isLoad(c) ? 2 : 0) });
    });
    return [a, b];
  }, [h]);
  return (
    <div class="charts">
      <TimeChart title={t("节点负载")} xs={h.xs} series={load} />
      <TimeChart title={t("网络速率")} xs={h.xs} series={net} />
    </div>
  );
}

export function RuleChart({ h }: { h: History }) {
  const series = useMemo(
    () =>
      h.columns.map((c, i) => ({
        label: columnLabel(c),
        values: h.values[i],
        scale: isPackets(c) ? "pk" : "y",
        format: isPackets(c) ? (v: number) => v.toFixed(0) : bytes,
      })),
    [h],
  );
  return <TimeChart title={t("规则流量")} xs={h.xs} series={series} />;
}

export function Dashboard(_: { user: User }) {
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
        get<DashboardData>("api/dashboard"),
        get<DiagnosisReport>("api/diagnostics"),
        get<{ items: Node[] }>("api/nodes"),
        get<RulesReply>("api/rules"),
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

  const node = nodeID || nodes[0]?.id || "";
  const rule = ruleID || rules?.items[0]?.id || "";
  const nodeHist = useHistory(node ? `api/nodes/${encodeURIComponent(node)}/history?range=${range}&_=${stamp}` : null, NODE_COLUMNS);
  const ruleHist = useHistory(rule ? `api/rules/${encodeURIComponent(rule)}/traffic?range=${range}&_=${stamp}` : null, RULE_COLUMNS);

  if (!data) return error ? <Msg error={error} /> : <Loading />;
  const count = (s: string) => data.findings.filter((f) => f.severity === s).length;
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
        <FindingList findings={data.findings} limit={20} />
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
          <strong>{findingTitle(f.code, f.title)}</strong>
          <code class="muted">{f.code}</code>
          <div class="detail">{f.detail}</div>
          <div class="muted small">{time(f.created_at)}</div>
        </li>
      ))}
    </ul>
  );
}
