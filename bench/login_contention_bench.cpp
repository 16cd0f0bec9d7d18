// Heartbeat latency while sign-in attempts hammer the panel.
//
// 100 registered nodes send signed heartbeats over keep-alive loopback
// connections in four alternating windows each of three conditions:
//   idle     heartbeats only (the reference)
//   login    plus 32 clients posting wrong passwords to /api/auth/login, whose
//            password check runs outside the store lock
//   cpu      plus 32 threads verifying passwords with no panel involved (the
//            share of the slowdown that is plain CPU contention)
//   locked   plus 32 threads that each hold the store lock for one password
//            verification and a save (how a sign-in that keeps the lock
//            across its hash check would behave)
// and prints p50/p99/max heartbeat latency per condition with the p99 ratio
// to idle, and the sign-in attempts per second.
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
#include "panel/store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
using fm::panel::Store;

constexpr int kNodes = 100;
constexpr int kSenders = 4;  // heartbeat threads, 25 nodes each
constexpr int kLoginClients = 32;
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
    std::string sig = fm::HMACSHA256Hex(n.secret, fm::panel::agentSignedMessage(ts, nonce, body));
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
// and every attempt runs the whole check.
void hammerLogin(uint16_t port, int id, const std::atomic<bool>& stop, std::atomic<long>& done) {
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
    done++;
  }
}

// The CPU-only comparison: the same hash work with no store and no HTTP.
void hammerCPU(const std::string& hash, const std::atomic<bool>& stop, std::atomic<long>& done) {
  while (!stop.load()) {
    (void)fm::VerifyPassword("wrong-password", hash);
    done++;
  }
}

// The lock-held comparison: the store lock kept across one verification and
// a save, as a sign-in holding the lock from start to end would.
void hammerLocked(Store& store, const std::string& hash, const std::atomic<bool>& stop,
                  std::atomic<long>& done) {
  while (!stop.load()) {
    (void)store.Mutate([&](fm::panel::Data&) { (void)fm::VerifyPassword("wrong-password", hash); });
    done++;
  }
}

struct Window {
  std::vector<double> latencies;
  long attempts = 0;
  double seconds = 0;
  int errors = 0;
};

enum class Load { Idle, Login, CPU, Locked };

Window runWindow(Load load, uint16_t port, Store& store, const std::string& hash,
                 const std::vector<NodeCred>& nodes, double seconds) {
  std::atomic<bool> stop_load{false}, stop_hb{false};
  std::atomic<long> attempts{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> loaders;
  for (int i = 0; load != Load::Idle && i < kLoginClients; ++i) {
    if (load == Load::Login) {
      loaders.emplace_back(hammerLogin, port, i, std::cref(stop_load), std::ref(attempts));
    } else if (load == Load::CPU) {
      loaders.emplace_back(hammerCPU, std::cref(hash), std::cref(stop_load), std::ref(attempts));
    } else {
      loaders.emplace_back(hammerLocked, std::ref(store), std::cref(hash), std::cref(stop_load),
                           std::ref(attempts));
    }
  }
  if (load != Load::Idle) std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<std::vector<double>> lat(kSenders);
  std::vector<std::thread> senders;
  size_t per = nodes.size() / kSenders;
  auto start = Clock::now();
  long attempts_at_start = attempts.load();
  for (int s = 0; s < kSenders; ++s) {
    std::vector<NodeCred> mine(nodes.begin() + static_cast<long>(s * per),
                               nodes.begin() + static_cast<long>((s + 1) * per));
    senders.emplace_back([&, s, mine = std::move(mine)] {
      sendHeartbeats(port, mine, stop_hb, lat[static_cast<size_t>(s)], errors);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop_hb = true;
  for (auto& t : senders) t.join();
  Window w;
  w.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  w.attempts = attempts.load() - attempts_at_start;
  stop_load = true;
  for (auto& t : loaders) t.join();
  for (auto& l : lat) w.latencies.insert(w.latencies.end(), l.begin(), l.end());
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
    auto tok = store.CreateNodeToken("bench", 1);
    fm::AgentRegisterRequest req;
    req.token = tok ? tok->plain_token : "";
    req.name = "node-" + std::to_string(i);
    auto reg = store.RegisterNode("127.0.0.1", req);
    if (!reg) {
      std::fprintf(stderr, "register: %s\n", reg.error().message().c_str());
      return 1;
    }
    nodes.push_back({reg->node_id, reg->node_secret});
  }
  std::string hash = fm::HashPassword("right-password-1").value_or("");

  fm::panel::ServerOptions o;
  o.addr = "127.0.0.1:0";
  o.web_dir = dir;
  o.threads = threads;
  o.trusted_proxies = *fm::panel::TrustedProxies::Parse("127.0.0.0/8");
  o.log = [](std::string_view) {};
  fm::panel::Server server(&store, std::move(o));
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server.Serve(); });
  uint16_t port = server.Port();

  const char* names[] = {"idle", "login", "cpu", "locked"};
  Window total[4];
  for (int round = 0; round < kRounds; ++round) {
    for (int l = 0; l < 4; ++l) {
      Window w = runWindow(static_cast<Load>(l), port, store, hash, nodes, seconds);
      Window& t = total[l];
      t.latencies.insert(t.latencies.end(), w.latencies.begin(), w.latencies.end());
      t.attempts += w.attempts;
      t.seconds += w.seconds;
      t.errors += w.errors;
    }
  }
  server.Stop();
  serving.join();

  unsigned cores = std::thread::hardware_concurrency();
  std::printf(
      "event-loop threads: %d (cores %u), %d nodes, %d sign-in clients, %d x %.1f s "
      "windows per condition\n",
      threads > 0 ? threads : static_cast<int>(cores), cores, kNodes, kLoginClients, kRounds,
      seconds);
  std::printf("%-7s %9s %9s %9s %9s %10s %12s %7s\n", "load", "samples", "p50 ms", "p99 ms",
              "max ms", "p99/idle", "attempts/s", "errors");
  double idle_p99 = percentile(total[0].latencies, 0.99);
  for (int l = 0; l < 4; ++l) {
    const Window& t = total[l];
    double p99 = percentile(t.latencies, 0.99);
    std::printf("%-7s %9zu %9.2f %9.2f %9.2f %10.2f %12.1f %7d\n", names[l], t.latencies.size(),
                percentile(t.latencies, 0.5), p99, percentile(t.latencies, 1.0),
                idle_p99 > 0 ? p99 / idle_p99 : 0.0, t.attempts / t.seconds, t.errors);
  }
  opened->store.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
