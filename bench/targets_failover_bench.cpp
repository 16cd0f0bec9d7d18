// Figures for rules with several targets, inside a network namespace of
// this program's own (unshare; gone when it exits):
//   1. failover time: from the moment the first target's server stops to
//      the last new connection still sent to it (a new connection every
//      20 ms through a failover rule), at interval 1 s / fall 2 and at the
//      defaults (5 s / fall 3), printed beside the detection time HAProxy's
//      defaults give (inter 2 s x fall 3 = 6 s);
//   2. connections reset by a failover: 50 connections open through the
//      rule before it, each exchanging a line after it (goal 0);
//   3. the checks' CPU: 1,000 targets checked every 5 s (half of them
//      listening, half refusing) for 20 s, the checking thread's CPU time
//      as a share of one core (goal < 2%).
// Needs root and the nft and ip programs; the connections are made by the
// node itself, so the rule is translated in its output chain.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "agent/nft/health_checks.h"
#include "agent/nft/manager.h"
#include "agent/nft/process_runner.h"

using namespace fm;
using namespace fm::nft;
using Steady = std::chrono::steady_clock;

namespace {

constexpr const char* kNode = "10.77.0.254";  // the address clients connect to
constexpr const char* kA = "10.77.0.1";
constexpr const char* kB = "10.77.0.2";
constexpr int kListen = 9000;

sockaddr_in addrOf(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Greets each connection with its tag and a newline, echoes what it reads;
// Stop closes the listener only, so accepted connections stay.
class Server {
 public:
  Server(const char* ip, int port, char tag) : ip_(ip), port_(port), tag_(tag) {
    thread_ = std::thread([this] { serve(); });
    while (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Server() {
    stop_ = true;
    thread_.join();
  }
  void Stop() {
    want_ = false;
    while (listening_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  void serve() {
    int l = -1;
    std::vector<int> conns;
    while (!stop_) {
      if (want_ && l < 0) {
        l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = addrOf(ip_, port_);
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(l, 4096);
        listening_ = true;
      } else if (!want_ && l >= 0) {
        close(l);
        l = -1;
        listening_ = false;
      }
      std::vector<pollfd> p{{l, POLLIN, 0}};
      for (int c : conns) p.push_back({c, POLLIN, 0});
      if (poll(p.data(), p.size(), 10) <= 0) continue;
      if (l >= 0 && (p[0].revents & POLLIN)) {
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          char hello[2] = {tag_, '\n'};
          (void)!write(c, hello, 2);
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
    if (l >= 0) close(l);
  }
  const char* ip_;
  int port_;
  char tag_;
  std::atomic<bool> stop_{false}, want_{true}, listening_{false};
  std::thread thread_;
};

// A new connection through the rule: its fd and the tag of the target that
// greeted it ('-' refused or silent: it went to a dead target).
std::pair<int, char> connectThrough() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = addrOf(kNode, kListen);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {-1, '-'};
  }
  pollfd p{fd, POLLIN, 0};
  char buf[2] = {'-', 0};
  if (poll(&p, 1, 500) <= 0 || read(fd, buf, 2) != 2) {
    close(fd);
    return {-1, '-'};
  }
  return {fd, buf[0]};
}

bool echo(int fd) {
  const char line[] = "ping\n";
  if (write(fd, line, 5) != 5) return false;
  std::string got;
  while (got.size() < 5) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return false;
    char buf[8];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, n);
  }
  return got == "ping\n";
}

bool run(const std::vector<std::string>& args) {
  PosixProcessRunner r;
  return static_cast<bool>(r.Run(args[0], {args.begin() + 1, args.end()}, Capture::None).status);
}

struct FailoverFigures {
  double failover_s = -1;
  int sent_to_dead = 0;
  int reset = 0;
  int kept = 0;
};

FailoverFigures failover(HealthCheck hc) {
  FailoverFigures out;
  Server a(kA, 80, 'A'), b(kB, 80, 'B');
  NFTSeams seams;
  seams.log = [](std::string_view) {};
  seams.local_addresses = [] { return std::vector<std::string>{}; };
  NFTManager m(NFTManagerOptions{}, seams);
  ForwardRule r;
  r.id = "rul_bench";
  r.name = "bench";
  r.protocol = "tcp";
  r.listen_port = kListen;
  r.target_host = kA;
  r.target_port = 80;
  r.enabled = true;
  r.balance = "failover";
  r.targets = List<RuleTarget>({{kA, 80, 1}, {kB, 80, 1}});
  r.health_check = hc;
  if (Status s = m.Apply({r}); !s) {
    std::fprintf(stderr, "apply failed: %s\n", s.error().message().c_str());
    return out;
  }
  std::vector<int> open;
  for (int i = 0; i < 50; ++i) {
    auto [fd, tag] = connectThrough();
    if (fd >= 0) open.push_back(fd);
  }
  auto stopped = Steady::now();
  a.Stop();
  Steady::time_point last_dead = stopped;
  int to_b_in_a_row = 0;
  const HealthCheck e = effectiveHealthCheck(hc);
  auto limit = std::chrono::seconds(e.interval_s * e.fall + 10);
  while (Steady::now() - stopped < limit && to_b_in_a_row < 25) {
    auto [fd, tag] = connectThrough();
    if (fd >= 0) close(fd);
    if (tag == 'B') {
      ++to_b_in_a_row;
    } else {
      to_b_in_a_row = 0;
      ++out.sent_to_dead;
      last_dead = Steady::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (to_b_in_a_row >= 25) {
    out.failover_s = std::chrono::duration<double>(last_dead - stopped).count();
  }
  for (int fd : open) {
    if (echo(fd)) {
      ++out.kept;
    } else {
      ++out.reset;
    }
    close(fd);
  }
  return out;
}

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "needs root (a network namespace of its own)\n");
    return 1;
  }
  bool ok = run({"ip", "link", "set", "lo", "up"}) &&
            run({"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d1"}) &&
            run({"ip", "link", "set", "d0", "up"}) && run({"ip", "link", "set", "d1", "up"});
  for (const char* ip : {kNode, kA, kB}) {
    ok = ok && run({"ip", "addr", "add", std::string(ip) + "/24", "dev", "d0"});
  }
  if (!ok) {
    std::fprintf(stderr, "namespace setup failed\n");
    return 1;
  }

  std::printf("rules with several targets: failover and checks\n\n");
  std::printf("%-34s %14s %14s %10s\n", "failover (a target's server stops)", "last conn to it",
              "sent to dead", "reset");
  struct Setting {
    const char* name;
    HealthCheck hc;
  } settings[] = {{"interval 1 s, fall 2", {1, 1000, 2, 2}}, {"defaults (5 s, fall 3)", {}}};
  for (const auto& s : settings) {
    auto f = failover(s.hc);
    HealthCheck e = effectiveHealthCheck(s.hc);
    std::printf("%-34s %12.2f s %14d %6d / %d   (bound: interval x fall = %lld s)\n", s.name,
                f.failover_s, f.sent_to_dead, f.reset, f.reset + f.kept,
                static_cast<long long>(e.interval_s * e.fall));
  }
  std::printf("%-34s %12.2f s   (reference: HAProxy defaults, inter 2 s x fall 3)\n",
              "HAProxy default detection", 6.0);

  // The checks' CPU: the checker stepped on this thread, as its own thread
  // would, so that the thread's CPU time is the checks' alone.
  Server up(kA, 80, 'A');
  SystemClock clock;
  HealthChecker checker(clock, std::make_shared<SocketProber>(), nullptr);
  std::vector<CheckedTarget> targets;
  for (size_t i = 0; i < 1000; ++i) {
    targets.push_back({"rul_" + std::to_string(i / 10), i % 10, "t", i % 2 ? 80 : 81, kA, false,
                       HealthCheck{5, 1000, 2, 3}});
  }
  checker.SetTargets(std::move(targets));
  auto began = Steady::now();
  double cpu0 = threadCPUSeconds();
  while (Steady::now() - began < std::chrono::seconds(20))
    checker.Step(std::chrono::milliseconds(100));
  double cpu = threadCPUSeconds() - cpu0;
  double wall = std::chrono::duration<double>(Steady::now() - began).count();
  size_t down = 0;
  for (size_t i = 0; i < 1000; ++i) {
    auto h = checker.Health("rul_" + std::to_string(i / 10), i % 10);
    down += h && !h->healthy;
  }
  std::printf(
      "\nchecks of 1,000 targets every 5 s for %.0f s: %.3f s CPU = %.2f%% of one core "
      "(goal < 2%%); %zu found down (500 refuse)\n",
      wall, cpu, 100.0 * cpu / wall, down);
  return 0;
}
