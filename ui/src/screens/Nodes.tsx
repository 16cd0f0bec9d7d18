import { useState } from "preact/hooks";
import { del, diagnosisOf, get, isAdmin, post, put, type DiagnosisReport, type Node, type NodeToken, type User } from "../api";
import { t } from "../i18n";
import { ago, bytes, pct, rate, time } from "../format";
import { Bar, CopyBox, Loading, Modal, Msg, usePoll } from "../components/ui";
import { ListControls, Table, useListControl, usePaging, type Column } from "../components/Table";

// The node list pages, searches, filters and sorts on the server; the
// network rates come from the diagnosis of the nodes on the page.
export function Nodes({ user }: { user: User }) {
  const admin = isAdmin(user);
  const [nodes, setNodes] = useState<{ items: Node[]; total: number } | null>(null);
  const [version, setVersion] = useState(0);
  const [diag, setDiag] = useState<DiagnosisReport | null>(null);
  const [tokens, setTokens] = useState<NodeToken[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [renaming, setRenaming] = useState<Node | null>(null);
  const [deleting, setDeleting] = useState<Node | null>(null);
  const list = useListControl("name", { status: "" });

  const load = () => {
    get<{ items: Node[]; total: number }>(`api/nodes?${list.query()}`)
      .then((r) => {
        setNodes(r);
        setError(null);
        if (r.items.length > 0)
          get<DiagnosisReport>(diagnosisOf("nodes", r.items.map((n) => n.id)))
            .then(setDiag)
            .catch(() => {});
      })
      .catch(setError);
    get<{ rule_version: number }>("api/rules?limit=1")
      .then((r) => setVersion(r.rule_version))
      .catch(() => {});
    if (admin)
      get<{ items: NodeToken[] }>("api/node-tokens")
        .then((r) => setTokens(r.items))
        .catch(setError);
  };
  usePoll(load, 30000, [list.key]);

  if (!nodes) return error ? <Msg error={error} /> : <Loading />;
  const trends = new Map((diag?.nodes ?? []).map((n) => [n.node_id, n.trend]));
  const trend = (id: string) => trends.get(id);
  const synced = (n: Node) => n.rule_version === version;

  const columns: Column<Node>[] = [
    {
      head: t("名称"),
      sort: "name",
      cell: (n) => (
        <>
          <strong>{n.name}</strong>
          <div class="muted small">{n.hostname}</div>
        </>
      ),
    },
    { head: t("状态"), sort: "status", cell: (n) => <span class={`badge ${n.status}`}>{n.status === "online" ? t("在线") : t("离线")}</span> },
    { head: t("最后心跳"), sort: "last_seen_at", cell: (n) => <span title={time(n.last_seen_at)}>{ago(n.last_seen_at)}</span> },
    { head: t("Agent 版本"), cell: (n) => n.agent_version || "–" },
    {
      head: t("地址"),
      class: "small",
      cell: (n) => (
        <>
          {n.public_ip || "–"}
          {(n.private_ips ?? []).length > 0 && <div class="muted">{(n.private_ips ?? []).join(", ")}</div>}
        </>
      ),
    },
    { head: t("防火墙模式"), cell: (n) => n.firewall_mode || "–" },
    {
      head: t("规则同步"),
      cell: (n) => (
        <>
          <span class={`badge ${synced(n) ? "online" : "offline"}`}>{synced(n) ? t("已同步") : t("未同步")}</span>
          <div class="muted small">
            v{n.rule_version} / v{version}
          </div>
        </>
      ),
    },
    { head: t("内存"), cell: (n) => <Usage used={n.last_metrics.memory_used} total={n.last_metrics.memory_total} show={bytes} /> },
    { head: t("磁盘"), cell: (n) => <Usage used={n.last_metrics.disk_used} total={n.last_metrics.disk_total} show={bytes} /> },
    { head: "conntrack", cell: (n) => <Usage used={n.last_metrics.conntrack_count} total={n.last_metrics.conntrack_max} show={String} /> },
    {
      head: t("网络速率"),
      class: "small",
      cell: (n) => (
        <>
          ↓ {rate(trend(n.id)?.net_in_bytes_per_sec ?? 0)}
          <br />↑ {rate(trend(n.id)?.net_out_bytes_per_sec ?? 0)}
        </>
      ),
    },
  ];
  if (admin)
    columns.push({
      head: t("操作"),
      class: "actions",
      cell: (n) => (
        <>
          <button type="button" onClick={() => setRenaming(n)}>
            {t("重命名")}
          </button>
          <button type="button" class="danger" onClick={() => setDeleting(n)}>
            {t("删除")}
          </button>
        </>
      ),
    });

  return (
    <div class="stack">
      <Msg error={error} />
      <section class="card stack">
        <ListControls testid="nodes" list={list} placeholder={t("搜索名称、主机名、地址")}>
          <select
            value={list.filters.status}
            onChange={(e) => list.setFilter("status", e.currentTarget.value)}
            aria-label={t("状态")}
            data-testid="status-filter"
          >
            <option value="">{t("全部状态")}</option>
            <option value="online">{t("在线")}</option>
            <option value="offline">{t("离线")}</option>
          </select>
        </ListControls>
        <Table
          testid="nodes-table"
          columns={columns}
          page={list.paging.served(nodes.items, nodes.total)}
          paging={list.paging}
          sort={list}
          rowKey={(n) => n.id}
          empty={list.q || list.filters.status ? t("没有符合条件的节点") : t("还没有节点。先生成安装命令，在节点上运行。")}
        />
      </section>
      {admin && <Enroll onCreated={load} />}
      {admin && <Tokens tokens={tokens} />}
      {renaming && <Rename node={renaming} onDone={() => (setRenaming(null), load())} />}
      {deleting && <DeleteNode node={deleting} onDone={() => (setDeleting(null), load())} />}
    </div>
  );
}

// A used / total figure as a bar with the two numbers under it.
function Usage({ used, total, show }: { used: number; total: number; show: (v: number) => string }) {
  return (
    <>
      <Bar value={pct(used, total)} />
      <div class="muted small">
        {show(used)} / {show(total)}
      </div>
    </>
  );
}

function Rename({ node, onDone }: { node: Node; onDone: () => void }) {
  const [name, setName] = useState(node.name);
  const [error, setError] = useState<unknown>(null);
  const save = async (e: Event) => {
    e.preventDefault();
    try {
      await put(`api/nodes/${encodeURIComponent(node.id)}`, { name });
      onDone();
    } catch (err) {
      setError(err);
    }
  };
  return (
    <Modal title={t("重命名")} onClose={onDone}>
      <form onSubmit={save}>
        <label>
          {t("新名称")}
          <input name="name" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <Msg error={error} />
        <div class="row">
          <button type="submit" class="primary">
            {t("保存")}
          </button>
          <button type="button" onClick={onDone}>
            {t("取消")}
          </button>
        </div>
      </form>
    </Modal>
  );
}

function DeleteNode({ node, onDone }: { node: Node; onDone: () => void }) {
  const [error, setError] = useState<unknown>(null);
  const go = async () => {
    try {
      await del(`api/nodes/${encodeURIComponent(node.id)}`);
      onDone();
    } catch (err) {
      setError(err);
    }
  };
  return (
    <Modal title={t("删除节点")} onClose={onDone}>
      <p class="warnline">{t("删除节点 {name}？该节点上的所有规则也会一起删除，且无法恢复。", { name: node.name })}</p>
      <Msg error={error} />
      <div class="row">
        <button type="button" class="danger" onClick={go}>
          {t("删除")}
        </button>
        <button type="button" onClick={onDone}>
          {t("取消")}
        </button>
      </div>
    </Modal>
  );
}

function Enroll({ onCreated }: { onCreated: () => void }) {
  const [name, setName] = useState("");
  const [hours, setHours] = useState(24);
  const [command, setCommand] = useState("");
  const [error, setError] = useState<unknown>(null);
  const submit = async (e: Event) => {
    e.preventDefault();
    setError(null);
    try {
      const r = await post<{ install_command: string }>("api/node-tokens", { name, hours });
      setCommand(r.install_command);
      onCreated();
    } catch (err) {
      setError(err);
    }
  };
  return (
    <section class="card" data-testid="enroll">
      <h2>{t("接入节点")}</h2>
      <form class="row wrap end" onSubmit={submit}>
        <label>
          {t("节点名称")}
          <input name="node_name" value={name} placeholder="new-node" onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label>
          {t("有效小时数")}
          <input
            name="hours"
            type="number"
            min={1}
            max={720}
            value={hours}
            onInput={(e) => setHours(parseInt(e.currentTarget.value, 10) || 24)}
          />
        </label>
        <button type="submit" class="primary">
          {t("生成安装命令")}
        </button>
      </form>
      <Msg error={error} />
      {command && (
        <div class="stack">
          <CopyBox text={command} label={t("安装命令（只显示一次）")} />
          <h3>{t("安装步骤")}</h3>
          <ol class="small">
            <li>{t("在节点上以 root 身份安装 ferrymesh-agent 程序。")}</li>
            <li>{t("在节点上运行上面的命令；Agent 注册后会出现在节点列表中。")}</li>
            <li>{t("Token 只能使用一次，过期后需要重新生成。")}</li>
          </ol>
        </div>
      )}
    </section>
  );
}

function Tokens({ tokens }: { tokens: NodeToken[] }) {
  const paging = usePaging();
  const now = Date.now();
  const columns: Column<NodeToken>[] = [
    { head: t("名称"), cell: (k) => k.name },
    {
      head: t("状态"),
      cell: (k) => {
        const used = k.used_count >= k.max_uses && k.max_uses > 0;
        const expired = Date.parse(k.expires_at) < now;
        return (
          <span class={`badge ${used || expired ? "offline" : "online"}`}>
            {used ? t("已使用") : expired ? t("已过期") : t("可用")}
          </span>
        );
      },
    },
    { head: t("创建时间"), cell: (k) => time(k.created_at) },
    { head: t("过期时间"), cell: (k) => time(k.expires_at) },
  ];
  return (
    <section class="card">
      <h2>{t("接入 Token")}</h2>
      <Table testid="tokens-table" columns={columns} page={paging.slice(tokens)} paging={paging} rowKey={(k) => k.id} />
    </section>
  );
}
