// The agent's kernel checks end to end: the real ferrymesh-panel and
// ferrymesh-agent in the lab's namespaces, the node's kernel put into the
// states that stop forwarding, and the findings (and the rule's standing in
// the diagnosis) that follow.
#include <gtest/gtest.h>

#include <string>

#include "netns/panel_agent_lab.h"

namespace fm {
namespace {

using fm::nft::lab::kClientIP;
using fm::nft::lab::kNodeClientSide;
using fm::nft::lab::kNodeTargetSide;
using fm::nft::lab::kTargetIP;
using fm::nft::lab::Lab;
using fm::nft::lab::PeerEcho;
using fm::nft::lab::Responder;
using fm::nft::lab::TcpAsk;
using fm::nft::lab::UdpAsk;
using fm::test::ChildProcess;
using namespace std::chrono_literals;

using fm::test::Eventually;

class KernelChecksTest : public fm::test::PanelAgentTest {};

TEST_F(KernelChecksTest, ForwardingSwitchAndAnotherFirewallsForwardChain) {
  Responder tcp(lab_->target, kTargetIP, 8080, true, false, "tcp-A");
  const std::string node_id = startAgent();
  stopPanel();
  const std::string rule = seed({"rule", node_id, "web", "tcp", "18080", kTargetIP, "8080"});
  startPanel();
  ASSERT_TRUE(Eventually([&] { return TcpAsk(lab_->client, kNodeClientSide, 18080) == "tcp-A"; }))
      << agent_->Stderr();
  EXPECT_NE(agent_->Stderr().find("IPv4 forwarding is on (net.ipv4.ip_forward=1)"),
            std::string::npos)
      << "said at start";
  ASSERT_TRUE(Eventually([&] {
    const auto* r = ruleIn(diagnosis(), rule);
    return r != nullptr && r->apply_state == "applied" && r->blocked_by.empty();
  }));

  // Forwarding off: the next heartbeats carry the finding (the check runs on
  // every one), and the applied rule is not shown as healthy.
  ASSERT_TRUE(lab_->ExecOk(lab_->node, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}));
  ASSERT_TRUE(
      Eventually([&] { return !agentFindings(node_id, "node.forwarding_off").empty(); }, 10s))
      << agent_->Stderr();
  {
    auto f = agentFindings(node_id, "node.forwarding_off");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].severity, "critical");
    EXPECT_NE(f[0].fix.find("sysctl -w net.ipv4.ip_forward=1"), std::string::npos) << f[0].fix;
    auto rep = diagnosis();
    const auto* r = ruleIn(rep, rule);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->blocked_by, "node.forwarding_off");
    EXPECT_NE(r->likely_cause.find("未开启 IP 转发"), std::string::npos) << r->likely_cause;
    ASSERT_EQ(rep.nodes.size(), 1u);
    EXPECT_LE(rep.nodes[0].health, 30);
    EXPECT_NE(TcpAsk(lab_->client, kNodeClientSide, 18080, "", 500), "tcp-A")
        << "the finding is true: nothing is forwarded";
  }
  EXPECT_NE(agent_->Stderr().find("IPv4 forwarding is off"), std::string::npos);

  // Back on: the finding clears.
  ASSERT_TRUE(lab_->ExecOk(lab_->node, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
  ASSERT_TRUE(
      Eventually([&] { return agentFindings(node_id, "node.forwarding_off").empty(); }, 10s));
  ASSERT_TRUE(Eventually([&] { return ruleIn(diagnosis(), rule)->blocked_by.empty(); }, 10s));

  // A host firewall through iptables-nft sets the forward policy to drop
  // after the rules were applied: named, table and chain.
  ASSERT_TRUE(lab_->ExecOk(lab_->node, {"iptables-nft", "-P", "FORWARD", "DROP"}));
  ASSERT_TRUE(
      Eventually([&] { return !agentFindings(node_id, "node.forward_blocked").empty(); }, 10s))
      << agent_->Stderr();
  {
    auto f = agentFindings(node_id, "node.forward_blocked");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NE(f[0].title.find("ip filter FORWARD"), std::string::npos) << f[0].title;
    EXPECT_NE(f[0].detail.find("策略为 drop"), std::string::npos) << f[0].detail;
    EXPECT_NE(TcpAsk(lab_->client, kNodeClientSide, 18080, "", 500), "tcp-A");
    // The fix resolves it.
    const std::string fix = f[0].fix;
    ASSERT_TRUE(fix.starts_with("iptables -I FORWARD 1 -m connmark --mark 0x00052435 -j ACCEPT"))
        << fix;
    ASSERT_TRUE(lab_->ExecOk(lab_->node, {"iptables-nft", "-I", "FORWARD", "1", "-m", "connmark",
                                          "--mark", "0x00052435", "-j", "ACCEPT"}));
  }
  ASSERT_TRUE(
      Eventually([&] { return agentFindings(node_id, "node.forward_blocked").empty(); }, 10s));
  EXPECT_EQ(TcpAsk(lab_->client, kNodeClientSide, 18080), "tcp-A");
}

TEST_F(KernelChecksTest, UnansweredTargetAndMissingRoute) {
  // No server behind the UDP target: every datagram is answered only by an
  // ICMP error, so its connection never sees a reply.
  const std::string node_id = startAgent();
  stopPanel();
  const std::string gone = seed({"rule", node_id, "gone", "udp", "19090", kTargetIP, "9090"});
  const std::string nowhere =
      seed({"rule", node_id, "nowhere", "tcp", "18081", "10.250.0.9", "80"});
  startPanel();
  ASSERT_TRUE(Eventually([&] {
    auto doc = document();
    return doc.rules[gone].last_apply_state == "applied" &&
           doc.rules[nowhere].last_apply_state == "applied";
  })) << agent_->Stderr();

  // The node has no route to 10.250.0.0/16.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& f : agentFindings(node_id, "rule.no_route")) {
          if (f.rule_id == nowhere) return true;
        }
        return false;
      },
      10s))
      << agent_->Stderr();

  EXPECT_NE(UdpAsk(lab_->client, kNodeClientSide, 19090, 500), "udp-A");
  ASSERT_TRUE(
      Eventually([&] { return !agentFindings(node_id, "rule.target_unreplied").empty(); }, 40s))
      << agent_->Stderr();
  auto f = agentFindings(node_id, "rule.target_unreplied");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].rule_id, gone);
  EXPECT_NE(f[0].detail.find(std::string(kTargetIP) + ":9090"), std::string::npos) << f[0].detail;
  EXPECT_TRUE(f[0].detail.starts_with("1 ")) << f[0].detail;

  // In the diagnosis each shows with its own rule, and names its cause.
  auto rep = diagnosis();
  const auto* g = ruleIn(rep, gone);
  const auto* n = ruleIn(rep, nowhere);
  ASSERT_TRUE(g != nullptr && n != nullptr);
  auto has = [](const panel::RuleDiagnosis* r, const std::string& code) {
    for (const auto& x : r->findings) {
      if (x.code == code) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(g, "rule.target_unreplied"));
  EXPECT_FALSE(has(g, "rule.no_route"));
  EXPECT_TRUE(has(n, "rule.no_route"));
  EXPECT_NE(n->likely_cause.find("没有到目标地址的路由"), std::string::npos) << n->likely_cause;
  for (const auto& node : rep.nodes) {
    for (const auto& x : node.findings) EXPECT_TRUE(x.rule_id.empty()) << x.code;
  }
}

TEST_F(KernelChecksTest, KeptClientAddressNeedsTheReturnPathThroughTheNode) {
  // The target answers with the address each connection came from; it has
  // no route back to the clients yet.
  PeerEcho echo(lab_->target, kTargetIP, 80);
  const std::string node_id = startAgent();
  stopPanel();
  const std::string rule = seed({"rule", node_id, "keep", "tcp", "18085", kTargetIP, "80"});
  seed({"keep", rule});
  startPanel();
  ASSERT_TRUE(Eventually([&] { return document().rules[rule].last_apply_state == "applied"; }))
      << agent_->Stderr();

  // Not masqueraded, the target's replies have no way back: the connections
  // stay unreplied and the finding says why, instead of target_unreplied.
  EXPECT_EQ(TcpAsk(lab_->client, kNodeClientSide, 18085, "", 500), "ERR:timeout");
  ASSERT_TRUE(Eventually(
      [&] {
        TcpAsk(lab_->client, kNodeClientSide, 18085, "", 200);
        for (const auto& f : agentFindings(node_id, "rule.return_path")) {
          if (f.rule_id == rule) return true;
        }
        return false;
      },
      60s))
      << agent_->Stderr();
  EXPECT_TRUE(agentFindings(node_id, "rule.target_unreplied").empty());

  // With the route through the node the target sees the client's own address.
  ASSERT_TRUE(lab_->ExecOk(lab_->target,
                           {"ip", "route", "add", "10.201.1.0/24", "via", kNodeTargetSide}));
  ASSERT_TRUE(Eventually([&] { return TcpAsk(lab_->client, kNodeClientSide, 18085) == kClientIP; }));
}

}  // namespace
}  // namespace fm
