// Latency of the engine's Counters while an apply of 1,000 rules runs,
// beside its idle latency measured in the same run (goal: at most twice
// idle). The agent reads counters for every heartbeat; an apply (resolution,
// probes, nft check and load) must not make it wait.
//
// With root and the nft program the engine drives the real nft inside a
// network namespace of its own (created with unshare, gone with the
// process); otherwise a stand-in runner whose check and load each take
// 300 ms is used, and the output says so.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/nft/manager.h"

using namespace fm;
using namespace fm::nft;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kRules = 1000;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Probes answer at once: the figure is about the engine's locking, not the
// network.
class InstantConn : public Conn {
 public:
  Status Write(std::string_view, Time) override { return {}; }
  void Close() override {}
};
class InstantDialer : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> DialTCP(const std::string&, Duration) override {
    return std::unique_ptr<Conn>(new InstantConn);
  }
  Result<std::unique_ptr<Conn>> DialUDP(const std::string&, Duration) override {
    return std::unique_ptr<Conn>(new InstantConn);
  }
};

// Without root: nft check and load take 300 ms each, listings are instant.
class SlowNftRunner : public ProcessRunner {
 public:
  RunResult Run(const std::string& program, const std::vector<std::string>& args,
                Capture) override {
    if (program == "nft" && std::find(args.begin(), args.end(), std::string("-f")) != args.end()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return {};
  }
  Result<std::string> LookPath(const std::string& name) override {
    return Fail("exec: \"" + name + "\": executable file not found in $PATH");
  }
};

std::vector<ForwardRule> rules(int target_port) {
  std::vector<ForwardRule> out;
  for (int i = 0; i < kRules; ++i) {
    ForwardRule r;
    r.id = "rul_" + std::to_string(100000000000 + i);
    r.name = "bench-" + std::to_string(i);
    r.protocol = i % 3 == 0 ? "both" : "tcp";
    r.listen_port = 20000 + i;
    r.target_host = "10.203." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    r.target_port = target_port;
    r.enabled = true;
    out.push_back(std::move(r));
  }
  return out;
}

struct Stats {
  double median = 0, p90 = 0, max = 0;
  size_t n = 0;
};

Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.n = v.size();
  s.median = v[v.size() / 2];
  s.p90 = v[std::min(v.size() - 1, v.size() * 9 / 10)];
  s.max = v.back();
  return s;
}

}  // namespace

int main() {
  PosixProcessRunner probe_runner;
  const bool real = geteuid() == 0 && probe_runner.LookPath("nft") && unshare(CLONE_NEWNET) == 0;

  NFTManagerOptions options;
  NFTSeams seams;
  seams.dialer = std::make_shared<InstantDialer>();
  seams.log = [](std::string_view) {};
  if (!real) seams.runner = std::make_shared<SlowNftRunner>();
  NFTManager manager(options, seams);

  if (Status s = manager.Apply(rules(80)); !s) {
    std::printf("agent_counters_during_apply_bench: first apply failed: %s\n",
                s.error().message().c_str());
    return 1;
  }

  auto timeCounters = [&] {
    auto start = Steady::now();
    auto c = manager.Counters();
    auto took = Steady::now() - start;
    if (c.size() < static_cast<size_t>(kRules)) std::printf("short counter list: %zu\n", c.size());
    return ms(took);
  };

  // Idle: the rules loaded, nothing else running.
  std::vector<double> idle;
  for (int i = 0; i < 30; ++i) idle.push_back(timeCounters());

  // Busy: applies of the same 1,000 rules with alternating targets, back to
  // back, while Counters is read as a heartbeat would.
  std::atomic<bool> applying{false}, done{false};
  std::vector<double> apply_ms;
  std::thread applier([&] {
    for (int round = 0; round < 4; ++round) {
      applying = true;
      auto start = Steady::now();
      Status s = manager.Apply(rules(round % 2 ? 80 : 81));
      apply_ms.push_back(ms(Steady::now() - start));
      applying = false;
      if (!s) std::printf("apply failed: %s\n", s.error().message().c_str());
    }
    done = true;
  });
  std::vector<double> busy;
  while (!done) {
    if (!applying) {
      std::this_thread::yield();
      continue;
    }
    double t = timeCounters();
    if (applying) busy.push_back(t);
  }
  applier.join();

  Stats i = stats(idle), b = stats(busy), a = stats(apply_ms);
  std::printf("agent_counters_during_apply_bench (%s, %d rules)\n",
              real ? "real nft in a private network namespace" : "stand-in nft, 300 ms per run",
              kRules);
  std::printf("  apply of %d rules:            median %8.1f ms (%zu applies)\n", kRules, a.median,
              a.n);
  std::printf("  Counters idle (reference):    median %8.2f ms  p90 %8.2f ms  max %8.2f ms (%zu)\n",
              i.median, i.p90, i.max, i.n);
  std::printf("  Counters during the apply:    median %8.2f ms  p90 %8.2f ms  max %8.2f ms (%zu)\n",
              b.median, b.p90, b.max, b.n);
  std::printf("  ratio (median during / idle): %.2fx (goal <= 2x)\n",
              i.median > 0 ? b.median / i.median : 0.0);
  return 0;
}
