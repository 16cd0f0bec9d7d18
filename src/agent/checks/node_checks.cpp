/*
 * Runs health checks on a forwarding node and turns what they find into Finding records, each with
 * a severity, a code, Chinese and English titles, a detail and a suggested command. Run calls the
 * checks in a fixed order: forwarding sysctls, other firewalls' forward chains, conntrack drop
 * counters, conntrack entries without replies, routes to targets, and reverse-path filtering.
 * NodeChecker keeps state between runs so that costly work is reused: chain findings tied to a
 * ruleset generation, the previous conntrack counters, when each unreplied entry was first seen,
 * client addresses, and a route cache. checkRoutes and lookUpRoutes fill that route cache, and
 * returnPathFinding and checkReversePathFilter read it. Kernel access goes through the owned
 * KernelSource; sysctls are read as files under proc_root.
 */
#include "agent/checks/node_checks.h"

#include <linux/netfilter.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "agent/runtime/metrics.h"
#include "common/log.h"

namespace fm::agent::checks {
namespace {

constexpr std::string_view kCritical = "critical";
constexpr std::string_view kWarn = "warn";
// Client addresses whose route is looked up per run.
constexpr size_t kMaxClientLookups = 8;

// rule_id stays empty for findings about the node as a whole.
Finding finding(std::string_view severity, std::string_view code, std::string_view title,
                std::string_view title_en, std::string detail, std::string fix, Time created,
                std::string rule_id = "") {
  Finding f;
  f.severity = std::string(severity);
  f.code = std::string(code);
  f.title = std::string(title);
  f.title_en = std::string(title_en);
  f.detail = std::move(detail);
  f.fix = std::move(fix);
  f.created_at = created;
  f.rule_id = std::move(rule_id);
  return f;
}

// Parses the leading decimal digits and stops at the first non-digit, such as the trailing
// newline. An unreadable file, or one that starts with a non-digit, gives nullopt. Example: "1\n"
// gives 1, and "-1" gives nullopt.
std::optional<uint64_t> readNumber(const std::string& path) {
  auto text = readWholeFile(path, 64);
  if (!text) return std::nullopt;
  uint64_t v = 0;
  bool any = false;
  for (char c : *text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  return v;
}

// The names are nft's family keywords, so the text can go straight into the nft command built
// below; an unknown family prints as its number.
std::string familyName(uint8_t family) {
  switch (family) {
    case NFPROTO_IPV4:
      return "ip";
    case NFPROTO_IPV6:
      return "ip6";
    case NFPROTO_INET:
      return "inet";
    default:
      return std::to_string(family);
  }
}

// Any colon marks IPv6; anything else, including an empty string, is taken as IPv4.
bool isIPv6Text(const std::string& ip) { return ip.find(':') != std::string::npos; }

// Example: 0x1f gives "0x0000001f"; the ten characters and the NUL fit in 16 bytes.
std::string markText(uint32_t mark) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", mark);
  return buf;
}

std::string num(uint64_t v) { return std::to_string(v); }

// The rule a connection belongs to: by protocol and the port the client
// connected to.
struct PortRange {
  uint8_t proto;
  uint16_t first;
  uint16_t last;
  // Index of the rule in the rules vector of the run that built the ranges.
  size_t rule;
  // Ordered by protocol and then by first port only. The lookup in checkUnreplied relies on this
  // to find, among ranges of a protocol, the one starting highest at or below a port.
  bool operator<(const PortRange& o) const {
    return proto != o.proto ? proto < o.proto : first < o.first;
  }
};

}  // namespace

// The two conntrack timeouts are read once here; when their files are missing, the members keep
// their initial values.
NodeChecker::NodeChecker(NodeCheckOptions options, std::unique_ptr<KernelSource> kernel)
    : options_(std::move(options)), kernel_(std::move(kernel)) {
  const std::string nf = options_.proc_root + "/sys/net/netfilter/";
  if (auto v = readNumber(nf + "nf_conntrack_udp_timeout"))
    udp_timeout_ = static_cast<uint32_t>(*v);
  if (auto v = readNumber(nf + "nf_conntrack_tcp_timeout_syn_sent")) {
    syn_sent_timeout_ = static_cast<uint32_t>(*v);
  }
}

// costs_ is reset so that it describes this run alone. ipv6_rules lets the IPv6 parts be skipped
// when no rule serves or targets IPv6. checkUnreplied supplies the client addresses that
// checkReversePathFilter looks up, and that check also reads the routes checkRoutes fills.
std::vector<Finding> NodeChecker::Run(const std::vector<CheckedRule>& rules, Time created) {
  const auto start = options_.now();
  costs_ = CheckCosts{};
  bool ipv6_rules = std::any_of(rules.begin(), rules.end(), [](const CheckedRule& r) {
    return r.serves_ipv6 || isIPv6Text(r.target_ip);
  });
  std::vector<Finding> out;
  checkForwarding(ipv6_rules, created, out);
  checkForwardChains(ipv6_rules, created, out);
  checkConntrackStats(created, out);
  checkUnreplied(rules, created, out);
  checkRoutes(rules, created, out);
  checkReversePathFilter(rules, created, out);
  costs_.total = options_.now() - start;
  return out;
}

void NodeChecker::checkForwarding(bool ipv6_rules, Time created, std::vector<Finding>& out) {
  auto v4 = readNumber(options_.proc_root + "/sys/net/ipv4/ip_forward");
  if (v4 && (!logged_ipv4_forwarding_ || *logged_ipv4_forwarding_ != static_cast<int>(*v4))) {
    // The agent leaves the switch to the operator (the package's sysctl.d
    // file turns it on at boot); it says at start, and at each change, how
    // it stands.
    if (*v4 == 0) {
      LogLine(
          "warning: IPv4 forwarding is off (net.ipv4.ip_forward=0): rules load but no client "
          "connection is forwarded; turn it on with: sysctl -w net.ipv4.ip_forward=1 (the "
          "ferrymesh-agent package's /usr/lib/sysctl.d/60-ferrymesh-agent.conf turns it on at "
          "boot)");
    } else {
      LogLine("IPv4 forwarding is on (net.ipv4.ip_forward=1)");
    }
    logged_ipv4_forwarding_ = static_cast<int>(*v4);
  }
  // Unlike the log line, the finding repeats on every run while forwarding stays off; an
  // unreadable file gives neither.
  if (v4 && *v4 == 0) {
    out.push_back(finding(kCritical, "node.forwarding_off", "节点未开启 IPv4 转发",
                          "IPv4 forwarding is off",
                          "net.ipv4.ip_forward = 0：规则已加载，但内核不会转发任何客户端连接",
                          "sysctl -w net.ipv4.ip_forward=1 && echo 'net.ipv4.ip_forward = 1' > "
                          "/etc/sysctl.d/60-ferrymesh-agent.conf",
                          created));
  }
  // IPv6 forwarding is read only when some rule needs it.
  if (!ipv6_rules) return;
  auto v6 = readNumber(options_.proc_root + "/sys/net/ipv6/conf/all/forwarding");
  if (v6 && *v6 == 0) {
    out.push_back(finding(
        kCritical, "node.forwarding_off", "节点未开启 IPv6 转发", "IPv6 forwarding is off",
        "net.ipv6.conf.all.forwarding = 0：节点有 IPv6 目标的规则，但内核不会转发 IPv6 连接",
        "sysctl -w net.ipv6.conf.all.forwarding=1 && echo 'net.ipv6.conf.all.forwarding = 1' >> "
        "/etc/sysctl.d/60-ferrymesh-agent.conf",
        created));
  }
}

void NodeChecker::checkForwardChains(bool ipv6_rules, Time created, std::vector<Finding>& out) {
  const uint32_t mark = options_.conn_mark;
  auto gen = kernel_->RulesetGeneration();
  // Chain findings are rebuilt when the generation is unknown, differs from the one they were
  // built at, or the IPv6 scope changed. Otherwise the stored findings are reused and no rules are
  // read.
  if (!gen || !chains_generation_ || *gen != *chains_generation_ || chains_ipv6_ != ipv6_rules) {
    costs_.chains_reread = true;
    chain_findings_.clear();
    // Clearing before the read means a failed Chains call leaves no generation, so the next run
    // reads again; until then no chain finding is reported.
    chains_generation_.reset();
    auto chains = kernel_->Chains();
    if (chains) {
      for (const ChainInfo& c : *chains) {
        // Only base chains on the forward hook with filter type (or no type) count, IPv6 ones only
        // when a rule needs IPv6, and tables listed in own_tables are skipped.
        if (!c.base || c.hook != NF_INET_FORWARD) continue;
        if (c.family != NFPROTO_IPV4 && c.family != NFPROTO_INET &&
            !(ipv6_rules && c.family == NFPROTO_IPV6)) {
          continue;
        }
        if (!c.type.empty() && c.type != "filter") continue;
        bool own =
            std::any_of(options_.own_tables.begin(), options_.own_tables.end(),
                        [&](const auto& t) { return t.first == c.family && t.second == c.table; });
        if (own) continue;
        auto rules = kernel_->Rules(c.family, c.table, c.name, mark);
        if (!rules) continue;
        bool accepted = false, drops = false;
        // The first decisive rule wins. Example: policy drop plus a rule accepting the mark gives
        // no finding; policy accept with an unconditional drop rule ahead of any accept of the
        // mark gives one.
        for (const RuleInfo& r : *rules) {
          if (r.effect == RuleEffect::AcceptsOurMark) {
            accepted = true;
            break;
          }
          if (r.effect == RuleEffect::DropsAll) {
            drops = true;
            break;
          }
        }
        if (accepted || (!drops && !c.policy_drop)) continue;
        const std::string family = familyName(c.family);
        std::string where = family + " " + c.table + " " + c.name;
        std::string detail = "表 ";
        detail += family;
        detail += " ";
        detail += c.table;
        detail += " 的 forward 链 ";
        detail += c.name;
        detail += drops ? " 含有一条无条件 drop/reject 规则" : " 的策略为 drop";
        detail += "，FerryMesh 转发的连接在 DNAT 之后被它丢弃";
        std::string fix;
        // The ip filter FORWARD chain gets an iptables command; any other chain gets an nft insert
        // into its own family, table and chain.
        if (c.family == NFPROTO_IPV4 && c.table == "filter" && c.name == "FORWARD") {
          fix = "iptables -I FORWARD 1 -m connmark --mark " + markText(mark) + " -j ACCEPT";
        } else {
          fix = "nft insert rule " + where + " ct mark " + markText(mark) + " accept";
        }
        chain_findings_.push_back(finding(kCritical, "node.forward_blocked",
                                          "其他防火墙丢弃转发流量: " + where,
                                          "Another firewall drops forwarded traffic: " + where,
                                          std::move(detail), std::move(fix), created));
      }
      // Without a generation, chains_generation_ stays empty, so the findings are stored but the
      // chains are read again next run.
      if (gen) chains_generation_ = gen;
      chains_ipv6_ = ipv6_rules;
    }
  }
  out.insert(out.end(), chain_findings_.begin(), chain_findings_.end());

  // The legacy chain is read on every run; the generation cache above does not cover it.
  if (auto legacy = kernel_->LegacyForwardChain(mark);
      legacy && legacy->policy_drop && !legacy->accepts_our_mark) {
    out.push_back(finding(
        kCritical, "node.forward_blocked", "其他防火墙丢弃转发流量: iptables-legacy filter FORWARD",
        "Another firewall drops forwarded traffic: iptables-legacy filter FORWARD",
        "旧版 iptables (legacy) 的 filter 表 FORWARD 链策略为 drop，FerryMesh 转发的连接被它丢弃",
        "iptables-legacy -I FORWARD 1 -m connmark --mark " + markText(mark) + " -j ACCEPT",
        created));
  }
}

// Compares the counters with the previous sample; the first run only records them. If any counter
// went down, the comparison is skipped and the new values become the baseline.
void NodeChecker::checkConntrackStats(Time created, std::vector<Finding>& out) {
  auto text = readWholeFile(options_.proc_root + "/net/stat/nf_conntrack", 256 * 1024);
  if (!text) return;
  auto stats = ParseConntrackStats(*text);
  if (!stats) return;
  const auto now = options_.now();
  if (prev_stats_ && stats->drop >= prev_stats_->drop &&
      stats->early_drop >= prev_stats_->early_drop &&
      stats->insert_failed >= prev_stats_->insert_failed) {
    uint64_t drop = stats->drop - prev_stats_->drop;
    uint64_t early = stats->early_drop - prev_stats_->early_drop;
    uint64_t failed = stats->insert_failed - prev_stats_->insert_failed;
    if (drop + early + failed > 0) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - prev_stats_at_).count();
      // The suggested limit is twice nf_conntrack_max; when that is unreadable or zero, a
      // placeholder goes into the command. Example: a max of 262144 suggests 524288.
      uint64_t max =
          readNumber(options_.proc_root + "/sys/net/netfilter/nf_conntrack_max").value_or(0);
      std::string larger = max > 0 ? num(max * 2) : std::string("<更大的值>");
      std::string fix = "sysctl -w net.netfilter.nf_conntrack_max=";
      fix += larger;
      fix += " && echo 'net.netfilter.nf_conntrack_max = ";
      fix += larger;
      fix += "' > /etc/sysctl.d/61-ferrymesh-conntrack.conf";
      std::string detail = "最近 ";
      detail += num(static_cast<uint64_t>(seconds));
      detail += " 秒 conntrack drop +";
      detail += num(drop);
      detail += "，early_drop +";
      detail += num(early);
      detail += "，insert_failed +";
      detail += num(failed);
      // Any growth in drop makes the finding critical; growth in early_drop or insert_failed alone
      // makes it a warning.
      out.push_back(finding(drop > 0 ? kCritical : kWarn, "conntrack.drops", "conntrack 丢弃连接",
                            "Conntrack drops connections", std::move(detail), std::move(fix),
                            created));
    }
  }
  prev_stats_ = stats;
  prev_stats_at_ = now;
}

void NodeChecker::checkUnreplied(const std::vector<CheckedRule>& rules, Time created,
                                 std::vector<Finding>& out) {
  // The walk is the costly part of a run: it runs on every walk_every-th
  // run, and at once when the rules change; the findings of the latest walk
  // stand in between.
  std::string key;
  // The key lists, in rule order, each field the walk's result depends on, so any change to them
  // or to their order forces a new walk.
  for (const CheckedRule& r : rules) {
    key += r.rule_id;
    key += ' ';
    key += r.protocol;
    key += ' ';
    key += num(static_cast<uint64_t>(r.listen_port));
    key += '-';
    key += num(static_cast<uint64_t>(r.listen_port_end));
    key += ' ';
    key += r.target_ip;
    key += r.keep_client_ip ? " k\n" : "\n";
  }
  // The increment runs only when the rules match. Example: with walk_every 3, the two runs after a
  // walk reuse its findings and the third walks again; a walk_every of 1 or less walks every run.
  if (walked_ && key == walked_rules_ && ++runs_since_walk_ < options_.walk_every) {
    costs_.walk_skipped = true;
    // Each stored finding is copied so that it gets this run's timestamp.
    for (Finding f : unreplied_findings_) {
      f.created_at = created;
      out.push_back(std::move(f));
    }
    return;
  }
  walked_ = true;
  runs_since_walk_ = 0;
  walked_rules_ = std::move(key);
  unreplied_findings_.clear();
  std::vector<Finding> found;

  std::vector<PortRange> ranges;
  for (size_t i = 0; i < rules.size(); ++i) {
    const CheckedRule& r = rules[i];
    // Rules without a target, or with a listen port outside 1..65535, are ignored. An end port
    // that is not above the start, or that is above 65535, gives a single-port range. Any protocol
    // other than tcp or udp produces a range for each.
    if (r.target_ip.empty() || r.listen_port <= 0 || r.listen_port > 65535) continue;
    uint16_t first = static_cast<uint16_t>(r.listen_port);
    uint16_t last = r.listen_port_end > r.listen_port && r.listen_port_end <= 65535
                        ? static_cast<uint16_t>(r.listen_port_end)
                        : first;
    if (r.protocol != "udp") ranges.push_back({IPPROTO_TCP, first, last, i});
    if (r.protocol != "tcp") ranges.push_back({IPPROTO_UDP, first, last, i});
  }
  // With nothing to match, the sightings and client addresses are dropped as well, so stale ones
  // do not feed later runs.
  if (ranges.empty()) {
    unreplied_seen_.clear();
    client_addresses_.clear();
    return;
  }
  std::sort(ranges.begin(), ranges.end());

  const auto now = options_.now();
  std::vector<uint64_t> counts(rules.size(), 0);
  std::vector<std::string> clients;
  // seen holds only the entries met in this walk, so entries that are gone lose their
  // first-sighting times once it replaces unreplied_seen_.
  std::unordered_map<uint32_t, SteadyTime> seen;
  seen.reserve(unreplied_seen_.size() + 16);
  auto st = kernel_->WalkUnreplied(
      options_.conn_mark,
      [&](const ConntrackEntry& e) {
        ++costs_.walked;
        // Example: with tcp ranges 80-80 and 8000-8100 and port 8050, upper_bound lands past
        // 8000-8100. Stepping back selects that range, and 8050 <= 8100 matches.
        PortRange key{e.l4proto, e.orig_dst_port, 0, 0};
        auto it = std::upper_bound(ranges.begin(), ranges.end(), key);
        if (it == ranges.begin()) return;
        --it;
        if (it->proto != e.l4proto || e.orig_dst_port > it->last) return;
        SteadyTime first_seen = now;
        if (auto f = unreplied_seen_.find(e.id); f != unreplied_seen_.end()) {
          first_seen = f->second;
        }
        seen.emplace(e.id, first_seen);
        // Without an earlier sighting, the timer the kernel set at the last
        // packet tells a lower bound of the age.
        uint32_t initial = e.l4proto == IPPROTO_TCP ? syn_sent_timeout_ : udp_timeout_;
        // Example: an initial udp timeout of 180 with 150 seconds left gives at least 30 seconds
        // since the last packet; a timer above its initial value gives zero.
        auto by_timer = std::chrono::seconds(initial > e.timeout ? initial - e.timeout : 0);
        // On an entry's first sighting only its timer can make it count; after that, time since it
        // was first seen counts as well.
        if (now - first_seen > options_.unreplied_after || by_timer > options_.unreplied_after) {
          ++counts[it->rule];
        }
        // Where the clients of a rule that keeps their addresses come from:
        // the interface toward them is one their packets pass.
        if (rules[it->rule].keep_client_ip && e.orig_src.family == AF_INET &&
            clients.size() < kMaxClientLookups) {
          std::string client = e.orig_src.ToString();
          if (std::find(clients.begin(), clients.end(), client) == clients.end()) {
            clients.push_back(std::move(client));
          }
        }
      },
      now + options_.walk_limit);
  costs_.walk = options_.now() - now;
  costs_.walk_cut = !st;
  // The sightings are replaced even after a cut walk, so entries not reached this time lose their
  // first-sighting times.
  unreplied_seen_ = std::move(seen);
  client_addresses_ = std::move(clients);

  for (size_t i = 0; i < rules.size(); ++i) {
    if (counts[i] == 0) continue;
    const CheckedRule& r = rules[i];
    const std::string port = num(static_cast<uint64_t>(r.target_port));
    std::string target = isIPv6Text(r.target_ip) ? "[" + r.target_ip + "]" : r.target_ip;
    target += ":";
    target += port;
    std::string detail = num(counts[i]);
    detail += " 个经本节点转发到 ";
    detail += target;
    detail += " 的连接超过 ";
    detail += num(static_cast<uint64_t>(options_.unreplied_after.count()));
    detail += " 秒没有收到回应";
    if (costs_.walk_cut) detail += "（conntrack 表过大，只统计了一部分）";
    // For rules keeping client addresses, an unanswered connection gets the return-path finding
    // instead.
    if (r.keep_client_ip) {
      found.push_back(returnPathFinding(r, detail, created));
      continue;
    }
    std::string fix = "在节点上执行 nc -vz";
    if (r.protocol == "udp") fix += "u";
    fix += " -w 3 ";
    fix += r.target_ip;
    fix += " ";
    fix += port;
    fix += "，确认目标服务在运行、目标防火墙放行本节点的地址";
    found.push_back(finding(kWarn, "rule.target_unreplied", "目标未回应转发的连接",
                            "Target does not answer", std::move(detail), std::move(fix), created,
                            r.rule_id));
  }
  // found is kept so that runs which skip the walk can repeat these findings.
  out.insert(out.end(), found.begin(), found.end());
  unreplied_findings_ = std::move(found);
}

// checkUnreplied runs before checkRoutes, so routes_ here holds what earlier lookups cached. When
// the target has no cached route yet, or the route's source address is not IPv4, a placeholder
// stands in the text.
Finding NodeChecker::returnPathFinding(const CheckedRule& r, const std::string& unreplied,
                                       Time created) const {
  // The node's own address toward the target is the gateway the target
  // needs, when the route lookup named it.
  std::string via = "<本节点地址>";
  if (auto it = routes_.find(r.target_ip);
      it != routes_.end() && it->second.prefsrc.family == AF_INET) {
    via = it->second.prefsrc.ToString();
  }
  std::string detail = unreplied;
  detail +=
      "。该规则保留客户端地址，目标看到的是客户端的地址，它的回包必须经本节点返回：把目标的网关设为"
      "本节点 ";
  detail += via;
  detail += "，或在目标上为客户端网段添加经本节点的路由；做不到时请关闭该规则的“保留客户端地址”";
  std::string fix = "在目标 ";
  fix += r.target_ip;
  fix += " 上执行 ip route add <客户端网段> via ";
  fix += via;
  fix += "（或把目标的默认网关设为 ";
  fix += via;
  fix += "）；否则关闭该规则的“保留客户端地址”";
  return finding(kWarn, "rule.return_path", "目标的回包未经本节点返回",
                 "Target's replies do not come back through this node", std::move(detail),
                 std::move(fix), created, r.rule_id);
}

// Only addresses that parse and are not cached are asked; entering each first with an empty
// RouteInfo also drops duplicates. Results are matched to addresses by position. After a failure
// or a short answer, the unanswered addresses are removed, so they are asked again on the next
// call.
bool NodeChecker::lookUpRoutes(const std::vector<std::string>& addresses) {
  std::vector<IPAddress> ask;
  std::vector<std::string> ask_text;
  for (const std::string& a : addresses) {
    if (a.empty() || routes_.contains(a)) continue;
    auto ip = ParseIPAddress(a);
    if (!ip) continue;
    routes_.emplace(a, RouteInfo{});
    ask.push_back(*ip);
    ask_text.push_back(a);
  }
  if (ask.empty()) return true;
  // The lookup has its own 200 ms deadline, separate from the walk limit.
  auto got = kernel_->Routes(ask, options_.now() + std::chrono::milliseconds(200));
  for (size_t i = 0; i < ask.size(); ++i) {
    if (got && i < got->size()) {
      routes_[ask_text[i]] = (*got)[i];
    } else {
      routes_.erase(ask_text[i]);  // asked again next time
    }
  }
  return static_cast<bool>(got);
}

void NodeChecker::checkRoutes(const std::vector<CheckedRule>& rules, Time created,
                              std::vector<Finding>& out) {
  // Any change to routes, links or addresses empties the cache, so every target is looked up
  // again; otherwise results stay cached across runs.
  if (kernel_->RoutesChanged()) routes_.clear();
  std::vector<std::string> targets;
  targets.reserve(rules.size());
  for (const CheckedRule& r : rules) targets.push_back(r.target_ip);
  lookUpRoutes(targets);
  for (const CheckedRule& r : rules) {
    auto it = routes_.find(r.target_ip);
    // Only a definite NoRoute outcome is reported; a failed lookup leaves no entry and reports
    // nothing.
    if (it == routes_.end() || it->second.outcome != RouteOutcome::NoRoute) continue;
    out.push_back(
        finding(kCritical, "rule.no_route", "节点没有到目标的路由", "No route to the target",
                "本节点的路由表中没有到 " + r.target_ip + " 的路由，转发的连接无法送达目标",
                "ip route add " + r.target_ip + " via <网关> dev <接口>  # 检查：ip route get " +
                    r.target_ip,
                created, r.rule_id));
  }
}

void NodeChecker::checkReversePathFilter(const std::vector<CheckedRule>& rules, Time created,
                                         std::vector<Finding>& out) {
  // Interfaces that traffic of rules keeping client addresses passes: the
  // one toward each target, and toward the clients seen where known. The
  // filter is IPv4's only.
  struct Use {
    std::set<std::string> rules;
    bool targets = false;
    bool clients = false;
  };
  // Keyed by output interface index, so each interface is reported once, with the rules routed
  // through it counted by id.
  std::map<int, Use> uses;
  bool any = false;
  for (const CheckedRule& r : rules) {
    if (!r.keep_client_ip || r.target_ip.empty() || isIPv6Text(r.target_ip)) continue;
    any = true;
    auto it = routes_.find(r.target_ip);
    if (it == routes_.end() || it->second.outcome != RouteOutcome::Reachable ||
        it->second.oif <= 0) {
      continue;
    }
    Use& u = uses[it->second.oif];
    u.rules.insert(r.rule_id);
    u.targets = true;
  }
  // When no IPv4 rule keeps client addresses, neither client routes nor rp_filter values are read.
  if (!any) return;
  lookUpRoutes(client_addresses_);
  for (const std::string& c : client_addresses_) {
    auto it = routes_.find(c);
    if (it == routes_.end() || it->second.outcome != RouteOutcome::Reachable ||
        it->second.oif <= 0) {
      continue;
    }
    uses[it->second.oif].clients = true;
  }
  if (uses.empty()) return;

  const std::string conf = options_.proc_root + "/sys/net/ipv4/conf/";
  // An unreadable conf/all value counts as 0, leaving the interface's own value to decide.
  const uint64_t all = readNumber(conf + "all/rp_filter").value_or(0);
  for (const auto& [index, use] : uses) {
    const std::string name = kernel_->InterfaceName(index);
    // The name becomes a path component, so empty names and names that could lead out of the conf
    // directory are skipped.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
      continue;
    }
    auto own = readNumber(conf + name + "/rp_filter");
    if (!own) continue;  // gone meanwhile
    // The kernel applies the larger of the two; 1 is strict, 2 loose.
    if (std::max(all, *own) != 1) continue;
    std::string detail = "接口 ";
    detail += name;
    detail += " 的 rp_filter 生效值为 1（严格模式；生效值取 conf/all 与 conf/";
    detail += name;
    detail += " 中的较大值，当前为 ";
    detail += num(all);
    detail += " 与 ";
    detail += num(*own);
    detail += "）。";
    if (use.targets) {
      detail += num(use.rules.size());
      detail += " 条保留客户端地址的规则经此接口转发到目标";
      if (use.clients) detail += "，它们的客户端也经此接口到达";
    } else {
      detail += "保留客户端地址的规则的客户端经此接口到达";
    }
    detail += "；回包路径与来路不对称时，内核会丢弃这些连接的包";
    // sysctl names write an interface's dots as slashes.
    std::string key = name;
    std::replace(key.begin(), key.end(), '.', '/');
    std::string set = "sysctl -w";
    std::string persist;
    // Only the values that are 1 are raised to 2. That is enough, since the larger value then
    // becomes 2. The text persist holds escaped \n sequences, which printf writes out as newlines.
    if (all == 1) {
      set += " net.ipv4.conf.all.rp_filter=2";
      persist += "net.ipv4.conf.all.rp_filter = 2\\n";
    }
    if (*own == 1) {
      set += " net.ipv4.conf.";
      set += key;
      set += ".rp_filter=2";
      persist += "net.ipv4.conf.";
      persist += key;
      persist += ".rp_filter = 2\\n";
    }
    std::string fix = set;
    fix += " && printf '";
    fix += persist;
    fix += "' > /etc/sysctl.d/62-ferrymesh-rp-filter.conf";
    std::string title = "严格反向路径过滤可能丢弃保留客户端地址的转发: ";
    title += name;
    std::string title_en =
        "Strict reverse-path filtering may drop traffic that keeps client addresses: ";
    title_en += name;
    out.push_back(finding(kWarn, "node.rp_filter", title, title_en, std::move(detail),
                          std::move(fix), created));
  }
}

}  // namespace fm::agent::checks
