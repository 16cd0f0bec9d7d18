// IPv6 through the nftables engine, in network namespaces the tests create:
// each client family reaches the target's address of its own family, never
// the other's; host names with both records serve both; source prefixes of
// both families; the strict guard; and the upgrade from the IPv4-only
// table of earlier versions.
#include <gtest/gtest.h>

#include "agent/nft/manager.h"
#include "agent/nft_fakes.h"
#include "nft_lab.h"

namespace fm::nft {
namespace {

using lab::InNetns;
using lab::kClientIP;
using lab::kClientIP2;
using lab::kClientIP6;
using lab::kClientIP6b;
using lab::kNodeClientSide;
using lab::kNodeClientSide6;
using lab::kTargetIP;
using lab::kTargetIP6;
using lab::Lab;
using lab::Responder;
using lab::TcpAsk;
using lab::UdpAsk;
using testing::FakeResolver;
using testing::FakeTimer;
using testing::MakeRule;
using testing::WaitUntil;

// The engine on the node, with a resolver whose names the test sets (the
// machine's own resolver and hosts file stay untouched).
struct Engine {
  std::shared_ptr<FakeTimer> timer = std::make_shared<FakeTimer>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::unique_ptr<NFTManager> manager;
  std::string node;

  Engine(Lab& lab, std::string mode, std::vector<int> ssh = {22}) : node(lab.node) {
    NFTManagerOptions o;
    o.firewall_mode = std::move(mode);
    o.ssh_ports = std::move(ssh);
    NFTSeams s;
    s.timer = timer;
    s.resolver = resolver;
    s.log = [](std::string_view) {};
    manager = std::make_unique<NFTManager>(o, s);
  }
  Status Apply(const std::vector<ForwardRule>& rules) {
    return InNetns(node, [&] { return manager->Apply(rules); });
  }
  List<RuleCounter> Counters() {
    return InNetns(node, [&] { return manager->Counters(); });
  }
  const RuleApplyReport* Report(const std::string& id) {
    reports_ = manager->Reports();
    for (const auto& r : reports_) {
      if (r.rule_id == id) return &r;
    }
    return nullptr;
  }
  std::vector<std::string> Families(const std::string& id) {
    const RuleApplyReport* r = Report(id);
    if (r == nullptr) return {"no report"};
    return std::vector<std::string>(r->families.begin(), r->families.end());
  }

 private:
  List<RuleApplyReport> reports_;
};

uint64_t PacketsOf(const List<RuleCounter>& cs, const std::string& id, const std::string& proto) {
  for (const auto& c : cs) {
    if (c.rule_id == id && c.protocol == proto) return c.packets;
  }
  return 0;
}

using Families = std::vector<std::string>;

// An IPv6 literal target serves IPv6 clients only, an IPv4 literal IPv4
// clients only; tcp, udp and a listen range over IPv6, with connection and
// bandwidth limits loaded beside them.
TEST(NftIPv6Netns, EachLiteralServesItsOwnFamily) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder six(lab.target, kTargetIP6, 80, true, true, "six");
  Responder six81(lab.target, kTargetIP6, 81, true, false, "six81");
  Responder four(lab.target, kTargetIP, 80, true, true, "four");
  Engine e(lab, "managed");
  auto limited = MakeRule("rul_six", "both", 8080, kTargetIP6, 80);
  limited.max_connections_per_ip = 50;
  limited.max_connections = 100;
  limited.bandwidth_limit = 10000000;
  auto range = MakeRule("rul_rng", "tcp", 5000, kTargetIP6, 80);
  range.listen_port_end = 5001;
  ASSERT_TRUE(e.Apply({limited, MakeRule("rul_four", "both", 8081, kTargetIP, 80), range}));

  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 8080), "six");
  EXPECT_EQ(UdpAsk(lab.client, kNodeClientSide6, 8080), "six");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 5000), "six");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 5001), "six81");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8081), "four");
  // No translation across families: the other family meets the node itself,
  // where nothing listens.
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080, "", 700).substr(0, 4), "ERR:");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 8081, "", 700).substr(0, 4), "ERR:");
  EXPECT_NE(UdpAsk(lab.client, kNodeClientSide6, 8081, 700), "four");

  auto counters = e.Counters();
  EXPECT_GT(PacketsOf(counters, "rul_six", "tcp"), 0u);
  EXPECT_GT(PacketsOf(counters, "rul_six", "udp"), 0u);
  EXPECT_GT(PacketsOf(counters, "rul_rng", "tcp"), 0u);
  EXPECT_EQ(e.Families("rul_six"), Families{"ipv6"});
  EXPECT_EQ(e.Families("rul_four"), Families{"ipv4"});
  const RuleApplyReport* r = e.Report("rul_six");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->state, "applied") << r->message;
  EXPECT_EQ(r->target_ip6, kTargetIP6);
  ASSERT_EQ(r->probes.size(), 2u);
  EXPECT_TRUE(r->probes[0].ok) << r->probes[0].error;
}

// A host name with both an A and an AAAA record serves both families, each
// to the address of its own family, and the rule's one counter adds up the
// traffic of both.
TEST(NftIPv6Netns, HostNameWithBothRecordsServesBothFamilies) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder six(lab.target, kTargetIP6, 80, true, false, "six");
  Responder four(lab.target, kTargetIP, 80, true, false, "four");
  Engine e(lab, "managed");
  e.resolver->hosts["dual.lab.example"] = {kTargetIP6, kTargetIP};
  e.resolver->hosts["v6only.lab.example"] = {kTargetIP6};
  ASSERT_TRUE(e.Apply({MakeRule("rul_dual", "tcp", 8080, "dual.lab.example", 80),
                       MakeRule("rul_v6name", "tcp", 8082, "v6only.lab.example", 80)}));
  EXPECT_EQ(e.Families("rul_dual"), (Families{"ipv4", "ipv6"}));
  EXPECT_EQ(e.Families("rul_v6name"), Families{"ipv6"});

  uint64_t before = PacketsOf(e.Counters(), "rul_dual", "tcp");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), "four");
  uint64_t after4 = PacketsOf(e.Counters(), "rul_dual", "tcp");
  EXPECT_GT(after4, before);
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 8080), "six");
  EXPECT_GT(PacketsOf(e.Counters(), "rul_dual", "tcp"), after4) << "IPv6 on the same counter";

  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 8082), "six");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8082, "", 700).substr(0, 4), "ERR:");

  // The name loses its AAAA record: the next apply is a change of elements
  // and IPv6 clients are no longer served.
  e.resolver->hosts["dual.lab.example"] = {kTargetIP};
  ASSERT_TRUE(e.Apply({MakeRule("rul_dual", "tcp", 8080, "dual.lab.example", 80),
                       MakeRule("rul_v6name", "tcp", 8082, "v6only.lab.example", 80)}));
  EXPECT_EQ(e.Families("rul_dual"), Families{"ipv4"});
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), "four");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 8080, "", 700).substr(0, 4), "ERR:");
}

// source_cidrs may mix the families: each admits its own sources only.
TEST(NftIPv6Netns, MixedSourcePrefixes) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder six(lab.target, kTargetIP6, 22, true, false, "six");
  Responder four(lab.target, kTargetIP, 22, true, false, "four");
  Engine e(lab, "managed");
  e.resolver->hosts["dual.lab.example"] = {kTargetIP, kTargetIP6};
  ASSERT_TRUE(
      e.Apply({MakeRule("rul_src", "tcp", 2222, "dual.lab.example", 22,
                        {std::string(kClientIP) + "/32", std::string(kClientIP6) + "/128"}),
               // IPv6 sources only: IPv4 clients are not served.
               MakeRule("rul_src6", "tcp", 2223, "dual.lab.example", 22, {"fd00:201:1::/64"})}));
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 2222, kClientIP), "four");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 2222, kClientIP6), "six");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 2222, kClientIP2, 700).substr(0, 4), "ERR:");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 2222, kClientIP6b, 700).substr(0, 4), "ERR:");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 2223, kClientIP6b), "six");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 2223, kClientIP, 700).substr(0, 4), "ERR:");
  EXPECT_EQ(e.Families("rul_src"), (Families{"ipv4", "ipv6"}));
  EXPECT_EQ(e.Families("rul_src6"), Families{"ipv6"});
}

// The strict guard treats IPv6 as it treats IPv4: SSH and forwarded ports
// pass, every other port on the node is closed.
TEST(NftIPv6Netns, StrictGuardCoversIPv6) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder six(lab.target, kTargetIP6, 80, true, false, "six");
  Responder sshd(lab.node, kNodeClientSide6, 2200, true, false, "sshd");
  Responder other(lab.node, kNodeClientSide6, 9999, true, false, "other");
  Engine e(lab, "strict", {2200});
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 9999), "other");
  ASSERT_TRUE(e.Apply({MakeRule("rul_six", "tcp", 8080, kTargetIP6, 80)}));
  e.manager->ConfirmReachable();
  ASSERT_TRUE(WaitUntil([&] { return e.timer->Waiting() == 0; }));
  EXPECT_EQ(e.manager->FirewallMode(), "strict");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 2200), "sshd");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 8080), "six");
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 9999, "", 700), "ERR:timeout");
  // Neighbour discovery still works through the guard: a fresh neighbour
  // entry is learnt.
  lab.Exec(lab.node, {"ip", "-6", "neigh", "flush", "all"});
  lab.Exec(lab.client, {"ip", "-6", "neigh", "flush", "all"});
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide6, 8080), "six");
}

// A node upgraded in place still holds the IPv4-only table of an earlier
// version, translating the same port elsewhere: the first apply removes it
// with the load of the new table, and only the new rules forward.
TEST(NftIPv6Netns, FirstApplyRemovesTheIPv4OnlyTable) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder old_target(lab.target, kTargetIP, 81, true, false, "old");
  Responder new_target(lab.target, kTargetIP, 80, true, false, "new");
  for (std::vector<std::string> cmd : {
           std::vector<std::string>{"nft", "add", "table", "ip", "ferrymesh"},
           {"nft", "add", "chain", "ip", "ferrymesh", "prerouting",
            "{ type nat hook prerouting priority -100; policy accept; }"},
           {"nft", "add", "rule", "ip", "ferrymesh", "prerouting", "tcp", "dport", "8080", "dnat",
            "to", std::string(kTargetIP) + ":81"},
           {"nft", "add", "chain", "ip", "ferrymesh", "postrouting",
            "{ type nat hook postrouting priority 100; policy accept; }"},
           {"nft", "add", "rule", "ip", "ferrymesh", "postrouting", "masquerade"},
       }) {
    ASSERT_TRUE(lab.ExecOk(lab.node, cmd)) << cmd[2] << " " << cmd[3];
  }
  ASSERT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), "old");
  Engine e(lab, "managed");
  ASSERT_TRUE(e.Apply({MakeRule("rul_web", "tcp", 8080, kTargetIP, 80)}));
  EXPECT_FALSE(lab.ExecOk(lab.node, {"nft", "list", "table", "ip", "ferrymesh"}));
  EXPECT_TRUE(lab.ExecOk(lab.node, {"nft", "list", "table", "inet", "ferrymesh"}));
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), "new");
}

}  // namespace
}  // namespace fm::nft
