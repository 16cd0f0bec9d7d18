/*
 * Queries the kernel for the node checks. NetlinkKernel opens its netlink sockets on first use,
 * builds each request with NetlinkRequest, runs it with Exchange and hands every reply message to
 * the parsers of kernel_parse. After a failed exchange the socket is replaced by an empty one, so
 * the next call opens a fresh socket instead of reading what is left of the old request. Legacy
 * iptables is read through IP socket options, interface names through an ioctl, and route changes
 * through a separate multicast netlink socket.
 */
#include "agent/checks/kernel_source.h"

// The C library's socket headers first: the kernel's then skip their own
// copies of the same definitions.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "agent/runtime/metrics.h"
#include "common/fs.h"

namespace fm::agent::checks {
namespace {

// Deadline for the small netfilter queries; the conntrack walk and route lookups take the caller's
// deadline instead.
constexpr auto kShortExchange = std::chrono::milliseconds(200);

// Requests per send: their replies must fit the socket's receive buffer.
constexpr size_t kRouteBatch = 64;

// Starts a netfilter message: the nfgenmsg after the netlink header carries the family (AF_UNSPEC
// for all families) and the protocol version.
nfgenmsg* nfHeader(NetlinkRequest& req, uint16_t subsys_type, uint16_t flags, uint8_t family) {
  auto* g = static_cast<nfgenmsg*>(req.Begin(subsys_type, flags, sizeof(nfgenmsg)));
  g->nfgen_family = family;
  g->version = NFNETLINK_V0;
  g->res_id = 0;
  return g;
}

SteadyTime soon() { return std::chrono::steady_clock::now() + kShortExchange; }

}  // namespace

// Opened on first use and kept; a failure elsewhere resets nf_ to invalid, which makes this reopen
// it.
Result<NetlinkSocket*> NetlinkKernel::netfilter() {
  if (!nf_.valid()) {
    auto s = NetlinkSocket::Open(NETLINK_NETFILTER);
    if (!s) return Fail(s.error());
    nf_ = std::move(*s);
  }
  return &nf_;
}

Result<NetlinkSocket*> NetlinkKernel::route() {
  if (!rt_.valid()) {
    auto s = NetlinkSocket::Open(NETLINK_ROUTE);
    if (!s) return Fail(s.error());
    rt_ = std::move(*s);
  }
  return &rt_;
}

// Each reply is parsed and the last one wins; a failed exchange drops the socket and gives
// nullopt, as a missing id does.
std::optional<uint32_t> NetlinkKernel::RulesetGeneration() {
  auto s = netfilter();
  if (!s) return std::nullopt;
  NetlinkRequest req;
  nfHeader(req, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETGEN, NLM_F_REQUEST, AF_UNSPEC);
  std::optional<uint32_t> gen;
  auto st = (*s)->Exchange(
      req,
      [&](const nlmsghdr* h) {
        gen = ParseGenerationMessage(h);
        return Next::Continue;
      },
      soon());
  if (!st) {
    nf_ = NetlinkSocket();
    return std::nullopt;
  }
  return gen;
}

// Dumps every chain of every family; messages that do not parse as chains, such as the end of the
// dump, are skipped.
Result<std::vector<ChainInfo>> NetlinkKernel::Chains() {
  auto s = netfilter();
  if (!s) return Fail(s.error());
  NetlinkRequest req;
  nfHeader(req, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETCHAIN, NLM_F_REQUEST | NLM_F_DUMP,
           AF_UNSPEC);
  std::vector<ChainInfo> out;
  auto st = (*s)->Exchange(
      req,
      [&](const nlmsghdr* h) {
        if (auto c = ParseChainMessage(h)) out.push_back(std::move(*c));
        return Next::Continue;
      },
      soon());
  if (!st) {
    nf_ = NetlinkSocket();
    return Fail(st.error().Context("nftables chain list"));
  }
  return out;
}

Result<std::vector<RuleInfo>> NetlinkKernel::Rules(uint8_t family, const std::string& table,
                                                   const std::string& chain, uint32_t mark) {
  auto s = netfilter();
  if (!s) return Fail(s.error());
  NetlinkRequest req;
  // The table and chain attributes narrow the dump; replies are still checked by name below, so
  // only rules of this chain are returned.
  nfHeader(req, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, family);
  req.PutString(NFTA_RULE_TABLE, table);
  req.PutString(NFTA_RULE_CHAIN, chain);
  std::vector<RuleInfo> out;
  auto st = (*s)->Exchange(
      req,
      [&](const nlmsghdr* h) {
        if (auto r = ParseRuleMessage(h, mark)) {
          if (r->table == table && r->chain == chain) out.push_back(std::move(*r));
        }
        return Next::Continue;
      },
      soon());
  if (!st) {
    nf_ = NetlinkSocket();
    return Fail(st.error().Context("nftables rule list"));
  }
  return out;
}

// Walks legacy entries from hook_entry, one after another by next_offset, until the chain's policy
// entry at underflow; offsets are into entries. nullopt when an offset or size falls outside
// entries or the walk passes underflow without landing on it.
std::optional<LegacyForward> ParseLegacyForward(std::span<const uint8_t> entries,
                                                uint32_t hook_entry, uint32_t underflow,
                                                uint32_t mark) {
  constexpr size_t kMatchHeader = sizeof(xt_entry_match);
  LegacyForward out;
  size_t at = hook_entry;
  // Each entry: ipt_entry, its matches up to target_offset, its target up
  // to next_offset.
  for (int guard = 0; guard < 100000; ++guard) {
    // The first test also keeps entries.size() - at from wrapping before the fixed header is read.
    if (at > entries.size() || entries.size() - at < sizeof(ipt_entry)) return std::nullopt;
    ipt_entry e;
    std::memcpy(&e, entries.data() + at, sizeof e);
    // Matches must fit between the header and target_offset, and at least a standard target
    // between target_offset and next_offset.
    if (e.target_offset < sizeof(ipt_entry) || e.next_offset < e.target_offset ||
        e.next_offset > entries.size() - at ||
        static_cast<size_t>(e.next_offset - e.target_offset) < sizeof(xt_standard_target)) {
      return std::nullopt;
    }
    xt_standard_target target;
    std::memcpy(&target, entries.data() + at + e.target_offset, sizeof target);
    // A standard target has an empty name and holds a verdict instead of naming an extension.
    const bool standard = target.target.u.user.name[0] == '\0';
    if (at == underflow) {
      // Standard verdicts are stored as -verdict - 1: NF_DROP (0) becomes -1, NF_ACCEPT (1)
      // becomes -2.
      out.policy_drop = standard && target.verdict == -NF_DROP - 1;
      return out;
    }
    // Only accepting rules are searched for a connmark match.
    if (standard && target.verdict == -NF_ACCEPT - 1) {
      for (size_t m = sizeof(ipt_entry); m + kMatchHeader <= e.target_offset;) {
        xt_entry_match match;
        std::memcpy(&match, entries.data() + at + m, kMatchHeader);
        size_t size = match.u.user.match_size;
        // A match size below its header would never advance; a bad size ends the search of this
        // rule's matches only.
        if (size < kMatchHeader || m + size > e.target_offset) break;
        // One byte longer than the name field, so a name that fills it still ends in NUL.
        char name[sizeof match.u.user.name + 1] = {};
        std::memcpy(name, match.u.user.name, sizeof match.u.user.name);
        // Same layout and test as the nftables connmark match: mark, mask, then the invert byte at
        // offset 8.
        if (std::string_view(name) == "connmark" && size >= kMatchHeader + 9) {
          uint32_t m_mark, m_mask;
          const uint8_t* info = entries.data() + at + m + kMatchHeader;
          std::memcpy(&m_mark, info, 4);
          std::memcpy(&m_mask, info + 4, 4);
          if (info[8] == 0 && (mark & m_mask) == m_mark) out.accepts_our_mark = true;
        }
        m += size;
      }
    }
    // Past the policy entry without reaching it: the offsets do not describe this chain.
    if (at > underflow) return std::nullopt;
    // next_offset is at least target_offset, itself at least sizeof(ipt_entry), so each step moves
    // forward.
    at += e.next_offset;
  }
  // The guard caps the walk at 100000 entries.
  return std::nullopt;
}

std::optional<LegacyForward> NetlinkKernel::LegacyForwardChain(uint32_t mark) {
  // Asking the socket options of a table that is not loaded would load it:
  // look only when the kernel lists legacy iptables' filter table.
  auto names = readWholeFile(proc_root_ + "/net/ip_tables_names", 4096);
  if (!names) return std::nullopt;
  bool has_filter = false;
  for (size_t start = 0; start < names->size();) {
    size_t end = names->find('\n', start);
    if (end == std::string::npos) end = names->size();
    // Each line names one loaded table; only an exact "filter" line counts.
    if (std::string_view(*names).substr(start, end - start) == "filter") has_filter = true;
    start = end + 1;
  }
  if (!has_filter) return std::nullopt;
  // The IPT_SO_GET_* options are asked on a raw IPv4 socket; if it cannot be opened the chain is
  // reported unknown.
  ScopedFd fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
  if (!fd.valid()) return std::nullopt;
  ipt_getinfo info{};
  // Copying one byte short of the field keeps the name NUL-terminated in the zeroed struct.
  std::strncpy(info.name, "filter", sizeof info.name - 1);
  socklen_t len = sizeof info;
  if (::getsockopt(fd.get(), IPPROTO_IP, IPT_SO_GET_INFO, &info, &len) != 0) return std::nullopt;
  // No forward hook means no forward chain; the 64 MiB cap bounds the buffer allocated next.
  if (!(info.valid_hooks & (1u << NF_INET_FORWARD)) || info.size > (64u << 20)) {
    return std::nullopt;
  }
  // ipt_get_entries is followed by info.size bytes of entries.
  std::vector<uint8_t> buf(sizeof(ipt_get_entries) + info.size);
  auto* get = reinterpret_cast<ipt_get_entries*>(buf.data());
  std::strncpy(get->name, "filter", sizeof get->name - 1);
  get->size = info.size;
  len = static_cast<socklen_t>(buf.size());
  if (::getsockopt(fd.get(), IPPROTO_IP, IPT_SO_GET_ENTRIES, get, &len) != 0) return std::nullopt;
  // hook_entry and underflow are offsets into these entries, as ParseLegacyForward expects.
  return ParseLegacyForward({buf.data() + sizeof(ipt_get_entries), info.size},
                            info.hook_entry[NF_INET_FORWARD], info.underflow[NF_INET_FORWARD],
                            mark);
}

// Dumps the conntrack entries of mark that saw no reply and calls fn on each, up to deadline.
Status NetlinkKernel::WalkUnreplied(uint32_t mark,
                                    const std::function<void(const ConntrackEntry&)>& fn,
                                    SteadyTime deadline) {
  auto s = netfilter();
  if (!s) return Fail(s.error());
  NetlinkRequest req;
  nfHeader(req, (NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET, NLM_F_REQUEST | NLM_F_DUMP,
           AF_UNSPEC);
  // The kernel skips other marks, and (since Linux 5.19) entries that saw a
  // reply; older kernels send those too and the status test below drops them.
  req.PutU32BE(CTA_MARK, mark);
  // An all-ones mask asks for exactly mark.
  req.PutU32BE(CTA_MARK_MASK, 0xffffffffu);
  req.PutU32BE(CTA_STATUS, 0);
  // Status 0 under the mask IPS_SEEN_REPLY asks for entries without that bit.
  req.PutU32BE(CTA_STATUS_MASK, IPS_SEEN_REPLY);
  // The deadline is also looked at between entries: one read may hold
  // hundreds of them.
  size_t seen = 0;
  bool late = false;
  auto st = (*s)->Exchange(
      req,
      [&](const nlmsghdr* h) {
        // The clock is read only at every 128th message; seen starts from 1, so the first check is
        // at message 128.
        if (++seen % 128 == 0 && std::chrono::steady_clock::now() > deadline) {
          late = true;
          return Next::Stop;
        }
        auto e = ParseConntrackMessage(h);
        // Filters again for kernels that ignore the attributes; an entry with no mark attribute is
        // still passed on.
        if (e && !e->SeenReply() && (!e->has_mark || e->mark == mark)) fn(*e);
        return Next::Continue;
      },
      deadline);
  // Stopping early is not a failure of Exchange, so lateness becomes one here.
  if (st && late) st = Fail("netlink exchange passed its deadline");
  if (!st) {
    // A dump cut short would go on filling the socket: start afresh.
    nf_ = NetlinkSocket();
    return Fail(st.error().Context("conntrack walk"));
  }
  return {};
}

Result<std::vector<RouteInfo>> NetlinkKernel::Routes(const std::vector<IPAddress>& targets,
                                                     SteadyTime deadline) {
  std::vector<RouteInfo> out(targets.size());
  auto s = route();
  if (!s) return Fail(s.error());
  // Lookups go in batches of kRouteBatch: 150 targets go as 64, 64 and 22.
  for (size_t first = 0; first < targets.size(); first += kRouteBatch) {
    size_t n = std::min(kRouteBatch, targets.size() - first);
    NetlinkRequest req;
    for (size_t i = 0; i < n; ++i) {
      const IPAddress& a = targets[first + i];
      // Each target is its own RTM_GETROUTE message within the one request.
      auto* rt = static_cast<rtmsg*>(req.Begin(RTM_GETROUTE, NLM_F_REQUEST, sizeof(rtmsg)));
      rt->rtm_family = a.family;
      // A host route: the full address length is the prefix length.
      rt->rtm_dst_len = a.family == AF_INET ? 32 : 128;
      req.PutBytes(RTA_DST, a.bytes.data(), a.family == AF_INET ? 4 : 16);
    }
    auto st = (*s)->Exchange(
        req,
        [&](const nlmsghdr* h) {
          // Replies are matched to targets by nlmsg_seq less first_seq(); the unsigned subtraction
          // makes a smaller sequence a huge index that i < n rejects, and a target with no reply
          // keeps an Unknown RouteInfo.
          uint32_t i = h->nlmsg_seq - (*s)->first_seq();
          if (i < n) out[first + i] = ParseRouteInfo(h);
          return Next::Continue;
        },
        deadline);
    // A failed batch drops the socket and discards the results of earlier batches as well.
    if (!st) {
      rt_ = NetlinkSocket();
      return Fail(st.error().Context("route lookup"));
    }
  }
  return out;
}

// Index to name by SIOCGIFNAME on a datagram socket opened once and kept; an index of 0 or below,
// or any failure, gives an empty name.
std::string NetlinkKernel::InterfaceName(int index) {
  if (index <= 0) return "";
  if (!names_.valid()) {
    names_ = ScopedFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!names_.valid()) return "";
  }
  ifreq req{};
  req.ifr_ifindex = index;
  if (::ioctl(names_.get(), SIOCGIFNAME, &req) != 0) return "";
  return std::string(req.ifr_name, strnlen(req.ifr_name, sizeof req.ifr_name));
}

// The first call subscribes and says true, since no change could be seen before; events_open_
// limits subscribing to one attempt, and if it failed every call says true. Afterwards the answer
// is whatever DrainNotifications reports.
bool NetlinkKernel::RoutesChanged() {
  if (!events_open_) {
    events_open_ = true;
    auto s =
        NetlinkSocket::Open(NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE |
                                               RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE);
    if (s) rt_events_ = std::move(*s);
    return true;
  }
  if (!rt_events_.valid()) return true;
  return rt_events_.DrainNotifications();
}

}  // namespace fm::agent::checks
