// A whole panel (real SQLite store on a fake clock, real Server) on an
// ephemeral loopback port, with helpers to sign in and to read JSON replies.
#pragma once

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>

#include "common/crypto.h"
#include "http_test_fixture.h"
#include "panel/http/server.h"
#include "panel/store/accounts.h"
#include "panel/store/store.h"
#include "test_http_client.h"

namespace fm::panel {

inline constexpr std::string_view kRootPassword = "root-password-1";

// Reads values out of a JSON reply by JSON pointer ("/user/username").
class JsonReply {
 public:
  explicit JsonReply(const std::string& body) : text_(body) {
    ok_ = parser_.parse(text_).get(root_) == simdjson::SUCCESS;
  }
  bool ok() const { return ok_; }
  std::string Str(std::string_view ptr) const {
    std::string_view v;
    if (!ok_ || root_.at_pointer(ptr).get(v) != simdjson::SUCCESS) return "<missing>";
    return std::string(v);
  }
  bool Has(std::string_view ptr) const {
    simdjson::dom::element e;
    return ok_ && root_.at_pointer(ptr).get(e) == simdjson::SUCCESS;
  }
  bool Bool(std::string_view ptr) const {
    bool v = false;
    return ok_ && root_.at_pointer(ptr).get(v) == simdjson::SUCCESS && v;
  }
  int64_t Int(std::string_view ptr) const {
    int64_t v = -1;
    if (!ok_ || root_.at_pointer(ptr).get(v) != simdjson::SUCCESS) return -1;
    return v;
  }
  // Array length, or -1 when ptr is not an array.
  int64_t Len(std::string_view ptr) const {
    simdjson::dom::array a;
    if (!ok_ || root_.at_pointer(ptr).get(a) != simdjson::SUCCESS) return -1;
    return static_cast<int64_t>(a.size());
  }

 private:
  std::string text_;
  simdjson::dom::parser parser_;
  simdjson::dom::element root_;
  bool ok_ = false;
};

class AccountPanelTest : public ::testing::Test {
 protected:
  // Peers on loopback count as trusted proxies, so tests can set the client
  // address with X-Real-IP; TrustNobody() makes a second server for the
  // untrusted case.
  void SetUp() override { Start(std::string(kDefaultTrustedProxies)); }
  void TearDown() override { StopServer(); }

  void Start(const std::string& trusted) {
    auto opened =
        OpenStore(dir_.path() + "/ferrymesh.db", "root", std::string(kRootPassword), clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    root_ = ListUsers(*store_).at(0);
    StartServer(trusted);
  }
  void StartServer(const std::string& trusted) {
    ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.web_dir = dir_.path();
    o.threads = 2;
    auto tp = TrustedProxies::Parse(trusted);
    ASSERT_TRUE(tp);
    o.trusted_proxies = *tp;
    o.log = log_.Sink();
    o.public_origin = public_origin_;
    server_ = std::make_unique<Server>(store_.get(), std::move(o));
    ASSERT_TRUE(server_->Listen());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void StopServer() {
    if (!server_) return;
    server_->Stop();
    thread_.join();
    server_.reset();
  }

  uint16_t port() const { return server_->Port(); }

  test::HttpResponse Do(std::string_view method, std::string_view path, std::string_view body = {},
                        const std::string& token = "", test::HeaderList headers = {}) {
    if (!token.empty()) {
      headers.emplace_back("Cookie", "ferrymesh_session=" + token);
      // As the browser client sends every change; tests of other types
      // pass their own.
      const bool changes = method != "GET" && method != "HEAD";
      const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& h) {
        return test::HttpResponse::equalFold(h.first, "Content-Type");
      });
      if (changes && !typed) headers.emplace_back("Content-Type", "application/json");
    }
    return test::HttpDo(port(), method, path, headers, body);
  }

  static std::string LoginBody(std::string_view name, std::string_view password,
                               std::string_view code = "") {
    return std::string(R"({"username":")") + std::string(name) + R"(","password":")" +
           std::string(password) + R"(","totp_code":")" + std::string(code) + "\"}";
  }

  // The session token from a Set-Cookie header, or "".
  static std::string CookieToken(const test::HttpResponse& res) {
    std::string c = res.Header("Set-Cookie");
    std::string prefix = "ferrymesh_session=";
    if (!c.starts_with(prefix)) return "";
    return c.substr(prefix.size(), c.find(';') - prefix.size());
  }

  // Signs in over HTTP and returns the session token (fails the test if not).
  std::string Login(std::string_view name, std::string_view password, std::string_view code = "",
                    test::HeaderList headers = {}) {
    auto res = Do("POST", "/api/auth/login", LoginBody(name, password, code), "", headers);
    EXPECT_EQ(res.status, 200) << name << ": " << res.body;
    return CookieToken(res);
  }

  // Creates a user straight in the store (password "password-123").
  User AddUser(std::string_view name, std::string_view role) {
    auto r = CreateUser(*store_, root_, name, "password-123", role, "");
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->user : User();
  }

  std::string public_origin_;  // ServerOptions::public_origin of the next StartServer
  TempDir dir_;
  FakeClock clock_{Time::FromUnix(1700000000)};
  std::unique_ptr<Store> store_;
  User root_;
  LogCapture log_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace fm::panel
