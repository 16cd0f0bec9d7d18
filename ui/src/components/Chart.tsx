import { useEffect, useRef } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { t } from "../i18n";
import { chartTime, timeTicks } from "../format";

export interface Series {
  label: string;
  values: (number | null)[];
  scale?: string; // a second y axis when not "y"
  format?: (v: number) => string;
}

const COLORS = ["#2563eb", "#dc2626", "#16a34a", "#d97706", "#7c3aed", "#0891b2"];

// A time chart; xs are Unix seconds. With no points it shows an empty frame
// and a note instead of failing.
export function TimeChart({ title, xs, series }: { title: string; xs: number[]; series: Series[] }) {
  const box = useRef<HTMLDivElement>(null);
  const hasData = xs.length > 0 && series.some((s) => s.values.some((v) => v != null));
  useEffect(() => {
    const el = box.current;
    if (!el || !hasData) return;
    const scales = Array.from(new Set(series.map((s) => s.scale ?? "y")));
    const fmtOf = (sc: string) => series.find((s) => (s.scale ?? "y") === sc)?.format;
    const opts: uPlot.Options = {
      width: Math.max(240, el.clientWidth),
      height: 200,
      scales: { x: { time: true } },
      series: [
        { label: t("时间"), value: (_u: uPlot, v: number | null) => (v == null ? "–" : chartTime(v)) },
        ...series.map((s, i) => ({
          label: s.label,
          scale: s.scale ?? "y",
          stroke: COLORS[i % COLORS.length],
          width: 1.5,
          value: (_u: uPlot, v: number | null) => (v == null ? "–" : s.format ? s.format(v) : v.toFixed(2)),
        })),
      ],
      axes: [
        // uPlot's own time labels are English and on the 12-hour clock.
        { values: (_u: uPlot, ticks: number[], _axis: number, _space: number, incr: number) => timeTicks(ticks, incr) },
        ...scales.map((sc, i) => ({
          scale: sc,
          side: i === 0 ? 3 : 1,
          size: 70,
          grid: { show: i === 0 },
          values: (_u: uPlot, vals: number[]) => vals.map((v) => (fmtOf(sc) ? fmtOf(sc)!(v) : String(v))),
        })),
      ],
    };
    const plot = new uPlot(opts, [xs, ...series.map((s) => s.values)] as uPlot.AlignedData, el);
    const ro = new ResizeObserver(() => plot.setSize({ width: Math.max(240, el.clientWidth), height: 200 }));
    ro.observe(el);
    return () => {
      ro.disconnect();
      plot.destroy();
    };
  }, [xs, series, hasData]);
  return (
    <figure class="chart">
      <figcaption>{title}</figcaption>
      {!hasData ? <div class="chart-empty">{t("暂无历史数据")}</div> : <div ref={box} class="chart-box" />}
    </figure>
  );
}

// The history endpoints answer {"columns": ["time", …], "points": [[time,
// v1, v2, …], …], "step": seconds}. Times are Unix seconds (RFC 3339 texts
// are read too); a value may be null where no heartbeat arrived.
export interface History {
  xs: number[];
  step: number;
  columns: string[];
  values: (number | null)[][];
}

export const emptyHistory: History = { xs: [], step: 0, columns: [], values: [] };

export function parseHistory(reply: unknown): History {
  const r = (reply ?? {}) as { points?: unknown; columns?: unknown; step?: unknown };
  const points = Array.isArray(r.points) ? (r.points as unknown[][]) : [];
  let columns = Array.isArray(r.columns) ? (r.columns as unknown[]).map(String) : [];
  if (columns[0] === "time") columns = columns.slice(1);
  const xs: number[] = [];
  const values: (number | null)[][] = columns.map(() => []);
  for (const p of points) {
    if (!Array.isArray(p) || p.length < 1) continue;
    const x = typeof p[0] === "number" ? p[0] : Date.parse(String(p[0])) / 1000;
    if (!isFinite(x)) continue;
    xs.push(x);
    columns.forEach((_, i) => {
      const v = p[i + 1];
      values[i].push(typeof v === "number" && isFinite(v) ? v : null);
    });
  }
  const step = typeof r.step === "number" && r.step > 0 ? r.step : xs.length > 1 ? xs[1] - xs[0] : 0;
  return { xs, step, columns, values };
}

// One named column, or null when the reply has none by that name.
export function column(h: History, name: string): (number | null)[] | null {
  const i = h.columns.indexOf(name);
  return i < 0 ? null : h.values[i];
}
