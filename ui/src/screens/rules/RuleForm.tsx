import { useState } from "preact/hooks";
import { ApiError, post, put, type Node, type Rule, type User } from "../../api";
import { serverText, t } from "../../i18n";
import { bytes, localInput, parseBytes } from "../../format";
import { Modal, Msg } from "../../components/ui";
import { portSpan, portsCollide, ruleProblem, splitList, targetHostInput } from "../../validate";

// Creates a rule (rule null) or edits one; a clash of listening ports on the
// chosen node is pointed out before saving, the server has the last word.
export function RuleForm({
  rule,
  rules,
  nodes,
  users,
  admin,
  onDone,
}: {
  rule: Rule | null;
  rules: Rule[];
  nodes: Node[];
  users: User[];
  admin: boolean;
  onDone: (saved: boolean) => void;
}) {
  const [name, setName] = useState(rule?.name ?? "");
  const [nodeID, setNodeID] = useState(rule?.node_id ?? nodes[0]?.id ?? "");
  const [protocol, setProtocol] = useState(rule?.protocol ?? "tcp");
  const [listen, setListen] = useState(rule ? String(rule.listen_port) : "");
  const [listenEnd, setListenEnd] = useState(rule?.listen_port_end ? String(rule.listen_port_end) : "");
  const [maxConns, setMaxConns] = useState(String(rule?.max_connections ?? 0));
  const [maxPerIP, setMaxPerIP] = useState(String(rule?.max_connections_per_ip ?? 0));
  const [bandwidth, setBandwidth] = useState(String(rule?.bandwidth_limit ?? 0));
  const [host, setHost] = useState(rule?.target_host ?? "");
  const [tport, setTport] = useState(rule ? String(rule.target_port) : "");
  const [cidrs, setCidrs] = useState((rule?.source_cidrs ?? []).join("\n"));
  const [expire, setExpire] = useState(localInput(rule?.expire_at));
  const [limit, setLimit] = useState(rule ? String(rule.traffic_limit) : "0");
  const [resetDay, setResetDay] = useState(String(rule?.quota_reset_day ?? 0));
  const [desc, setDesc] = useState(rule?.description ?? "");
  const [tags, setTags] = useState((rule?.tags ?? []).join(", "));
  const [owner, setOwner] = useState(rule?.user_id ?? "");
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  const listenPort = Number(listen);
  const listenPortEnd = listenEnd.trim() === "" ? 0 : Number(listenEnd);
  const clash = rules.find(
    (r) =>
      r.id !== rule?.id &&
      r.node_id === nodeID &&
      portsCollide(r, { protocol, listen_port: listenPort, listen_port_end: listenPortEnd }),
  );
  // A refusal for a port conflict (409) is shown at the port fields.
  const portError = error instanceof ApiError && error.status === 409 ? error : null;

  const submit = async (e: Event) => {
    e.preventDefault();
    const input = {
      name: name.trim(),
      node_id: nodeID,
      protocol,
      listen_port: listenPort,
      listen_port_end: listenPortEnd,
      target_host: targetHostInput(host),
      target_port: Number(tport),
      source_cidrs: splitList(cidrs),
    };
    const problem = ruleProblem(input);
    if (problem) {
      setError(t(problem[0], problem[1]));
      return;
    }
    const trafficLimit = limit.trim() === "" ? 0 : parseBytes(limit);
    if (trafficLimit === null) {
      setError(t("流量限额必须是字节数，可带单位，如 10GiB"));
      return;
    }
    const count = (s: string) => (s.trim() === "" ? 0 : Number(s));
    const conns = count(maxConns);
    const perIP = count(maxPerIP);
    if (![conns, perIP].every((n) => Number.isInteger(n) && n >= 0 && n <= 1000000)) {
      setError(t("连接数限制必须在 0 到 1000000 之间"));
      return;
    }
    const rateLimit = bandwidth.trim() === "" ? 0 : parseBytes(bandwidth);
    if (rateLimit === null || (rateLimit !== 0 && (rateLimit < 8192 || rateLimit > 4000000000))) {
      setError(t("带宽限制必须为 0 或 8KiB 到 4000000000 字节/秒"));
      return;
    }
    const body: Partial<Rule> = {
      ...(rule ?? {}),
      ...input,
      enabled: rule ? rule.enabled : true,
      traffic_limit: trafficLimit,
      max_connections: conns,
      max_connections_per_ip: perIP,
      bandwidth_limit: Math.round(rateLimit),
      quota_reset_day: Number(resetDay),
      description: desc,
      tags: tags
        .split(",")
        .map((x) => x.trim())
        .filter((x) => x !== ""),
      user_id: owner,
      expire_at: expire ? new Date(expire).toISOString() : undefined,
    };
    setBusy(true);
    setError(null);
    try {
      if (rule) await put(`api/rules/${encodeURIComponent(rule.id)}`, body);
      else await post("api/rules", body);
      onDone(true);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Modal title={rule ? t("编辑规则") : t("新建规则")} onClose={() => onDone(false)}>
      <form class="grid2" onSubmit={submit} noValidate data-testid="rule-form">
        <label>
          {t("名称")}
          <input name="name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label>
          {t("节点")}
          <select name="node_id" value={nodeID} onChange={(e) => setNodeID(e.currentTarget.value)}>
            {nodes.map((n) => (
              <option key={n.id} value={n.id}>
                {n.name}
              </option>
            ))}
            {/* A rule stays on a node its owner may no longer list. */}
            {rule && !nodes.some((n) => n.id === rule.node_id) && <option value={rule.node_id}>{rule.node_id}</option>}
          </select>
        </label>
        <label>
          {t("协议")}
          <select name="protocol" value={protocol} onChange={(e) => setProtocol(e.currentTarget.value)}>
            <option value="tcp">tcp</option>
            <option value="udp">udp</option>
            <option value="both">both</option>
          </select>
        </label>
        <label>
          {t("监听端口")}
          <input name="listen_port" inputMode="numeric" value={listen} onInput={(e) => setListen(e.currentTarget.value)} />
          {portError && (
            <span class="msg error small" role="alert" data-testid="port-conflict">
              {serverText(portError.message)}
            </span>
          )}
        </label>
        <label>
          {t("监听端口结束（可选）")} <span class="muted small">{t("端口范围，最多 1000 个")}</span>
          <input
            name="listen_port_end"
            inputMode="numeric"
            value={listenEnd}
            onInput={(e) => setListenEnd(e.currentTarget.value)}
          />
        </label>
        <label>
          {t("目标地址")} <span class="muted small">{t("IPv4、IPv6 地址或域名")}</span>
          <input name="target_host" value={host} onInput={(e) => setHost(e.currentTarget.value)} />
        </label>
        <label>
          {t("目标端口")}
          <input name="target_port" inputMode="numeric" value={tport} onInput={(e) => setTport(e.currentTarget.value)} />
        </label>
        <label class="span2">
          {t("来源 CIDR")} <span class="muted small">{t("每行一个，留空表示不限制")}</span>
          <textarea name="source_cidrs" rows={3} value={cidrs} onInput={(e) => setCidrs(e.currentTarget.value)} />
        </label>
        <label>
          {t("过期时间（可选）")}
          <input name="expire_at" type="datetime-local" value={expire} onInput={(e) => setExpire(e.currentTarget.value)} />
        </label>
        <label>
          {t("流量限额（字节，0 不限）")}{" "}
          <span class="muted small">
            {t("可带单位，如 10GiB")}
            {(parseBytes(limit) ?? 0) > 0 && ` = ${bytes(parseBytes(limit)!)}`}
          </span>
          <input name="traffic_limit" value={limit} onInput={(e) => setLimit(e.currentTarget.value)} />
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
          {t("最大连接数（0 不限）")}
          <input name="max_connections" inputMode="numeric" value={maxConns} onInput={(e) => setMaxConns(e.currentTarget.value)} />
        </label>
        <label>
          {t("单 IP 最大连接数（0 不限）")}
          <input
            name="max_connections_per_ip"
            inputMode="numeric"
            value={maxPerIP}
            onInput={(e) => setMaxPerIP(e.currentTarget.value)}
          />
        </label>
        <label>
          {t("带宽限制（每方向，字节/秒，0 不限）")}{" "}
          <span class="muted small">
            {t("可带单位，如 10MiB")}
            {(parseBytes(bandwidth) ?? 0) > 0 && ` = ${bytes(parseBytes(bandwidth)!)}/s`}
          </span>
          <input name="bandwidth_limit" value={bandwidth} onInput={(e) => setBandwidth(e.currentTarget.value)} />
        </label>
        <label>
          {t("描述")}
          <input name="description" value={desc} onInput={(e) => setDesc(e.currentTarget.value)} />
        </label>
        <label>
          {t("标签")} <span class="muted small">{t("逗号分隔")}</span>
          <input name="tags" value={tags} onInput={(e) => setTags(e.currentTarget.value)} />
        </label>
        {admin && (
          <label>
            {t("所有者")}
            <select name="user_id" value={owner} onChange={(e) => setOwner(e.currentTarget.value)}>
              <option value="">{t("（默认：自己）")}</option>
              {users.map((u) => (
                <option key={u.id} value={u.id}>
                  {u.username}
                </option>
              ))}
            </select>
          </label>
        )}
        {clash && (
          <p class="msg warn span2" data-testid="port-clash">
            {t("该节点的 {port} 端口已被规则 {name} 使用", { port: portSpan(clash), name: clash.name })}
          </p>
        )}
        <div class="span2">
          <Msg error={portError ? null : error} />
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
