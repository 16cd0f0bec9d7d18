// The alert settings and traffic quota endpoints over real HTTP: who may
// use them, validation messages, secrets never returned, the test message
// answered with the delivery result, and resetting a rule's traffic.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "account_http_fixture.h"
#include "alert_receiver.h"
#include "panel/alerts/service.h"
#include "panel/store/events.h"
#include "panel/store/rule_store.h"
#include "panel/store/settings.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

// The tests search every reply, audit event and log line for this text to show it never leaves the
// store.
constexpr std::string_view kSecret = "s3cret-hook-key";
// A token in the shape the settings validation accepts, unlike "not-a-token" in the refusal cases.
constexpr std::string_view kToken = "987654321:ZZyyXXwwVVuuTTssRRqqPPoo-_12";

// Runs the account panel again with an AlertService attached, plus sessions at three roles: user,
// admin and root.
class AlertsAPITest : public AccountPanelTest {
 protected:
  void SetUp() override {
    AccountPanelTest::SetUp();
    // The same panel again, now with alerting.
    StopServer();
    alerts::ServiceOptions so;
    so.dispatcher.log = log_.Sink();
    so.dispatcher.allow_local_destinations = AllowLocal();
    // The service is built before the server, which only gets a raw pointer to it; TearDown stops
    // the server before destroying the service for the same reason.
    service_ = std::make_unique<alerts::AlertService>(*store_, clock_, so);
    ServerOptions o;
    // Port 0 makes the OS pick a free port for each test.
    o.addr = "127.0.0.1:0";
    o.web_dir = dir_.path();
    o.threads = 2;
    // The parse result is dereferenced without a check, so the default proxy list must always
    // parse.
    o.trusted_proxies = *TrustedProxies::Parse(std::string(kDefaultTrustedProxies));
    o.log = log_.Sink();
    o.alerts = service_.get();
    server_ = std::make_unique<Server>(store_.get(), std::move(o));
    ASSERT_TRUE(server_->Listen());
    // Serve blocks, so it runs on its own thread; its result is ignored.
    thread_ = std::thread([this] { (void)server_->Serve(); });

    // ann is an ordinary user and adam an admin; only root counts as a super administrator in
    // these tests.
    AddUser("ann", "user");
    AddUser("adam", "admin");
    user_ = Login("ann", "password-123");
    admin_ = Login("adam", "password-123");
    root_token_ = Login("root", kRootPassword);
  }
  // Order matters: no request may reach the service after it is reset.
  void TearDown() override {
    StopServer();
    service_.reset();
  }

  // The receiver listens on loopback, which real settings may not name.
  virtual bool AllowLocal() const { return true; }

  // An enabled webhook with the given URL and secret, concatenated without escaping.
  std::string HookBody(const std::string& url, std::string_view secret = kSecret) {
    return R"({"webhook_enabled":true,"webhook_url":")" + url + R"(","webhook_secret":")" +
           std::string(secret) + "\"}";
  }

  // Declared before service_, so the receiver is destroyed after the service.
  AlertReceiver receiver_;
  std::unique_ptr<alerts::AlertService> service_;
  std::string user_, admin_, root_token_;
};

TEST_F(AlertsAPITest, OnlySuperAdministrators) {
  // Both the ordinary user and the admin get 403 on every alert settings endpoint, including the
  // test send.
  for (const std::string* token : {&user_, &admin_}) {
    EXPECT_EQ(Do("GET", "/api/settings/alerts", "", *token).status, 403);
    EXPECT_EQ(Do("PUT", "/api/settings/alerts", HookBody(receiver_.URL()), *token).status, 403);
    EXPECT_EQ(Do("POST", "/api/settings/alerts/test", "", *token).status, 403);
  }
  // No token at all gets 401; wrong methods on the two paths get 405 even for root.
  EXPECT_EQ(Do("GET", "/api/settings/alerts").status, 401);
  EXPECT_EQ(Do("DELETE", "/api/settings/alerts", "", root_token_).status, 405);
  EXPECT_EQ(Do("GET", "/api/settings/alerts/test", "", root_token_).status, 405);
  // None of the refused requests caused a delivery.
  EXPECT_EQ(receiver_.Count(), 0u);
}

TEST_F(AlertsAPITest, SecretsAreStoredButNeverReturned) {
  // Before anything is saved, the secret is reported as unset and empty.
  auto empty = Do("GET", "/api/settings/alerts", "", root_token_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  JsonReply e(empty.body);
  EXPECT_FALSE(e.Bool("/item/webhook_secret_set"));
  EXPECT_EQ(e.Str("/item/webhook_secret"), "");

  // Turns on both channels at once, each with its own secret.
  const std::string body = R"({"webhook_enabled":true,"webhook_url":")" + receiver_.URL() +
                           R"(","webhook_secret":")" + std::string(kSecret) +
                           R"(","telegram_enabled":true,"telegram_bot_token":")" +
                           std::string(kToken) + R"(","telegram_chat_id":"@ferry_ops"})";
  auto put = Do("PUT", "/api/settings/alerts", body, root_token_);
  ASSERT_EQ(put.status, 200) << put.body;
  // The PUT reply and a later GET are checked alike; searching the raw body catches a secret in
  // any field, not only the masked ones.
  for (const auto& res : {put, Do("GET", "/api/settings/alerts", "", root_token_)}) {
    EXPECT_EQ(res.body.find(kSecret), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find(kToken), std::string::npos) << res.body;
    JsonReply j(res.body);
    EXPECT_EQ(j.Str("/item/webhook_secret"), "******");
    EXPECT_TRUE(j.Bool("/item/webhook_secret_set"));
    EXPECT_EQ(j.Str("/item/telegram_bot_token"), "******");
    EXPECT_TRUE(j.Bool("/item/telegram_bot_token_set"));
    EXPECT_EQ(j.Str("/item/telegram_chat_id"), "@ferry_ops");
    EXPECT_EQ(j.Str("/item/webhook_url"), receiver_.URL());
  }

  // Sending the mask (or nothing) keeps a secret; the clear flag removes it.
  const std::string keep = R"({"webhook_enabled":true,"webhook_url":")" + receiver_.URL() +
                           R"(","webhook_secret":"******"})";
  // The mask sent back keeps the stored secret; the dispatcher's settings are read directly to see
  // the real value.
  ASSERT_EQ(Do("PUT", "/api/settings/alerts", keep, root_token_).status, 200);
  EXPECT_EQ(service_->dispatcher().Settings().webhook_secret, kSecret);
  // The keep body leaves Telegram out entirely, and its token is still kept.
  EXPECT_EQ(service_->dispatcher().Settings().telegram_bot_token, kToken)
      << "Telegram off, token kept";
  // The clear flag removes the secret even though the body does not enable the webhook.
  const std::string clear =
      R"({"webhook_url":")" + receiver_.URL() + R"(","clear_webhook_secret":true})";
  ASSERT_EQ(Do("PUT", "/api/settings/alerts", clear, root_token_).status, 200);
  EXPECT_EQ(service_->dispatcher().Settings().webhook_secret, "");

  // Audited without the values.
  bool audited = false;
  // audited makes sure at least one settings.alerts event exists, so the checks inside the loop
  // really ran.
  for (const Event& ev : Events(*store_, 100)) {
    if (ev.action != "settings.alerts") continue;
    audited = true;
    EXPECT_EQ(ev.detail.find(kSecret), std::string::npos);
    EXPECT_EQ(ev.detail.find(kToken), std::string::npos);
  }
  EXPECT_TRUE(audited);
  // The captured log is held to the same rule as events.
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

// A stored secret must not follow the channel to a new destination: moving
// the webhook or the Telegram API base while sending the mask (or nothing)
// is refused, and the secret stays where it was; sending it again moves it.
TEST_F(AlertsAPITest, MovingAChannelNeedsItsSecretAgain) {
  // Stores both secrets first; every case below is measured against these values.
  const std::string stored = R"({"webhook_enabled":true,"webhook_url":")" + receiver_.URL() +
                             R"(","webhook_secret":")" + std::string(kSecret) +
                             R"(","telegram_bot_token":")" + std::string(kToken) + R"("})";
  ASSERT_EQ(Do("PUT", "/api/settings/alerts", stored, root_token_).status, 200);

  // Never contacted: each case is only a PUT of settings.
  const std::string other = "https://collector.example.net/hook";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error_part;
  };
  // Cases run in order and the 200 ones change the stored state; the last one moves the webhook to
  // other and clears its secret.
  const Case cases[] = {
      {"webhook moved, mask sent",
       R"({"webhook_enabled":true,"webhook_url":")" + other + R"(","webhook_secret":"******",)" +
           R"("telegram_bot_token":"******"})",
       400, "修改 webhook_url 时必须重新填写 webhook_secret"},
      {"webhook moved, secret left out",
       R"({"webhook_enabled":true,"webhook_url":")" + other + R"("})", 400,
       "webhook_secret must be sent again"},
      {"Telegram API base moved, mask sent",
       R"({"webhook_enabled":true,"webhook_url":")" + receiver_.URL() +
           R"(","telegram_bot_token":"******","telegram_api_base":"https://tg.example.net"})",
       400, "修改 telegram_api_base 时必须重新填写 telegram_bot_token"},
      {"the default API base written out is the same destination",
       R"({"webhook_enabled":true,"webhook_url":")" + receiver_.URL() +
           R"(","telegram_api_base":"https://api.telegram.org/"})",
       200, ""},
      {"webhook moved with its secret cleared",
       R"({"webhook_url":")" + other + R"(","clear_webhook_secret":true})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Do("PUT", "/api/settings/alerts", c.body, root_token_);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error_part.empty()) {
      EXPECT_NE(JsonReply(res.body).Str("/error").find(c.error_part), std::string::npos)
          << res.body;
    }
    // After each refusal the stored settings are unchanged: old URL, both secrets, and an empty
    // Telegram API base.
    if (c.status == 400) {
      const alerts::AlertSettings s = service_->dispatcher().Settings();
      EXPECT_EQ(s.webhook_url, receiver_.URL());
      EXPECT_EQ(s.webhook_secret, kSecret);
      EXPECT_EQ(s.telegram_bot_token, kToken);
      EXPECT_EQ(s.telegram_api_base, "");
    }
  }
  // After the last case the webhook secret is gone while the bot token, never resent, is still the
  // original.
  EXPECT_EQ(service_->dispatcher().Settings().webhook_secret, "");
  EXPECT_EQ(service_->dispatcher().Settings().telegram_bot_token, kToken);

  // Sent again, the secret moves with the channel.
  ASSERT_EQ(Do("PUT", "/api/settings/alerts",
               R"({"webhook_url":")" + receiver_.URL() + R"(","webhook_secret":"fresh-secret"})",
               root_token_)
                .status,
            200);
  // The first PUT brings the webhook back with a fresh secret; this one moves it to other and
  // succeeds because the secret is sent again.
  ASSERT_EQ(Do("PUT", "/api/settings/alerts",
               R"({"webhook_url":")" + other + R"(","webhook_secret":"fresh-secret"})", root_token_)
                .status,
            200);
  EXPECT_EQ(service_->dispatcher().Settings().webhook_secret, "fresh-secret");
}

TEST_F(AlertsAPITest, BadSettingsAreRefusedWithClearMessages) {
  struct Case {
    std::string body;
    std::string message_part;
  };
  // 20 bytes of prefix plus 2100 letters, beyond the 2048-byte limit.
  const std::string long_url = "https://example.com/" + std::string(2100, 'a');
  // Each body trips one validation rule; the message is matched by substring, and a boolean given
  // as a string is refused as invalid JSON.
  const Case cases[] = {
      {R"({"webhook_enabled":true,"webhook_url":"ftp://example.com/x"})",
       "webhook_url 必须是 http:// 或 https:// 开头的地址"},
      {R"({"webhook_enabled":true,"webhook_url":"file:///etc/passwd"})", "http:// 或 https://"},
      {R"({"webhook_enabled":true,"webhook_url":"https:///path"})", "webhook_url 缺少主机名"},
      {R"({"webhook_enabled":true,"webhook_url":"https://exa mple.com/"})", "空白或控制字符"},
      {R"({"webhook_enabled":true,"webhook_url":")" + long_url + "\"}", "不能超过 2048 字节"},
      {R"({"webhook_enabled":true})", "启用 Webhook 时必须填写 webhook_url"},
      {R"({"webhook_url":"https://example.com","webhook_secret":")" + std::string(300, 'k') + "\"}",
       "webhook_secret 不能超过 256 字节"},
      {R"({"telegram_enabled":true,"telegram_chat_id":"123"})",
       "启用 Telegram 时必须填写 telegram_bot_token"},
      {R"({"telegram_enabled":true,"telegram_bot_token":"not-a-token"})",
       "telegram_bot_token 格式不正确"},
      {R"({"telegram_enabled":true,"telegram_bot_token":")" + std::string(kToken) +
           R"(","telegram_chat_id":"12ab"})",
       "telegram_chat_id 必须是数字 ID 或 @频道名"},
      {R"({"telegram_enabled":true,"telegram_bot_token":")" + std::string(kToken) + "\"}",
       "启用 Telegram 时必须填写 telegram_chat_id"},
      {R"({"telegram_api_base":"gopher://x"})", "telegram_api_base 必须是 http:// 或 https://"},
      {R"({"webhook_enabled":"yes"})", "invalid json"},
  };
  for (const Case& c : cases) {
    auto res = Do("PUT", "/api/settings/alerts", c.body, root_token_);
    EXPECT_EQ(res.status, 400) << c.body.substr(0, 120);
    EXPECT_NE(JsonReply(res.body).Str("/error").find(c.message_part), std::string::npos)
        << res.body.substr(0, 300);
  }
  // Every case was refused, so no alerts setting was ever written.
  EXPECT_FALSE(Setting(*store_, "alerts")) << "nothing was saved";
}

TEST_F(AlertsAPITest, TestMessageAnswersWithTheDeliveryResult) {
  // With no channel enabled the test endpoint answers 400 rather than queueing anything.
  auto none = Do("POST", "/api/settings/alerts/test", "", root_token_);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(JsonReply(none.body).Str("/error"), "未启用任何告警通道 (no alert channel is enabled)");

  ASSERT_EQ(Do("PUT", "/api/settings/alerts", HookBody(receiver_.URL()), root_token_).status, 200);
  // The reply waits for the delivery: by the time it returns the receiver has already seen the
  // request.
  auto ok = Do("POST", "/api/settings/alerts/test", "", root_token_);
  ASSERT_EQ(ok.status, 200) << ok.body;
  JsonReply j(ok.body);
  EXPECT_TRUE(j.Bool("/ok"));
  EXPECT_EQ(j.Str("/results/0/channel"), "webhook");
  EXPECT_TRUE(j.Bool("/results/0/ok"));
  EXPECT_EQ(j.Int("/results/0/status"), 200);
  ASSERT_EQ(receiver_.Count(), 1u);
  auto hit = receiver_.Hits()[0];
  EXPECT_EQ(hit.event, "test");
  // The signature is the hex HMAC-SHA256 of the exact body under the stored secret.
  EXPECT_EQ(hit.signature, "sha256=" + HMACSHA256Hex(kSecret, hit.body));

  // The receiver answers the next request with 500; the endpoint still answers 200 and reports the
  // failure per channel.
  receiver_.AnswerWith({HttpStatus::kInternalServerError});
  auto failed = Do("POST", "/api/settings/alerts/test", "", root_token_);
  ASSERT_EQ(failed.status, 200);
  JsonReply f(failed.body);
  EXPECT_FALSE(f.Bool("/ok"));
  EXPECT_EQ(f.Int("/results/0/status"), 500);
  EXPECT_EQ(f.Str("/results/0/error"), "HTTP 500");

  // Nothing listens here: a transport error, reported, not a crash.
  ASSERT_EQ(Do("PUT", "/api/settings/alerts", HookBody("http://127.0.0.1:1/x"), root_token_).status,
            200);
  // Port 1 on loopback has nothing listening, so the attempt fails at the connection.
  auto refused = Do("POST", "/api/settings/alerts/test", "", root_token_);
  ASSERT_EQ(refused.status, 200);
  EXPECT_FALSE(JsonReply(refused.body).Bool("/results/0/ok"));
  EXPECT_NE(JsonReply(refused.body).Str("/results/0/error"), "");

  // Three test sends are audited, including the failed ones; the first request, refused for having
  // no channel, is not.
  size_t tests = 0;
  for (const Event& e : Events(*store_, 100)) tests += e.action == "alert.test";
  EXPECT_EQ(tests, 3u);
}

TEST_F(AlertsAPITest, OneTestMessageAtATimeAndTheServerAnswersMeanwhile) {
  ASSERT_EQ(Do("PUT", "/api/settings/alerts", HookBody(receiver_.URL()), root_token_).status, 200);
  // The receiver holds the first delivery, so that test send stays in flight.
  receiver_.Hang();
  test::HttpResponse first;
  // first is written on the sender thread and read only after join.
  std::thread sender([&] { first = Do("POST", "/api/settings/alerts/test", "", root_token_); });
  // Polls for up to 5 s (500 × 10 ms) until the held request arrives.
  for (int i = 0; i < 500 && receiver_.Count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(receiver_.Count(), 1u);
  auto second = Do("POST", "/api/settings/alerts/test", "", root_token_);
  // A second test send while one is in flight is refused with 409 instead of waiting.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(JsonReply(second.body).Str("/error"),
            "测试消息正在发送，请稍候 (a test message is already being sent)");
  // Other endpoints still answer while a server thread is held by the first send.
  EXPECT_EQ(Do("GET", "/api/settings/alerts", "", root_token_).status, 200);
  // Lets the held handler return 200, which completes the first send.
  receiver_.Release();
  sender.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(JsonReply(first.body).Bool("/ok"));
  EXPECT_EQ(Do("POST", "/api/settings/alerts/test", "", root_token_).status, 200)
      << "the slot is free again";
}

// A panel as configured in production: alert destinations on the panel's
// own host or link are refused when saved and, after resolution, when sent.
class AlertDestinationsTest : public AlertsAPITest {
 protected:
  // Turns off allow_local_destinations in the dispatcher options, as in production.
  bool AllowLocal() const override { return false; }
};

// Each case PUTs one field alone; a reason of "" means the URL must be accepted.
TEST_F(AlertDestinationsTest, LocalDestinationsAreRefusedWhenSaved) {
  struct Case {
    std::string field;
    std::string url;
    std::string reason;  // "" when the URL is saved
  } cases[] = {
      {"webhook_url", "http://127.0.0.1:8080/x", "a loopback address (127.0.0.1)"},
      {"webhook_url", "http://127.1/x", "127.1 is not a dotted-quad IPv4 address"},
      {"webhook_url", "http://2130706433/x", "2130706433 is not a dotted-quad IPv4 address"},
      {"webhook_url", "http://0x7f.1/x", "0x7f.1 is not a dotted-quad IPv4 address"},
      {"webhook_url", "http://0177.0.0.1/x", "0177.0.0.1 is not a dotted-quad IPv4 address"},
      {"webhook_url", "http://[::1]:9000/x", "a loopback address (::1)"},
      {"webhook_url", "http://[::ffff:127.0.0.1]/x", "a loopback address"},
      {"webhook_url", "http://0.0.0.0/x", "an unspecified address (0.0.0.0)"},
      {"webhook_url", "http://169.254.169.254/latest/meta-data",
       "a link-local address (169.254.169.254)"},
      {"webhook_url", "http://[fe80::1%25eth0]/x", "a link-local address (fe80::1)"},
      {"webhook_url", "http://localhost:9000/x", "destination must not be localhost"},
      {"webhook_url", "https://user:pw@127.0.0.1/x", "a loopback address (127.0.0.1)"},
      {"telegram_api_base", "http://169.254.169.254", "a link-local address (169.254.169.254)"},
      {"telegram_api_base", "http://127.0.0.1:1", "a loopback address (127.0.0.1)"},
      // Private ranges and names stay allowed: internal receivers are normal.
      {"webhook_url", "http://10.0.0.5:8080/hook", ""},
      {"webhook_url", "http://192.168.1.20/hook", ""},
      {"webhook_url", "https://hooks.example.com/x", ""},
      {"telegram_api_base", "https://tg-relay.internal.example", ""},
  };
  // The body enables no channel, so a refusal comes from the destination check itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = Do("PUT", "/api/settings/alerts", R"({")" + c.field + R"(":")" + c.url + R"("})",
                  root_token_);
    if (c.reason.empty()) {
      EXPECT_EQ(res.status, 200) << res.body;
      continue;
    }
    EXPECT_EQ(res.status, 400) << res.body;
    const std::string error = JsonReply(res.body).Str("/error");
    // Every refusal begins with the same prefix naming the field, followed by the specific reason.
    EXPECT_TRUE(error.starts_with(c.field + " 不能指向本机、链路本地地址或非标准的数字地址 (" +
                                  c.field + ": "))
        << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// Settings saved before the check (or a name that resolves to loopback)
// are refused when sent: nothing reaches the receiver.
TEST_F(AlertDestinationsTest, LocalDestinationsAreRefusedWhenSent) {
  // URL("") is the bare base, so the text after its last colon is the receiver's port.
  const std::string base = receiver_.URL("");
  const std::string port = base.substr(base.rfind(':') + 1);
  // Settings are set on the dispatcher directly, bypassing the PUT validation; localhost is
  // resolved only at send time.
  for (const std::string url : {receiver_.URL(), "http://localhost:" + port + "/hook"}) {
    SCOPED_TRACE(url);
    alerts::AlertSettings s;
    s.webhook_enabled = true;
    s.webhook_url = url;
    service_->dispatcher().SetSettings(s);
    // The endpoint itself answers 200; the refusal shows up as the channel's error.
    auto res = Do("POST", "/api/settings/alerts/test", "", root_token_);
    ASSERT_EQ(res.status, 200) << res.body;
    JsonReply j(res.body);
    EXPECT_FALSE(j.Bool("/ok"));
    EXPECT_NE(j.Str("/results/0/error").find("destination must not be a loopback address"),
              std::string::npos)
        << res.body;
  }
  // Neither refused send reached the receiver.
  EXPECT_EQ(receiver_.Count(), 0u);
}

TEST_F(AlertsAPITest, ResetAndCorrectTrafficOfARule) {
  Node n;
  n.id = "nod_q";
  n.name = "q";
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[n.id] = n; }));
  ForwardRule r;
  r.name = "capped";
  r.node_id = n.id;
  r.protocol = "tcp";
  r.listen_port = 9000;
  r.target_host = "10.0.0.9";
  r.target_port = 90;
  // A limit of 100 makes the correction to 150 below exceed the quota.
  r.traffic_limit = 100;
  auto saved = SaveRule(*store_, root_, r, "");
  ASSERT_TRUE(saved);
  const std::string base = "/api/rules/" + saved->id;

  // An admin may correct the used traffic; going over the limit marks the rule quota_exceeded.
  auto corrected = Do("PUT", base + "/traffic-used", R"({"traffic_used":150})", admin_);
  ASSERT_EQ(corrected.status, 200) << corrected.body;
  EXPECT_EQ(JsonReply(corrected.body).Str("/item/last_apply_state"), "quota_exceeded");
  EXPECT_EQ(JsonReply(corrected.body).Int("/item/traffic_used"), 150);
  // A rule over its quota is no longer among the rules given to its node.
  EXPECT_TRUE(RulesForNode(*store_, n.id).empty());

  // Resetting needs admin rights (403 for a user), POST only (405), and an existing rule (404).
  EXPECT_EQ(Do("POST", base + "/reset-traffic", "", user_).status, 403);
  EXPECT_EQ(Do("GET", base + "/reset-traffic", "", admin_).status, 405);
  EXPECT_EQ(Do("POST", "/api/rules/rul_missing/reset-traffic", "", admin_).status, 404);
  auto reset = Do("POST", base + "/reset-traffic", "", admin_);
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(JsonReply(reset.body).Str("/item/last_apply_state"), "pending");
  // With the counter back at 0 the field is omitted from the reply.
  EXPECT_FALSE(JsonReply(reset.body).Has("/item/traffic_used")) << "0 is left out";
  EXPECT_EQ(RulesForNode(*store_, n.id).size(), 1u);

  // The ordinary rule paths still work behind the quota routes.
  EXPECT_EQ(Do("GET", base + "/traffic?range=1h", "", admin_).status, 200);
  // The plain rule path still routes to delete after the quota routes.
  EXPECT_EQ(Do("DELETE", base, "", admin_).status, 200);
}

}  // namespace
}  // namespace fm::panel
