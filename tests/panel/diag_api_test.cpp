// The dashboard and diagnosis endpoints over real HTTP on loopback, behind
// the session check, with a real store on a fake clock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "panel/diag/diagnostics.h"
#include "panel/http/server.h"
#include "panel/store/store.h"
#include "test_http_client.h"

namespace fm::panel {
namespace {

constexpr std::string_view kPassword = "diag-password-1";

class DiagAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fm-diag-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = OpenStore(dir_ + "/ferrymesh.db", "root", std::string(kPassword), clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.web_dir = dir_;
    o.threads = 2;
    o.log = [](std::string_view) {};
    server_ = std::make_unique<Server>(store_.get(), std::move(o));
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    server_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  test::HttpResponse Do(std::string_view method, std::string_view path,
                        test::HeaderList headers = {}) {
    return test::HttpDo(server_->Port(), method, path, headers);
  }

  // Signs in as the administrator and returns the Cookie header to send.
  test::HeaderList Session() {
    std::string body =
        R"({"username":"root","password":")" + std::string(kPassword) + R"(","totp_code":""})";
    auto res = test::HttpDo(server_->Port(), "POST", "/api/auth/login", {}, body);
    EXPECT_EQ(res.status, 200) << res.body;
    std::string cookie = res.Header("Set-Cookie");
    return {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  }

  std::string dir_;
  FakeClock clock_{Time::FromUnix(1700000000)};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(DiagAPITest, NeedsASession) {
  for (const char* path : {"/api/dashboard", "/api/diagnostics"}) {
    auto res = Do("GET", path);
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_EQ(res.body, "{\"error\":\"登录已失效\"}\n") << path;
  }
}

TEST_F(DiagAPITest, DashboardAnswersAnyMethod) {
  auto session = Session();
  auto with_origin = session;
  with_origin.emplace_back("Origin", "http://127.0.0.1");
  const std::string want =
      R"({"enabled_rules":0,"findings":[],"nodes":0,"online_nodes":0,"rule_version":)" +
      std::to_string(store_->RuleVersion()) + "," + R"("rules":0})" + "\n";
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto res = Do(method, "/api/dashboard", with_origin);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8") << method;
    EXPECT_EQ(res.body, want) << method;
  }
}

TEST_F(DiagAPITest, DiagnosticsIsGetOnly) {
  auto session = Session();
  ASSERT_TRUE(store_->Mutate([&](Data& d) {
    Node n;
    n.id = "nod_a";
    n.name = "alpha";
    n.last_seen_at = clock_.Now();
    d.nodes[n.id] = n;
    ForwardRule r;
    r.id = "rul_a";
    r.name = "web";
    r.node_id = n.id;
    r.protocol = "tcp";
    r.listen_port = 8080;
    r.target_host = "app.example.com";
    r.target_port = 80;
    r.enabled = true;
    d.rules[r.id] = r;
  }));

  auto res = Do("GET", "/api/diagnostics", session);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  auto want = json::Encode(Diagnostics(*store_));
  ASSERT_TRUE(want);
  EXPECT_EQ(res.body, *want + "\n");

  auto post = Do("POST", "/api/diagnostics", session);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "{\"error\":\"method not allowed\"}\n");
}

}  // namespace
}  // namespace fm::panel
