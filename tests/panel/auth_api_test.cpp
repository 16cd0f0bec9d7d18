// Sign-in, sign-out, the session cookie, the session check, the login
// limiter and the second factor, over real HTTP against a real store.
#include "panel/http/auth_api.h"

#include <gtest/gtest.h>

#include "account_http_fixture.h"
#include "common/log.h"
#include "common/totp.h"
#include "panel/http/helpers.h"
#include "panel/http/login_limiter.h"
#include "panel/http/middleware.h"
#include "panel/http/reply.h"
#include "panel/store/accounts.h"
#include "panel/store/events.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

std::string LocalSeconds(const Time& t) {
  return Time::FromUnix(t.Unix()).WithOffset(LocalOffsetAt(t.Unix())).Format();
}

TEST_F(AccountPanelTest, LoginSetsSessionCookieAndMeAnswers) {
  auto res = Do("POST", "/api/auth/login", LoginBody("  ROOT ", kRootPassword), "",
                {{"User-Agent", "test-agent/1"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  JsonReply j(res.body);
  EXPECT_EQ(j.Str("/user/username"), "root");
  EXPECT_EQ(j.Str("/version"), "0.1.0-dev");
  EXPECT_FALSE(j.Has("/user/password_hash"));
  EXPECT_TRUE(res.body.starts_with(R"({"user":{"id":")")) << res.body;

  std::string token = CookieToken(res);
  ASSERT_EQ(token.size(), 40u);
  // Expires is the session's end, 24 hours after the (fake) login time.
  EXPECT_EQ(res.Header("Set-Cookie"),
            "ferrymesh_session=" + token +
                "; Path=/; Expires=Wed, 15 Nov 2023 22:13:20 GMT; HttpOnly; SameSite=Lax");

  auto ev = Events(*store_, 1).at(0);
  EXPECT_EQ(ev.action, "auth.login");
  EXPECT_EQ(ev.ip, "127.0.0.1");
  auto sessions = Snapshot(*store_).sessions;
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions.begin()->second.user_agent, "test-agent/1");
  EXPECT_EQ(sessions.begin()->first, HashToken(token));

  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto me = Do(method, "/api/me", "", token);
    EXPECT_EQ(me.status, 200) << method;
    EXPECT_EQ(JsonReply(me.body).Str("/user/id"), root_.id) << method;
  }
}

TEST_F(AccountPanelTest, SecureCookieOnlyWhenTrustedProxySaysHTTPS) {
  auto https = Do("POST", "/api/auth/login", LoginBody("root", kRootPassword), "",
                  {{"X-Forwarded-Proto", "HTTPS"}, {"Origin", "https://127.0.0.1"}});
  ASSERT_EQ(https.status, 200) << https.body;
  EXPECT_NE(https.Header("Set-Cookie").find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos)
      << https.Header("Set-Cookie");

  auto plain = Do("POST", "/api/auth/login", LoginBody("root", kRootPassword));
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Set-Cookie").find("Secure"), std::string::npos);

  // The same header from a peer that is not a trusted proxy changes nothing.
  StopServer();
  StartServer("");
  auto forged = Do("POST", "/api/auth/login", LoginBody("root", kRootPassword), "",
                   {{"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(forged.status, 200);
  EXPECT_EQ(forged.Header("Set-Cookie").find("Secure"), std::string::npos);
}

TEST_F(AccountPanelTest, LogoutEndsSessionAndClearsCookie) {
  std::string token = Login("root", kRootPassword);
  size_t events = Events(*store_, 500).size();
  EXPECT_EQ(Do("GET", "/api/auth/logout", "", token).status, 405);

  auto out = Do("POST", "/api/auth/logout", "", token);
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  EXPECT_EQ(out.Header("Set-Cookie"),
            "ferrymesh_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; "
            "SameSite=Lax");
  EXPECT_TRUE(Snapshot(*store_).sessions.empty());
  EXPECT_EQ(Events(*store_, 500).size(), events);

  for (const std::string& t : {token, std::string()}) {
    auto again = Do("POST", "/api/auth/logout", "", t);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.body, "{\"error\":\"登录已失效\"}\n");
  }
}

TEST_F(AccountPanelTest, LoginFailuresAndBadBodies) {
  struct Case {
    const char* name;
    std::string method, body;
    int status;
    std::string error;
  } cases[] = {
      {"get", "GET", "", 405, "method not allowed"},
      {"empty body", "POST", "", 400, "invalid json"},
      {"not json", "POST", "username=root", 400, "invalid json"},
      {"wrong type", "POST", R"({"username":1,"password":"x"})", 400, "invalid json"},
      {"array", "POST", R"([{"username":"root"}])", 400, "invalid json"},
      {"cut value", "POST", R"({"username":"root")", 400, "invalid json"},
      {"wrong password", "POST", LoginBody("root", "nope-nope-nope"), 401, "用户名或密码错误"},
      {"unknown name", "POST", LoginBody("ghost", kRootPassword), 401, "用户名或密码错误"},
      {"password not trimmed", "POST", LoginBody("root", " root-password-1"), 401,
       "用户名或密码错误"},
  };
  for (const auto& c : cases) {
    auto res = Do(c.method, "/api/auth/login", c.body, "", {{"X-Real-IP", c.name}});
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(JsonReply(res.body).Str("/error"), c.error) << c.name;
    EXPECT_FALSE(res.HasHeader("Set-Cookie")) << c.name;
  }
  // An oversized body: its first value runs past the 2 MiB read.
  std::string big = R"({"username":")" + std::string(2 * 1024 * 1024, 'a') + "\"}";
  EXPECT_EQ(Do("POST", "/api/auth/login", big).status, 400);
  // Unknown keys are ignored, keys match ignoring case.
  auto res = Do("POST", "/api/auth/login",
                R"({"USERNAME":"root","Password":"root-password-1","extra":[1,2]})");
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(AccountPanelTest, BadCookiesAreSignedOut) {
  std::string token = Login("root", kRootPassword);
  std::string other = Login("root", kRootPassword);
  std::string forged = token;
  forged[0] = forged[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string cookie;  // the whole Cookie header; "" sends none
  } cases[] = {
      {"none", ""},
      {"empty", "ferrymesh_session="},
      {"empty quoted", "ferrymesh_session=\"\""},
      {"forged", "ferrymesh_session=" + forged},
      {"the stored hash", "ferrymesh_session=" + HashToken(token)},
      {"overlong", "ferrymesh_session=" + token + std::string(5000, 'x')},
      {"duplicated, both live", "ferrymesh_session=" + token + "; ferrymesh_session=" + other},
      {"duplicated, one junk", "ferrymesh_session=junk; ferrymesh_session=" + token},
      {"other name", "session=" + token},
  };
  for (const auto& c : cases) {
    test::HeaderList h;
    if (!c.cookie.empty()) h.emplace_back("Cookie", c.cookie);
    auto res = Do("GET", "/api/me", "", "", h);
    EXPECT_EQ(res.status, 401) << c.name;
    EXPECT_EQ(JsonReply(res.body).Str("/error"), "登录已失效") << c.name;
  }
  // The real cookie among others passes.
  auto res =
      Do("GET", "/api/me", "", "", {{"Cookie", "a=b; ferrymesh_session=" + token + "; c=d"}});
  EXPECT_EQ(res.status, 200);
}

TEST_F(AccountPanelTest, SessionExpiresAfter24Hours) {
  std::string token = Login("root", kRootPassword);
  clock_.Advance(std::chrono::hours(24));
  EXPECT_EQ(Do("GET", "/api/me", "", token).status, 200);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Do("GET", "/api/me", "", token).status, 401);
  EXPECT_TRUE(Snapshot(*store_).sessions.empty());
}

TEST_F(AccountPanelTest, LimiterTimeline) {
  const test::HeaderList from = {{"X-Real-IP", "203.0.113.5"}};
  auto attempt = [&](std::string_view name, std::string_view pw, const test::HeaderList& h) {
    return Do("POST", "/api/auth/login", LoginBody(name, pw), "", h);
  };
  // Three failures leave login open; the fourth locks for 30 s.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(attempt("root", "wrong-password", from).status, 401) << i;
  }
  Time locked_until = clock_.Now().Add(std::chrono::seconds(30));
  auto locked = attempt("root", kRootPassword, from);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(JsonReply(locked.body).Str("/error"),
            "login locked until " + LocalSeconds(locked_until));
  // The name's other spellings share the entry; another address does not.
  EXPECT_EQ(attempt("  ROOT ", kRootPassword, from).status, 429);
  EXPECT_EQ(attempt("root", kRootPassword, {{"X-Real-IP", "203.0.113.6"}}).status, 200);
  // A refused attempt does not extend the lock.
  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(attempt("root", "wrong-password", from).status, 429);
  clock_.Advance(std::chrono::seconds(1));
  // Lock over; one more failure locks for 60 s.
  EXPECT_EQ(attempt("root", "wrong-password", from).status, 401);
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(attempt("root", kRootPassword, from).status, 429);
  clock_.Advance(std::chrono::seconds(1));
  // A success clears the count: three more failures are free again.
  EXPECT_EQ(attempt("Root", kRootPassword, from).status, 200);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(attempt("root", "wrong-password", from).status, 401);
  EXPECT_EQ(attempt("root", kRootPassword, from).status, 200);
}

TEST(LoginLimiter, LockLengthsDoubleUpTo960Seconds) {
  FakeClock clock;
  LoginLimiter l(clock);
  const int64_t want[] = {0, 0, 0, 30, 60, 120, 240, 480, 960, 960, 960};
  for (size_t i = 0; i < std::size(want); ++i) {
    l.fail(LoginLimiter::signInKey("1.2.3.4", "Alice"));
    auto v = l.allowed(LoginLimiter::signInKey("1.2.3.4", " alice "));
    if (want[i] == 0) {
      EXPECT_TRUE(v.allowed) << i;
      EXPECT_TRUE(v.locked_until.IsZero()) << i;
    } else {
      EXPECT_FALSE(v.allowed) << i;
      EXPECT_EQ(v.locked_until, clock.Now().Add(std::chrono::seconds(want[i]))) << i;
    }
    clock.Advance(std::chrono::seconds(want[i]));
    EXPECT_TRUE(l.allowed(LoginLimiter::signInKey("1.2.3.4", "ALICE")).allowed) << i;
  }
  EXPECT_EQ(l.size(), 1u);
  l.success(LoginLimiter::signInKey("1.2.3.4", "alice"));
  EXPECT_EQ(l.size(), 0u);
}

// Entries used to be pruned only above 10,000 of them and after a day, so
// rotating client addresses kept megabytes. Prune (run on a timer) drops
// entries idle for a day unless still locked, and the map never holds more
// than kMaxEntries: the oldest unlocked entries go first.
TEST(LoginLimiter, PrunedByAgeAndCapped) {
  FakeClock clock;
  LoginLimiter l(clock);
  for (int i = 0; i < 4; ++i) l.fail("locked");  // locked for 30 s
  l.fail("old");
  clock.Advance(std::chrono::hours(1));
  l.fail("recent");
  EXPECT_EQ(l.Prune(), 0u);
  clock.Advance(std::chrono::hours(23));
  EXPECT_EQ(l.Prune(), 2u);  // "locked" (lock long over) and "old"
  EXPECT_EQ(l.size(), 1u);
  EXPECT_TRUE(l.allowed("old").allowed);

  LoginLimiter capped(clock);
  for (int i = 0; i < 4; ++i) capped.fail("keep-locked");
  clock.Advance(std::chrono::seconds(1));
  for (size_t i = 0; i < LoginLimiter::kMaxEntries + 1; ++i) {
    capped.fail("10.0." + std::to_string(i));
  }
  EXPECT_LE(capped.size(), LoginLimiter::kMaxEntries);
  EXPECT_FALSE(capped.allowed("keep-locked").allowed);  // a running lock survives
}

TEST(LoginLimiter, FailureLogWindowPerAddress) {
  FakeClock clock;
  LoginLimiter l(clock);
  for (int i = 0; i < LoginLimiter::kLoggedFailuresPerWindow; ++i) {
    EXPECT_TRUE(l.failureLogOpen("203.0.113.1")) << i;
    l.failureLogged("203.0.113.1");
  }
  EXPECT_FALSE(l.failureLogOpen("203.0.113.1"));
  EXPECT_TRUE(l.failureLogOpen("203.0.113.2"));
  clock.Advance(LoginLimiter::kLogWindow);
  EXPECT_TRUE(l.failureLogOpen("203.0.113.1"));
  l.Prune();  // ended windows go
  EXPECT_TRUE(l.failureLogOpen("203.0.113.1"));
}

// Failures from ever new addresses: each address is below its own budget,
// but the window's budget over all of them closes the log until it ends.
TEST(LoginLimiter, FailureLogWindowOverAllAddresses) {
  FakeClock clock;
  LoginLimiter l(clock);
  auto addr = [](int i) {
    return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  for (int i = 0; i < LoginLimiter::kLoggedFailuresOverall; ++i) {
    ASSERT_TRUE(l.failureLogOpen(addr(i))) << i;
    l.failureLogged(addr(i));
    clock.Advance(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(l.failureLogOpen(addr(LoginLimiter::kLoggedFailuresOverall)));
  EXPECT_FALSE(l.failureLogOpen(addr(0)));
  clock.Advance(LoginLimiter::kLogWindow);
  EXPECT_TRUE(l.failureLogOpen(addr(LoginLimiter::kLoggedFailuresOverall)));
  l.failureLogged(addr(LoginLimiter::kLoggedFailuresOverall));
  EXPECT_TRUE(l.failureLogOpen(addr(0)));  // a new window
}

TEST(LoginLimiter, KeysFoldNamesAndBoundLongOnes) {
  EXPECT_EQ(LoginLimiter::signInKey("10.0.0.1", "  Ärger "), "10.0.0.1|ärger");
  std::string huge(100000, 'A');
  std::string k = LoginLimiter::signInKey("10.0.0.1", huge);
  EXPECT_LT(k.size(), 100u);
  EXPECT_EQ(k, LoginLimiter::signInKey("10.0.0.1", std::string(100000, 'a')));
  EXPECT_NE(k, LoginLimiter::signInKey("10.0.0.1", std::string(99999, 'a')));
  // The address part is capped too, and user keys are their own namespace.
  EXPECT_LT(LoginLimiter::signInKey(std::string(60000, '1'), "a").size(), 100u);
  EXPECT_EQ(LoginLimiter::userKey("usr_1"), "user:usr_1");
  EXPECT_LT(LoginLimiter::userKey(huge).size(), 100u);
}

// Clients as the limits count them: an IPv6 client by its /64, so one
// subscriber's many addresses are one client.
TEST(LoginLimiter, IPv6ClientsAreCountedByTheirSlash64) {
  const struct {
    const char* ip;
    const char* client;
  } cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {"::ffff:203.0.113.5", "203.0.113.5"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2:a:b:c:d", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(clientKey(c.ip), c.client) << c.ip;
  EXPECT_EQ(LoginLimiter::signInKey("2001:db8:1:2::1", "Root"),
            LoginLimiter::signInKey("2001:db8:1:2::beef", "root"));
  EXPECT_NE(LoginLimiter::signInKey("2001:db8:1:2::1", "root"),
            LoginLimiter::signInKey("2001:db8:1:3::1", "root"));
}

// Wrong passwords from many addresses of one IPv6 /64 lock that /64 as one
// client; other clients keep signing in.
TEST_F(AccountPanelTest, SignInLimiterCountsAnIPv6Slash64AsOneClient) {
  auto attempt = [&](const std::string& ip, std::string_view pw) {
    return Do("POST", "/api/auth/login", LoginBody("root", pw), "", {{"X-Real-IP", ip}}).status;
  };
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(attempt("2001:db8:7:7::" + std::to_string(i), "wrong-password"), 401) << i;
  }
  const struct {
    const char* ip;
    int status;
  } after[] = {
      {"2001:db8:7:7::99", 429},
      {"2001:db8:7:7:1:2:3:4", 429},
      {"2001:db8:7:8::1", 200},
      {"203.0.113.80", 200},
  };
  for (const auto& c : after) EXPECT_EQ(attempt(c.ip, kRootPassword), c.status) << c.ip;
}

// With the password known, wrong second-factor codes from ever new
// addresses spend the account's budget: after ten within 15 minutes every
// sign-in of the account answers 429 (also with the right code), once
// recorded, logged and announced; other accounts and the account after the
// window are untouched.
TEST_F(AccountPanelTest, SecondFactorFailuresHaveAPerAccountBudget) {
  std::vector<StoreNotice> notices;
  std::mutex notices_mu;
  store_->SetNoticeSink([&](std::vector<StoreNotice> n) {
    std::lock_guard lock(notices_mu);
    notices.insert(notices.end(), n.begin(), n.end());
  });
  std::vector<std::string> log_lines;
  std::mutex log_mu;
  SetLogSink([&](std::string_view line) {
    std::lock_guard lock(log_mu);
    log_lines.emplace_back(line);
  });
  User u = AddUser("gina", "user");
  auto secret = GenerateTOTPSecret();
  ASSERT_TRUE(secret);
  ASSERT_TRUE(SetUserTOTP(*store_, u.id, *secret, true));
  auto code_now = [&](int64_t offset) {
    return hotp(*secret, static_cast<uint64_t>(TOTPStep(clock_.Now()) + offset));
  };
  auto attempt = [&](const std::string& name, const std::string& ip, const std::string& code) {
    return Do("POST", "/api/auth/login", LoginBody(name, "password-123", code), "",
              {{"X-Real-IP", ip}});
  };
  // Each guess from an address (and /64) of its own: the address limiter
  // never sees a second failure.
  const std::string addresses[] = {
      "198.51.100.1",    "198.51.100.2",    "203.0.113.9", "2001:db8:a:1::1", "2001:db8:a:2::1",
      "2001:db8:a:3::1", "2001:db8:a:4::1", "192.0.2.77",  "192.0.2.78",      "2001:db8:b::5",
  };
  for (const auto& ip : addresses) {
    auto res = attempt("gina", ip, code_now(5));
    EXPECT_EQ(res.status, 401) << ip;
    EXPECT_EQ(JsonReply(res.body).Str("/error"), "两步验证码错误") << ip;
  }
  auto locked = attempt("GINA", "198.51.100.200", code_now(0));
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_EQ(JsonReply(locked.body).Str("/error"),
            "second-factor sign-in locked until " +
                LocalSeconds(clock_.Now().Add(std::chrono::minutes(15))));
  EXPECT_EQ(attempt("gina", "2001:db8:c::1", code_now(5)).status, 429);
  EXPECT_EQ(Do("POST", "/api/auth/login", LoginBody("root", kRootPassword), "",
               {{"X-Real-IP", "198.51.100.200"}})
                .status,
            200)
      << "other accounts sign in";

  auto events = Events(*store_, 500);
  ASSERT_EQ(std::count_if(events.begin(), events.end(),
                          [](const Event& e) { return e.action == "account.totp_locked"; }),
            1);
  const Event& ev = *std::find_if(events.begin(), events.end(),
                                  [](const Event& e) { return e.action == "account.totp_locked"; });
  EXPECT_EQ(ev.target, "user:gina");
  EXPECT_EQ(ev.ip, "2001:db8:b::5");
  {
    std::lock_guard lock(notices_mu);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, "account.totp_locked");
    EXPECT_NE(notices[0].detail.find("\"gina\""), std::string::npos) << notices[0].detail;
  }
  {
    std::lock_guard lock(log_mu);
    EXPECT_EQ(std::count_if(log_lines.begin(), log_lines.end(),
                            [](const std::string& l) {
                              return l.find("wrong second-factor codes") != std::string::npos;
                            }),
              1);
  }
  SetLogSink(nullptr);
  store_->SetNoticeSink(nullptr);

  clock_.Advance(std::chrono::minutes(15));
  EXPECT_EQ(attempt("gina", "198.51.100.201", code_now(0)).status, 200);
}

// A change made with the session cookie must say it is JSON: a form or a
// plain-text post (which a foreign page can make a browser send, Origin or
// not) never acts. Requests that the cookie does not authenticate (sign-in,
// the agent's) and reads are not asked.
TEST_F(AccountPanelTest, CookieSignedChangesMustBeJSON) {
  const std::string token = Login("root", kRootPassword);
  const std::string cookie = "ferrymesh_session=" + token;
  const struct {
    const char* name;
    const char* method;
    const char* path;
    const char* content_type;  // nullptr: none
    int status;
  } cases[] = {
      {"json", "POST", "/api/node-tokens", "application/json", 200},
      {"json with charset", "POST", "/api/node-tokens", "application/json; charset=utf-8", 200},
      {"json in capitals", "POST", "/api/node-tokens", " Application/JSON ", 200},
      {"form", "POST", "/api/node-tokens", "application/x-www-form-urlencoded", 415},
      {"multipart form", "POST", "/api/node-tokens", "multipart/form-data; boundary=x", 415},
      {"plain text", "POST", "/api/node-tokens", "text/plain", 415},
      {"json-like name", "POST", "/api/node-tokens", "application/jsonp", 415},
      {"no type", "POST", "/api/node-tokens", nullptr, 415},
      {"delete without type", "DELETE", "/api/rules/rul_none", nullptr, 415},
      {"delete as json", "DELETE", "/api/rules/rul_none", "application/json", 404},
      {"put as text", "PUT", "/api/users/nobody", "text/plain", 415},
      {"read without type", "GET", "/api/node-tokens", nullptr, 200},
      {"wrong method stays 405", "PATCH", "/api/node-tokens", nullptr, 405},
  };
  for (const auto& c : cases) {
    test::HeaderList h = {{"Cookie", cookie}};
    if (c.content_type) h.emplace_back("Content-Type", c.content_type);
    auto res =
        test::HttpDo(port(), c.method, c.path, h, std::string_view(c.method) == "GET" ? "" : "{}");
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status == 415) {
      EXPECT_EQ(res.body,
                "{\"error\":\"state-changing requests must carry Content-Type: "
                "application/json\"}\n")
          << c.name;
    }
  }
  EXPECT_EQ(Snapshot(*store_).node_tokens.size(), 3u) << "only the JSON posts made tokens";

  // Not authenticated by the cookie: sign-in and the agent's registration.
  auto login = test::HttpDo(port(), "POST", "/api/auth/login", {{"Content-Type", "text/plain"}},
                            LoginBody("root", kRootPassword));
  EXPECT_EQ(login.status, 200) << login.body;
  auto agent = test::HttpDo(port(), "POST", "/api/agent/register", {{"Cookie", cookie}}, "{}");
  EXPECT_NE(agent.status, 415) << agent.body;
  EXPECT_NE(agent.status, 200) << agent.body;
  // Without a session the session check answers first.
  EXPECT_EQ(test::HttpDo(port(), "POST", "/api/node-tokens", {}, "{}").status, 401);
}

// With a public origin, a change made with the session cookie must also
// name it in Host (and in Origin when there is one); reads need not.
TEST_F(AccountPanelTest, PublicOriginIsCheckedForCookieSignedChanges) {
  StopServer();
  public_origin_ = "https://panel.example.com";
  StartServer(std::string(kDefaultTrustedProxies));
  const std::string token = Login("root", kRootPassword);
  const struct {
    const char* name;
    const char* host;
    const char* origin;  // nullptr: none
    int status;
  } cases[] = {
      {"public host, no origin", "panel.example.com", nullptr, 200},
      {"public host and origin", "panel.example.com", "https://panel.example.com", 200},
      {"host in capitals", "Panel.Example.COM", nullptr, 200},
      {"loopback host", "127.0.0.1", nullptr, 403},
      {"other host", "evil.example", nullptr, 403},
      {"public host with a port", "panel.example.com:8443", nullptr, 403},
      {"other host and matching origin", "evil.example", "https://evil.example", 403},
  };
  for (const auto& c : cases) {
    test::HeaderList h = {{"Cookie", "ferrymesh_session=" + token},
                          {"Content-Type", "application/json"},
                          {"X-Forwarded-Proto", "https"},
                          {"Host", c.host}};
    if (c.origin) h.emplace_back("Origin", c.origin);
    auto res = test::HttpDo(port(), "POST", "/api/node-tokens", h, "{}");
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status == 403) EXPECT_EQ(JsonReply(res.body).Str("/error"), "来源校验失败") << c.name;
  }
  auto read = test::HttpDo(port(), "GET", "/api/node-tokens",
                           {{"Cookie", "ferrymesh_session=" + token}, {"Host", "127.0.0.1"}});
  EXPECT_EQ(read.status, 200);
}

TEST(PublicOrigin, Parse) {
  const struct {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"https://panel.example.com", "https://panel.example.com"},
      {" HTTPS://Panel.Example.com/ ", "https://panel.example.com"},
      {"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"https://[2001:db8::1]:8443", "https://[2001:db8::1]:8443"},
      {"panel.example.com", nullptr},
      {"ftp://panel.example.com", nullptr},
      {"https://", nullptr},
      {"https://panel.example.com/panel", nullptr},
      {"https://user@panel.example.com", nullptr},
      {"https://panel.example.com?x", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ParsePublicOrigin(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

// A sign-in's password check never runs on the calling (event-loop)
// thread: the handler answers with deferred work. Each address may have
// kMaxConcurrentChecks checks outstanding; the slot goes with the work,
// whether it ran or was dropped (a full queue).
TEST_F(AccountPanelTest, SignInIsDeferredAndCappedPerAddress) {
  auto auth = std::make_shared<AuthAPI>(*store_);
  auto attempt = [&](const std::string& addr, std::string_view pw) {
    Request r;
    r.method = "POST";
    r.path = "/api/auth/login";
    r.remote_addr = addr + ":5000";
    r.body = LoginBody("root", pw);
    return auth->login(Call(r, store_.get(), nullptr));
  };
  std::vector<Response> waiting;
  for (size_t i = 0; i < kMaxConcurrentChecks; ++i) {
    waiting.push_back(attempt("198.51.100.7", "wrong-password"));
    ASSERT_TRUE(waiting.back().deferred) << i;
  }
  Response refused = attempt("198.51.100.7", kRootPassword);
  EXPECT_FALSE(refused.deferred);
  EXPECT_EQ(refused.code(), 429);
  EXPECT_EQ(JsonReply(refused.body).Str("/error"),
            "too many password checks in progress, try again shortly");
  // Another address is not affected.
  EXPECT_TRUE(attempt("198.51.100.8", kRootPassword).deferred);

  // Work dropped unrun (as when the queue is full) frees its slot.
  waiting.pop_back();
  EXPECT_TRUE(attempt("198.51.100.7", "wrong-password").deferred);  // dropped at once too
  // Work that ran frees its slot; its reply is the check's outcome.
  Response done = resolve(std::move(waiting.front()));
  EXPECT_EQ(done.code(), 401);
  EXPECT_EQ(JsonReply(done.body).Str("/error"), "用户名或密码错误");
  waiting.erase(waiting.begin());
  Response ok = resolve(attempt("198.51.100.7", kRootPassword));
  EXPECT_EQ(ok.code(), 200) << ok.body;
  EXPECT_TRUE(ok.headers.Has("Set-Cookie"));
}

// The password re-checks behind a session use the sign-in limiter keyed by
// the user: a stolen cookie does not allow unlimited guessing.
TEST_F(AccountPanelTest, PasswordRechecksAreLimitedPerUser) {
  AddUser("vera", "user");
  AddUser("walt", "user");
  std::string vera = Login("vera", "password-123");
  std::string walt = Login("walt", "password-123");
  auto setup = [&](const std::string& token, std::string_view pw) {
    return Do("POST", "/api/account/totp/setup", R"({"password":")" + std::string(pw) + "\"}",
              token);
  };
  auto disable = [&](const std::string& token, std::string_view pw) {
    return Do("POST", "/api/account/totp/disable",
              R"({"password":")" + std::string(pw) + R"(","code":""})", token);
  };
  // Failures on both endpoints count together, from any address.
  EXPECT_EQ(setup(vera, "guess-1").status, 403);
  EXPECT_EQ(disable(vera, "guess-2").status, 403);
  EXPECT_EQ(Do("POST", "/api/account/totp/setup", R"({"password":"guess-3"})", vera,
               {{"X-Real-IP", "203.0.113.77"}})
                .status,
            403);
  EXPECT_EQ(setup(vera, "guess-4").status, 403);
  Time until = clock_.Now().Add(std::chrono::seconds(30));
  for (auto res : {setup(vera, "password-123"), disable(vera, "password-123")}) {
    EXPECT_EQ(res.status, 429) << res.body;
    EXPECT_EQ(JsonReply(res.body).Str("/error"),
              "password check locked until " + LocalSeconds(until));
  }
  EXPECT_EQ(setup(walt, "password-123").status, 200);  // another user is not affected
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(setup(vera, "password-123").status, 200);
  // A success clears the count.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(setup(vera, "guess").status, 403) << i;
  EXPECT_EQ(setup(vera, "password-123").status, 200);
}

// Failed sign-ins could grow the document without limit: every one kept the
// whole submitted name in an "auth.failed" event. Names are now bounded,
// and each address writes at most five such events per ten minutes.
TEST_F(AccountPanelTest, FailedSignInsAreBoundedInTheEventLog) {
  auto count_failed = [&] {
    auto ev = Events(*store_, 500);
    return std::count_if(ev.begin(), ev.end(),
                         [](const Event& e) { return e.action == "auth.failed"; });
  };
  const std::string long_name(257, 'n');
  auto res =
      Do("POST", "/api/auth/login", LoginBody(long_name, "x"), "", {{"X-Real-IP", "203.0.113.20"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(JsonReply(res.body).Str("/error"), "username too long");
  EXPECT_EQ(count_failed(), 0);

  // Each attempt with its own name, so the limiter's lock never kicks in.
  auto fail_from = [&](const std::string& ip, int i) {
    return Do("POST", "/api/auth/login", LoginBody("ghost" + std::to_string(i), "x"), "",
              {{"X-Real-IP", ip}});
  };
  for (int i = 0; i < 8; ++i) EXPECT_EQ(fail_from("203.0.113.21", i).status, 401) << i;
  EXPECT_EQ(count_failed(), 5);
  EXPECT_EQ(fail_from("203.0.113.22", 0).status, 401);  // another address has its own budget
  EXPECT_EQ(count_failed(), 6);
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(fail_from("203.0.113.21", 9).status, 401);
  EXPECT_EQ(count_failed(), 7);
  auto ev = Events(*store_, 1).at(0);
  EXPECT_EQ(ev.target, "user:ghost9");

  // A 256-byte name still signs in or fails like any other.
  EXPECT_EQ(Do("POST", "/api/auth/login", LoginBody(std::string(256, 'n'), "x")).status, 401);
}

TEST_F(AccountPanelTest, UserAgentIsCutTo512Bytes) {
  std::string agent = std::string(511, 'a') + "\xe4\xb8\xad" + std::string(60000, 'b');
  Login("root", kRootPassword, "", {{"User-Agent", agent}});
  auto sessions = Snapshot(*store_).sessions;
  ASSERT_EQ(sessions.size(), 1u);
  // Cut before the character that would cross the bound.
  EXPECT_EQ(sessions.begin()->second.user_agent, std::string(511, 'a'));
}

TEST_F(AccountPanelTest, SecondFactorFlow) {
  User u = AddUser("tina", "user");
  std::string token = Login("tina", "password-123");

  // Setup needs the password.
  auto bad = Do("POST", "/api/account/totp/setup", R"({"password":"nope"})", token);
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(JsonReply(bad.body).Str("/error"), "密码错误");
  EXPECT_EQ(Do("GET", "/api/account/totp/setup", "", token).status, 405);
  EXPECT_EQ(Do("POST", "/api/account/totp/enable", R"({"secret":"x","code":"1"})", token).status,
            400);

  // Two setups: the first secret is no longer pending.
  auto s1 = Do("POST", "/api/account/totp/setup", R"({"password":"password-123"})", token);
  ASSERT_EQ(s1.status, 200);
  auto s2 = Do("POST", "/api/account/totp/setup", R"({"password":"password-123"})", token);
  ASSERT_EQ(s2.status, 200);
  std::string first = JsonReply(s1.body).Str("/secret");
  std::string secret = JsonReply(s2.body).Str("/secret");
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_EQ(JsonReply(s2.body).Str("/uri"), TOTPURI("FerryMesh", "tina", secret));
  EXPECT_TRUE(s2.body.starts_with(R"({"secret":)"));

  int64_t step = TOTPStep(clock_.Now());
  auto code = [&](const std::string& sec, int64_t s) {
    return hotp(sec, static_cast<uint64_t>(s));
  };
  auto enable = [&](const std::string& sec, const std::string& c) {
    return Do("POST", "/api/account/totp/enable",
              R"({"secret":")" + sec + R"(","code":")" + c + "\"}", token);
  };
  auto r = enable(first, code(first, step));
  EXPECT_EQ(JsonReply(r.body).Str("/error"), "两步验证密钥已过期，请重新生成");
  r = enable(secret, code(secret, step));
  EXPECT_EQ(JsonReply(r.body).Str("/error"), "请先生成两步验证密钥");

  // A wrong code keeps the pending secret; a right one within 10 minutes enables.
  ASSERT_EQ(Do("POST", "/api/account/totp/setup", R"({"password":"password-123"})", token).status,
            200);
  secret = GetUserInternal(*store_, u.id)->totp_secret;  // not yet stored
  EXPECT_EQ(secret, "");
  auto s3 = Do("POST", "/api/account/totp/setup", R"({"password":"password-123"})", token);
  secret = JsonReply(s3.body).Str("/secret");
  std::string wrong = code(secret, step + 5);
  r = enable(secret, wrong);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(JsonReply(r.body).Str("/error"), "验证码错误");
  clock_.Advance(std::chrono::minutes(10));
  step = TOTPStep(clock_.Now());
  r = enable(secret, code(secret, step));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(JsonReply(r.body).Bool("/user/totp_enabled"));
  EXPECT_FALSE(JsonReply(r.body).Has("/user/totp_secret"));
  EXPECT_EQ(Events(*store_, 1).at(0).detail, "totp enabled=true");
  // The pending secret is gone.
  EXPECT_EQ(JsonReply(enable(secret, code(secret, step)).body).Str("/error"),
            "请先生成两步验证密钥");

  // Login now needs the code; the code used for enabling is spent, the next
  // step's code serves once.
  auto noCode = Do("POST", "/api/auth/login", LoginBody("tina", "password-123"));
  EXPECT_EQ(noCode.status, 401);
  EXPECT_EQ(JsonReply(noCode.body).Str("/error"), "两步验证码错误");
  auto replay =
      Do("POST", "/api/auth/login", LoginBody("tina", "password-123", code(secret, step)));
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(JsonReply(replay.body).Str("/error"), "两步验证码已使用，请等待下一组验证码");
  clock_.Advance(std::chrono::seconds(30));
  step = TOTPStep(clock_.Now());
  EXPECT_FALSE(Login("tina", "password-123", code(secret, step)).empty());
  replay = Do("POST", "/api/auth/login", LoginBody("tina", "password-123", code(secret, step)));
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(JsonReply(replay.body).Str("/error"), "两步验证码已使用，请等待下一组验证码");
  // Code failures count for the limiter: the replay was one, three more lock.
  for (int i = 0; i < 3; ++i) {
    Do("POST", "/api/auth/login", LoginBody("tina", "password-123", "000000"));
  }
  EXPECT_EQ(Do("POST", "/api/auth/login", LoginBody("tina", "password-123", code(secret, step + 1)))
                .status,
            429);
  clock_.Advance(std::chrono::seconds(30));
  step = TOTPStep(clock_.Now());

  // Disabling needs the password and a current code.
  auto disable = [&](const std::string& pw, const std::string& c) {
    return Do("POST", "/api/account/totp/disable",
              R"({"password":")" + pw + R"(","code":")" + c + "\"}", token);
  };
  EXPECT_EQ(disable("wrong", code(secret, step)).status, 403);
  r = disable("password-123", code(secret, step + 3));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(JsonReply(r.body).Str("/error"), "验证码错误");
  r = disable("password-123", code(secret, step));  // the replay map is not consulted
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(JsonReply(r.body).Bool("/user/totp_enabled"));
  EXPECT_EQ(Snapshot(*store_).totp_replay.count(u.id), 0u);

  // Without a second factor the password alone disables (again).
  r = disable("password-123", "");
  ASSERT_EQ(r.status, 200);
  auto ev = Events(*store_, 1).at(0);
  EXPECT_EQ(ev.action, "account.totp");
  EXPECT_EQ(ev.detail, "totp enabled=false");
}

// Whoever watched the confirming code being typed must not sign in with it
// in the same 30 seconds.
TEST_F(AccountPanelTest, CodeThatEnabledTheSecondFactorIsSpent) {
  User u = AddUser("vera", "user");
  std::string token = Login("vera", "password-123");
  auto setup = Do("POST", "/api/account/totp/setup", R"({"password":"password-123"})", token);
  ASSERT_EQ(setup.status, 200) << setup.body;
  std::string secret = JsonReply(setup.body).Str("/secret");
  const int64_t step = TOTPStep(clock_.Now());
  const std::string c = hotp(secret, static_cast<uint64_t>(step));
  auto on = Do("POST", "/api/account/totp/enable",
               R"({"secret":")" + secret + R"(","code":")" + c + "\"}", token);
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Snapshot(*store_).totp_replay.at(u.id), step);

  auto again = Do("POST", "/api/auth/login", LoginBody("vera", "password-123", c));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(JsonReply(again.body).Str("/error"), "两步验证码已使用，请等待下一组验证码");
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(
      Login("vera", "password-123", hotp(secret, static_cast<uint64_t>(step + 1))).empty());
}

TEST_F(AccountPanelTest, PendingSecretExpiresAfterTenMinutes) {
  std::string token = Login("root", kRootPassword);
  auto s = Do("POST", "/api/account/totp/setup", R"({"password":"root-password-1"})", token);
  std::string secret = JsonReply(s.body).Str("/secret");
  clock_.Advance(std::chrono::minutes(10) + std::chrono::seconds(1));
  std::string c = hotp(secret, static_cast<uint64_t>(TOTPStep(clock_.Now())));
  auto r = Do("POST", "/api/account/totp/enable",
              R"({"secret":")" + secret + R"(","code":")" + c + "\"}", token);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(JsonReply(r.body).Str("/error"), "两步验证密钥已过期，请重新生成");
}

TEST_F(AccountPanelTest, DisabledUserIsSignedOutAtOnce) {
  User u = AddUser("ursula", "user");
  std::string token = Login("ursula", "password-123");
  ASSERT_TRUE(UpdateUser(*store_, root_, u.id, "user", true, ""));
  EXPECT_EQ(Do("GET", "/api/me", "", token).status, 401);
  auto res = Do("POST", "/api/auth/login", LoginBody("ursula", "password-123"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(JsonReply(res.body).Str("/error"), "用户名或密码错误");
  EXPECT_EQ(Events(*store_, 1).at(0).action, "auth.failed");
}

}  // namespace
}  // namespace fm::panel
