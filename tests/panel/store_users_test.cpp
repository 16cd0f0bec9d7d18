// Users and sessions in the store: orders of checks, texts, events, replay
// and session lifetimes, against a real SQLite file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "common/crypto.h"
#include "common/totp.h"
#include "panel/store/accounts.h"
#include "panel/store/events.h"
#include "panel/store/name_fold.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

namespace fs = std::filesystem;

// Root is created with this password when the store opens, and the failed-commit test uses it to
// log in again.
constexpr std::string_view kAdminPassword = "root-password-1";
// The same secret goes to SetUserTOTP and to hotp in the second-factor test; codes only match if
// both sides use this exact text.
constexpr std::string_view kTOTPSecret = "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI";

// Each test gets a fresh temporary directory and a new SQLite file. Opening the store creates the
// root super_admin, and root_ is taken from the user list while root is still its only entry.
class StoreUsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/fm-users-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto opened = OpenStore(dir_ + "/ferrymesh.db", "root", std::string(kAdminPassword), clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    root_ = ListUsers(*store_).at(0);
  }
  void TearDown() override {
    // The store is destroyed before the directory is removed, so the database file is closed
    // first.
    store_.reset();
    fs::remove_all(dir_);
  }

  // A blank password argument becomes "password-123", which later Login calls rely on. A failure
  // is an EXPECT rather than an ASSERT, so the test goes on with an empty User.
  User Create(std::string_view name, std::string_view role, std::string_view password = "") {
    auto r = CreateUser(*store_, root_, name, password.empty() ? "password-123" : password, role,
                                "10.0.0.1");
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? r->user : User();
  }

  std::string dir_;
  // The clock starts fixed at Unix time 1700000000. Session expiry, created_at and the
  // failed-login detail text are all derived from it, and tests move it with Set and Advance.
  FakeClock clock_{Time::FromUnix(1700000000)};
  std::unique_ptr<Store> store_;
  User root_;
};

std::string ErrorText(const Error& e) { return e.message(); }

// An empty role maps to "user". Only exact lowercase names pass, with no trimming or case folding,
// and every refusal is a BadRequest with the same text.
TEST(NormalizeRole, Table) {
  struct Case {
    std::string in;
    std::string want;  // "" means an error
  } cases[] = {
      {"", "user"},  {"user", "user"}, {"admin", "admin"}, {"super_admin", "super_admin"},
      {"Admin", ""}, {" admin", ""},   {"admin ", ""},     {"root", ""},
  };
  for (const auto& c : cases) {
    auto r = normalizeRole(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << "'" << c.in << "'";
      EXPECT_TRUE(r.error().Is(ErrorKind::BadRequest)) << c.in;
      EXPECT_EQ(r.error().message(), "bad request: invalid role") << c.in;
    } else {
      ASSERT_TRUE(r) << "'" << c.in << "'";
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(NameFold, SameNameWhateverTheCase) {
  EXPECT_TRUE(NamesEqualFold("Alice", "aLICE"));
  EXPECT_TRUE(NamesEqualFold("ÉLODIE", "élodie"));
  EXPECT_TRUE(NamesEqualFold("ΣΟΦΙΑ", "σοφια"));
  EXPECT_TRUE(NamesEqualFold("Σ", "ς"));
  EXPECT_TRUE(NamesEqualFold("\u212A", "k"));  // Kelvin sign
  EXPECT_TRUE(NamesEqualFold("ſ", "S"));       // long s
  EXPECT_FALSE(NamesEqualFold("İ", "i"));
  EXPECT_FALSE(NamesEqualFold("alice", "alice2"));
  EXPECT_EQ(FoldName("a\xffZ"), "a\xffz");  // invalid bytes kept
  EXPECT_EQ(FoldName("用户"), "用户");
}

// Each case is built to fail at one check while its other inputs would fail later checks, so the
// expected text pins the order: blank name, then role, then permission, then password length, then
// duplicate name. For example, "role before permission" uses an admin actor, a short password and
// the role "Admin", and gets the invalid-role text.
TEST_F(StoreUsersTest, CreateUserChecksInOrder) {
  Create("alice", "admin");
  User admin = Create("adm", "admin");
  struct Case {
    const char* name;
    User actor;
    std::string username, password, role;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"blank name first", root_, "   ", "short", "bogus", ErrorKind::BadRequest,
       "bad request: username is required"},
      {"role before permission", admin, "x", "short", "Admin", ErrorKind::BadRequest,
       "bad request: invalid role"},
      {"leading blank role", root_, "x", "password-123", " admin", ErrorKind::BadRequest,
       "bad request: invalid role"},
      {"permission before password", admin, "x", "short", "super_admin", ErrorKind::Unauthorized,
       "unauthorized: only super_admin can create super_admin users"},
      {"nine bytes", root_, "x", "123456789", "", ErrorKind::BadRequest,
       "bad request: password must be at least 10 characters"},
      {"trimmed to nine", root_, "x", "  123456789  ", "", ErrorKind::BadRequest,
       "bad request: password must be at least 10 characters"},
      {"duplicate, case ignored", root_, " ALICE ", "password-123", "", ErrorKind::BadRequest,
       "bad request: username already exists"},
  };
  // Refused creations must record no event. The user count of 3 is root, alice and adm.
  size_t events = Events(*store_, 500).size();
  for (const auto& c : cases) {
    auto r = CreateUser(*store_, c.actor, c.username, c.password, c.role, "10.0.0.1");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.name;
    EXPECT_EQ(ErrorText(r.error()), c.text) << c.name;
  }
  EXPECT_EQ(Events(*store_, 500).size(), events);
  EXPECT_EQ(ListUsers(*store_).size(), 3u);
}

TEST_F(StoreUsersTest, CreateUserStoresTrimmedValuesAndRecordsEvent) {
  // Both the username and the password are trimmed before use. "0123456789" is exactly 10 bytes
  // after trimming, the smallest length accepted.
  auto r = CreateUser(*store_, root_, "  bob  ", "  0123456789  ", "", "10.0.0.7");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->temporary_password, "");
  const User& u = r->user;
  EXPECT_EQ(u.username, "bob");
  EXPECT_EQ(u.role, "user");
  EXPECT_TRUE(u.id.starts_with("usr_"));
  // The id is "usr_" plus 12 further characters, 16 in all.
  EXPECT_EQ(u.id.size(), 16u);
  // The returned user is the public form with the hash blanked; GetUserInternal below reads the
  // real hash.
  EXPECT_TRUE(u.password_hash.empty());
  EXPECT_FALSE(u.disabled || u.must_change || u.totp_enabled);
  EXPECT_EQ(u.created_at, clock_.Now());

  auto ev = Events(*store_, 1).at(0);
  EXPECT_EQ(ev.action, "user.create");
  EXPECT_EQ(ev.actor_id, root_.id);
  EXPECT_EQ(ev.target, "user:" + u.id);
  EXPECT_EQ(ev.ip, "10.0.0.7");
  EXPECT_EQ(ev.detail, "created user bob");

  // Exactly ten bytes passes; the stored hash is of the trimmed text.
  EXPECT_TRUE(Login(*store_, "bob", "0123456789", "").ok);
  // Login does not trim the password, unlike the username, so the untrimmed text fails against the
  // hash of the trimmed one.
  EXPECT_FALSE(Login(*store_, "bob", "  0123456789  ", "").ok);
  auto full = GetUserInternal(*store_, u.id);
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->password_hash.starts_with("pbkdf2_sha256$120000$"));
}

TEST_F(StoreUsersTest, BlankPasswordIsGeneratedAndLogsIn) {
  // A password that is blank after trimming makes the store generate an 18-character temporary
  // password and return it once.
  auto r = CreateUser(*store_, root_, "carol", "   ", "user", "");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->temporary_password.size(), 18u);
  EXPECT_TRUE(Login(*store_, "carol", r->temporary_password, "").ok);
}

// Sorting is by raw bytes, so "Alice" sorts before "bob" and "root". Every listed user has its
// hash and TOTP secret blanked.
TEST_F(StoreUsersTest, ListUsersSortedByteOrderAndPublic) {
  Create("bob", "");
  Create("Alice", "");
  Create("carol", "");
  std::vector<std::string> names;
  for (const auto& u : ListUsers(*store_)) {
    names.push_back(u.username);
    EXPECT_TRUE(u.password_hash.empty());
    EXPECT_TRUE(u.totp_secret.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "bob", "carol", "root"}));
}

// The cases fix the order role validity, user lookup, super_admin permission, the self-change
// rule, and only then the last super_admin guard. In "self rule before last super_admin", root is
// the only super_admin, but demoting itself gets the self-change text first.
TEST_F(StoreUsersTest, UpdateUserChecksInOrder) {
  User admin = Create("adm", "admin");
  User other = Create("other", "admin");
  User plain = Create("plain", "user");
  User sa2 = Create("sa2", "super_admin");
  struct Case {
    const char* name;
    User actor;
    std::string id, role;
    bool disabled;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"role checked before lookup", root_, "usr_missing", "Admin", false, ErrorKind::BadRequest,
       "bad request: invalid role"},
      {"missing user", root_, "usr_missing", "user", false, ErrorKind::NotFound, "not found"},
      {"admin on super_admin", admin, sa2.id, "super_admin", false, ErrorKind::Unauthorized,
       "unauthorized: only super_admin can modify super_admin users"},
      {"admin promoting", admin, plain.id, "super_admin", false, ErrorKind::Unauthorized,
       "unauthorized: only super_admin can modify super_admin users"},
      {"empty role means user: self demotion", admin, admin.id, "", false, ErrorKind::BadRequest,
       "bad request: cannot change your own role or disabled state"},
      {"self disable", admin, admin.id, "admin", true, ErrorKind::BadRequest,
       "bad request: cannot change your own role or disabled state"},
      {"self rule before last super_admin", root_, root_.id, "admin", false, ErrorKind::BadRequest,
       "bad request: cannot change your own role or disabled state"},
  };
  for (const auto& c : cases) {
    auto r = UpdateUser(*store_, c.actor, c.id, c.role, c.disabled, "10.0.0.1");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  // Saving oneself unchanged passes; an admin may change another admin.
  EXPECT_TRUE(UpdateUser(*store_, admin, admin.id, "admin", false, ""));
  auto r = UpdateUser(*store_, admin, other.id, "user", false, "10.1.1.1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->role, "user");
  auto ev = Events(*store_, 1).at(0);
  EXPECT_EQ(ev.action, "user.update");
  EXPECT_EQ(ev.actor_id, admin.id);
  EXPECT_EQ(ev.target, "user:" + other.id);
  EXPECT_EQ(ev.ip, "10.1.1.1");
  EXPECT_EQ(ev.detail, "role=user disabled=false");
}

// The two guards count differently: disabling needs another enabled super_admin, while demoting
// needs only another super_admin, disabled ones included.
TEST_F(StoreUsersTest, LastSuperAdminGuards) {
  User b = Create("b", "super_admin");
  // Two super admins: root may disable b, and re-enable it.
  ASSERT_TRUE(UpdateUser(*store_, root_, b.id, "super_admin", true, ""));
  EXPECT_EQ(Events(*store_, 1).at(0).detail, "role=super_admin disabled=true");
  // b is disabled, root is the only enabled one: disabling b again is refused.
  auto r = UpdateUser(*store_, root_, b.id, "super_admin", true, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad request: cannot disable the last enabled super_admin");
  // Demoting b is fine: two super_admins exist, disabled ones counted.
  ASSERT_TRUE(UpdateUser(*store_, root_, b.id, "admin", false, ""));
  // A stale super_admin session acting on the last one.
  User stale = b;
  stale.role = "super_admin";
  r = UpdateUser(*store_, stale, root_.id, "admin", false, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad request: cannot demote the last super_admin");
  r = UpdateUser(*store_, stale, root_.id, "super_admin", true, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad request: cannot disable the last enabled super_admin");
}

// Disabling through UpdateUser deletes every session of that user but leaves other users'
// sessions, hence exactly 1 remains.
TEST_F(StoreUsersTest, DisablingEndsSessionsAndBlocksLogin) {
  User u = Create("dave", "user");
  auto s1 = CreateSession(*store_, "1.1.1.1", "ua", u);
  auto s2 = CreateSession(*store_, "1.1.1.1", "ua", u);
  auto keep = CreateSession(*store_, "1.1.1.1", "ua", root_);
  ASSERT_TRUE(s1 && s2 && keep);
  ASSERT_TRUE(UpdateUser(*store_, root_, u.id, "user", true, ""));
  EXPECT_FALSE(UserBySession(*store_, s1->token));
  EXPECT_FALSE(UserBySession(*store_, s2->token));
  EXPECT_TRUE(UserBySession(*store_, keep->token));
  EXPECT_EQ(Snapshot(*store_).sessions.size(), 1u);

  size_t events = Events(*store_, 500).size();
  // A disabled account gets the same message as a wrong password, and one auth.failed event is
  // recorded.
  auto login = Login(*store_, "dave", "password-123", "");
  EXPECT_FALSE(login.ok);
  EXPECT_EQ(login.message, "用户名或密码错误");
  EXPECT_EQ(Events(*store_, 500).size(), events + 1);
  EXPECT_EQ(Events(*store_, 1).at(0).action, "auth.failed");
}

// Password length is checked before lookup, and lookup before permission. An empty password means
// one is generated.
TEST_F(StoreUsersTest, ResetPassword) {
  User admin = Create("adm", "admin");
  User u = Create("erin", "user");
  auto s = CreateSession(*store_, "", "", u);
  ASSERT_TRUE(s);

  struct Case {
    const char* name;
    User actor;
    std::string id, password;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"short before lookup", root_, "usr_missing", "short", ErrorKind::BadRequest,
       "bad request: password must be at least 10 characters"},
      {"missing", root_, "usr_missing", "", ErrorKind::NotFound, "not found"},
      {"admin on super_admin", admin, root_.id, "", ErrorKind::Unauthorized,
       "unauthorized: only super_admin can reset super_admin users"},
  };
  for (const auto& c : cases) {
    auto r = ResetUserPassword(*store_, c.actor, c.id, c.password, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }

  auto r = ResetUserPassword(*store_, admin, u.id, "", "10.2.2.2");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->temporary_password.size(), 18u);
  // A reset ends the user's existing sessions and invalidates the old password.
  EXPECT_FALSE(UserBySession(*store_, s->token));
  EXPECT_FALSE(Login(*store_, "erin", "password-123", "").ok);
  EXPECT_TRUE(Login(*store_, "erin", r->temporary_password, "").ok);
  auto ev = Events(*store_, 500);
  auto it = std::find_if(ev.begin(), ev.end(),
                         [](const Event& e) { return e.action == "user.reset_password"; });
  ASSERT_NE(it, ev.end());
  EXPECT_EQ(it->detail, "password reset");
  EXPECT_EQ(it->actor_id, admin.id);
  EXPECT_EQ(it->ip, "10.2.2.2");

  // A given password is trimmed, and no temporary password is returned.
  r = ResetUserPassword(*store_, admin, u.id, "  given-password ", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->temporary_password, "");
  EXPECT_TRUE(VerifyUserPassword(*store_, u.id, "given-password"));
  // An unknown user id simply fails verification.
  EXPECT_FALSE(VerifyUserPassword(*store_, "usr_missing", "given-password"));
}

// Login trims tabs and spaces from the name and matches case-insensitively, but the returned user
// keeps the stored spelling. A code is ignored for a user without TOTP.
TEST_F(StoreUsersTest, LoginMatchesNamesAndRecordsFailures) {
  Create("Frank", "user");
  EXPECT_TRUE(Login(*store_, "  fRANK\t", "password-123", "").ok);
  EXPECT_EQ(Login(*store_, "frank", "password-123", "123456").user.username, "Frank");

  struct Case {
    std::string name, password;
  } failures[] = {
      {"nobody", "password-123"}, {"frank", "password-124"}, {"frank", " password-123"}};
  for (const auto& c : failures) {
    // The event target is "user:" plus the trimmed input name, even for a name that does not
    // exist. The actor is empty, and the detail embeds the fake clock time formatted with the
    // local offset.
    auto r = Login(*store_, "  " + c.name + " ", c.password, "");
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.message, "用户名或密码错误") << c.name;
    auto ev = Events(*store_, 1).at(0);
    EXPECT_EQ(ev.action, "auth.failed");
    EXPECT_EQ(ev.actor_id, "");
    EXPECT_EQ(ev.ip, "");
    EXPECT_EQ(ev.target, "user:" + c.name);
    Time at = Time::FromUnix(1700000000);
    EXPECT_EQ(ev.detail, "login failed at " + at.WithOffset(LocalOffsetAt(at.Unix())).Format());
  }
}

// Enabling TOTP returns the public user with the secret blanked, and the event names the user
// itself as actor.
TEST_F(StoreUsersTest, SecondFactorAndReplay) {
  User u = Create("gina", "user");
  auto on = SetUserTOTP(*store_, u.id, std::string(kTOTPSecret), true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->totp_enabled);
  EXPECT_TRUE(on->totp_secret.empty());
  EXPECT_EQ(Events(*store_, 1).at(0).detail, "totp enabled=true");
  EXPECT_EQ(Events(*store_, 1).at(0).actor_id, u.id);

  int64_t step = TOTPStep(clock_.Now());
  // TOTPStep turns a time into a step number, and hotp computes the code for a given step with the
  // same secret.
  auto code = [&](int64_t s) { return hotp(kTOTPSecret, static_cast<uint64_t>(s)); };
  size_t events = Events(*store_, 500).size();

  // Picks a six-digit code that is sure to differ from the current one.
  auto r = Login(*store_, "gina", "password-123", "000000" == code(step) ? "111111" : "000000");
  EXPECT_EQ(r.message, "两步验证码错误");
  EXPECT_EQ(Login(*store_, "gina", "password-123", "").message, "两步验证码错误");
  // Wrong or missing second-factor codes record no event, unlike password failures.
  EXPECT_EQ(Events(*store_, 500).size(), events);

  EXPECT_TRUE(Login(*store_, "gina", "password-123", code(step)).ok);
  // The replay map keeps the last accepted step per user. The same step and an earlier one are
  // then refused, while step + 1 is accepted.
  EXPECT_EQ(Snapshot(*store_).totp_replay.at(u.id), step);
  EXPECT_EQ(Login(*store_, "gina", "password-123", code(step)).message,
            "两步验证码已使用，请等待下一组验证码");
  EXPECT_EQ(Login(*store_, "gina", "password-123", code(step - 1)).message,
            "两步验证码已使用，请等待下一组验证码");
  EXPECT_TRUE(Login(*store_, "gina", "password-123", code(step + 1)).ok);
  EXPECT_EQ(Events(*store_, 500).size(), events);

  // A wrong password with a right code is a password failure.
  EXPECT_EQ(Login(*store_, "gina", "wrong-password", code(step + 1)).message, "用户名或密码错误");

  // Turning TOTP off ignores the secret argument, clears the stored secret and drops the user's
  // replay entry.
  auto off = SetUserTOTP(*store_, u.id, "ignored", false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->totp_enabled);
  auto full = GetUserInternal(*store_, u.id);
  EXPECT_EQ(full->totp_secret, "");
  EXPECT_EQ(Snapshot(*store_).totp_replay.count(u.id), 0u);
  EXPECT_EQ(Events(*store_, 1).at(0).detail, "totp enabled=false");
  EXPECT_TRUE(Login(*store_, "gina", "password-123", "garbage").ok);
  EXPECT_FALSE(SetUserTOTP(*store_, "usr_missing", "", false));
}

// The client token has 40 characters, but the session map is keyed by HashToken(token), and the
// stored token field also holds that hash.
TEST_F(StoreUsersTest, SessionsKeptUnderTokenHash) {
  auto s = CreateSession(*store_, "192.0.2.9", "curl/8", root_);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->token.size(), 40u);
  EXPECT_EQ(s->expires_at, clock_.Now().Add(std::chrono::hours(24)));
  Data d = Snapshot(*store_);
  ASSERT_EQ(d.sessions.size(), 1u);
  const auto& [key, stored] = *d.sessions.begin();
  EXPECT_EQ(key, HashToken(s->token));
  EXPECT_EQ(stored.token, key);
  EXPECT_EQ(stored.user_agent, "curl/8");
  EXPECT_EQ(stored.ip, "192.0.2.9");
  auto ev = Events(*store_, 1).at(0);
  EXPECT_EQ(ev.action, "auth.login");
  EXPECT_EQ(ev.target, "session");
  EXPECT_EQ(ev.ip, "192.0.2.9");
  EXPECT_EQ(ev.detail, "session created");
  EXPECT_EQ(ev.actor_id, root_.id);

  // The stored hash is not a token.
  EXPECT_FALSE(UserBySession(*store_, key));
  auto u = UserBySession(*store_, s->token);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->id, root_.id);
  EXPECT_TRUE(u->password_hash.empty());

  // Still valid at exactly expires_at, gone just after.
  clock_.Set(s->expires_at);
  EXPECT_TRUE(UserBySession(*store_, s->token));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(UserBySession(*store_, s->token));
  EXPECT_TRUE(Snapshot(*store_).sessions.empty());

  // Deleting a token that was never issued still succeeds.
  EXPECT_TRUE(DeleteSession(*store_, "never-issued"));
}

// Disabling through a raw Mutate leaves sessions in place; the lookup alone refuses a disabled
// user, and only UpdateUser removes sessions.
TEST_F(StoreUsersTest, SessionOfDisabledUserStaysButFindsNobody) {
  User u = Create("hank", "user");
  auto s = CreateSession(*store_, "", "", u);
  ASSERT_TRUE(s);
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.users[u.id].disabled = true; }));
  EXPECT_FALSE(UserBySession(*store_, s->token));
  EXPECT_EQ(Snapshot(*store_).sessions.size(), 1u);
  ASSERT_TRUE(DeleteSession(*store_, s->token));
  EXPECT_TRUE(Snapshot(*store_).sessions.empty());
}

// A refused change never takes effect: not in memory, not after the next
// commit, not after a restart.
TEST_F(StoreUsersTest, FailedCommitIsReturnedAndChangesNothing) {
  // With query_only set, SQLite rejects writes, so every commit fails. The refused changes must
  // then be undone in memory too, and the error is not a BadRequest.
  auto other = CreateUser(*store_, root_, "olga", "password-123", "", "");
  ASSERT_TRUE(other);
  auto live = CreateSession(*store_, "", "", other->user);
  ASSERT_TRUE(live);
  ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=1"));
  auto r = CreateUser(*store_, root_, "ivan", "password-123", "", "");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrorKind::BadRequest));
  auto s = CreateSession(*store_, "", "", root_);
  EXPECT_FALSE(s);
  auto disabled = UpdateUser(*store_, root_, other->user.id, "user", true, "");
  EXPECT_FALSE(disabled);
  // The live session survives because the failed disable never took effect. ListUsers()[0] is
  // olga, since "olga" sorts before "root".
  EXPECT_TRUE(UserBySession(*store_, live->token));
  EXPECT_FALSE(ListUsers(*store_)[0].disabled);
  // Login ignores its bookkeeping commit failure.
  EXPECT_TRUE(Login(*store_, "root", kAdminPassword, "").ok);
  ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=0"));
  // Two users means root and olga only, with no ivan, and the one session is olga's.
  EXPECT_EQ(ListUsers(*store_).size(), 2u);
  EXPECT_EQ(Snapshot(*store_).sessions.size(), 1u);

  // Any successful commit after writes are allowed again must not carry the refused changes along,
  // which the restart below then confirms.
  ASSERT_TRUE(DeleteSession(*store_, "no-such-token"));  // any commit
  store_.reset();
  auto opened = OpenStore(dir_ + "/ferrymesh.db", "root", "", clock_);
  ASSERT_TRUE(opened);
  store_ = std::move(opened->store);
  EXPECT_EQ(ListUsers(*store_).size(), 2u);
  EXPECT_TRUE(UserBySession(*store_, live->token));
}

// Sessions are persisted to the database file and found again after reopening the store.
TEST_F(StoreUsersTest, SessionsSurviveRestart) {
  auto s = CreateSession(*store_, "", "", root_);
  ASSERT_TRUE(s);
  store_.reset();
  auto opened = OpenStore(dir_ + "/ferrymesh.db", "root", "", clock_);
  ASSERT_TRUE(opened);
  store_ = std::move(opened->store);
  EXPECT_TRUE(UserBySession(*store_, s->token));
}

}  // namespace
}  // namespace fm::panel
