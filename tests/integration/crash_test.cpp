// Crash trials: a real ferrymesh-panel under a write load from several
// clients (rule creations and deletions, refused rules, signed heartbeats,
// sign-ins) is killed with SIGKILL at a random moment, started again on the
// same data directory, and every change it acknowledged before the kill must
// be there, and no refused one. FM_CRASH_TRIALS sets the number of trials
// (10 by default; `make soak` runs 100).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/records.h"
#include "test_http_client.h"

namespace fm {
namespace {

using test::ChildProcess;
using test::HttpConnection;

const std::string kPanel = std::string(FM_BINARY_DIR) + "/ferrymesh-panel";
const std::string kPassword = "crash-test-password-1";

// The value of the session cookie in a Set-Cookie header, or "".
std::string sessionCookie(const test::HttpResponse& r) {
  std::string sc = r.Header("Set-Cookie");
  const std::string key = "ferrymesh_session=";
  size_t at = sc.find(key);
  if (at == std::string::npos) return "";
  size_t end = sc.find(';', at);
  return sc.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A running panel on a data directory; Kill() ends it with SIGKILL.
class Panel {
 public:
  Panel(const std::string& data, const std::string& web) : port_(test::FreeLoopbackPort()) {
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kPanel, "-addr", "127.0.0.1:" + std::to_string(port_), "-data",
                                 data, "-web", web, "-admin-password", kPassword},
        std::map<std::string, std::string>{{"ADMIN_USER", "admin"}});
  }
  bool WaitReady() { return proc_->WaitForStderr("panel listening on", std::chrono::seconds(60)); }
  void Kill() {
    proc_->Signal(SIGKILL);
    proc_->Wait();
  }
  uint16_t port() const { return port_; }
  std::string Stderr() const { return proc_->Stderr(); }

 private:
  uint16_t port_;
  std::unique_ptr<ChildProcess> proc_;
};

// What the clients saw acknowledged (2xx with the expected body) before the
// kill. Requests whose reply never came are neither.
struct Ledger {
  std::mutex mu;
  std::set<std::string> created_rules;  // names of rules the panel confirmed
  std::set<std::string> deleted_rules;  // ids whose deletion was confirmed
  std::set<std::string> refused_rules;  // names the panel refused with 400
  std::string last_session;             // cookie of the newest confirmed sign-in
  int sessions = 0;                     // confirmed sign-ins in all
  uint64_t last_uptime = 0;             // the newest confirmed heartbeat's marker
};

// The ids and names of a GET /api/rules reply.
struct RuleListing {
  List<ForwardRule> items;
};

}  // namespace
}  // namespace fm

namespace fm {
template <>
struct JsonSchema<RuleListing> {
  static constexpr auto fields = std::make_tuple(JsonField("items", &RuleListing::items));
};

namespace {

// Checks a rules listing against the ledger: every confirmed rule present,
// no deleted or refused one. The listing is decoded once; it holds
// thousands of rules after a few trials.
void expectLedgerKept(const Ledger& ledger, const std::string& body, const std::string& where) {
  RuleListing listing;
  ASSERT_TRUE(json::Decode(body.substr(0, body.find_last_not_of('\n') + 1), listing)) << where;
  std::set<std::string> ids, names;
  for (const auto& r : listing.items) {
    ids.insert(r.id);
    names.insert(r.name);
  }
  for (const auto& name : ledger.created_rules)
    EXPECT_TRUE(names.count(name)) << where << ": acknowledged rule " << name << " lost";
  for (const auto& id : ledger.deleted_rules)
    EXPECT_FALSE(ids.count(id)) << where << ": deleted rule " << id << " came back";
  for (const auto& name : ledger.refused_rules)
    EXPECT_FALSE(names.count(name)) << where << ": refused rule " << name << " stored";
}

std::string login(uint16_t port) {
  HttpConnection c(port);
  auto r = c.Do("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                R"({"username":"admin","password":")" + kPassword + R"("})");
  if (!r || r->status != 200) return "";
  return sessionCookie(*r);
}

class CrashTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fm-crash-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    web_ = dir_ + "/web";
    std::filesystem::create_directories(web_);
    std::ofstream(web_ + "/index.html") << "placeholder";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_, web_;
};

TEST_F(CrashTest, KilledPanelKeepsEveryAcknowledgedChange) {
  int trials = 10;
  if (const char* t = std::getenv("FM_CRASH_TRIALS")) trials = std::max(1, std::atoi(t));
  const std::string data = dir_ + "/data";
  std::mt19937 rng(std::random_device{}());

  // Enrol one node through the API so heartbeats can be signed.
  std::string node_id, secret;
  {
    Panel p(data, web_);
    ASSERT_TRUE(p.WaitReady()) << p.Stderr();
    std::string cookie = login(p.port());
    ASSERT_FALSE(cookie.empty());
    auto tok = test::HttpDo(p.port(), "POST", "/api/node-tokens",
                            {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                            R"({"name":"crash","hours":1})");
    ASSERT_EQ(tok.status, 200) << tok.body;
    std::string plain = tok.body.substr(tok.body.find("\"plain_token\":\"") + 15, 32);
    auto reg = test::HttpDo(p.port(), "POST", "/api/agent/register",
                            {{"Content-Type", "application/json"}},
                            R"({"token":")" + plain + R"(","hostname":"crash-node"})");
    ASSERT_EQ(reg.status, 200) << reg.body;
    AgentRegisterResponse rr;
    ASSERT_TRUE(json::Decode(reg.body.substr(0, reg.body.find_last_not_of("\n") + 1), rr));
    node_id = rr.node_id;
    secret = rr.node_secret;
    p.Kill();
  }

  Ledger ledger;
  std::atomic<uint64_t> seq{1};
  for (int trial = 0; trial < trials; ++trial) {
    Panel p(data, web_);
    ASSERT_TRUE(p.WaitReady()) << "trial " << trial << "\n" << p.Stderr();
    const uint16_t port = p.port();

    // Everything acknowledged so far is still there.
    {
      if (!ledger.last_session.empty())
        EXPECT_EQ(test::HttpDo(port, "GET", "/api/me", {{"Cookie", ledger.last_session}}).status,
                  200)
            << "trial " << trial << ": the newest acknowledged session was lost";
      std::string cookie = login(port);
      ASSERT_FALSE(cookie.empty()) << "trial " << trial;
      auto rules = test::HttpDo(port, "GET", "/api/rules", {{"Cookie", cookie}});
      ASSERT_EQ(rules.status, 200);
      expectLedgerKept(ledger, rules.body, "trial " + std::to_string(trial));
      auto nodes = test::HttpDo(port, "GET", "/api/nodes", {{"Cookie", cookie}});
      size_t at = nodes.body.find("\"uptime\":");
      ASSERT_NE(at, std::string::npos) << nodes.body;
      uint64_t stored = std::strtoull(nodes.body.c_str() + at + 9, nullptr, 10);
      EXPECT_GE(stored, ledger.last_uptime)
          << "trial " << trial << ": an acknowledged heartbeat was lost";
      if (HasFailure()) return;
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    // Rule writer: creates rules (and one refused rule in five), deletes
    // every third rule it created.
    clients.emplace_back([&, trial] {
      std::string cookie = login(port);
      HttpConnection c(port);
      for (int i = 0; !stop && !cookie.empty(); ++i) {
        std::string name = "t" + std::to_string(trial) + "r" + std::to_string(i);
        bool bad = i % 5 == 4;
        std::string body = R"({"name":")" + name + R"(","node_id":")" + node_id +
                           R"(","protocol":"tcp","listen_port":)" +
                           std::to_string(bad ? 0 : 10000 + (trial * 997 + i) % 50000) +
                           R"(,"target_host":"192.0.2.10","target_port":80,"enabled":true})";
        auto r = c.Do("POST", "/api/rules",
                      {{"Cookie", cookie}, {"Content-Type", "application/json"}}, body);
        if (!r) break;
        std::lock_guard lock(ledger.mu);
        if (bad && r->status == 400) ledger.refused_rules.insert(name);
        if (!bad && r->status == 200) {
          ledger.created_rules.insert(name);
          if (i % 3 == 0) {
            size_t at = r->body.find("\"id\":\"");
            std::string id = r->body.substr(at + 6, r->body.find('"', at + 6) - at - 6);
            auto d = c.Do("DELETE", "/api/rules/" + id,
                          {{"Cookie", cookie}, {"Content-Type", "application/json"}});
            if (!d) {
              // Killed before the reply: the deletion may or may not have
              // been stored, so the rule is neither kept nor deleted.
              ledger.created_rules.erase(name);
              break;
            }
            if (d->status == 200) {
              ledger.created_rules.erase(name);
              ledger.deleted_rules.insert(id);
            }
          }
        }
      }
    });
    // Heartbeats: each carries a rising marker in metrics.uptime.
    clients.emplace_back([&] {
      HttpConnection c(port);
      while (!stop) {
        uint64_t mark = seq++;
        std::string body = R"({"node_id":")" + node_id +
                           R"(","hostname":"crash-node","metrics":{"uptime":)" +
                           std::to_string(mark) + "}}";
        std::string ts = std::to_string(std::time(nullptr));
        std::string nonce = "n" + std::to_string(mark);
        auto r = c.Do("POST", "/api/agent/heartbeat",
                      {{"Content-Type", "application/json"},
                       {"X-Node-ID", node_id},
                       {"X-Timestamp", ts},
                       {"X-Nonce", nonce},
                       {"X-Signature", HMACSHA256Hex(secret, ts + "\n" + nonce + "\n" + body)}},
                      body);
        if (!r) break;
        if (r->status == 200) {
          std::lock_guard lock(ledger.mu);
          ledger.last_uptime = std::max(ledger.last_uptime, mark);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // Sign-ins: each confirmed session must survive.
    clients.emplace_back([&] {
      while (!stop) {
        std::string cookie = login(port);
        if (cookie.empty()) break;
        std::lock_guard lock(ledger.mu);
        ledger.last_session = cookie;
        ++ledger.sessions;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 900));
    p.Kill();
    stop = true;
    for (auto& t : clients) t.join();
  }
  std::printf(
      "crash trials: %d, acknowledged changes checked: %d rules kept, %zu deleted, %zu "
      "refused, %d sessions, heartbeat marker %llu; result: %s\n",
      trials, static_cast<int>(ledger.created_rules.size()), ledger.deleted_rules.size(),
      ledger.refused_rules.size(), ledger.sessions,
      static_cast<unsigned long long>(ledger.last_uptime), HasFailure() ? "FAILED" : "all kept");
  // The last trial's changes are checked on one more start.
  Panel p(data, web_);
  ASSERT_TRUE(p.WaitReady());
  std::string cookie = login(p.port());
  auto rules = test::HttpDo(p.port(), "GET", "/api/rules", {{"Cookie", cookie}});
  ASSERT_EQ(rules.status, 200);
  expectLedgerKept(ledger, rules.body, "after the last trial");
  p.Kill();
}

}  // namespace
}  // namespace fm
