// Chinese first, English on request. Interface texts are written in Chinese
// in the code and looked up here for English; the panel's own fixed
// sentences (finding titles, summaries, likely causes, error messages) are
// translated the same way. Details the panel fills in are shown as sent.

export type Lang = "zh" | "en";

const KEY = "ferrymesh.lang";
let current: Lang = readLang();
const listeners = new Set<() => void>();

function readLang(): Lang {
  try {
    return localStorage.getItem(KEY) === "en" ? "en" : "zh";
  } catch {
    return "zh";
  }
}

export function lang(): Lang {
  return current;
}

export function setLang(l: Lang) {
  current = l;
  try {
    localStorage.setItem(KEY, l);
  } catch {
    /* private mode: the choice lasts for this page only */
  }
  document.documentElement.lang = l === "en" ? "en" : "zh-CN";
  listeners.forEach((fn) => fn());
}

export function onLang(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// t("共 {n} 条", { n: 3 }) — the Chinese text is the key.
export function t(zh: string, args?: Record<string, string | number>): string {
  let s = current === "en" ? (EN[zh] ?? zh) : zh;
  if (args) for (const [k, v] of Object.entries(args)) s = s.split(`{${k}}`).join(String(v));
  return s;
}

// A finding's title: by its code in English, else as sent.
export function findingTitle(code: string, title: string, titleEn?: string): string {
  if (current !== "en") return title;
  return titleEn || (FINDING_EN[code] ?? EN[title] ?? title);
}

// A text the panel sent: translated when it is one of its fixed sentences.
export function serverText(s: string): string {
  if (current !== "en") return s;
  if (EN[s]) return EN[s];
  // "中文说明 (English text)": the panel's bilingual messages.
  const both = /^[^()]*[\u4e00-\u9fff][^()]*\s\(([^()]+)\)$/.exec(s);
  if (both) return both[1];
  if (s.startsWith("login locked until ")) return s;
  const conflict = /^端口冲突：与规则 (.*) \(([^()]*)\) 重叠$/.exec(s);
  if (conflict) return `Port conflict: overlaps rule ${conflict[1]} (${conflict[2]})`;
  return s;
}

const FINDING_EN: Record<string, string> = {
  "node.offline": "Node offline",
  "agent.error": "Agent reported an error",
  "conntrack.full": "conntrack near its limit",
  "conntrack.high": "conntrack usage high",
  "memory.high": "Node memory pressure high",
  "tcp.retrans": "TCP retransmissions high",
  "conntrack.rising": "conntrack rising fast",
  "tcp.retrans_delta": "Recent TCP retransmissions high",
  "rule.node_missing": "Rule's node does not exist",
  "rule.node_offline": "Rule's node is offline",
  "rule.apply_pending": "Rule waiting for delivery",
  "rule.apply_failed": "Rule failed to apply",
  "rule.connections_refused": "Connection limits refused new connections",
  "rule.apply_stale": "Rule apply state is stale",
  "rule.dry_run": "Rule is in dry-run",
  "rule.target_tcp_failed": "Target TCP check failed",
  "rule.target_udp_probe": "UDP probe unconfirmed",
  "rule.no_counter": "No counters for the rule yet",
  "rule.counter_stale": "Rule counters are stale",
  "rule.no_traffic": "Rule has no hits yet",
  "rule.counter_packets_no_bytes": "Rule counters look wrong",
  "target.ip_changed": "Target address changed",
  "node.forwarding_off": "IP forwarding is off",
  "node.forward_blocked": "Another firewall drops forwarded traffic",
  "conntrack.drops": "Conntrack drops connections",
  "rule.target_unreplied": "Target does not answer",
  "rule.no_route": "No route to the target",
  "rule.target_down": "Rule target down",
  "rule.targets_all_down": "All targets of the rule are down",
};

const EN: Record<string, string> = {
  // Server sentences: summaries and likely causes.
  "规则的全部目标都未通过健康检查，节点仍向全部目标转发；优先检查各目标服务和目标防火墙。":
    "No target of the rule passes its health checks; the node still forwards to all of them. Check each target's service and firewall first.",
  "节点离线，规则状态无法确认": "Node offline; rule state cannot be confirmed",
  "节点健康，当前没有明显瓶颈": "Node healthy; no obvious bottleneck",
  "规则已停用，不会参与转发。": "The rule is disabled and does not forward.",
  "规则绑定的节点不存在，无法下发。": "The rule's node does not exist; it cannot be delivered.",
  "节点离线或 Agent 心跳中断，先恢复节点连通性。":
    "The node is offline or its agent stopped sending heartbeats; restore its connectivity first.",
  "nftables 规则应用失败，优先查看 apply message 和 Agent 权限。":
    "Applying the nftables rules failed; check the apply message and the agent's permissions first.",
  "目标 TCP 服务不可达，优先检查目标服务、防火墙和目标地址解析。":
    "The target TCP service is unreachable; check the target service, firewalls and address resolution first.",
  "目标域名近期解析到新 IP，若转发突然变慢，优先检查新目标 IP 的链路和服务状态。":
    "The target name recently resolved to a new IP; if forwarding slowed down, check the path to and service on the new IP first.",
  "节点 conntrack 使用率较高，新连接建立可能变慢或失败。":
    "The node's conntrack usage is high; new connections may be slow or fail.",
  "节点 conntrack 压力较高，新连接建立可能变慢或失败。":
    "The node's conntrack is under pressure; new connections may be slow or fail.",
  "节点累计 TCP 重传偏高，更像链路质量、目标端拥塞或跨网路由问题。":
    "The node's TCP retransmissions are high overall; more likely link quality, target congestion or cross-network routing.",
  "近期 TCP 重传偏高，更像链路质量、目标端拥塞或跨网路由问题。":
    "Recent TCP retransmissions are high; more likely link quality, target congestion or cross-network routing.",
  "规则已应用但没有命中流量，优先检查云安全组、公网端口、源 CIDR 和访问入口。":
    "The rule is applied but has no hits; check cloud security groups, the public port, source CIDRs and the entry point first.",
  "规则近期有流量命中，当前未发现明确瓶颈；继续观察速率和节点趋势。":
    "The rule has recent traffic and no clear bottleneck; keep watching rates and node trends.",
  "暂无足够趋势样本，等待更多 Agent 心跳和 counter 数据。":
    "Not enough trend samples yet; waiting for more agent heartbeats and counter data.",
  // Server error messages.
  "用户名或密码错误": "Wrong user name or password",
  "两步验证码错误": "Wrong verification code",
  "两步验证码已使用，请等待下一组验证码": "Code already used; wait for the next one",
  "创建会话失败": "Could not create the session",
  "登录已失效": "Your sign-in is no longer valid",
  "密码错误": "Wrong password",
  "生成两步验证密钥失败": "Could not generate a secret",
  "请先生成两步验证密钥": "Generate a secret first",
  "两步验证密钥已过期，请重新生成": "The secret expired; generate a new one",
  "验证码错误": "Wrong verification code",
  "用户不存在": "User does not exist",
  "来源校验失败": "Origin check failed",
  "创建节点 Token 失败": "Could not create the node token",
  // Client texts.
  "网络错误，无法连接面板": "Network error: cannot reach the panel",
  "面板返回了无法识别的内容": "The panel sent a reply that could not be read",
  "登录": "Sign in",
  "登录 FerryMesh": "Sign in to FerryMesh",
  "端口转发控制面板": "Port forwarding control panel",
  "用户名": "User name",
  "密码": "Password",
  "两步验证码（可选）": "Verification code (optional)",
  "登录中…": "Signing in…",
  "尝试次数过多，登录已锁定，{s} 秒后可重试": "Too many attempts; sign-in is locked, try again in {s} s",
  "退出": "Sign out",
  "概览": "Dashboard",
  "节点": "Nodes",
  "规则": "Rules",
  "诊断": "Diagnosis",
  "用户": "Users",
  "审计": "Audit log",
  "告警": "Alerts",
  "账户": "Account",
  "加载中…": "Loading…",
  "暂无数据": "No data",
  "保存": "Save",
  "取消": "Cancel",
  "删除": "Delete",
  "编辑": "Edit",
  "重命名": "Rename",
  "关闭": "Close",
  "复制": "Copy",
  "修复": "Fix",
  "节点未开启 IP 转发，规则虽已应用，内核不会转发任何连接；按诊断中的修复命令开启 net.ipv4.ip_forward。":
    "IP forwarding is off on the node: the rule is applied but the kernel forwards no connection; turn on net.ipv4.ip_forward with the fix shown in the diagnosis.",
  "有新连接但没有转发流量：节点上其他防火墙的 forward 链在 DNAT 之后丢弃了连接，按诊断中的修复命令放行 FerryMesh 的连接标记。":
    "New connections but no forwarded traffic: another firewall's forward chain on the node drops them after DNAT; accept FerryMesh's connection mark with the fix shown in the diagnosis.",
  "节点上其他防火墙的 forward 链会丢弃转发的连接，按诊断中的修复命令放行 FerryMesh 的连接标记。":
    "Another firewall's forward chain on the node drops forwarded connections; accept FerryMesh's connection mark with the fix shown in the diagnosis.",
  "节点没有到目标地址的路由，连接无法送达目标；检查节点的路由表。":
    "The node has no route to the target address, so connections cannot reach it; check the node's routing table.",
  "经节点转发的连接超过 10 秒没有收到目标回应，检查目标服务、目标防火墙和目标的回程路由。":
    "Connections forwarded by the node got no answer from the target for over 10 s; check the target service, its firewall and its return route.",
  "节点 conntrack 在丢弃连接，新连接可能失败；按诊断中的修复命令调大 nf_conntrack_max。":
    "The node's conntrack is dropping connections and new ones may fail; raise nf_conntrack_max with the fix shown in the diagnosis.",
  "无法转发": "Not forwarding",
  "已复制": "Copied",
  "请手动复制（已选中）": "Copy it by hand (selected)",
  "确认": "Confirm",
  "刷新": "Refresh",
  "名称": "Name",
  "状态": "State",
  "在线": "online",
  "离线": "offline",
  "启用": "Enabled",
  "停用": "Disabled",
  "是": "yes",
  "否": "no",
  "从不": "never",
  "无": "none",
  "操作": "Actions",
  "创建时间": "Created",
  "过期时间": "Expires",
  // Dashboard.
  "节点数": "Nodes",
  "在线节点": "Online nodes",
  "规则数": "Rules",
  "启用规则": "Enabled rules",
  "规则版本": "Rule version",
  "严重": "Critical",
  "警告": "Warning",
  "提示": "Info",
  "发现的问题": "Findings",
  "节点健康": "Node health",
  "健康度": "Health",
  "节点负载": "Node load",
  "规则流量": "Rule traffic",
  "1 小时": "1 h",
  "24 小时": "24 h",
  "7 天": "7 d",
  "30 天": "30 d",
  "暂无历史数据": "No history yet",
  "每 30 秒自动刷新，页面隐藏时暂停": "Refreshes every 30 s, paused while the tab is hidden",
  "负载": "Load",
  "CPU %": "CPU %",
  "内存 %": "Memory %",
  "入站 B/s": "In B/s",
  "出站 B/s": "Out B/s",
  "字节": "Bytes",
  "包": "Packets",
  "连接": "connections",
  "选择节点": "Choose a node",
  "选择规则": "Choose a rule",
  "没有发现问题": "No findings",
  // Nodes.
  "Agent 版本": "Agent version",
  "最后心跳": "Last seen",
  "地址": "Addresses",
  "防火墙模式": "Firewall mode",
  "规则同步": "Rules in sync",
  "已同步": "caught up",
  "未同步": "behind",
  "内存": "Memory",
  "磁盘": "Disk",
  "网络速率": "Network rate",
  "接入节点": "Enroll a node",
  "节点名称": "Node name",
  "有效小时数": "Valid for (hours)",
  "生成安装命令": "Create install command",
  "安装命令（只显示一次）": "Install command (shown only once)",
  "安装步骤": "Installation steps",
  "在节点上以 root 身份安装 ferrymesh-agent 程序。": "Install the ferrymesh-agent program on the node as root.",
  "在节点上运行上面的命令；Agent 注册后会出现在节点列表中。":
    "Run the command above on the node; after registering, the agent appears in the node list.",
  "Token 只能使用一次，过期后需要重新生成。": "The token works once; create a new one after it expires.",
  "接入 Token": "Enrollment tokens",
  "已使用": "used",
  "已过期": "expired",
  "可用": "usable",
  "删除节点": "Delete node",
  "删除节点 {name}？该节点上的所有规则也会一起删除，且无法恢复。":
    "Delete node {name}? All rules on this node are deleted with it, and this cannot be undone.",
  "新名称": "New name",
  "还没有节点。先生成安装命令，在节点上运行。": "No nodes yet. Create an install command and run it on a node.",
  // Rules.
  "新建规则": "New rule",
  "编辑规则": "Edit rule",
  "协议": "Protocol",
  "监听端口": "Listen port",
  "监听端口结束（可选）": "Listen port end (optional)",
  "端口范围，最多 1000 个": "a port range, at most 1000 ports",
  "监听端口结束必须在监听端口与 65535 之间": "The listen port end must lie between the listen port and 65535",
  "端口范围最多 1000 个端口": "A port range holds at most 1000 ports",
  "目标端口范围超出 65535": "The target port range goes beyond 65535",
  "最大连接数（0 不限）": "Max connections (0 for none)",
  "单 IP 最大连接数（0 不限）": "Max connections per IP (0 for none)",
  "带宽限制（每方向，字节/秒，0 不限）": "Bandwidth limit (per direction, bytes/s, 0 for none)",
  "可带单位，如 10MiB": "units allowed, e.g. 10MiB",
  "连接数限制必须在 0 到 1000000 之间": "Connection limits must be between 0 and 1000000",
  "带宽限制必须为 0 或 8KiB 到 4000000000 字节/秒": "The bandwidth limit must be 0 or 8KiB to 4000000000 bytes/s",
  "限制": "Limits",
  "拒绝": "refused",
  "≤{n} 连接": "≤{n} conn",
  "≤{n}/IP": "≤{n}/IP",
  "目标": "Target",
  "目标地址": "Target host",
  "IPv4、IPv6 地址或域名": "IPv4 or IPv6 address, or host name",
  "目标端口": "Target port",
  "目标 IP": "Target IP",
  "IPv4、IPv6 地址或域名；可添加多个目标": "IPv4 or IPv6 address, or host name; add more for balancing and failover",
  "权重": "Weight",
  "上移": "Move up",
  "下移": "Move down",
  "移除": "Remove",
  "添加目标": "Add target",
  "负载均衡": "Balancing",
  "主备（按顺序，第一个健康的目标）": "Failover (the first healthy target in order)",
  "轮询（按权重）": "Round robin (by weight)",
  "源地址哈希（同一客户端固定目标）": "Source hash (one client keeps one target)",
  "检查间隔（秒）": "Check interval (s)",
  "检查超时（毫秒）": "Check timeout (ms)",
  "连续成功几次恢复": "Passes to come back (rise)",
  "连续失败几次摘除": "Failures to take out (fall)",
  "保留客户端地址": "Keep the client's address",
  "目标看到客户端的真实地址；目标的回程必须经过本节点，否则连接无回应":
    "Targets see the client's real address; their replies must route back through this node, or connections go unanswered",
  "尚未检查": "Not checked yet",
  "健康": "Healthy",
  "不可达": "Down",
  "自 {t}": "since {t}",
  "最多 16 个目标": "At most 16 targets",
  "请填写第 {n} 个目标的地址": "Enter the host of target {n}",
  "第 {n} 个目标的端口必须在 1 到 65535 之间": "The port of target {n} must be between 1 and 65535",
  "第 {n} 个目标的权重必须在 1 到 100 之间": "The weight of target {n} must be between 1 and 100",
  "目标 {t} 重复": "Target {t} is listed twice",
  "多个目标的规则只能监听一个端口，不能使用端口范围": "A rule with several targets listens on one port, not a port range",
  "检查间隔必须在 1 到 300 秒之间": "The check interval must be between 1 and 300 s",
  "检查超时必须在 100 到 10000 毫秒之间": "The check timeout must be between 100 and 10000 ms",
  "恢复与判定失败次数必须在 1 到 10 之间": "Rise and fall must be between 1 and 10",
  "来源 CIDR": "Source CIDRs",
  "每行一个，留空表示不限制": "One per line; empty allows everyone",
  "流量": "Traffic",
  "速率": "Rate",
  "计数": "Counters",
  "应用状态": "Apply state",
  "错误": "Error",
  "所有者": "Owner",
  "描述": "Description",
  "标签": "Tags",
  "逗号分隔": "comma-separated",
  "流量限额（字节，0 不限）": "Traffic limit (bytes, 0 for none)",
  "过期时间（可选）": "Expires at (optional)",
  "删除规则": "Delete rule",
  "删除规则 {name}？": "Delete rule {name}?",
  "请填写规则名称": "Enter a rule name",
  "请选择节点": "Choose a node",
  "协议必须是 tcp、udp 或 both": "Protocol must be tcp, udp or both",
  "端口必须在 1 到 65535 之间": "Ports must be between 1 and 65535",
  "请填写目标地址": "Enter a target host",
  "无效的来源 CIDR：{c}": "Invalid source CIDR: {c}",
  "该节点的 {port} 端口已被规则 {name} 使用": "Port {port} on this node is already used by rule {name}",
  "还没有规则。": "No rules yet.",
  "等待下发": "pending",
  "已应用": "applied",
  "应用失败": "error",
  "配额已用完": "quota exceeded",
  "已停用": "disabled",
  "流量配额": "Traffic quota",
  "不限": "unlimited",
  "可带单位，如 10GiB": "units allowed, e.g. 10GiB",
  "流量限额必须是字节数，可带单位，如 10GiB": "The traffic limit must be a byte amount, units allowed, e.g. 10GiB",
  "配额重置日": "Quota reset day",
  "每月该日 0 点（面板时区）清零": "used traffic returns to zero at 00:00 on that day (panel's time zone)",
  "不自动重置": "No automatic reset",
  "每月 {d} 日": "Day {d} of each month",
  "每月 {d} 日重置": "resets on day {d}",
  "流量配额：{name}": "Traffic quota: {name}",
  "已用 {used} 字节，限额 {limit} 字节；统计起点：{since}": "Used {used} bytes of {limit}; counted since {since}",
  "重置流量": "Reset traffic",
  "已用量清零，规则恢复下发": "Used traffic goes to zero and the rule is delivered again",
  "修正已用量": "Correct used traffic",
  "字节，可带单位，如 10GiB": "bytes, units allowed, e.g. 10GiB",
  "已用量必须是字节数，可带单位，如 10GiB": "Used traffic must be a byte amount, units allowed, e.g. 10GiB",
  "永不过期": "never",
  "（默认：自己）": "(default: me)",
  // Diagnosis.
  "全部问题": "All findings",
  "节点诊断": "Node diagnosis",
  "规则诊断": "Rule diagnosis",
  "可能原因": "Likely cause",
  "趋势": "Trend",
  "窗口 {s} 秒，样本 {n} 个": "window {s} s, {n} samples",
  "conntrack 变化": "conntrack change",
  "TCP 重传比例": "TCP retransmission ratio",
  "入站": "in",
  "出站": "out",
  "规则集预览": "Ruleset preview",
  "探测": "Probes",
  "延迟": "latency",
  "成功": "ok",
  "失败": "failed",
  "目标地址历史": "Target address history",
  "生成于 {t}": "Generated at {t}",
  // Alerts.
  "未设置": "not set",
  "已保存": "stored",
  "清除": "remove",
  "启用 Webhook": "Enable webhook",
  "http 或 https；不跟随重定向": "http or https; redirects are not followed",
  "签名密钥": "Signing secret",
  "用于 X-FerryMesh-Signature（HMAC-SHA256）；留空保持不变": "for X-FerryMesh-Signature (HMAC-SHA256); leave empty to keep",
  "启用 Telegram": "Enable Telegram",
  "留空保持不变": "leave empty to keep",
  "数字 ID 或 @频道名": "numeric id or @channel",
  "API 地址": "API base URL",
  "留空使用 https://api.telegram.org": "empty: https://api.telegram.org",
  "告警设置已保存": "Alert settings saved",
  "发送测试消息": "Send a test message",
  "使用已保存的设置，向每个已启用的通道发送一条测试消息（最多等待 10 秒）。":
    "Sends a test message to each enabled channel with the saved settings (waits at most 10 s).",
  "发送测试": "Send test",
  "发送中…": "Sending…",
  "发送成功": "delivered",
  "发送失败": "failed",
  // Users.
  "新建用户": "New user",
  "角色": "Role",
  "普通用户": "user",
  "管理员": "admin",
  "超级管理员": "super admin",
  "留空则生成临时密码": "Leave empty for a temporary password",
  "临时密码（只显示一次）：": "Temporary password (shown only once):",
  "重置密码": "Reset password",
  "重置 {name} 的密码？留空则生成临时密码。": "Reset the password of {name}? Leave empty for a temporary password.",
  "禁用": "Disable",
  "恢复": "Enable",
  "已禁用": "disabled",
  "正常": "active",
  "（你自己）": "(you)",
  "两步验证": "Two-factor",
  // Audit.
  "时间": "Time",
  "操作者": "Actor",
  "动作": "Action",
  "对象": "Target",
  "来源 IP": "Client IP",
  "详情": "Detail",
  "全部动作": "All actions",
  "最近 100 条事件": "Latest 100 events",
  "全部操作者": "All actors",
  "搜索动作、对象、地址、详情": "Search action, target, address, detail",
  // Lists paged on the server.
  "搜索": "Search",
  "每页": "Per page",
  "全部状态": "All states",
  "全部节点": "All nodes",
  "全部所有者": "All owners",
  "全部严重程度": "All severities",
  "至少": "At least",
  "严重程度": "Severity",
  "排序": "Sort",
  "排序方向": "Sort direction",
  "搜索名称、主机名、地址": "Search name, host name, address",
  "搜索名称、目标、端口、标签": "Search name, target, port, tag",
  "搜索节点名称": "Search node name",
  "搜索规则名称、目标、节点、端口": "Search rule name, target, node, port",
  "没有符合条件的节点": "No node matches",
  "没有符合条件的规则": "No rule matches",
  "本页问题": "Findings on these pages",
  // Account.
  "修改密码": "Change password",
  "请先修改初始密码": "Please change your initial password first",
  "当前密码": "Current password",
  "新密码": "New password",
  "确认新密码": "Confirm new password",
  "两次输入的新密码不一致": "The new passwords do not match",
  "新密码至少 10 个字符": "The new password needs at least 10 characters",
  "密码已修改": "Password changed",
  "两步验证已启用": "Two-factor sign-in is on",
  "两步验证未启用": "Two-factor sign-in is off",
  "生成密钥": "Generate secret",
  "用身份验证器扫描二维码，或手动输入密钥：": "Scan the QR code with an authenticator app, or enter the secret by hand:",
  "验证码": "Code",
  "启用两步验证": "Turn on two-factor",
  "停用两步验证": "Turn off two-factor",
  "当前用户": "Signed in as",
  // User limits.
  "用户已到期": "user expired",
  "API Token 无效或已失效": "The API token is invalid or no longer valid",
  "限额": "Limits",
  "用户限额：{name}": "Limits: {name}",
  "可用节点": "Allowed nodes",
  "不选节点则该用户不能使用任何节点": "With no node chosen the user may use no node",
  "还没有节点。": "No nodes yet.",
  "起始端口": "First port",
  "结束端口": "Last port",
  "0 不限": "0 for none",
  "端口范围": "Port range",
  "规则上限": "Rule limit",
  "流量限额": "Traffic allowance",
  "所有规则合计，0 不限": "all rules together, 0 for none",
  "单位": "Unit",
  "到期时间": "End date",
  "留空表示永不到期": "empty: never ends",
  "端口必须在 0 到 65535 之间（0 不限）": "Ports must be between 0 and 65535 (0 for none)",
  "起始端口不能大于结束端口": "The first port cannot be above the last port",
  "规则上限必须是不小于 0 的整数": "The rule limit must be a whole number, 0 or more",
  "流量限额必须是不小于 0 的数": "The traffic allowance must be a number, 0 or more",
  "将 {name} 的已用流量清零？": "Set the used traffic of {name} to zero?",
  "统计起点：{since}": "Counted since {since}",
  "还没有可用的节点，请联系管理员分配": "No node is available to you yet; ask an administrator to grant one",
  // API tokens.
  "API Token": "API tokens",
  "程序可用 API Token 代替密码访问面板：请求头 Authorization: Bearer <Token>。只读 Token 只能读取。":
    "A program can use an API token instead of a password: send the header Authorization: Bearer <token>. A read-only token can only read.",
  "权限": "Scope",
  "只读": "read",
  "读写": "read and write",
  "有效天数": "Valid for (days)",
  "0 表示永不过期": "0 for never",
  "创建 Token": "Create token",
  "请填写 Token 名称": "Enter a token name",
  "有效天数必须在 1 到 3650 之间，0 表示永不过期": "Days must be between 1 and 3650, or 0 for never",
  "请立即复制并妥善保存：此 Token 只显示这一次，关闭后无法再次查看。":
    "Copy it now and keep it safe: this token is shown only this once and cannot be seen again.",
  "API Token（只显示一次）：": "API token (shown only once):",
  "我已保存": "I have saved it",
  "最近使用": "Last used",
  "吊销": "Revoke",
  "吊销 Token": "Revoke token",
  "吊销 Token {name}？使用它的程序将立即无法访问面板，且无法恢复。":
    "Revoke token {name}? Programs using it lose access at once, and this cannot be undone.",
  "还没有 API Token。": "No API tokens yet.",
  // Tables.
  "暂无事件": "No events",
  "上一页": "Previous",
  "下一页": "Next",
  "第 {from}–{to} 条，共 {n} 条": "{from}–{to} of {n}",
  "第 {from}–{to} 条": "{from}–{to}",
  "版本": "Version",
};
