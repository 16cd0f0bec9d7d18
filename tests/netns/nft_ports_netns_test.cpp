// Listen ranges and port collisions through the real kernel: traffic from
// the client namespace through the node (where the engine runs) to the
// target, in namespaces the tests create.
#include <gtest/gtest.h>

#include "agent/nft/manager.h"
#include "agent/nft_fakes.h"
#include "nft_lab.h"

namespace fm::nft {
namespace {

using lab::InNetns;
using lab::kClientIP;
using lab::kNodeClientSide;
using lab::kTargetIP;
using lab::Lab;
using lab::Responder;
using lab::TcpAsk;
using lab::UdpAsk;
using testing::FakeTimer;
using testing::MakeRule;

std::unique_ptr<NFTManager> ManagedEngine() {
  NFTSeams s;
  s.timer = std::make_shared<FakeTimer>();
  s.log = [](std::string_view) {};
  return std::make_unique<NFTManager>(NFTManagerOptions{}, s);
}

ForwardRule Range(ForwardRule r, int64_t end) {
  r.listen_port_end = end;
  return r;
}

// A 5-port range forwards each port to the target port at its offset, a
// source-restricted udp range likewise, and all of a rule's traffic lands
// on its one counter.
TEST(NftPortsNetns, RangeForwardsEachPortToItsOffset) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  std::vector<std::unique_ptr<Responder>> responders;
  for (int i = 0; i < 5; ++i) {
    responders.push_back(std::make_unique<Responder>(lab.target, kTargetIP, 6000 + i, true, true,
                                                     "p" + std::to_string(i)));
  }
  auto engine = ManagedEngine();
  std::vector<ForwardRule> rules = {
      Range(MakeRule("rul_tcp", "tcp", 5000, kTargetIP, 6000), 5004),
      Range(MakeRule("rul_udp", "udp", 7000, kTargetIP, 6000, {std::string(kClientIP) + "/32"}),
            7004),
  };
  Status applied = InNetns(lab.node, [&] { return engine->Apply(rules); });
  ASSERT_TRUE(applied) << applied.error().message();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 5000 + i), "p" + std::to_string(i)) << i;
    EXPECT_EQ(UdpAsk(lab.client, kNodeClientSide, 7000 + i), "p" + std::to_string(i)) << i;
  }
  EXPECT_NE(TcpAsk(lab.client, kNodeClientSide, 5005, "", 300), "p0") << "past the range";

  auto counters = InNetns(lab.node, [&] { return engine->Counters(); });
  for (const auto& c : counters) {
    // Five exchanges: at least one packet each way for each.
    EXPECT_GE(c.packets, 10u) << c.rule_id << " " << c.protocol;
    EXPECT_EQ(c.connections, 5u) << c.rule_id << " " << c.protocol;
  }
  EXPECT_EQ(counters.size(), 2u);
}

// Two rules on one port, as an older panel could store them: the older one
// forwards, the other is reported as an error naming it.
TEST(NftPortsNetns, CollidingRulesForwardTheOldest) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  Responder old_target(lab.target, kTargetIP, 81, true, false, "old");
  Responder new_target(lab.target, kTargetIP, 82, true, false, "new");
  auto engine = ManagedEngine();
  ForwardRule older = MakeRule("rul_zold", "tcp", 8080, kTargetIP, 81);
  older.created_at = Time::FromUnix(1000);
  ForwardRule newer = MakeRule("rul_anew", "both", 8080, kTargetIP, 82);
  newer.created_at = Time::FromUnix(2000);
  Status applied = InNetns(lab.node, [&] { return engine->Apply({newer, older}); });
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(TcpAsk(lab.client, kNodeClientSide, 8080), "old");

  auto reports = engine->Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rule_id, "rul_anew");
  EXPECT_EQ(reports[0].state, "error");
  EXPECT_EQ(reports[0].message,
            "port conflict: tcp port 8080 is held by rule name-rul_zold (rul_zold)");
  EXPECT_EQ(reports[1].state, "applied");
}

// A TCP server inside a namespace that keeps every connection it accepts
// open, and sends each one bytes as fast as it can when stream is set.
class HoldingServer {
 public:
  HoldingServer(const std::string& ns, const std::string& addr, int port, bool stream)
      : stream_(stream) {
    listener_ = InNetns(ns, [&] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
      listen(fd, 64);
      return fd;
    });
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingServer() {
    stop_ = true;
    thread_.join();
    for (int fd : accepted_) close(fd);
    close(listener_);
  }

 private:
  void serve() {
    std::string chunk(16384, 'x');
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, stream_ && !accepted_.empty() ? 0 : 20) > 0) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) accepted_.push_back(c);
      }
      if (!stream_) continue;
      for (int fd : accepted_) {
        pollfd w{fd, POLLOUT, 0};
        if (poll(&w, 1, 20) > 0) (void)!send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      }
    }
  }
  bool stream_;
  int listener_ = -1;
  std::vector<int> accepted_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TCP connection from the client namespace (from source), kept open; the
// descriptor, or -errno when the connection failed.
int OpenTcp(const std::string& ns, const std::string& source, const std::string& addr, int port) {
  return InNetns(ns, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &s.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      close(fd);
      return -e;
    }
    return fd;
  });
}

uint64_t RefusedOf(const List<RuleCounter>& cs, const std::string& id) {
  uint64_t n = 0;
  for (const auto& c : cs) {
    if (c.rule_id == id) n += c.refused;
  }
  return n;
}

// max_connections_per_ip 2: a third concurrent connection from one address
// is reset while another address still connects; "refused" counts it and a
// finding tells of it. Closed connections give their places back.
TEST(NftPortsNetns, PerAddressConnectionLimit) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  HoldingServer server(lab.target, kTargetIP, 90, false);
  auto engine = ManagedEngine();
  ForwardRule rule = MakeRule("rul_lim", "tcp", 9090, kTargetIP, 90);
  rule.max_connections_per_ip = 2;
  Status applied = InNetns(lab.node, [&] { return engine->Apply({rule}); });
  ASSERT_TRUE(applied) << applied.error().message();

  int a = OpenTcp(lab.client, kClientIP, kNodeClientSide, 9090);
  int b = OpenTcp(lab.client, kClientIP, kNodeClientSide, 9090);
  ASSERT_GE(a, 0) << strerror(-a);
  ASSERT_GE(b, 0) << strerror(-b);
  int c = OpenTcp(lab.client, kClientIP, kNodeClientSide, 9090);
  EXPECT_EQ(c, -ECONNREFUSED) << "the third from one address is reset";
  int d = OpenTcp(lab.client, lab::kClientIP2, kNodeClientSide, 9090);
  EXPECT_GE(d, 0) << "another address still connects: " << strerror(-d);

  auto counters = InNetns(lab.node, [&] { return engine->Counters(); });
  EXPECT_EQ(RefusedOf(counters, "rul_lim"), 1u);
  auto findings = engine->Diagnostics();
  bool found = false;
  for (const auto& f : findings) {
    if (f.code != "rule.connections_refused") continue;
    found = true;
    EXPECT_EQ(f.severity, "info");
    EXPECT_NE(f.detail.find("1 new connections refused"), std::string::npos) << f.detail;
  }
  EXPECT_TRUE(found);
  // No new refusal, no finding at the next reading.
  InNetns(lab.node, [&] { return engine->Counters(); });
  for (const auto& f : engine->Diagnostics()) EXPECT_NE(f.code, "rule.connections_refused");

  for (int fd : {a, b, c, d}) {
    if (fd >= 0) close(fd);
  }
}

// A bulk download through a rule limited to 1,000,000 bytes/s, measured
// over three seconds after the first two (TCP's start spends the one-second
// burst), moves between 0.6 and 1.1 MB/s.
TEST(NftPortsNetns, BandwidthLimitPolicesABulkTransfer) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  HoldingServer server(lab.target, kTargetIP, 91, true);
  auto engine = ManagedEngine();
  ForwardRule rule = MakeRule("rul_bw", "tcp", 9191, kTargetIP, 91);
  rule.bandwidth_limit = 1000000;
  Status applied = InNetns(lab.node, [&] { return engine->Apply({rule}); });
  ASSERT_TRUE(applied) << applied.error().message();

  int fd = OpenTcp(lab.client, kClientIP, kNodeClientSide, 9191);
  ASSERT_GE(fd, 0) << strerror(-fd);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  uint64_t measured = 0;
  std::vector<char> buf(65536);
  while (Clock::now() - start < std::chrono::seconds(5)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (Clock::now() - start >= std::chrono::seconds(2)) measured += static_cast<uint64_t>(n);
  }
  close(fd);
  double rate = static_cast<double>(measured) / 3.0;
  EXPECT_GE(rate, 600000.0);
  EXPECT_LE(rate, 1100000.0);
  std::fprintf(stderr, "policed download: %.0f bytes/s\n", rate);
}

}  // namespace
}  // namespace fm::nft
