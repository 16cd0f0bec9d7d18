// A rule with two targets end to end: the real panel hands it to the real
// agent, the agent checks both targets and moves new connections off the
// one whose server stops, and the panel stores each target's health and
// names the down one in the diagnosis.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "netns/panel_agent_lab.h"

namespace fm {
namespace {

using fm::nft::lab::kNodeClientSide;
using fm::nft::lab::kTargetIP;
using fm::nft::lab::Responder;
using fm::nft::lab::TcpAsk;
using fm::test::Eventually;
using namespace std::chrono_literals;

constexpr const char* kTargetIP2 = "10.201.2.3";

class TargetsEndToEndTest : public fm::test::PanelAgentTest {
 protected:
  // The stored health of the rule's targets, in target order.
  List<TargetStatus> targetStatus(const std::string& rule) {
    auto doc = document();
    auto it = doc.rule_reports.find(rule);
    return it == doc.rule_reports.end() ? List<TargetStatus>{} : it->second.target_status;
  }
  bool hasFinding(const std::string& rule, const std::string& code, const std::string& text) {
    auto rep = diagnosis();
    const auto* r = ruleIn(rep, rule);
    if (r == nullptr) return false;
    for (const auto& f : r->findings) {
      if (f.code == code && f.detail.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(TargetsEndToEndTest, FailoverMovesNewConnectionsAndThePanelNamesTheDownTarget) {
  ASSERT_TRUE(lab_->ExecOk(lab_->target,
                           {"ip", "addr", "add", std::string(kTargetIP2) + "/24", "dev", "tn0"}));
  auto first = std::make_unique<Responder>(lab_->target, kTargetIP, 80, true, false, "first");
  Responder second(lab_->target, kTargetIP2, 80, true, false, "second");

  const std::string node_id = startAgent();
  stopPanel();
  // Checked every second, down after two failures, back after one pass.
  const std::string rule = seed({"targets", node_id, "pair", "18090", "failover", "1", "1", "2",
                                 std::string(kTargetIP) + ":80", std::string(kTargetIP2) + ":80"});
  startPanel();

  // Failover: every new connection goes to the first healthy target.
  ASSERT_TRUE(Eventually([&] { return TcpAsk(lab_->client, kNodeClientSide, 18090) == "first"; }))
      << agent_->Stderr();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TcpAsk(lab_->client, kNodeClientSide, 18090), "first");
  ASSERT_TRUE(Eventually([&] {
    auto st = targetStatus(rule);
    return st.size() == 2 && st[0].healthy && st[1].healthy;
  })) << agent_->Stderr();
  {
    auto st = targetStatus(rule);
    EXPECT_EQ(st[0].host, kTargetIP);
    EXPECT_EQ(st[1].host, kTargetIP2);
    EXPECT_EQ(st[1].port, 80);
  }

  // The first target's server stops: new connections reach the second
  // within interval x fall plus the time to load the change (4 s), with
  // slack for a loaded machine.
  first.reset();
  ASSERT_TRUE(
      Eventually([&] { return TcpAsk(lab_->client, kNodeClientSide, 18090, "", 500) == "second"; },
                 10s))
      << agent_->Stderr();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TcpAsk(lab_->client, kNodeClientSide, 18090), "second");

  // The panel stores the change and names the down target; the rule is not
  // in error while one target serves.
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = targetStatus(rule);
        return st.size() == 2 && !st[0].healthy && st[1].healthy;
      },
      20s))
      << agent_->Stderr();
  EXPECT_TRUE(hasFinding(rule, "rule.target_down", std::string(kTargetIP) + ":80"));
  EXPECT_FALSE(hasFinding(rule, "rule.targets_all_down", ""));
  EXPECT_EQ(document().rules[rule].last_apply_state, "applied");

  // The first target returns and takes new connections again.
  first = std::make_unique<Responder>(lab_->target, kTargetIP, 80, true, false, "first");
  ASSERT_TRUE(
      Eventually([&] { return TcpAsk(lab_->client, kNodeClientSide, 18090, "", 500) == "first"; },
                 10s))
      << agent_->Stderr();
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = targetStatus(rule);
        return st.size() == 2 && st[0].healthy && st[1].healthy;
      },
      20s));
  EXPECT_FALSE(hasFinding(rule, "rule.target_down", ""));
}

}  // namespace
}  // namespace fm
