/*
 * Tests for the panel store, which keeps one JSON document in a SQLite file: first-start bootstrap
 * of an administrator, import of a legacy JSON file, open failures, the event log's count cap and
 * age retention, and rollback of a failed commit. Each test works in its own temporary directory.
 * It opens the store with OpenStore and changes it through Mutate, PutSetting, CreateSession or
 * RecordEvent. It then checks both the in-memory Snapshot and the file as ExportDocument reads it.
 * Resetting the store and opening again shows what survived on disk, and FakeClock fixes times so
 * timestamps and retention ages are exact.
 */
#include "panel/store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "panel/store/accounts.h"
#include "panel/store/events.h"
#include "panel/store/persist.h"
#include "panel/store/settings.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

namespace fs = std::filesystem;

// Owns a unique directory under /tmp and deletes it with all its contents on destruction, so each
// test starts from an empty place.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/fm-store-XXXXXX";
    // mkdtemp fills in the six X characters in place, which is why the template is a writable
    // local array and not a string literal.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string path() const { return path_; }

 private:
  std::string path_;
};

// The stored document as export gives it: read from the file through a
// separate read-only connection, not through the store.
std::optional<std::string> ReadRow(const std::string& db_path) {
  auto text = ExportDocument(db_path);
  if (!text) return std::nullopt;
  return *text;
}

// Writes a database of the one-row layout older panels kept.
void WriteRow(const std::string& db_path, const std::string& value) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // The row goes under key 'data' in table kv, so a later OpenStore finds an existing document and
  // parses it instead of bootstrapping.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY "
                         "KEY, v TEXT NOT NULL, updated_at TEXT NOT NULL DEFAULT "
                         "CURRENT_TIMESTAMP);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO kv(k, v) VALUES('data', ?)", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  // SQLITE_TRANSIENT makes SQLite copy the text at bind time, so the binding does not depend on
  // value's buffer afterwards.
  sqlite3_bind_text(stmt, 1, value.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Keeps only the permission bits, so a directory's mode compares equal to a plain 0700.
mode_t Mode(const std::string& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(StoreOpen, FirstStartBootstrapsAdministrator) {
  TempDir tmp;
  std::string dir = tmp.path() + "/data/nested";
  std::string db = dir + "/ferrymesh.db";
  FakeClock clock(Time::FromUnix(1700000000));
  // A username of only spaces still yields an administrator named "admin", and an empty password
  // makes the store generate one of 18 characters.
  auto opened = OpenStore(db, "  ", "", clock);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->generated_password.size(), 18u);
  // Missing parent directories are created, both levels of them here, and the directory and
  // database file are closed to group and others.
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(db), 0600u);

  auto row = ReadRow(db);
  ASSERT_TRUE(row.has_value());
  // The stored text is pretty-printed with two-space indentation and has no trailing newline.
  EXPECT_EQ(row->back(), '}');  // no final line feed
  EXPECT_NE(row->find("\n  \"sessions\": {},"), std::string::npos);
  EXPECT_NE(row->find("\"rule_version\": 0"), std::string::npos);
  // initialized_at is the fake clock's time, written in UTC ISO form with a Z suffix.
  EXPECT_NE(row->find("\"initialized_at\": \"2023-11-14T22:13:20Z\""), std::string::npos);

  Data d = Snapshot(*opened->store);
  ASSERT_EQ(d.users.size(), 1u);
  const User& admin = d.users.begin()->second;
  EXPECT_EQ(admin.username, "admin");
  EXPECT_EQ(admin.role, "super_admin");
  // A generated password forces a change at first sign-in; a configured one does not, as the next
  // test shows.
  EXPECT_TRUE(admin.must_change);
  EXPECT_TRUE(VerifyPassword(opened->generated_password, admin.password_hash));
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].action, "system.bootstrap");
  EXPECT_EQ(d.events[0].target, "user:" + admin.id);
  EXPECT_EQ(d.events[0].ip, "127.0.0.1");
  EXPECT_EQ(d.events[0].detail, "created initial administrator");

  // A second start uses the row and bootstraps nothing.
  opened->store.reset();
  // The row already exists, so a different username is ignored, no password is generated and no
  // second user appears.
  auto again = OpenStore(db, "other", "", clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generated_password, "");
  EXPECT_EQ(Snapshot(*again->store).users.size(), 1u);
}

TEST(StoreOpen, ConfiguredPassword) {
  TempDir tmp;
  // Surrounding spaces are trimmed from the username, and a short configured password is accepted
  // as given.
  auto opened = OpenStore(tmp.path() + "/ferrymesh.db", " root ", "short");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->generated_password, "");
  const User u = Snapshot(*opened->store).users.begin()->second;
  EXPECT_EQ(u.username, "root");
  EXPECT_FALSE(u.must_change);
  EXPECT_TRUE(VerifyPassword("short", u.password_hash));
}

TEST(StoreOpen, LegacyImport) {
  TempDir tmp;
  std::string legacy = tmp.path() + "/ferrymesh.json";
  {
    std::ofstream out(legacy);
    // A .json file beside the database is imported when no row exists yet. Because it already
    // holds a user, no administrator is bootstrapped and no password is generated.
    out << R"({"users":{"usr_x":{"id":"usr_x","username":"old","role":"super_admin"}},)"
        << R"("rule_version":41})";
  }
  auto opened = OpenStore(tmp.path() + "/ferrymesh.db", "admin", "");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->generated_password, "");
  Data d = Snapshot(*opened->store);
  EXPECT_EQ(d.rule_version, 41);
  EXPECT_EQ(d.users.at("usr_x").username, "old");
  // A legacy document without events keeps them null rather than an empty list, and that null is
  // what gets stored.
  EXPECT_TRUE(d.events.IsNull());  // no event: still written as null
  auto row = ReadRow(tmp.path() + "/ferrymesh.db");
  ASSERT_TRUE(row);
  EXPECT_NE(row->find("\"events\": null"), std::string::npos);
  // Importing leaves the legacy file in place; the next block shows it is no longer read.
  EXPECT_TRUE(fs::exists(legacy));

  // Next start reads the row, not the (changed) legacy file.
  opened->store.reset();
  { std::ofstream(legacy) << "{not json"; }
  auto again = OpenStore(tmp.path() + "/ferrymesh.db", "admin", "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Snapshot(*again->store).rule_version, 41);

  // A ".json" path means: database beside it with ".db", legacy the path itself.
  TempDir tmp2;
  { std::ofstream(tmp2.path() + "/x.json") << R"({"rule_version":5})"; }
  // With a .json path, the database is made beside it as x.db and the given file is the import
  // source.
  auto viaJson = OpenStore(tmp2.path() + "/x.json", "admin", "pw");
  ASSERT_TRUE(viaJson);
  EXPECT_TRUE(fs::exists(tmp2.path() + "/x.db"));
  EXPECT_EQ(Snapshot(*viaJson->store).rule_version, 5);
}

TEST(StoreOpen, Failures) {
  {
    TempDir tmp;
    // A directory at the legacy path makes reading fail. The error carries the system's reason,
    // not a silent skip.
    fs::create_directory(tmp.path() + "/ferrymesh.json");  // unreadable legacy
    auto r = OpenStore(tmp.path() + "/ferrymesh.db", "admin", "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("is a directory"), std::string::npos) << r.error().message();
  }
  {
    TempDir tmp;
    { std::ofstream(tmp.path() + "/ferrymesh.json"); }  // empty: ignored
    EXPECT_TRUE(OpenStore(tmp.path() + "/ferrymesh.db", "admin", ""));
  }
  {
    TempDir tmp;
    { std::ofstream(tmp.path() + "/ferrymesh.json") << "[1,2"; }
    auto r = OpenStore(tmp.path() + "/ferrymesh.db", "admin", "");
    ASSERT_FALSE(r);
    // rfind with position 0 checks that the message starts with the prefix.
    EXPECT_EQ(r.error().message().rfind("import legacy json store: ", 0), 0u);
  }
  {
    TempDir tmp;
    // A malformed stored row makes open fail instead of bootstrapping over it.
    WriteRow(tmp.path() + "/ferrymesh.db", "{\"users\": 5");
    auto r = OpenStore(tmp.path() + "/ferrymesh.db", "admin", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("read data store: ", 0), 0u) << r.error().message();
  }
  {
    TempDir tmp;
    { std::ofstream(tmp.path() + "/file"); }
    // The parent path runs through a regular file, so creating the directories fails.
    auto r = OpenStore(tmp.path() + "/file/sub/ferrymesh.db", "admin", "");
    ASSERT_FALSE(r);
  }
}

TEST(StoreEvents, CapAndLimits) {
  TempDir tmp;
  FakeClock clock(Time::FromUnix(1700000000));
  auto opened = OpenStore(tmp.path() + "/ferrymesh.db", "admin", "pw", clock);
  ASSERT_TRUE(opened);
  Store& s = *opened->store;
  // 2001 events in all with the bootstrap one: the oldest goes.
  ASSERT_TRUE(Mutate(s, [&](Data& d) {
    for (int i = 1; i <= 2000; ++i) {
      Event e;
      e.id = "evt_" + std::to_string(i);
      e.created_at = Time::FromUnix(1700000000 + i);
      d.events.push_back(e);
    }
    d.events.erase(d.events.begin());  // drop bootstrap so ids run 1..2000
  }));
  EXPECT_EQ(Snapshot(s).events.size(), 2000u);
  // Out-of-range limits such as 0 and 501 fall back to 100, while 500 is honoured.
  EXPECT_EQ(Events(s, 0).size(), 100u);
  EXPECT_EQ(Events(s, 501).size(), 100u);
  auto all = Events(s, 500);
  ASSERT_EQ(all.size(), 500u);
  // Events come newest first: the 500 newest of ids 1..2000 run from evt_2000 down to evt_1501.
  EXPECT_EQ(all.front().id, "evt_2000");
  EXPECT_EQ(all.back().id, "evt_1501");
}

size_t CountAction(const std::vector<Event>& events, const std::string& action) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                           [&](const Event& e) { return e.action == action; }));
}

// Sign-ins are routine and capped by count; however many come, they never
// push out a settings change, which goes only once it is older than the
// audit retention. Both hold after a reopen (the rows were trimmed alike).
TEST(StoreEvents, SignInsNeverPushOutSecurityEvents) {
  TempDir tmp;
  const std::string db = tmp.path() + "/ferrymesh.db";
  FakeClock clock(Time::FromUnix(1700000000));
  auto opened = OpenStore(db, "admin", "pw", clock);
  ASSERT_TRUE(opened);
  Store& s = *opened->store;
  const User admin = Snapshot(s).users.begin()->second;
  ASSERT_TRUE(PutSetting(s, admin, "alerts", "{}", "192.0.2.1", "settings.alerts", "changed"));
  // A full log of sign-ins (written at once, so the test needs no 2,000
  // commits), then more through the sign-in path itself.
  ASSERT_TRUE(Mutate(s, [&](Data& d) {
    // kMaxEvents sign-in events fill the routine cap before any real sign-in is made.
    for (size_t i = 0; i < kMaxEvents; ++i) {
      Event e;
      e.id = "evt_login_" + std::to_string(i);
      e.actor_id = admin.id;
      e.action = "auth.login";
      e.target = "session";
      e.created_at = clock.Now();
      d.events.push_back(std::move(e));
    }
  }));
  for (int i = 0; i < 50; ++i) {
    clock.Advance(std::chrono::seconds(1));
    // Each sign-in records an auth.login at the advanced time; the oldest login is dropped, so the
    // count stays at the cap.
    ASSERT_TRUE(CreateSession(s, "198.51.100.7", "ua", admin));
  }
  auto check = [&](Store& st, const std::string& when) {
    const Data d = Snapshot(st);
    EXPECT_EQ(CountAction(d.events, "settings.alerts"), 1u) << when;
    EXPECT_EQ(CountAction(d.events, "system.bootstrap"), 1u) << when;
    // The cap counts routine events only, so the two security events sit beside kMaxEvents logins.
    EXPECT_EQ(CountAction(d.events, "auth.login"), kMaxEvents) << when;
    EXPECT_EQ(d.events.back().action, "auth.login") << when;
  };
  check(s, "after the sign-ins");
  EXPECT_EQ(Snapshot(s).events.back().created_at, clock.Now());
  opened->store.reset();
  auto again = OpenStore(db, "admin", "", clock);
  ASSERT_TRUE(again);
  check(*again->store, "after a reopen");
  ASSERT_TRUE(CreateSession(*again->store, "198.51.100.7", "ua", admin));
  check(*again->store, "after another sign-in");

  // 89 days on, the settings change stays; past 90 days it goes with the
  // next event, while the old sign-ins stay (they go only by count).
  clock.Advance(std::chrono::days(89));
  // At 89 days plus about 50 seconds, the settings change is still inside 90 days and is kept.
  ASSERT_TRUE(RecordEvent(*again->store, "rule.delete", "rule:x", "d"));
  EXPECT_EQ(CountAction(Snapshot(*again->store).events, "settings.alerts"), 1u);
  // Two more days put the settings change and the bootstrap past 90 days, so the next event trims
  // both.
  clock.Advance(std::chrono::days(2));
  ASSERT_TRUE(RecordEvent(*again->store, "auth.failed", "user:x", "d"));
  Data d = Snapshot(*again->store);
  EXPECT_EQ(CountAction(d.events, "settings.alerts"), 0u);
  EXPECT_EQ(CountAction(d.events, "system.bootstrap"), 0u);
  EXPECT_EQ(CountAction(d.events, "rule.delete"), 1u);
  // auth.failed is routine and shares the cap with logins, so adding it pushes out exactly one
  // login.
  EXPECT_EQ(CountAction(d.events, "auth.login"), kMaxEvents - 1);
  EXPECT_EQ(CountAction(d.events, "auth.failed"), 1u);
  // The encoded snapshot must equal the file byte for byte, which shows that disk was trimmed the
  // same way.
  EXPECT_EQ(*json::Encode(d, true), *ExportDocument(db)) << "rows trimmed as memory was";
}

TEST(StoreEvents, RetentionSettingAndClasses) {
  TempDir tmp;
  auto opened = OpenStore(tmp.path() + "/ferrymesh.db", "admin", "pw");
  ASSERT_TRUE(opened);
  const struct {
    int days;
    bool ok;
  } retention[] = {{0, false}, {89, false}, {90, true}, {365, true}, {3650, true}, {3651, false}};
  for (const auto& c : retention) {
    EXPECT_EQ(static_cast<bool>(opened->store->SetAuditRetention(c.days)), c.ok) << c.days;
  }
  const struct {
    const char* action;
    bool routine;
  } classes[] = {
      {"auth.login", true},
      {"auth.failed", true},
      {"heartbeat.refused", true},
      {"alert.sent", true},
      {"alert.failed", true},
      {"alert.test", false},
      {"user.create", false},
      {"user.update", false},
      {"account.password", false},
      {"account.totp", false},
      {"node_token.create", false},
      {"node.register", false},
      {"rule.save", false},
      {"settings.alerts", false},
      {"system.bootstrap", false},
      {"account.totp_locked", false},
      {"export", false},
  };
  // Only sign-ins, refused heartbeats and sent or failed alerts are routine; alert.test and every
  // change to accounts, rules or settings are not.
  for (const auto& c : classes) EXPECT_EQ(IsRoutineEvent(c.action), c.routine) << c.action;
}

// A failed commit changes nothing, in memory or later on disk.
TEST(StoreSave, FailedCommitLeavesMemoryAsBefore) {
  TempDir tmp;
  std::string db = tmp.path() + "/ferrymesh.db";
  auto opened = OpenStore(db, "admin", "pw");
  ASSERT_TRUE(opened);
  Store& s = *opened->store;
  // query_only makes every write on the store's connection fail, so the next commit errors.
  ASSERT_TRUE(ExecForTest(s, "PRAGMA query_only=1"));
  auto st = Mutate(s, [](Data& d) { d.settings["k"] = "v"; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("sqlite ", 0), 0u) << st.error().message();
  EXPECT_FALSE(Snapshot(s).settings.contains("k"));
  EXPECT_EQ(ReadRow(db)->find("\"k\": \"v\""), std::string::npos);
  ASSERT_TRUE(ExecForTest(s, "PRAGMA query_only=0"));
  // After writes are re-enabled, an empty mutation commits whatever memory holds; "k" is still
  // absent, which shows memory itself was rolled back, not just the file.
  ASSERT_TRUE(Mutate(s, [](Data&) {}));
  EXPECT_EQ(ReadRow(db)->find("\"k\": \"v\""), std::string::npos);
}

}  // namespace
}  // namespace fm::panel
