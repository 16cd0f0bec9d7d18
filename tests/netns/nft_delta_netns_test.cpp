// Changes to a loaded forwarding table against the real kernel: after the
// first whole load, every apply sends only what changed, connections and
// counters of the other rules live on, counters of deleted rules go with
// them, and a table changed or lost behind the engine's back is loaded whole
// again.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "agent/nft/manager.h"
#include "agent/nft/ruleset_render.h"
#include "agent/nft_fakes.h"
#include "nft_lab.h"

namespace fm::nft {
namespace {

using lab::InNetns;
using lab::kNodeClientSide;
using lab::kTargetIP;
using lab::Lab;
using testing::FakeTimer;
using testing::MakeRule;

struct Engine {
  explicit Engine(Lab& lab) : node(lab.node) {
    NFTSeams s;
    s.timer = std::make_shared<FakeTimer>();
    s.log = [this](std::string_view l) {
      std::lock_guard lock(mu);
      logs.emplace_back(l);
    };
    manager = std::make_unique<NFTManager>(NFTManagerOptions{}, s);
  }
  Status Apply(const std::vector<ForwardRule>& rules) {
    return InNetns(node, [&] { return manager->Apply(rules); });
  }
  uint64_t Packets(const std::string& id) {
    auto all = InNetns(node, [&] { return manager->Counters(); });
    for (const auto& c : all) {
      if (c.rule_id == id && c.protocol == "tcp") return c.packets;
    }
    return 0;
  }
  std::string node;
  std::mutex mu;
  std::vector<std::string> logs;
  std::unique_ptr<NFTManager> manager;
};

// The counter objects in the node's table.
std::set<std::string> CounterNames(Lab& lab) {
  std::set<std::string> out;
  std::string listing =
      lab.Exec(lab.node, {"nft", "list", "counters", "table", "inet", "ferrymesh"});
  for (const auto& line : Split(listing, "\n")) {
    auto t = TrimSpace(line);
    if (t.starts_with("counter ")) out.insert(std::string(t.substr(8, t.find(' ', 8) - 8)));
  }
  return out;
}

std::set<std::string> WantedCounters(const std::vector<ForwardRule>& rules) {
  std::set<std::string> out;
  for (const auto& r : rules) {
    out.insert(counterName(r.id, "tcp"));
    out.insert(connCounterName(r.id, "tcp"));
  }
  return out;
}

int64_t KernelObjects(Lab& lab) {
  return countTableObjects(lab.Exec(lab.node, {"nft", "-a", "list", "table", "inet", "ferrymesh"}));
}

// The target side of one long-lived connection: echoes what it reads.
class EchoServer {
 public:
  EchoServer(Lab& lab, int port) {
    fd_ = InNetns(lab.target, [&] {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, kTargetIP, &a.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("bind");
      listen(fd, 4);
      return fd;
    });
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        char buf[256];
        for (;;) {
          pollfd q{c, POLLIN, 0};
          if (stop_) break;
          if (poll(&q, 1, 50) <= 0) continue;
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          (void)!write(c, buf, static_cast<size_t>(n));
        }
        close(c);
      }
    });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One round trip over an open connection; true when the echo came back.
bool RoundTrip(int fd, const std::string& text) {
  if (send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return false;
  }
  std::string got;
  while (got.size() < text.size()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == text;
}

std::vector<ForwardRule> Fillers(int n) {
  std::vector<ForwardRule> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(MakeRule("rul_fill" + std::to_string(i), "tcp", 20000 + i, kTargetIP, 80));
  }
  return out;
}

// A connection through rule A keeps exchanging data while rule B is created,
// edited (port, then target) and deleted twenty times; A's counter only ever
// grows, every change is a delta (the kernel's object count stays what the
// engine expects), and the table holds exactly the counters of its rules.
TEST(NftDeltaNetns, EditsLeaveOtherRulesConnectionsAndCountersAlone) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  EchoServer echo(lab, 7000);
  Engine e(lab);
  std::vector<ForwardRule> base = Fillers(200);
  base.push_back(MakeRule("rul_a", "tcp", 17000, kTargetIP, 7000));
  ASSERT_TRUE(e.Apply(base));
  EXPECT_EQ(KernelObjects(lab), e.manager->LoadedFingerprint());

  int conn = InNetns(lab.client, [&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(17000);
    inet_pton(AF_INET, kNodeClientSide, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
    return fd;
  });
  ASSERT_TRUE(RoundTrip(conn, "hello"));
  uint64_t last = e.Packets("rul_a");
  ASSERT_GT(last, 0u);

  for (int round = 0; round < 20; ++round) {
    auto with = [&](int port, const char* target, int target_port) {
      auto rules = base;
      rules.push_back(MakeRule("rul_b", "tcp", port, target, target_port));
      return rules;
    };
    const std::vector<std::vector<ForwardRule>> steps = {
        with(9100, kTargetIP, 80), with(9101, kTargetIP, 80), with(9101, "10.201.2.3", 81), base};
    for (size_t step = 0; step < steps.size(); ++step) {
      auto s = e.Apply(steps[step]);
      ASSERT_TRUE(s) << round << "/" << step << ": " << s.error().message();
      ASSERT_TRUE(RoundTrip(conn, "round " + std::to_string(round))) << round << "/" << step;
      uint64_t now = e.Packets("rul_a");
      EXPECT_GT(now, last) << round << "/" << step;
      last = now;
      ASSERT_EQ(KernelObjects(lab), e.manager->LoadedFingerprint()) << round << "/" << step;
      EXPECT_EQ(CounterNames(lab), WantedCounters(steps[step])) << round << "/" << step;
    }
  }
  close(conn);
  // Only the first apply loaded the whole table.
  for (const auto& l : e.logs) EXPECT_EQ(l.find("loading the whole table"), std::string::npos) << l;
}

// 1,000 rules created and deleted, ten at a time: no counter object of a
// deleted rule is left behind, by deltas nor by the whole load of a fresh
// engine (as after a restart) over a table with counters of rules it never saw.
TEST(NftDeltaNetns, CountersOfDeletedRulesAreRemoved) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  std::vector<ForwardRule> base = {MakeRule("rul_keep", "tcp", 17000, kTargetIP, 7000)};
  {
    Engine e(lab);
    for (int round = 0; round < 100; ++round) {
      auto rules = base;
      for (int i = 0; i < 10; ++i) {
        int n = round * 10 + i;
        rules.push_back(MakeRule("rul_t" + std::to_string(n), "tcp", 30000 + n, kTargetIP, 80));
      }
      ASSERT_TRUE(e.Apply(rules)) << round;
      ASSERT_EQ(CounterNames(lab).size(), 22u) << round;
    }
    ASSERT_TRUE(e.Apply(base));
    EXPECT_EQ(CounterNames(lab), WantedCounters(base));
    ASSERT_TRUE(e.Apply(Fillers(5)));
  }
  Engine fresh(lab);
  ASSERT_TRUE(fresh.Apply(base));
  EXPECT_EQ(CounterNames(lab), WantedCounters(base));
  EXPECT_EQ(KernelObjects(lab), fresh.manager->LoadedFingerprint());
}

// A table changed behind the engine's back: an element in the way makes the
// change fail, and the whole table is loaded instead; a lost table is found
// by the per-heartbeat check and loaded whole.
TEST(NftDeltaNetns, TableChangedOrLostBehindItsBackIsLoadedWhole) {
  FM_SKIP_WITHOUT_LAB();
  Lab lab;
  lab::Responder web(lab.target, kTargetIP, 80, true, false, "web");
  Engine e(lab);
  auto a = MakeRule("rul_a", "tcp", 8080, kTargetIP, 80);
  auto b = MakeRule("rul_b", "tcp", 9090, kTargetIP, 80);
  ASSERT_TRUE(e.Apply({a}));
  ASSERT_TRUE(lab.ExecOk(lab.node, {"nft", "add", "element", "inet", "ferrymesh", "tcp_dnat",
                                    "{ 9090 : 10.9.9.9 . 1 }"}));
  auto s = e.Apply({a, b});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(lab::TcpAsk(lab.client, kNodeClientSide, 9090), "web");
  bool whole = false;
  for (const auto& l : e.logs) whole |= l.find("loading the whole table") != std::string::npos;
  EXPECT_TRUE(whole);

  ASSERT_TRUE(lab.ExecOk(lab.node, {"nft", "delete", "table", "inet", "ferrymesh"}));
  ASSERT_TRUE(InNetns(lab.node, [&] { return e.manager->CheckKernel(); }));
  EXPECT_EQ(lab::TcpAsk(lab.client, kNodeClientSide, 8080), "web");
  EXPECT_EQ(KernelObjects(lab), e.manager->LoadedFingerprint());
  // And changes are deltas again.
  ASSERT_TRUE(e.Apply({b}));
  EXPECT_NE(lab::TcpAsk(lab.client, kNodeClientSide, 8080, "", 300), "web");
  EXPECT_EQ(lab::TcpAsk(lab.client, kNodeClientSide, 9090), "web");
  EXPECT_EQ(CounterNames(lab), WantedCounters({b}));
}

}  // namespace
}  // namespace fm::nft
