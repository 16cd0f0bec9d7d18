// Rules that keep the client's address, in network namespaces the test
// creates: the target sees the client's own address (its replies route
// back through the node), while other rules stay masqueraded.
#include <gtest/gtest.h>

#include "agent/nft/manager.h"
#include "agent/nft_fakes.h"
#include "nft_lab.h"

namespace fm::nft {
namespace {

using lab::InNetns;
using lab::kClientIP;
using lab::kNodeClientSide;
using lab::kNodeTargetSide;
using lab::kTargetIP;
using lab::Lab;
using lab::PeerEcho;
using lab::TcpAsk;
using testing::FakeResolver;
using testing::FakeTimer;
using testing::MakeRule;

TEST(NftKeepClientNetns, TargetSeesTheClientsAddress) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  // The target's way back to the clients is through the node.
  ASSERT_TRUE(
      lab.ExecOk(lab.target, {"ip", "route", "add", "10.201.1.0/24", "via", kNodeTargetSide}));
  PeerEcho echo(lab.target, kTargetIP, 80);
  NFTSeams s;
  s.timer = std::make_shared<FakeTimer>();
  s.resolver = std::make_shared<FakeResolver>();
  s.log = [](std::string_view) {};
  NFTManager m(NFTManagerOptions{}, s);
  auto keep = MakeRule("rul_keep", "tcp", 8080, kTargetIP, 80);
  keep.keep_client_ip = true;
  auto plain = MakeRule("rul_plain", "tcp", 8081, kTargetIP, 80);
  ASSERT_TRUE(InNetns(lab.node, [&] { return m.Apply({keep, plain}); }));
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), kClientIP);
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8081), kNodeTargetSide);
}

}  // namespace
}  // namespace fm::nft
