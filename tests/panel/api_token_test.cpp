// API tokens over real HTTP: made from a session and shown once, read and
// write scope, revocation, expiry, owners disabled or past their end date,
// bad tokens counted per address, the audit trail, and the secret found
// nowhere afterwards (replies, the database file).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "account_http_fixture.h"
#include "panel/store/api_tokens.h"
#include "panel/store/events.h"
#include "panel/store/sqlite_db.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

// Fixture on top of the account HTTP fixture: every test starts with user ann (role "user") and
// two live sessions, ann's and root's.
class ApiTokenTest : public AccountPanelTest {
 protected:
  // ann logs in with the password AddUser gives her, and root with kRootPassword; tests that move
  // the clock past session end must log in again.
  void SetUp() override {
    AccountPanelTest::SetUp();
    ann_ = AddUser("ann", "user");
    session_ = Login("ann", "password-123");
    admin_ = Login("root", kRootPassword);
  }

  struct Made {
    std::string id, secret;
  };
  // Creates a token through POST /api/tokens, named "ci " plus the scope, and returns its id and
  // the secret, which only this 201 reply carries; an empty session argument means ann's session.
  Made Make(const std::string& scope, int days = 0, const std::string& session = "") {
    auto res = Do("POST", "/api/tokens",
                  R"({"name":"ci )" + scope + R"(","scope":")" + scope + R"(","expires_in_days":)" +
                      std::to_string(days) + "}",
                  session.empty() ? session_ : session);
    EXPECT_EQ(res.status, 201) << res.body;
    JsonReply j(res.body);
    return {j.Str("/item/id"), j.Str("/token")};
  }
  // Calls the API with only a Bearer header and no session, so the token alone authenticates; the
  // ip argument sets X-Real-IP, which the per-address failure counter keys on.
  test::HttpResponse With(const std::string& secret, std::string_view method, std::string_view path,
                          std::string_view body = {}, const std::string& ip = "") {
    test::HeaderList h{{"Authorization", "Bearer " + secret}};
    if (!ip.empty()) h.emplace_back("X-Real-IP", ip);
    return Do(method, path, body, "", h);
  }

  User ann_;
  std::string session_, admin_;
};

TEST_F(ApiTokenTest, MadeOnceListedWithoutTheSecret) {
  auto res = Do("POST", "/api/tokens",
                R"({"name":" billing ","scope":"write","expires_in_days":30})", session_);
  ASSERT_EQ(res.status, 201) << res.body;
  JsonReply j(res.body);
  const std::string secret = j.Str("/token");
  EXPECT_TRUE(IsApiTokenText(secret)) << secret;
  // The name is trimmed: " billing " is stored as "billing".
  EXPECT_EQ(j.Str("/item/name"), "billing");
  EXPECT_EQ(j.Str("/item/scope"), "write");
  // Expiry is the creation time plus whole days of 24 hours: 30 days gives now plus 720 hours.
  EXPECT_EQ(j.Str("/item/expires_at"), clock_.Now().Add(std::chrono::hours(24 * 30)).Format());
  EXPECT_TRUE(j.Has("/item/last_used_at"));  // null until used
  EXPECT_TRUE(j.Has("/item/created_at"));

  // Bad bodies.
  struct Bad {
    const char* body;
    const char* error;
  } bad[] = {
      {R"({"name":"x","scope":"admin"})", "scope"},
      {R"({"name":"x","scope":"read","expires_in_days":3651})", "expires_in_days"},
      {R"({"name":"x","scope":"read","expires_in_days":-1})", "expires_in_days"},
      {R"({"name":"  ","scope":"read"})", "name"},
      {R"({"name":"x","scope":"read","expires_in_days":"soon"})", "invalid json"},
  };
  // Each bad body gets a 400 whose text names the rejected field; a string for expires_in_days
  // fails as invalid JSON rather than as a range error.
  for (const Bad& b : bad) {
    auto r = Do("POST", "/api/tokens", b.body, session_);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_NE(r.body.find(b.error), std::string::npos) << b.body << ": " << r.body;
  }

  // Used, listed, revoked: the secret is in none of the later replies.
  std::vector<test::HttpResponse> later;
  // The token is used once here, so the listing just after it shows a last_used_at.
  later.push_back(With(secret, "GET", "/api/me"));
  later.push_back(Do("GET", "/api/tokens", "", session_));
  later.push_back(Do("GET", "/api/tokens?user=" + ann_.id, "", admin_));
  later.push_back(Do("GET", "/api/events", "", admin_));
  later.push_back(Do("GET", "/api/me", "", session_));
  EXPECT_EQ(later[0].status, 200) << later[0].body;
  EXPECT_EQ(JsonReply(later[0].body).Str("/user/username"), "ann");
  EXPECT_EQ(JsonReply(later[1].body).Len("/items"), 1);
  // The clock is frozen, so the use in later[0] stamps exactly Now().
  EXPECT_EQ(JsonReply(later[1].body).Str("/items/0/last_used_at"), clock_.Now().Format());
  EXPECT_EQ(JsonReply(later[2].body).Len("/items"), 1);
  for (const auto& r : later) {
    EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("token_hash"), std::string::npos) << r.body;
  }
  // Nor is it in the database: only its hash.
  StopServer();
  // The server must be stopped first, since the store cannot be closed while it still serves
  // requests.
  store_.reset();  // flushes and closes the file
  std::string bytes;
  // Every file in the data directory is read, so any side file beside the main database is
  // searched as well.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes += ss.str();
  }
  EXPECT_EQ(bytes.find(secret), std::string::npos);
  // Without its first four characters (the "fmk_" prefix), the secret's body must not appear
  // either.
  EXPECT_EQ(bytes.find(secret.substr(4)), std::string::npos);
  // What is stored is the hash, and it must be exactly what HashToken gives, since the test
  // searches for that string.
  EXPECT_NE(bytes.find(HashToken(secret)), std::string::npos);
}

TEST_F(ApiTokenTest, ScopesAndWhatTokensMayNotDo) {
  const Made read = Make("read");
  const Made write = Make("write");
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    // Expected statuses for the read token and the write token. A write-scope 400 or 404 shows the
    // call passed the scope check and failed later on its body or target.
    int read, write;
  } cases[] = {
      {"GET", "/api/rules", "", 200, 200},
      {"GET", "/api/nodes", "", 200, 200},
      {"GET", "/api/dashboard", "", 200, 200},
      {"POST", "/api/dashboard", "", 403, 200},
      {"GET", "/api/tokens", "", 200, 200},
      {"POST", "/api/rules", "{}", 403, 400},
      {"DELETE", "/api/rules/rul_x", "", 403, 404},
      {"GET", "/api/users", "", 403, 403},  // the owner's role
      {"POST", "/api/tokens", R"({"name":"more","scope":"write"})", 403, 403},
      {"POST", "/api/account/password", R"({"old_password":"password-123","new_password":"x"})",
       403, 403},
      {"POST", "/api/account/totp/setup", R"({"password":"password-123"})", 403, 403},
      {"POST", "/api/account/totp/disable", R"({"password":"password-123"})", 403, 403},
  };
  // Each case runs with both tokens, one after the other, against the same state.
  for (const Case& c : cases) {
    auto r = With(read.secret, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.read) << "read " << c.method << " " << c.path << ": " << r.body;
    auto w = With(write.secret, c.method, c.path, c.body);
    EXPECT_EQ(w.status, c.write) << "write " << c.method << " " << c.path << ": " << w.body;
  }
  // Still only the two tokens from Make: neither token could make another.
  EXPECT_EQ(Snapshot(*store_).api_tokens.size(), 2u);

  // A change made with a token names it in the audit trail.
  Node n;
  n.id = "nod_edge";
  n.name = "edge";
  // The node is written straight into the store, and root then grants it to ann, so the token's
  // rule may name nod_edge.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[n.id] = n; }));
  ASSERT_EQ(Do("PUT", "/api/users/" + ann_.id, R"({"allowed_nodes":["nod_edge"]})", admin_).status,
            200);
  auto made = With(write.secret, "POST", "/api/rules",
                   R"({"name":"api","node_id":"nod_edge","protocol":"tcp","listen_port":9000,)"
                   R"("target_host":"10.0.0.5","target_port":80})");
  ASSERT_EQ(made.status, 200) << made.body;
  // A rule made with a token belongs to the token's owner.
  EXPECT_EQ(JsonReply(made.body).Str("/item/user_id"), ann_.id);
  bool named = false;
  // Looks among the 10 events Events returns for a token.use entry naming this token, ann as
  // actor, and the method and path.
  for (const Event& e : Events(*store_, 10)) {
    if (e.action == "token.use" && e.target == "token:" + write.id && e.actor_id == ann_.id &&
        e.detail.find("POST /api/rules") != std::string::npos) {
      named = true;
    }
  }
  EXPECT_TRUE(named);
}

TEST_F(ApiTokenTest, RevokedExpiredAndOwnersThatStop) {
  const Made a = Make("read");
  const Made soon = Make("read", 1);
  EXPECT_EQ(With(a.secret, "GET", "/api/me").status, 200);
  EXPECT_EQ(With(soon.secret, "GET", "/api/me").status, 200);

  // Another user cannot revoke it (not found); its owner can.
  User bob = AddUser("bob", "user");
  std::string bob_session = Login("bob", "password-123");
  // Another user's revoke gets 404, not 403, so a token's existence is not revealed to other
  // users.
  EXPECT_EQ(Do("DELETE", "/api/tokens/" + a.id, "", bob_session).status, 404);
  EXPECT_EQ(Do("GET", "/api/tokens?user=" + ann_.id, "", bob_session).status, 403);
  EXPECT_EQ(Do("DELETE", "/api/tokens/" + a.id, "", session_).status, 200);
  EXPECT_EQ(With(a.secret, "GET", "/api/me").status, 401);
  // Revoking a second time finds nothing.
  EXPECT_EQ(Do("DELETE", "/api/tokens/" + a.id, "", session_).status, 404);

  clock_.Advance(std::chrono::hours(24));  // at its end (and the sessions' too)
  // Expiry is inclusive: 24 hours after creation, a 1-day token is refused.
  EXPECT_EQ(With(soon.secret, "GET", "/api/me", "", "203.0.113.2").status, 401);
  session_ = Login("ann", "password-123");
  admin_ = Login("root", kRootPassword);

  const Made b = Make("write");
  // Disabling the owner cuts off the token at once, and enabling her again restores it; the token
  // itself is untouched.
  ASSERT_EQ(Do("PUT", "/api/users/" + ann_.id, R"({"disabled":true})", admin_).status, 200);
  // Each rejected call in this test uses its own address, so no address collects enough failures
  // to be locked.
  EXPECT_EQ(With(b.secret, "GET", "/api/me", "", "203.0.113.3").status, 401);
  ASSERT_EQ(Do("PUT", "/api/users/" + ann_.id, R"({"disabled":false})", admin_).status, 200);
  EXPECT_EQ(With(b.secret, "GET", "/api/me", "", "203.0.113.3").status, 200);
  // The account's end date is set one second in the past, so ann is already expired.
  const std::string past = clock_.Now().Add(-std::chrono::seconds(1)).Format();
  ASSERT_EQ(Do("PUT", "/api/users/" + ann_.id, R"({"expire_at":")" + past + "\"}", admin_).status,
            200);
  EXPECT_EQ(With(b.secret, "GET", "/api/me", "", "203.0.113.4").status, 401);
  (void)bob;
}

TEST_F(ApiTokenTest, BadTokensAreCountedPerAddress) {
  const Made good = Make("read");
  // Four malformed or unknown tokens from one address, including an empty one and a valid secret
  // with one extra character.
  const std::string forms[] = {
      "fmk_" + std::string(40, 'A'),  // well formed, unknown
      "nonsense",
      "",
      good.secret + "x",
  };
  for (const std::string& f : forms) {
    auto r = With(f, "GET", "/api/me", "", "203.0.113.9");
    EXPECT_EQ(r.status, 401) << f << ": " << r.body;
  }
  // Any other scheme is no token either.
  auto basic =
      Do("GET", "/api/me", "", "", {{"Authorization", "Basic YTpi"}, {"X-Real-IP", "203.0.113.9"}});
  EXPECT_EQ(basic.status, 429) << basic.body;  // the fifth failure came after the lock
  // The address is locked now, even for a good token; another is not.
  EXPECT_EQ(With(good.secret, "GET", "/api/me", "", "203.0.113.9").status, 429);
  // The lock is per address: the same token works from 203.0.113.10.
  EXPECT_EQ(With(good.secret, "GET", "/api/me", "", "203.0.113.10").status, 200);
  // 31 seconds after the lock, the address may authenticate again.
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_EQ(With(good.secret, "GET", "/api/me", "", "203.0.113.9").status, 200);
}

TEST_F(ApiTokenTest, LastUsedIsWrittenAtMostOnceAMinute) {
  const Made t = Make("read");
  auto last_used = [&] { return Snapshot(*store_).api_tokens.at(t.id).last_used_at; };
  // A new token has no last_used_at until its first successful use.
  EXPECT_FALSE(last_used());
  const Time first = clock_.Now();
  ASSERT_EQ(With(t.secret, "GET", "/api/me").status, 200);
  EXPECT_EQ(last_used(), first);
  // 59 seconds after the stored time, a use does not rewrite it.
  clock_.Advance(std::chrono::seconds(59));
  ASSERT_EQ(With(t.secret, "GET", "/api/me").status, 200);
  EXPECT_EQ(last_used(), first);
  // At exactly 60 seconds the stamp is written again.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(With(t.secret, "GET", "/api/me").status, 200);
  EXPECT_EQ(last_used(), clock_.Now());
}

// A database made before tokens existed has no token table; it gains one
// on open.
TEST_F(ApiTokenTest, OlderFilesGainTheTokenTable) {
  StopServer();
  store_.reset();
  {
    // The database is opened directly, after the store has closed, so that dropping the table
    // leaves a file shaped like one from before tokens existed.
    auto db = SqliteDB::Open(dir_.path() + "/ferrymesh.db");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->ExecRaw("DROP TABLE api_tokens"));
  }
  // On restart the store must create api_tokens again; the users table is untouched, so ann can
  // still log in.
  Start(std::string(kDefaultTrustedProxies));
  session_ = Login("ann", "password-123");
  const Made t = Make("read");
  EXPECT_EQ(With(t.secret, "GET", "/api/me").status, 200);
}

}  // namespace
}  // namespace fm::panel
