// Rules with several targets through the nftables engine, in network
// namespaces the tests create: the kernel spreads new connections by
// weight, keeps a client on one target by its address, and moves new
// connections off a target whose server stops (and back when it returns)
// while connections already made keep going.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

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
using lab::MakeSockAddr;
using lab::SockAddr;
using testing::FakeResolver;
using testing::FakeTimer;
using testing::MakeRule;

constexpr const char* kTargetIP2 = "10.201.2.3";

// A TCP server in the target namespace: greets every connection with
// "<tag>\n", then echoes what it reads. Its listener can be closed and
// opened again; connections already accepted stay open either way.
class Server {
 public:
  Server(const std::string& ns, std::string addr, int port, std::string tag)
      : addr_(std::move(addr)), port_(port), tag_(std::move(tag)) {
    InNetns(ns, [&] {
      // Started inside the namespace: the thread stays in it.
      thread_ = std::thread([this] { serve(); });
      return 0;
    });
    waitFor([this] { return listening_.load(); });
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  void Stop() {
    want_listen_ = false;
    waitFor([this] { return !listening_.load(); });
  }
  void Start() {
    want_listen_ = true;
    waitFor([this] { return listening_.load(); });
  }

 private:
  static void waitFor(const std::function<bool()>& f) {
    for (int i = 0; i < 200 && !f(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void serve() {
    int listener = -1;
    std::vector<int> conns;
    while (!stop_) {
      if (want_listen_ && listener < 0) {
        SockAddr a = MakeSockAddr(addr_, port_);
        listener = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listener, a.get(), a.len) != 0) std::perror("bind");
        listen(listener, 128);
        listening_ = true;
      } else if (!want_listen_ && listener >= 0) {
        close(listener);
        listener = -1;
        listening_ = false;
      }
      std::vector<pollfd> p;
      p.push_back({listener, POLLIN, 0});
      for (int c : conns) p.push_back({c, POLLIN, 0});
      if (poll(p.data(), p.size(), 20) <= 0) continue;
      if (listener >= 0 && (p[0].revents & POLLIN)) {
        int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          std::string hello = tag_ + "\n";
          (void)!write(c, hello.data(), hello.size());
          conns.push_back(c);
        }
      }
      for (size_t i = 1; i < p.size(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[256];
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(p[i].fd);
          std::erase(conns, p[i].fd);
        } else {
          (void)!write(p[i].fd, buf, n);
        }
      }
    }
    for (int c : conns) close(c);
    if (listener >= 0) close(listener);
  }

  std::string addr_;
  int port_;
  std::string tag_;
  std::atomic<bool> stop_{false}, want_listen_{true}, listening_{false};
  std::thread thread_;
};

// Reads up to a newline (or times out): the text without it, or "ERR:..".
std::string readLine(int fd, int timeout_ms) {
  std::string out;
  while (out.empty() || out.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "ERR:timeout";
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) return std::string("ERR:") + strerror(errno);
    if (n == 0) return "ERR:closed";
    out.push_back(c);
  }
  out.pop_back();
  return out;
}

// An open connection from the client namespace.
class Client {
 public:
  Client(const std::string& ns, const std::string& addr, int port, const std::string& source = "") {
    fd_ = InNetns(ns, [&] {
      SockAddr a = MakeSockAddr(addr, port);
      int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (!source.empty()) {
        SockAddr s = MakeSockAddr(source, 0);
        bind(fd, s.get(), s.len);
      }
      timeval tv{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (connect(fd, a.get(), a.len) != 0) {
        close(fd);
        return -1;
      }
      return fd;
    });
    greeting = fd_ < 0 ? "ERR:connect" : readLine(fd_, 1500);
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  // Sends a line and reads its echo: true when it came back whole.
  bool Echo(const std::string& text) {
    std::string line = text + "\n";
    if (fd_ < 0 || write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    return readLine(fd_, 1500) == text;
  }
  std::string greeting;

 private:
  int fd_ = -1;
};

// The tag of the target a new connection reaches ("ERR:.." when none).
std::string NewConnection(Lab& lab, const std::string& source = "") {
  return Client(lab.client, kNodeClientSide, 9000, source).greeting;
}

struct Engine {
  std::unique_ptr<NFTManager> manager;
  std::string node;
  explicit Engine(Lab& lab) : node(lab.node) {
    NFTSeams s;
    s.timer = std::make_shared<FakeTimer>();
    s.resolver = std::make_shared<FakeResolver>();
    s.log = [](std::string_view line) {
      std::fprintf(stderr, "agent: %.*s\n", int(line.size()), line.data());
    };
    manager = std::make_unique<NFTManager>(NFTManagerOptions{}, s);
  }
  Status Apply(const std::vector<ForwardRule>& rules) {
    return InNetns(node, [&] { return manager->Apply(rules); });
  }
  RuleApplyReport Report() { return manager->Reports()[0]; }
};

// A rule on port 9000 to the two targets of the lab on port 80.
ForwardRule TwoTargets(std::string balance, int64_t w1, int64_t w2, HealthCheck hc = {}) {
  ForwardRule r = MakeRule("rul_multi", "tcp", 9000, kTargetIP, 80);
  r.balance = std::move(balance);
  r.targets = List<RuleTarget>({{kTargetIP, 80, w1}, {kTargetIP2, 80, w2}});
  r.health_check = hc;
  return r;
}

struct TwoTargetLab {
  Lab lab;
  bool added =
      lab.ExecOk(lab.target, {"ip", "addr", "add", std::string(kTargetIP2) + "/24", "dev", "tn0"});
  Server a{lab.target, kTargetIP, 80, "A"};
  Server b{lab.target, kTargetIP2, 80, "B"};
  Engine engine{lab};
};

TEST(NftTargetsNetns, RoundRobinSpreadsByWeight) {
  FM_SKIP_WITHOUT_LAB();
  TwoTargetLab t;
  ASSERT_TRUE(t.added);
  ASSERT_TRUE(t.engine.Apply({TwoTargets("round_robin", 3, 1)}));
  std::map<std::string, int> seen;
  for (int i = 0; i < 40; ++i) ++seen[NewConnection(t.lab)];
  EXPECT_GE(seen["A"], 25) << seen["A"] << ":" << seen["B"];
  EXPECT_LE(seen["A"], 35) << seen["A"] << ":" << seen["B"];
  EXPECT_EQ(seen["A"] + seen["B"], 40);
  EXPECT_EQ(t.engine.Report().state, "applied") << t.engine.Report().message;
  ASSERT_EQ(t.engine.Report().target_status.size(), 2u);
  EXPECT_TRUE(t.engine.Report().target_status[1].healthy);
}

TEST(NftTargetsNetns, SourceHashKeepsAClientOnOneTarget) {
  FM_SKIP_WITHOUT_LAB();
  TwoTargetLab t;
  ASSERT_TRUE(t.added);
  ASSERT_TRUE(t.engine.Apply({TwoTargets("source_hash", 1, 1)}));
  for (const char* source : {kClientIP, kClientIP2}) {
    std::map<std::string, int> seen;
    for (int i = 0; i < 20; ++i) ++seen[NewConnection(t.lab, source)];
    EXPECT_EQ(seen.size(), 1u) << source << ": A " << seen["A"] << ", B " << seen["B"];
    EXPECT_FALSE(seen.begin()->first.starts_with("ERR")) << seen.begin()->first;
  }
}

// Failover: everything to the first target; when its server stops, new
// connections reach the second within interval x fall + 2 s while
// connections already made (to either) keep exchanging data; when it comes
// back it takes new connections again after rise passes.
TEST(NftTargetsNetns, FailoverMovesOnlyNewConnections) {
  FM_SKIP_WITHOUT_LAB();
  TwoTargetLab t;
  ASSERT_TRUE(t.added);
  const HealthCheck hc{1, 300, 2, 2};
  ASSERT_TRUE(t.engine.Apply({TwoTargets("failover", 1, 1, hc)}));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(NewConnection(t.lab), "A");

  Client to_a(t.lab.client, kNodeClientSide, 9000);
  ASSERT_EQ(to_a.greeting, "A");
  auto stopped = std::chrono::steady_clock::now();
  t.a.Stop();
  std::string got;
  auto limit = std::chrono::seconds(hc.interval_s * hc.fall + 2);
  while (std::chrono::steady_clock::now() - stopped < limit) {
    got = NewConnection(t.lab);
    if (got == "B") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, "B") << "no failover within " << limit.count() << " s";
  // The connection made before keeps its target (its server still holds it).
  EXPECT_TRUE(to_a.Echo("still here"));
  auto rep = t.engine.Report();
  ASSERT_EQ(rep.target_status.size(), 2u);
  EXPECT_FALSE(rep.target_status[0].healthy);
  EXPECT_EQ(rep.target_status[0].error, "tcp connect failed: connection refused");
  EXPECT_EQ(rep.state, "applied");

  Client to_b(t.lab.client, kNodeClientSide, 9000);
  ASSERT_EQ(to_b.greeting, "B");
  t.a.Start();
  auto started = std::chrono::steady_clock::now();
  limit = std::chrono::seconds(hc.interval_s * hc.rise + 2);
  while (std::chrono::steady_clock::now() - started < limit) {
    got = NewConnection(t.lab);
    if (got == "A") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got, "A") << "the first target did not come back within " << limit.count() << " s";
  EXPECT_TRUE(to_b.Echo("still on B"));
  EXPECT_TRUE(to_a.Echo("and on A"));
  EXPECT_TRUE(t.engine.Report().target_status[0].healthy);

  // Both down: reported as an error naming them, forwarded to all.
  t.a.Stop();
  t.b.Stop();
  started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < limit && t.engine.Report().state != "error") {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(t.engine.Report().state, "error");
  EXPECT_NE(t.engine.Report().message.find("10.201.2.3:80"), std::string::npos)
      << t.engine.Report().message;
  EXPECT_TRUE(to_b.Echo("B still holds"));
}

}  // namespace
}  // namespace fm::nft
