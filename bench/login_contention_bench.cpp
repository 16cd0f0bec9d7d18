// Heartbeat and /healthz latency while sign-in attempts hammer the panel.
//
// 100 registered nodes send signed heartbeats over keep-alive loopback
// connections, and one client asks /healthz every 5 ms, in alternating
// windows of three conditions:
//   idle     heartbeats and /healthz only (the reference)
//   login32  plus 32 clients posting wrong passwords to /api/auth/login
//   login64  plus 64 such clients
// Each sign-in attempt comes from a new client address (through the trusted
// loopback proxy), so neither the limiter nor the per-address cap refuses
// it: every attempt costs a password check or a 503 from the full queue.
// Prints p50/p99/max heartbeat latency and the /healthz median per
// condition, each with its ratio to idle from the same run, the /healthz
// p99, and the sign-in replies per second by status. To see how the loops
// fare when the password checks share their core, run it on one core
// (taskset -c 1).
//
// Usage: login_contention_bench [event-loop threads, 0 = one per core]
//                               [window seconds, default 3]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/test_http_client.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/records.h"
#include "panel/http/agent_api.h"
#include "panel/http/server.h"
#include "panel/store/nodes.h"
#include "panel/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using fm::panel::Store;

constexpr int kNodes = 100;
constexpr int kSenders = 4;  // heartbeat threads, 25 nodes each
constexpr int kRounds = 4;
constexpr auto kPause = std::chrono::milliseconds(10);  // between one sender's heartbeats

struct NodeCred {
  std::string id;
  std::string secret;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string heartbeatBody(const NodeCred& n) {
  fm::AgentHeartbeatRequest req;
  req.node_id = n.id;
  req.agent_version = "bench";
  req.hostname = "bench-" + n.id;
  req.os = "linux";
  req.arch = "amd64";
  req.metrics.load1 = 0.25;
  req.metrics.memory_total = 8ull << 30;
  req.metrics.memory_used = 3ull << 30;
  req.forwarding_mode = "nftables";
  req.firewall_mode = "managed";
  return fm::json::Encode(req).value_or("{}");
}

// One sender: round-robins its nodes, one keep-alive connection per node.
void sendHeartbeats(uint16_t port, const std::vector<NodeCred>& nodes,
                    const std::atomic<bool>& stop, std::vector<double>& latencies_ms,
                    std::atomic<int>& errors) {
  std::vector<fm::test::HttpConnection> conns;
  for (size_t i = 0; i < nodes.size(); ++i) conns.emplace_back(port);
  for (size_t i = 0; !stop.load(); i = (i + 1) % nodes.size()) {
    const NodeCred& n = nodes[i];
    std::string body = heartbeatBody(n);
    std::string ts = std::to_string(fm::Now().Unix());
    std::string nonce = fm::RandomToken(18).value_or("nonce");
    std::string sig = fm::HMACSHA256Hex(n.secret, fm::AgentSignedMessage(ts, nonce, body));
    fm::test::HeaderList h = {{"Content-Type", "application/json"},
                              {"X-Node-ID", n.id},
                              {"X-Timestamp", ts},
                              {"X-Nonce", nonce},
                              {"X-Signature", sig}};
    auto start = Clock::now();
    auto res = conns[i].Do("POST", "/api/agent/heartbeat", h, body);
    auto end = Clock::now();
    if (!res || res->status != 200) {
      errors++;
      conns[i].Connect(port);
    } else {
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::this_thread::sleep_for(kPause);
  }
}

// One sign-in client: wrong passwords back to back, each from a new client
// address (through the trusted loopback proxy) so the limiter never locks
// and every attempt runs the whole check. Counts replies by status.
void hammerLogin(uint16_t port, int id, const std::atomic<bool>& stop, std::atomic<long>& checked,
                 std::atomic<long>& busy) {
  fm::test::HttpConnection c(port);
  const std::string body = R"({"username":"root","password":"wrong-password"})";
  for (long n = 0; !stop.load(); ++n) {
    std::string ip = "10." + std::to_string(id) + "." + std::to_string((n >> 8) & 255) + "." +
                     std::to_string(n & 255);
    auto res = c.Do("POST", "/api/auth/login", {{"X-Real-IP", ip}}, body);
    if (!res) {
      c.Connect(port);
      continue;
    }
    if (res->status == 503) {
      busy++;
    } else {
      checked++;
    }
  }
}

// /healthz every 5 ms over one keep-alive connection.
void probeHealth(uint16_t port, const std::atomic<bool>& stop, std::vector<double>& latencies_ms) {
  fm::test::HttpConnection c(port);
  while (!stop.load()) {
    auto start = Clock::now();
    auto res = c.Do("GET", "/healthz");
    auto end = Clock::now();
    if (!res || res->status != 200) {
      c.Connect(port);
    } else {
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct Window {
  std::vector<double> latencies;
  std::vector<double> health;
  long checked = 0;
  long busy = 0;
  double seconds = 0;
  int errors = 0;
};

Window runWindow(int login_clients, uint16_t port, const std::vector<NodeCred>& nodes,
                 double seconds) {
  std::atomic<bool> stop_load{false}, stop_hb{false};
  std::atomic<long> checked{0}, busy{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> loaders;
  for (int i = 0; i < login_clients; ++i) {
    loaders.emplace_back(hammerLogin, port, i, std::cref(stop_load), std::ref(checked),
                         std::ref(busy));
  }
  if (login_clients > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<std::vector<double>> lat(kSenders);
  std::vector<double> health;
  std::vector<std::thread> senders;
  size_t per = nodes.size() / kSenders;
  auto start = Clock::now();
  long checked_at_start = checked.load(), busy_at_start = busy.load();
  for (int s = 0; s < kSenders; ++s) {
    std::vector<NodeCred> mine(nodes.begin() + static_cast<long>(s * per),
                               nodes.begin() + static_cast<long>((s + 1) * per));
    senders.emplace_back([&, s, mine = std::move(mine)] {
      sendHeartbeats(port, mine, stop_hb, lat[static_cast<size_t>(s)], errors);
    });
  }
  senders.emplace_back(probeHealth, port, std::cref(stop_hb), std::ref(health));
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop_hb = true;
  for (auto& t : senders) t.join();
  Window w;
  w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  w.checked = checked.load() - checked_at_start;
  w.busy = busy.load() - busy_at_start;
  stop_load = true;
  for (auto& t : loaders) t.join();
  for (auto& l : lat) w.latencies.insert(w.latencies.end(), l.begin(), l.end());
  w.health = std::move(health);
  w.errors = errors.load();
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 0;
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;

  char tmpl[] = "/tmp/fm-login-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto opened = fm::panel::OpenStore(dir + "/ferrymesh.db", "root", "right-password-1");
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().message().c_str());
    return 1;
  }
  Store& store = *opened->store;
  std::vector<NodeCred> nodes;
  for (int i = 0; i < kNodes; ++i) {
    auto tok = CreateNodeToken(store, "bench", 1);
    fm::AgentRegisterRequest req;
    req.token = tok ? tok->plain_token : "";
    req.name = "node-" + std::to_string(i);
    auto reg = RegisterNode(store, "127.0.0.1", req);
    if (!reg) {
      std::fprintf(stderr, "register: %s\n", reg.error().message().c_str());
      return 1;
    }
    nodes.push_back({reg->node_id, reg->node_secret});
  }

  fm::panel::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.web_dir = dir;
  o.threads = threads;
  o.trusted_proxies = *fm::panel::TrustedProxies::Parse("127.0.0.0/8");
  o.log = [](std::string_view) {};
  // Each node here beats about four times a second, far above what a real
  // agent sends; the per-node budget would refuse most of them.
  o.heartbeat_limit.burst = 1000000;
  fm::panel::Server server(&store, std::move(o));
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });
  uint16_t port = server.Port();

  const char* names[] = {"idle", "login32", "login64"};
  const int clients[] = {0, 32, 64};
  Window total[3];
  for (int round = 0; round < kRounds; ++round) {
    for (int l = 0; l < 3; ++l) {
      Window w = runWindow(clients[l], port, nodes, seconds);
      Window& t = total[l];
      t.latencies.insert(t.latencies.end(), w.latencies.begin(), w.latencies.end());
      t.health.insert(t.health.end(), w.health.begin(), w.health.end());
      t.checked += w.checked;
      t.busy += w.busy;
      t.seconds += w.seconds;
      t.errors += w.errors;
    }
  }
  server.Stop();
  serving.join();

  unsigned cores = std::thread::hardware_concurrency();
  std::printf("event-loop threads: %d (cores %u), %d nodes, %d x %.1f s windows per condition\n",
              threads > 0 ? threads : static_cast<int>(cores), cores, kNodes, kRounds, seconds);
  std::printf("%-8s %8s %8s %8s %9s %9s %10s %10s %8s %11s %9s %7s\n", "load", "hb n", "hb p50",
              "hb p99", "hb max", "p99/idle", "hz median", "med/idle", "hz p99", "checked/s",
              "503/s", "errors");
  double idle_p99 = percentile(total[0].latencies, 0.99);
  double idle_health = percentile(total[0].health, 0.5);
  for (int l = 0; l < 3; ++l) {
    const Window& t = total[l];
    double p99 = percentile(t.latencies, 0.99);
    double health = percentile(t.health, 0.5);
    std::printf("%-8s %8zu %8.2f %8.2f %9.2f %9.2f %10.3f %10.2f %8.2f %11.1f %9.1f %7d\n",
                names[l], t.latencies.size(), percentile(t.latencies, 0.5), p99,
                percentile(t.latencies, 1.0), idle_p99 > 0 ? p99 / idle_p99 : 0.0, health,
                idle_health > 0 ? health / idle_health : 0.0, percentile(t.health, 0.99),
                t.checked / t.seconds, t.busy / t.seconds, t.errors);
  }
  std::printf(
      "(ms; goals: heartbeat p99 under login32 <= 2x idle, /healthz median under "
      "login64 <= 2x idle)\n");
  opened->store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
