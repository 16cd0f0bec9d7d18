/*
 * Decodes what the kernel returns into the plain structs of the node checks: the text table of
 * per-CPU conntrack statistics, and netlink messages for conntrack entries, nftables chains, rules
 * and generation, and route lookups. Each netlink parser first checks the message type, then takes
 * the payload after the fixed header and walks its attributes with forEachAttr, nesting calls for
 * nested attributes. Fixed-size values go through length-checked readers that give nullopt on
 * short data. Rules are reduced to their expressions and then to one RuleEffect by classify, which
 * needs the caller's connection mark; the expression spans point into the message, so classify
 * runs before the parser returns.
 */
#include "agent/checks/kernel_parse.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nf_tables_compat.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "agent/checks/netlink.h"

namespace fm::agent::checks {
namespace {

using Bytes = std::span<const uint8_t>;

// Calls fn(type without the nested and byte-order flags, payload) for each
// whole attribute in bytes; stops at the first malformed one.
void forEachAttr(Bytes bytes, const std::function<void(uint16_t, Bytes)>& fn) {
  size_t at = 0;
  while (bytes.size() - at >= sizeof(nlattr)) {
    nlattr a;
    std::memcpy(&a, bytes.data() + at, sizeof a);
    // A length below the header size would never advance, and one past the end would read outside
    // bytes; either ends the walk and drops this and every later attribute.
    if (a.nla_len < sizeof(nlattr) || a.nla_len > bytes.size() - at) return;
    // Masking clears NLA_F_NESTED and NLA_F_NET_BYTEORDER so callers compare plain type numbers.
    fn(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK),
       bytes.subspan(at + sizeof(nlattr), a.nla_len - sizeof(nlattr)));
    // Attributes start on 4-byte boundaries: a 5-byte attribute (4 header bytes, 1 payload byte)
    // moves at by 8.
    at += NetlinkAlign(a.nla_len);
    // The padding after the last attribute may be missing, so the aligned step can overshoot the
    // end; stopping here keeps bytes.size() - at in the loop test from wrapping around.
    if (at > bytes.size()) return;
  }
}

// The payload of msg after its fixed header of header_size bytes; empty
// when the message is shorter.
Bytes payload(const nlmsghdr* msg, size_t header_size) {
  // For an nfgenmsg header (4 bytes) the attributes begin at 16 + 4 = 20 bytes into the message,
  // NLMSG_HDRLEN being 16.
  size_t start = NLMSG_HDRLEN + NetlinkAlign(header_size);
  // nlmsg_len is taken as the message length; a message shorter than its headers yields no
  // attributes instead of a wrapped size.
  if (msg->nlmsg_len < start) return {};
  return {reinterpret_cast<const uint8_t*>(msg) + start, msg->nlmsg_len - start};
}

// Fixed-size readers: nullopt when the payload is too short, and bytes past the value are ignored.
std::optional<uint8_t> u8(Bytes b) {
  if (b.size() < 1) return std::nullopt;
  return b[0];
}
std::optional<uint16_t> u16be(Bytes b) {
  if (b.size() < 2) return std::nullopt;
  // Big-endian, as netfilter sends ports, status, marks and verdicts: bytes 01 BB give 443.
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
std::optional<uint32_t> u32be(Bytes b) {
  if (b.size() < 4) return std::nullopt;
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}
// Host order, used below for cmp data and xt match info, which hold in-memory values rather than
// big-endian numbers.
std::optional<uint32_t> u32host(Bytes b) {
  if (b.size() < 4) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}
// A NUL-terminated string attribute (the NUL may be missing).
std::string str(Bytes b) {
  // Stops at the first NUL, or takes every byte when there is none, so the result never holds a
  // NUL.
  size_t n = 0;
  while (n < b.size() && b[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(b.data()), n);
}

uint8_t nfFamily(const nlmsghdr* msg) {
  // The nfgenmsg right after the netlink header carries the address family; 0 when the message is
  // too short to hold it.
  if (msg->nlmsg_len < NLMSG_HDRLEN + sizeof(nfgenmsg)) return 0;
  nfgenmsg g;
  std::memcpy(&g, reinterpret_cast<const uint8_t*>(msg) + NLMSG_HDRLEN, sizeof g);
  return g.nfgen_family;
}

bool isNft(const nlmsghdr* msg, uint16_t type) {
  // nfnetlink puts the subsystem in the high byte of the message type and the message kind in the
  // low byte.
  return msg->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | type);
}

// One direction of a conntrack entry as parseTuple fills it; has_proto tells a protocol number 0
// apart from an absent one.
struct Tuple {
  IPAddress src;
  IPAddress dst;
  uint8_t proto = 0;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  bool has_proto = false;
};

// Fills t from a CTA_TUPLE_* nest: the IP nest gives the addresses, the proto nest the protocol
// number and ports.
bool parseTuple(Bytes b, Tuple& t) {
  forEachAttr(b, [&](uint16_t type, Bytes v) {
    if (type == CTA_TUPLE_IP) {
      forEachAttr(v, [&](uint16_t ip_type, Bytes a) {
        auto take = [&](IPAddress& out, uint8_t family, size_t len) {
          // A shorter payload leaves out untouched; a longer one is cut to the address size.
          if (a.size() < len) return;
          out.family = family;
          std::memcpy(out.bytes.data(), a.data(), len);
        };
        if (ip_type == CTA_IP_V4_SRC) take(t.src, AF_INET, 4);
        if (ip_type == CTA_IP_V4_DST) take(t.dst, AF_INET, 4);
        if (ip_type == CTA_IP_V6_SRC) take(t.src, AF_INET6, 16);
        if (ip_type == CTA_IP_V6_DST) take(t.dst, AF_INET6, 16);
      });
    } else if (type == CTA_TUPLE_PROTO) {
      forEachAttr(v, [&](uint16_t p_type, Bytes a) {
        if (p_type == CTA_PROTO_NUM) {
          if (auto n = u8(a)) {
            t.proto = *n;
            t.has_proto = true;
          }
        }
        // A missing or short port reads as 0.
        if (p_type == CTA_PROTO_SRC_PORT) t.src_port = u16be(a).value_or(0);
        if (p_type == CTA_PROTO_DST_PORT) t.dst_port = u16be(a).value_or(0);
      });
    }
  });
  // Neither the destination nor the ports are required; the caller judges the original and reply
  // tuples separately.
  return t.has_proto && t.src.family != 0;
}

// Expressions of a rule, as name and data.
struct Expr {
  // Empty when the element had no NFTA_EXPR_NAME; classify then counts the expression as a
  // condition.
  std::string name;
  // Points into the netlink message, so an Expr is only usable while that message is.
  Bytes data;
};

// Digs immediate, then data, then verdict, then code; the last NFTA_VERDICT_CODE found wins, and
// nullopt means the immediate loads no verdict.
std::optional<int32_t> verdictOf(Bytes immediate) {
  std::optional<int32_t> code;
  forEachAttr(immediate, [&](uint16_t type, Bytes v) {
    if (type != NFTA_IMMEDIATE_DATA) return;
    forEachAttr(v, [&](uint16_t dtype, Bytes d) {
      if (dtype != NFTA_DATA_VERDICT) return;
      forEachAttr(d, [&](uint16_t vtype, Bytes c) {
        if (vtype == NFTA_VERDICT_CODE) {
          // The code is signed; the cast keeps negative codes negative, so they equal neither
          // NF_ACCEPT nor NF_DROP.
          if (auto x = u32be(c)) code = static_cast<int32_t>(*x);
        }
      });
    });
  });
  return code;
}

// Counters and logs are neutral, immediate, reject and target give verdicts, and every other
// expression is a condition that limits which packets reach the verdict. Our mark is tested either
// by a ct mark load followed by cmp eq to mark, or by a non-inverted xt connmark match.
RuleEffect classify(const std::vector<Expr>& exprs, uint32_t mark) {
  bool ct_mark = false, mark_cmp = false, connmark = false, accept = false, drop = false;
  bool condition = false;
  for (const Expr& e : exprs) {
    if (e.name == "counter" || e.name == "log") continue;
    if (e.name == "immediate") {
      auto code = verdictOf(e.data);
      if (code && *code == NF_ACCEPT) accept = true;
      if (code && *code == NF_DROP) drop = true;
      continue;
    }
    if (e.name == "reject") {
      drop = true;
      continue;
    }
    if (e.name == "target") {
      std::string name;
      forEachAttr(e.data, [&](uint16_t t, Bytes v) {
        if (t == NFTA_TARGET_NAME) name = str(v);
      });
      // Targets come from xt compat expressions; only the names REJECT and DROP count as dropping.
      if (name == "REJECT" || name == "DROP") drop = true;
      continue;
    }
    // Anything that reaches here narrows the rule, so it can no longer drop every packet, whatever
    // it tests.
    condition = true;
    if (e.name == "ct") {
      forEachAttr(e.data, [&](uint16_t t, Bytes v) {
        // ct_mark stays set for the rest of the rule, so any later cmp is taken as comparing the
        // loaded mark.
        if (t == NFTA_CT_KEY && u32be(v) == uint32_t{NFT_CT_MARK}) ct_mark = true;
      });
    } else if (e.name == "cmp" && ct_mark) {
      bool eq = false, same = false;
      forEachAttr(e.data, [&](uint16_t t, Bytes v) {
        if (t == NFTA_CMP_OP && u32be(v) == uint32_t{NFT_CMP_EQ}) eq = true;
        if (t == NFTA_CMP_DATA) {
          forEachAttr(v, [&](uint16_t dt, Bytes d) {
            // Only an exact 4-byte value equal to mark counts: with mark 0x10, cmp eq 0x10 sets
            // same, while a value of another size does not.
            if (dt == NFTA_DATA_VALUE && d.size() == 4 && u32host(d) == mark) same = true;
          });
        }
      });
      if (eq && same) mark_cmp = true;
    } else if (e.name == "match") {
      std::string name;
      Bytes info;
      forEachAttr(e.data, [&](uint16_t t, Bytes v) {
        if (t == NFTA_MATCH_NAME) name = str(v);
        if (t == NFTA_MATCH_INFO) info = v;
      });
      // struct xt_connmark_mtinfo1 { __u32 mark, mask; __u8 invert; }
      if (name == "connmark" && info.size() >= 9) {
        // Offsets follow the struct above: mark at 0, mask at 4, invert at 8; the size test above
        // lets these reads always succeed.
        uint32_t m = *u32host(info.subspan(0, 4));
        uint32_t mask = *u32host(info.subspan(4, 4));
        // Non-inverted and equal under the mask: mark 0x1234, mask 0xff00 and m 0x1200 match,
        // since 0x1234 & 0xff00 is 0x1200.
        if (info[8] == 0 && (mark & mask) == m) connmark = true;
      }
    }
  }
  // Accept needs a mark test anywhere in the rule; drop needs no condition at all, so a rule that
  // tests ct mark and then drops is Other.
  if (accept && (mark_cmp || connmark)) return RuleEffect::AcceptsOurMark;
  if (drop && !condition) return RuleEffect::DropsAll;
  return RuleEffect::Other;
}

}  // namespace

// Header first: the column names are split on spaces and tabs, and the positions of the three
// wanted columns are kept, -1 when absent.
std::optional<ConntrackStats> ParseConntrackStats(std::string_view text) {
  size_t nl = text.find('\n');
  std::string_view header = text.substr(0, nl);
  std::vector<std::string_view> names;
  for (size_t i = 0; i < header.size();) {
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    size_t start = i;
    while (i < header.size() && header[i] != ' ' && header[i] != '\t') ++i;
    if (i > start) names.push_back(header.substr(start, i - start));
  }
  int drop = -1, early = -1, failed = -1;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == "drop") drop = static_cast<int>(i);
    if (names[i] == "early_drop") early = static_cast<int>(i);
    if (names[i] == "insert_failed") failed = static_cast<int>(i);
  }
  // A header naming none of the three columns is not this table.
  if (drop < 0 && early < 0 && failed < 0) return std::nullopt;
  ConntrackStats s;
  // A header with no following line gives all zeros.
  if (nl == std::string_view::npos) return s;
  std::string_view rest = text.substr(nl + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line need not end in a newline; rest then becomes empty and the loop ends after it.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    int col = 0;
    // col counts the fields of this line, so each CPU line is matched to the header names by
    // position.
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      uint64_t v = 0;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
        char c = line[i];
        int d;
        if (c >= '0' && c <= '9') {
          d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
          d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
          d = c - 'A' + 10;
        } else {
          return std::nullopt;
        }
        // Sixteen hex digits fill a uint64_t; a seventeenth would overflow, so the whole text is
        // refused.
        if (i - start >= 16) return std::nullopt;
        v = v * 16 + static_cast<uint64_t>(d);
        ++i;
      }
      // Only trailing blanks get here with i == start: no field was left on the line.
      if (i == start) break;
      // With the header "a drop b" and lines "1 ff 2" and "0 1 0", drop sums 0xff + 0x1 = 256.
      if (col == drop) s.drop += v;
      if (col == early) s.early_drop += v;
      if (col == failed) s.insert_failed += v;
      ++col;
    }
  }
  return s;
}

// An unknown family leaves buf all zeros and gives an empty string.
std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else if (family == AF_INET6) {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IPAddress> ParseIPAddress(std::string_view text) {
  // Copied so inet_pton gets a NUL-terminated string, which a string_view need not be.
  std::string s(text);
  IPAddress a;
  // IPv4 is tried first, so dotted-quad text always gives an AF_INET address.
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool ConntrackEntry::SeenReply() const { return (status & IPS_SEEN_REPLY) != 0; }

std::optional<ConntrackEntry> ParseConntrackMessage(const nlmsghdr* msg) {
  // Dump entries arrive as IPCTNL_MSG_CT_NEW of the ctnetlink subsystem; anything else, including
  // the end of the dump and errors, gives nullopt.
  if (msg->nlmsg_type != ((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_NEW)) return std::nullopt;
  ConntrackEntry e;
  Tuple orig, reply;
  bool has_orig = false, has_reply = false;
  // Repeated attributes overwrite earlier ones; a short status, timeout or id reads as 0, while a
  // short mark leaves has_mark false.
  forEachAttr(payload(msg, sizeof(nfgenmsg)), [&](uint16_t type, Bytes v) {
    switch (type) {
      case CTA_TUPLE_ORIG:
        has_orig = parseTuple(v, orig);
        break;
      case CTA_TUPLE_REPLY:
        has_reply = parseTuple(v, reply);
        break;
      case CTA_STATUS:
        e.status = u32be(v).value_or(0);
        break;
      case CTA_TIMEOUT:
        e.timeout = u32be(v).value_or(0);
        break;
      case CTA_MARK:
        if (auto m = u32be(v)) {
          e.mark = *m;
          e.has_mark = true;
        }
        break;
      case CTA_ID:
        e.id = u32be(v).value_or(0);
        break;
      default:
        break;
    }
  });
  // Both directions must parse: the client comes from the original tuple and the answering address
  // from the reply tuple, which can differ from the original destination.
  if (!has_orig || !has_reply) return std::nullopt;
  e.l4proto = orig.proto;
  e.orig_dst_port = orig.dst_port;
  e.orig_src = orig.src;
  e.reply_src = reply.src;
  e.reply_src_port = reply.src_port;
  return e;
}

std::optional<ChainInfo> ParseChainMessage(const nlmsghdr* msg) {
  if (!isNft(msg, NFT_MSG_NEWCHAIN)) return std::nullopt;
  ChainInfo c;
  c.family = nfFamily(msg);
  forEachAttr(payload(msg, sizeof(nfgenmsg)), [&](uint16_t type, Bytes v) {
    switch (type) {
      case NFTA_CHAIN_TABLE:
        c.table = str(v);
        break;
      case NFTA_CHAIN_NAME:
        c.name = str(v);
        break;
      case NFTA_CHAIN_HOOK:
        // base is set only when the hook nest holds a hook number; a priority alone leaves it
        // false.
        forEachAttr(v, [&](uint16_t ht, Bytes h) {
          if (ht == NFTA_HOOK_HOOKNUM) {
            if (auto n = u32be(h)) {
              c.hook = *n;
              c.base = true;
            }
          }
          // Priorities are signed and sent big-endian, so the cast restores negative values.
          if (ht == NFTA_HOOK_PRIORITY) c.priority = static_cast<int32_t>(u32be(h).value_or(0));
        });
        break;
      case NFTA_CHAIN_POLICY:
        // A missing or short policy leaves policy_drop false.
        c.policy_drop = u32be(v) == uint32_t{NF_DROP};
        break;
      case NFTA_CHAIN_TYPE:
        c.type = str(v);
        break;
      default:
        break;
    }
  });
  // A chain is only usable with both its table and its name.
  if (c.table.empty() || c.name.empty()) return std::nullopt;
  return c;
}

std::optional<RuleInfo> ParseRuleMessage(const nlmsghdr* msg, uint32_t mark) {
  if (!isNft(msg, NFT_MSG_NEWRULE)) return std::nullopt;
  RuleInfo r;
  r.family = nfFamily(msg);
  std::vector<Expr> exprs;
  // Expressions sit as NFTA_LIST_ELEM entries holding a name and data; other list entries are
  // skipped.
  forEachAttr(payload(msg, sizeof(nfgenmsg)), [&](uint16_t type, Bytes v) {
    if (type == NFTA_RULE_TABLE) r.table = str(v);
    if (type == NFTA_RULE_CHAIN) r.chain = str(v);
    if (type == NFTA_RULE_EXPRESSIONS) {
      forEachAttr(v, [&](uint16_t et, Bytes elem) {
        if (et != NFTA_LIST_ELEM) return;
        Expr e;
        forEachAttr(elem, [&](uint16_t t, Bytes d) {
          if (t == NFTA_EXPR_NAME) e.name = str(d);
          if (t == NFTA_EXPR_DATA) e.data = d;
        });
        exprs.push_back(std::move(e));
      });
    }
  });
  if (r.table.empty() || r.chain.empty()) return std::nullopt;
  // Classified here, while msg still holds the bytes the Expr spans point to.
  r.effect = classify(exprs, mark);
  return r;
}

std::optional<uint32_t> ParseGenerationMessage(const nlmsghdr* msg) {
  if (!isNft(msg, NFT_MSG_NEWGEN)) return std::nullopt;
  std::optional<uint32_t> id;
  forEachAttr(payload(msg, sizeof(nfgenmsg)), [&](uint16_t type, Bytes v) {
    // A short id resets id to nullopt; the last NFTA_GEN_ID wins.
    if (type == NFTA_GEN_ID) id = u32be(v);
  });
  return id;
}

namespace {

RouteOutcome routeOutcome(const nlmsghdr* msg) {
  if (msg->nlmsg_type == NLMSG_ERROR) {
    // An NLMSG_ERROR carries the error number right after the header: negative for a failure, 0
    // for an acknowledgement, which ends as Unknown.
    if (msg->nlmsg_len < NLMSG_HDRLEN + sizeof(int)) return RouteOutcome::Unknown;
    int err;
    std::memcpy(&err, reinterpret_cast<const uint8_t*>(msg) + NLMSG_HDRLEN, sizeof err);
    // The kernel answers a lookup that ends in an unreachable, prohibit,
    // blackhole or throw route with that route's error.
    if (err == -ENETUNREACH || err == -EHOSTUNREACH || err == -EACCES || err == -EINVAL ||
        err == -EAGAIN) {
      return RouteOutcome::NoRoute;
    }
    return RouteOutcome::Unknown;
  }
  // Anything but a route reply, or one too short for its rtmsg, is Unknown; Reachable thus implies
  // the rtmsg is there.
  if (msg->nlmsg_type != RTM_NEWROUTE || msg->nlmsg_len < NLMSG_HDRLEN + sizeof(rtmsg)) {
    return RouteOutcome::Unknown;
  }
  rtmsg rt;
  std::memcpy(&rt, reinterpret_cast<const uint8_t*>(msg) + NLMSG_HDRLEN, sizeof rt);
  // These route types answer the lookup without a path; every other type counts as reachable.
  switch (rt.rtm_type) {
    case RTN_UNREACHABLE:
    case RTN_BLACKHOLE:
    case RTN_PROHIBIT:
    case RTN_THROW:
      return RouteOutcome::NoRoute;
    default:
      return RouteOutcome::Reachable;
  }
}

}  // namespace

// The outcome of ParseRouteInfo, without the interface and source address.
RouteOutcome ParseRouteReply(const nlmsghdr* msg) { return ParseRouteInfo(msg).outcome; }

RouteInfo ParseRouteInfo(const nlmsghdr* msg) {
  RouteInfo info;
  info.outcome = routeOutcome(msg);
  // Only reachable replies are read further; routeOutcome has then checked that nlmsg_len covers
  // the rtmsg copied next.
  if (info.outcome != RouteOutcome::Reachable) return info;
  rtmsg rt;
  std::memcpy(&rt, reinterpret_cast<const uint8_t*>(msg) + NLMSG_HDRLEN, sizeof rt);
  // Address size of the reply's family; 0 for any other family turns RTA_PREFSRC off.
  const size_t len = rt.rtm_family == AF_INET ? 4 : rt.rtm_family == AF_INET6 ? 16 : 0;
  forEachAttr(payload(msg, sizeof(rtmsg)), [&](uint16_t type, Bytes v) {
    if (type == RTA_OIF) {
      if (v.size() >= 4) {
        uint32_t oif;
        std::memcpy(&oif, v.data(), sizeof oif);
        // The index is host order; a value above INT_MAX would turn negative as int, so it becomes
        // 0, as if absent.
        info.oif = oif <= 0x7fffffffu ? static_cast<int>(oif) : 0;
      }
    } else if (type == RTA_PREFSRC && len != 0 && v.size() == len) {
      info.prefsrc.family = rt.rtm_family;
      std::memcpy(info.prefsrc.bytes.data(), v.data(), len);
    }
  });
  return info;
}

}  // namespace fm::agent::checks
