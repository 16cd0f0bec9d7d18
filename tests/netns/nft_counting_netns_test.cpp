// Rule counters against real traffic: a known number of bytes moves each way
// through a tcp rule, a udp rule and a source-restricted rule, from the
// client namespace through the node to the target, and the engine reads the
// counters back. Traffic counters count every packet of both directions;
// connection counters count connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/nft/manager.h"
#include "agent/nft_fakes.h"
#include "nft_lab.h"

namespace fm::nft {
namespace {

using lab::InNetns;
using lab::kClientIP;
using lab::kClientIP2;
using lab::kNodeClientSide;
using lab::kTargetIP;
using lab::Lab;
using testing::FakeTimer;
using testing::MakeRule;

// Sets a receive/send time limit so that a lost packet fails the test
// instead of hanging it.
void limitTime(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in addrOf(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

bool writeAll(int fd, size_t n) {
  std::string chunk(65536, 'x');
  while (n > 0) {
    // MSG_NOSIGNAL: a peer that closed early (the engine's probe) must not
    // end the test program with SIGPIPE.
    ssize_t w = send(fd, chunk.data(), std::min(n, chunk.size()), MSG_NOSIGNAL);
    if (w <= 0) return false;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads to the end of the stream; the number of bytes, or -1 on an error.
int64_t readAll(int fd) {
  char buf[65536];
  int64_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return total;
    if (n < 0) return -1;
    total += n;
  }
}

// Target side: TCP connections are read to their end, then answered with
// `down` bytes and closed; each datagram is answered with `reply` bytes.
class BulkServer {
 public:
  BulkServer(const std::string& ns, int port, size_t down, size_t reply)
      : down_(down), reply_(reply) {
    InNetns(ns, [&] {
      tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a = addrOf(kTargetIP, port);
      bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(tcp_, 16);
      return 0;
    });
    thread_ = std::thread([this] { serve(); });
  }
  ~BulkServer() {
    stop_ = true;
    thread_.join();
    close(tcp_);
    close(udp_);
  }
  std::atomic<int64_t> received{0};

 private:
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) {
        int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          limitTime(c);
          int64_t got = readAll(c);
          if (got > 0) received += got;
          writeAll(c, down_);
          close(c);
        }
      }
      if (p[1].revents & POLLIN) {
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          received += n;
          std::string out(reply_, 'r');
          sendto(udp_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
  }
  size_t down_, reply_;
  int tcp_ = -1, udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One TCP connection from ns: send `up` bytes, half-close, read the answer
// to its end. Returns the bytes received, or -1.
int64_t TcpBulk(const std::string& ns, const std::string& source, int port, size_t up) {
  return InNetns(ns, [&]() -> int64_t {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    limitTime(fd);
    if (!source.empty()) {
      sockaddr_in s = addrOf(source, 0);
      bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }
    sockaddr_in a = addrOf(kNodeClientSide, port);
    int64_t got = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && writeAll(fd, up)) {
      shutdown(fd, SHUT_WR);
      got = readAll(fd);
    }
    close(fd);
    return got;
  });
}

// One UDP flow from ns: `count` datagrams of `size` bytes, each waiting for
// its answer. Returns the answers' bytes, or -1 when one is missing.
int64_t UdpFlow(const std::string& ns, int port, int count, size_t size) {
  return InNetns(ns, [&]() -> int64_t {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    limitTime(fd);
    sockaddr_in a = addrOf(kNodeClientSide, port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string out(size, 'q');
    int64_t total = 0;
    for (int i = 0; i < count; ++i) {
      char buf[65536];
      if (send(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        total = -1;
        break;
      }
      total += n;
    }
    close(fd);
    return total;
  });
}

struct Engine {
  explicit Engine(Lab& lab) : node(lab.node) {
    NFTSeams s;
    s.timer = std::make_shared<FakeTimer>();
    s.log = [](std::string_view) {};
    manager = std::make_unique<NFTManager>(NFTManagerOptions{}, s);
  }
  Status Apply(const std::vector<ForwardRule>& rules) {
    return InNetns(node, [&] { return manager->Apply(rules); });
  }
  RuleCounter Counter(const std::string& id, const std::string& proto) {
    auto all = InNetns(node, [&] { return manager->Counters(); });
    for (const auto& c : all) {
      if (c.rule_id == id && c.protocol == proto) return c;
    }
    ADD_FAILURE() << "no counter " << id << " " << proto;
    return {};
  }
  std::string node;
  std::unique_ptr<NFTManager> manager;
};

// Bytes of a counter against the payload it carried: every counted packet
// adds its IPv4 header and a TCP header with options (40..80 bytes) or a
// UDP header (28 bytes). Both directions must be in, or the payload alone
// would exceed the count.
void ExpectTraffic(const RuleCounter& c, uint64_t payload, uint64_t min_header, uint64_t max_header,
                   const char* what) {
  SCOPED_TRACE(what);
  EXPECT_GT(c.packets, 0u);
  EXPECT_GE(c.bytes, payload + c.packets * min_header)
      << "packets " << c.packets << " bytes " << c.bytes << " payload " << payload;
  EXPECT_LE(c.bytes, payload + c.packets * max_header)
      << "packets " << c.packets << " bytes " << c.bytes << " payload " << payload;
}

TEST(NftCountingNetns, CountsTrafficBothWaysAndConnections) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  constexpr size_t kUp = 1'000'000, kDown = 300'000;  // per TCP connection
  constexpr int kTcpConns = 3, kSrcConns = 2;
  constexpr size_t kDatagram = 1000, kReply = 400;
  constexpr int kDatagrams = 50, kUdpFlows = 2;
  BulkServer web(lab.target, 9000, kDown, kReply);
  BulkServer dns(lab.target, 9001, kDown, kReply);
  BulkServer ssh(lab.target, 9002, kDown, kReply);
  Engine e(lab);
  ASSERT_TRUE(e.Apply(
      {MakeRule("rul_tcp", "tcp", 8080, kTargetIP, 9000),
       MakeRule("rul_udp", "udp", 5353, kTargetIP, 9001),
       MakeRule("rul_src", "tcp", 2222, kTargetIP, 9002, {std::string(kClientIP) + "/32"})}));

  for (int i = 0; i < kTcpConns; ++i) {
    ASSERT_EQ(TcpBulk(lab.client, kClientIP, 8080, kUp), static_cast<int64_t>(kDown));
  }
  for (int i = 0; i < kUdpFlows; ++i) {
    ASSERT_EQ(UdpFlow(lab.client, 5353, kDatagrams, kDatagram),
              static_cast<int64_t>(kDatagrams * kReply));
  }
  for (int i = 0; i < kSrcConns; ++i) {
    ASSERT_EQ(TcpBulk(lab.client, kClientIP, 2222, kUp), static_cast<int64_t>(kDown));
  }
  // Not admitted by the prefix: neither forwarded nor counted.
  EXPECT_EQ(TcpBulk(lab.client, kClientIP2, 2222, 1000), -1);
  EXPECT_EQ(web.received, static_cast<int64_t>(kTcpConns * kUp));
  EXPECT_EQ(ssh.received, static_cast<int64_t>(kSrcConns * kUp));

  RuleCounter tcp = e.Counter("rul_tcp", "tcp");
  ExpectTraffic(tcp, kTcpConns * (kUp + kDown), 40, 80, "tcp rule");
  EXPECT_EQ(tcp.connections, static_cast<uint64_t>(kTcpConns));

  RuleCounter udp = e.Counter("rul_udp", "udp");
  EXPECT_EQ(udp.packets, static_cast<uint64_t>(kUdpFlows * kDatagrams * 2));
  EXPECT_EQ(udp.bytes, kUdpFlows * kDatagrams * (kDatagram + 28 + kReply + 28));
  EXPECT_EQ(udp.connections, static_cast<uint64_t>(kUdpFlows));

  RuleCounter src = e.Counter("rul_src", "tcp");
  ExpectTraffic(src, kSrcConns * (kUp + kDown), 40, 80, "source-restricted rule");
  EXPECT_EQ(src.connections, static_cast<uint64_t>(kSrcConns));
}

// Connections the node itself opens to a listen port are DNATed in the
// output chain and counted on the output and input hooks.
TEST(NftCountingNetns, CountsConnectionsTheNodeOpens) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  constexpr size_t kUp = 200'000, kDown = 100'000;
  BulkServer web(lab.target, 9000, kDown, 0);
  Engine e(lab);
  ASSERT_TRUE(e.Apply({MakeRule("rul_tcp", "tcp", 8080, kTargetIP, 9000)}));
  ASSERT_EQ(TcpBulk(lab.node, "", 8080, kUp), static_cast<int64_t>(kDown));
  RuleCounter tcp = e.Counter("rul_tcp", "tcp");
  ExpectTraffic(tcp, kUp + kDown, 40, 80, "node's own connection");
  EXPECT_EQ(tcp.connections, 1u);
}

// A loopback target is refused with a reason, the other rules still apply,
// and the node's own loopback traffic keeps working (a masquerade of
// 127.0.0.1 used to break every new local connection).
TEST(NftCountingNetns, LoopbackTargetIsRefusedAndLocalTrafficUntouched) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  BulkServer web(lab.target, 9000, 10, 0);
  // A local service on the node's loopback.
  int listener = InNetns(lab.node, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = addrOf("127.0.0.1", 7777);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    return fd;
  });
  Engine e(lab);
  ASSERT_TRUE(e.Apply({MakeRule("rul_lo", "tcp", 8081, "localhost", 7777),
                       MakeRule("rul_tcp", "tcp", 8080, kTargetIP, 9000)}));
  auto reports = e.manager->Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].state, "error");
  EXPECT_EQ(reports[0].message, "target host must not be a loopback address");
  EXPECT_EQ(reports[1].state, "applied");
  EXPECT_EQ(TcpBulk(lab.client, kClientIP, 8080, 10), 10);

  bool connected = InNetns(lab.node, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    limitTime(fd);
    sockaddr_in a = addrOf("127.0.0.1", 7777);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  });
  EXPECT_TRUE(connected) << strerror(errno);
  std::string listing = lab.Exec(lab.node, {"nft", "list", "table", "inet", "ferrymesh"});
  EXPECT_EQ(listing.find("127.0.0.1"), std::string::npos) << listing;
  close(listener);
}

// A rule that cannot be rendered is left out and reported; the rest of the
// node keeps forwarding.
TEST(NftCountingNetns, UnrenderableRuleDoesNotStopTheOthers) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  BulkServer web(lab.target, 9000, 10, 0);
  Engine e(lab);
  auto s = e.Apply(
      {MakeRule("rul_nul", "tcp", 8081, kTargetIP, 9000, {std::string("10.201.1.2\0x/32", 15)}),
       MakeRule(std::string(250, 'L'), "tcp", 8082, kTargetIP, 9000),
       MakeRule("rul_tcp", "tcp", 8080, kTargetIP, 9000)});
  ASSERT_TRUE(s) << s.error().message();
  auto reports = e.manager->Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].state, "error");
  EXPECT_EQ(reports[0].message, "source CIDR contains a control character");
  EXPECT_EQ(reports[1].state, "error");
  EXPECT_EQ(reports[1].message, "rule id too long for an nftables counter name");
  EXPECT_EQ(reports[2].state, "applied");
  EXPECT_EQ(TcpBulk(lab.client, kClientIP, 8080, 10), 10);
  EXPECT_EQ(TcpBulk(lab.client, kClientIP, 8081, 10), -1);
}

}  // namespace
}  // namespace fm::nft
