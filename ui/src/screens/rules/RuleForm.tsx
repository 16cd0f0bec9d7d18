import { useState } from "preact/hooks";
import { ApiError, HEALTH_CHECK_DEFAULT, post, put, type Node, type Rule, type User } from "../../api";
import { serverText, t } from "../../i18n";
import { bytes, localInput, parseBytes } from "../../format";
import { Modal, Msg } from "../../components/ui";
import { portSpan, portsCollide, ruleProblem, splitList, targetHostInput } from "../../validate";

interface TargetRow {
  host: string;
  port: string;
  weight: string;
}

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
  // The targets as typed; the first is the rule's target_host/target_port.
  const [targets, setTargets] = useState<TargetRow[]>(
    rule?.targets?.length
      ? rule.targets.map((x) => ({ host: x.host, port: String(x.port), weight: String(x.weight || 1) }))
      : [{ host: rule?.target_host ?? "", port: rule ? String(rule.target_port) : "", weight: "1" }],
  );
  const [balance, setBalance] = useState(rule?.balance || "failover");
  const hc0 = rule?.health_check ?? HEALTH_CHECK_DEFAULT;
  const [interval, setInterval_] = useState(String(hc0.interval_s || HEALTH_CHECK_DEFAULT.interval_s));
  const [timeout, setTimeout_] = useState(String(hc0.timeout_ms || HEALTH_CHECK_DEFAULT.timeout_ms));
  const [rise, setRise] = useState(String(hc0.rise || HEALTH_CHECK_DEFAULT.rise));
  const [fall, setFall] = useState(String(hc0.fall || HEALTH_CHECK_DEFAULT.fall));
  const [keepIP, setKeepIP] = useState(rule?.keep_client_ip ?? false);
  const several = targets.length > 1;
  const editTarget = (i: number, change: Partial<TargetRow>) =>
    setTargets(targets.map((x, j) => (j === i ? { ...x, ...change } : x)));
  const moveTarget = (i: number, by: number) => {
    const next = [...targets];
    [next[i], next[i + by]] = [next[i + by], next[i]];
    setTargets(next);
  };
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
    const list = targets.map((x) => ({
      host: targetHostInput(x.host),
      port: Number(x.port),
      weight: x.weight.trim() === "" ? 1 : Number(x.weight),
    }));
    const input = {
      name: name.trim(),
      node_id: nodeID,
      protocol,
      listen_port: listenPort,
      listen_port_end: listenPortEnd,
      target_host: list[0].host,
      target_port: list[0].port,
      source_cidrs: splitList(cidrs),
      targets: list,
      // A rule of one target is not balanced nor checked.
      balance: list.length > 1 ? balance : "",
      health_check:
        list.length > 1
          ? { interval_s: Number(interval), timeout_ms: Number(timeout), rise: Number(rise), fall: Number(fall) }
          : { interval_s: 0, timeout_ms: 0, rise: 0, fall: 0 },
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
    const { target_status: _status, ...stored } = rule ?? ({} as Partial<Rule>);
    const body: Partial<Rule> = {
      ...stored,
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
      keep_client_ip: keepIP,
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
        <fieldset class="span2 targets" data-testid="targets">
          <legend>
            {t("目标")} <span class="muted small">{t("IPv4、IPv6 地址或域名；可添加多个目标")}</span>
          </legend>
          {targets.map((x, i) => (
            <div class="row target-row" data-testid="target-row" key={i}>
              <input
                name={i === 0 ? "target_host" : `target_host_${i}`}
                aria-label={t("目标地址")}
                placeholder={t("目标地址")}
                value={x.host}
                onInput={(e) => editTarget(i, { host: e.currentTarget.value })}
              />
              <input
                name={i === 0 ? "target_port" : `target_port_${i}`}
                class="port"
                aria-label={t("目标端口")}
                placeholder={t("目标端口")}
                inputMode="numeric"
                value={x.port}
                onInput={(e) => editTarget(i, { port: e.currentTarget.value })}
              />
              {several && (
                <label class="inline small">
                  {t("权重")}
                  <input
                    name={`target_weight_${i}`}
                    class="weight"
                    inputMode="numeric"
                    value={x.weight}
                    onInput={(e) => editTarget(i, { weight: e.currentTarget.value })}
                  />
                </label>
              )}
              {several && (
                <>
                  <button type="button" class="small" title={t("上移")} aria-label={t("上移")} disabled={i === 0} data-testid="target-up" onClick={() => moveTarget(i, -1)}>
                    ↑
                  </button>
                  <button
                    type="button"
                    class="small"
                    title={t("下移")}
                    aria-label={t("下移")}
                    disabled={i === targets.length - 1}
                    data-testid="target-down"
                    onClick={() => moveTarget(i, 1)}
                  >
                    ↓
                  </button>
                  <button
                    type="button"
                    class="small danger"
                    title={t("移除")}
                    aria-label={t("移除")}
                    data-testid="target-remove"
                    onClick={() => setTargets(targets.filter((_, j) => j !== i))}
                  >
                    ✕
                  </button>
                </>
              )}
            </div>
          ))}
          {targets.length < 16 && (
            <button
              type="button"
              data-testid="target-add"
              onClick={() => setTargets([...targets, { host: "", port: targets[targets.length - 1].port, weight: "1" }])}
            >
              {t("添加目标")}
            </button>
          )}
          {several && (
            <div class="grid2" data-testid="balance-settings">
              <label>
                {t("负载均衡")}
                <select name="balance" value={balance} onChange={(e) => setBalance(e.currentTarget.value)}>
                  <option value="failover">{t("主备（按顺序，第一个健康的目标）")}</option>
                  <option value="round_robin">{t("轮询（按权重）")}</option>
                  <option value="source_hash">{t("源地址哈希（同一客户端固定目标）")}</option>
                </select>
              </label>
              <label>
                {t("检查间隔（秒）")}
                <input name="interval_s" inputMode="numeric" value={interval} onInput={(e) => setInterval_(e.currentTarget.value)} />
              </label>
              <label>
                {t("检查超时（毫秒）")}
                <input name="timeout_ms" inputMode="numeric" value={timeout} onInput={(e) => setTimeout_(e.currentTarget.value)} />
              </label>
              <label>
                {t("连续成功几次恢复")}
                <input name="rise" inputMode="numeric" value={rise} onInput={(e) => setRise(e.currentTarget.value)} />
              </label>
              <label>
                {t("连续失败几次摘除")}
                <input name="fall" inputMode="numeric" value={fall} onInput={(e) => setFall(e.currentTarget.value)} />
              </label>
            </div>
          )}
        </fieldset>
        <label class="span2 inline" data-testid="keep-client-ip">
          <input
            type="checkbox"
            name="keep_client_ip"
            checked={keepIP}
            onChange={(e) => setKeepIP(e.currentTarget.checked)}
          />
          {t("保留客户端地址")}{" "}
          <span class="muted small">{t("目标看到客户端的真实地址；目标的回程必须经过本节点，否则连接无回应")}</span>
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
