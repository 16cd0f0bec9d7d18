import { useState } from "preact/hooks";
import { del, diagnosticsPath, get, isAdmin, post, put, type DiagnosisReport, type Node, type NodeToken, type User } from "../api";
import { t } from "../i18n";
import { ago, bytes, pct, rate, time } from "../format";
import { Bar, CopyBox, Loading, Modal, Msg, usePoll } from "../components/ui";

export function Nodes({ user }: { user: User }) {
  const admin = isAdmin(user);
  const [nodes, setNodes] = useState<Node[] | null>(null);
  const [version, setVersion] = useState(0);
  const [diag, setDiag] = useState<DiagnosisReport | null>(null);
  const [tokens, setTokens] = useState<NodeToken[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [renaming, setRenaming] = useState<Node | null>(null);
  const [deleting, setDeleting] = useState<Node | null>(null);

  const load = () => {
    get<{ items: Node[] }>("api/nodes")
      .then((r) => setNodes(r.items))
      .catch(setError);
    get<{ rule_version: number }>("api/rules")
      .then((r) => setVersion(r.rule_version))
      .catch(() => {});
    get<DiagnosisReport>(diagnosticsPath("summary"))
      .then(setDiag)
      .catch(() => {});
    if (admin)
      get<{ items: NodeToken[] }>("api/node-tokens")
        .then((r) => setTokens(r.items))
        .catch(setError);
  };
  usePoll(load, 30000);

  if (!nodes) return error ? <Msg error={error} /> : <Loading />;
  const trends = new Map((diag?.nodes ?? []).map((n) => [n.node_id, n.trend]));
  const trend = (id: string) => trends.get(id);

  return (
    <div class="stack">
      <Msg error={error} />
      <section class="card">
        {nodes.length === 0 ? (
          <p class="muted">{t("还没有节点。先生成安装命令，在节点上运行。")}</p>
        ) : (
          <div class="table-wrap">
            <table data-testid="nodes-table">
              <thead>
                <tr>
                  <th>{t("名称")}</th>
                  <th>{t("状态")}</th>
                  <th>{t("最后心跳")}</th>
                  <th>{t("Agent 版本")}</th>
                  <th>{t("地址")}</th>
                  <th>{t("防火墙模式")}</th>
                  <th>{t("规则同步")}</th>
                  <th>{t("内存")}</th>
                  <th>{t("磁盘")}</th>
                  <th>conntrack</th>
                  <th>{t("网络速率")}</th>
                  {admin && <th>{t("操作")}</th>}
                </tr>
              </thead>
              <tbody>
                {nodes.map((n) => {
                  const m = n.last_metrics;
                  const tr = trend(n.id);
                  return (
                    <tr key={n.id}>
                      <td>
                        <strong>{n.name}</strong>
                        <div class="muted small">{n.hostname}</div>
                      </td>
                      <td>
                        <span class={`badge ${n.status}`}>{n.status === "online" ? t("在线") : t("离线")}</span>
                      </td>
                      <td title={time(n.last_seen_at)}>{ago(n.last_seen_at)}</td>
                      <td>{n.agent_version || "–"}</td>
                      <td class="small">
                        {n.public_ip || "–"}
                        {(n.private_ips ?? []).length > 0 && <div class="muted">{(n.private_ips ?? []).join(", ")}</div>}
                      </td>
                      <td>{n.firewall_mode || "–"}</td>
                      <td>
                        <span class={`badge ${n.rule_version === version ? "online" : "offline"}`}>
                          {n.rule_version === version ? t("已同步") : t("未同步")}
                        </span>
                        <div class="muted small">
                          v{n.rule_version} / v{version}
                        </div>
                      </td>
                      <td>
                        <Bar value={pct(m.memory_used, m.memory_total)} />
                        <div class="muted small">
                          {bytes(m.memory_used)} / {bytes(m.memory_total)}
                        </div>
                      </td>
                      <td>
                        <Bar value={pct(m.disk_used, m.disk_total)} />
                        <div class="muted small">
                          {bytes(m.disk_used)} / {bytes(m.disk_total)}
                        </div>
                      </td>
                      <td>
                        <Bar value={pct(m.conntrack_count, m.conntrack_max)} />
                        <div class="muted small">
                          {m.conntrack_count} / {m.conntrack_max}
                        </div>
                      </td>
                      <td class="small">
                        ↓ {rate(tr?.net_in_bytes_per_sec ?? 0)}
                        <br />↑ {rate(tr?.net_out_bytes_per_sec ?? 0)}
                      </td>
                      {admin && (
                        <td class="actions">
                          <button type="button" onClick={() => setRenaming(n)}>
                            {t("重命名")}
                          </button>
                          <button type="button" class="danger" onClick={() => setDeleting(n)}>
                            {t("删除")}
                          </button>
                        </td>
                      )}
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </section>
      {admin && <Enroll onCreated={load} />}
      {admin && <Tokens tokens={tokens} />}
      {renaming && <Rename node={renaming} onDone={() => (setRenaming(null), load())} />}
      {deleting && <DeleteNode node={deleting} onDone={() => (setDeleting(null), load())} />}
    </div>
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
  const now = Date.now();
  return (
    <section class="card">
      <h2>{t("接入 Token")}</h2>
      {tokens.length === 0 ? (
        <p class="muted">{t("暂无数据")}</p>
      ) : (
        <div class="table-wrap">
          <table data-testid="tokens-table">
            <thead>
              <tr>
                <th>{t("名称")}</th>
                <th>{t("状态")}</th>
                <th>{t("创建时间")}</th>
                <th>{t("过期时间")}</th>
              </tr>
            </thead>
            <tbody>
              {tokens.map((k) => {
                const used = k.used_count >= k.max_uses && k.max_uses > 0;
                const expired = Date.parse(k.expires_at) < now;
                return (
                  <tr key={k.id}>
                    <td>{k.name}</td>
                    <td>
                      <span class={`badge ${used || expired ? "offline" : "online"}`}>
                        {used ? t("已使用") : expired ? t("已过期") : t("可用")}
                      </span>
                    </td>
                    <td>{time(k.created_at)}</td>
                    <td>{time(k.expires_at)}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
