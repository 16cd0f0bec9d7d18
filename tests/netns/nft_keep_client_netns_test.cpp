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
using lab::MakeSockAddr;
using lab::SockAddr;
using lab::TcpAsk;
using testing::FakeResolver;
using testing::FakeTimer;
using testing::MakeRule;

// Answers every TCP connection with the address it came from, then closes.
class PeerEcho {
 public:
  PeerEcho(const std::string& ns, const std::string& addr, int port) {
    fd_ = InNetns(ns, [&] {
      SockAddr a = MakeSockAddr(addr, port);
      int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, a.get(), a.len) != 0) std::perror("bind");
      listen(fd, 16);
      return fd;
    });
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        (void)!write(c, text, strlen(text));
        close(c);
      }
    });
  }
  ~PeerEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
