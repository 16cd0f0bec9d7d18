// A signed-in user changing their own password, over real HTTP against a
// real store.
#include <gtest/gtest.h>

#include "account_http_fixture.h"
#include "panel/store/accounts.h"
#include "panel/store/events.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

// Joins the two passwords into JSON by plain concatenation with no escaping, so callers must pass
// text without quotes or backslashes.
std::string ChangeBody(std::string_view old_pw, std::string_view new_pw) {
  return std::string(R"({"old_password":")") + std::string(old_pw) + R"(","new_password":")" +
         std::string(new_pw) + "\"}";
}

TEST_F(AccountPanelTest, OwnPasswordChangeKeepsThisSessionOnly) {
  // The forced-change flag is set before the change so the reply and the stored user can both show
  // it cleared afterwards.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.users[root_.id].must_change = true; }));
  // Two sessions of the same user: only the one that makes the change stays valid, while another
  // user's session is untouched.
  std::string here = Login("root", kRootPassword);
  std::string elsewhere = Login("root", kRootPassword);
  User other = AddUser("alice", "user");
  std::string alice = Login("alice", "password-123");

  // The new password carries leading and trailing spaces; the final login with the bare text shows
  // they were trimmed before it was stored.
  auto res =
      Do("POST", "/api/account/password", ChangeBody(kRootPassword, "  new-password-1 "), here);
  ASSERT_EQ(res.status, 200) << res.body;
  JsonReply j(res.body);
  EXPECT_EQ(j.Str("/user/id"), root_.id);
  EXPECT_FALSE(j.Bool("/user/must_change"));
  // The reply carries the user record but must never include the password hash.
  EXPECT_FALSE(j.Has("/user/password_hash"));
  EXPECT_FALSE(GetUserInternal(*store_, root_.id)->must_change);

  // Reads only the latest event; at(0) throws if the change recorded none.
  auto ev = Events(*store_, 1).at(0);
  EXPECT_EQ(ev.action, "account.password");
  EXPECT_EQ(ev.actor_id, root_.id);
  EXPECT_EQ(ev.target, "user:" + root_.id);

  EXPECT_EQ(Do("GET", "/api/me", "", here).status, 200);
  EXPECT_EQ(Do("GET", "/api/me", "", elsewhere).status, 401);
  EXPECT_EQ(Do("GET", "/api/me", "", alice).status, 200) << "another user's session stays";
  // The old password no longer signs in.
  EXPECT_EQ(Do("POST", "/api/auth/login", LoginBody("root", kRootPassword)).status, 401);
  Login("root", "new-password-1");  // trimmed like a reset
  (void)other;
}

TEST_F(AccountPanelTest, WrongOldPasswordCountsAsFailedSignIn) {
  std::string token = Login("root", kRootPassword);
  const std::string before = GetUserInternal(*store_, root_.id)->password_hash;
  // Each wrong old password answers 400 with the same message, not 401, so the client keeps its
  // session.
  for (int i = 0; i < 4; ++i) {
    auto res =
        Do("POST", "/api/account/password", ChangeBody("wrong-old-pw", "new-password-1"), token);
    EXPECT_EQ(res.status, 400) << i;
    EXPECT_EQ(res.body, "{\"error\":\"密码错误\"}\n") << i;
  }
  // The fourth failure locked the pair: even the right password now waits,
  // and so does signing in with that name from this address.
  auto locked =
      Do("POST", "/api/account/password", ChangeBody(kRootPassword, "new-password-1"), token);
  EXPECT_EQ(locked.status, 429);
  EXPECT_NE(locked.body.find("login locked until "), std::string::npos) << locked.body;
  EXPECT_EQ(Do("POST", "/api/auth/login", LoginBody("root", kRootPassword)).status, 429);
  // None of the failed or locked attempts changed the stored hash.
  EXPECT_EQ(GetUserInternal(*store_, root_.id)->password_hash, before);
  EXPECT_EQ(Do("GET", "/api/me", "", token).status, 200) << "failures do not end the session";

  // Advancing the fake clock 31 s is enough to lift the lock, so the same correct request now
  // succeeds.
  clock_.Advance(std::chrono::seconds(31));
  auto ok = Do("POST", "/api/account/password", ChangeBody(kRootPassword, "new-password-1"), token);
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(AccountPanelTest, OwnPasswordChangeRefusals) {
  std::string token = Login("root", kRootPassword);
  // Each case names the method, raw body, session token, expected status and the exact /error
  // text.
  struct Case {
    const char* method;
    const char* body;
    std::string token;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "", token, 405, "method not allowed"},
      {"POST", "{nope", token, 400, "invalid json"},
      {"POST", R"({"old_password":"root-password-1","new_password":"short  "})", token, 400,
       "bad request: password must be at least 10 characters"},
      {"POST", R"({"old_password":"x","new_password":""})", token, 400,
       "bad request: password must be at least 10 characters"},
      {"POST", R"({"old_password":"root-password-1","new_password":"new-password-1"})", "", 401,
       "登录已失效"},
  };
  // Every case must match both the status and the error string, including the 405 and 401 ones.
  for (const auto& c : cases) {
    auto res = Do(c.method, "/api/account/password", c.body, c.token);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(JsonReply(res.body).Str("/error"), c.error) << c.body;
  }
  // A new password that breaks the rules is refused before the old one is
  // looked at, so it costs no limiter attempts.
  for (int i = 0; i < 4; ++i) {
    // Four refusals for a short new password; four wrong old passwords would lock the pair, as
    // shown above.
    EXPECT_EQ(
        Do("POST", "/api/account/password", ChangeBody("wrong-old-pw", "short"), token).status,
        400);
  }
  // Succeeds at once, which proves the refused requests above counted no failed sign-ins.
  EXPECT_EQ(Do("POST", "/api/account/password", ChangeBody(kRootPassword, "new-password-1"), token)
                .status,
            200);
}

}  // namespace
}  // namespace fm::panel
