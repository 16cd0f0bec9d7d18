#include "panel/store/events.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "panel/store/persist.h"

namespace fm::panel {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/fm-store-XXXXXX";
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
  sqlite3_bind_text(stmt, 1, value.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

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
  auto opened = OpenStore(db, "  ", "", clock);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->generated_password.size(), 18u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(db), 0600u);

  auto row = ReadRow(db);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->back(), '}');  // no final line feed
  EXPECT_NE(row->find("\n  \"sessions\": {},"), std::string::npos);
  EXPECT_NE(row->find("\"rule_version\": 0"), std::string::npos);
  EXPECT_NE(row->find("\"initialized_at\": \"2023-11-14T22:13:20Z\""), std::string::npos);

  Data d = Snapshot(*opened->store);
  ASSERT_EQ(d.users.size(), 1u);
  const User& admin = d.users.begin()->second;
  EXPECT_EQ(admin.username, "admin");
  EXPECT_EQ(admin.role, "super_admin");
  EXPECT_TRUE(admin.must_change);
  EXPECT_TRUE(VerifyPassword(opened->generated_password, admin.password_hash));
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].action, "system.bootstrap");
  EXPECT_EQ(d.events[0].target, "user:" + admin.id);
  EXPECT_EQ(d.events[0].ip, "127.0.0.1");
  EXPECT_EQ(d.events[0].detail, "created initial administrator");

  // A second start uses the row and bootstraps nothing.
  opened->store.reset();
  auto again = OpenStore(db, "other", "", clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generated_password, "");
  EXPECT_EQ(Snapshot(*again->store).users.size(), 1u);
}

TEST(StoreOpen, ConfiguredPassword) {
  TempDir tmp;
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
    out << R"({"users":{"usr_x":{"id":"usr_x","username":"old","role":"super_admin"}},)"
        << R"("rule_version":41})";
  }
  auto opened = OpenStore(tmp.path() + "/ferrymesh.db", "admin", "");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->generated_password, "");
  Data d = Snapshot(*opened->store);
  EXPECT_EQ(d.rule_version, 41);
  EXPECT_EQ(d.users.at("usr_x").username, "old");
  EXPECT_TRUE(d.events.IsNull());  // no event: still written as null
  auto row = ReadRow(tmp.path() + "/ferrymesh.db");
  ASSERT_TRUE(row);
  EXPECT_NE(row->find("\"events\": null"), std::string::npos);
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
  auto viaJson = OpenStore(tmp2.path() + "/x.json", "admin", "pw");
  ASSERT_TRUE(viaJson);
  EXPECT_TRUE(fs::exists(tmp2.path() + "/x.db"));
  EXPECT_EQ(Snapshot(*viaJson->store).rule_version, 5);
}

TEST(StoreOpen, Failures) {
  {
    TempDir tmp;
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
    EXPECT_EQ(r.error().message().rfind("import legacy json store: ", 0), 0u);
  }
  {
    TempDir tmp;
    WriteRow(tmp.path() + "/ferrymesh.db", "{\"users\": 5");
    auto r = OpenStore(tmp.path() + "/ferrymesh.db", "admin", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("read data store: ", 0), 0u) << r.error().message();
  }
  {
    TempDir tmp;
    { std::ofstream(tmp.path() + "/file"); }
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
  EXPECT_EQ(Events(s, 0).size(), 100u);
  EXPECT_EQ(Events(s, 501).size(), 100u);
  auto all = Events(s, 500);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().id, "evt_2000");
  EXPECT_EQ(all.back().id, "evt_1501");
}

// A failed commit changes nothing, in memory or later on disk.
TEST(StoreSave, FailedCommitLeavesMemoryAsBefore) {
  TempDir tmp;
  std::string db = tmp.path() + "/ferrymesh.db";
  auto opened = OpenStore(db, "admin", "pw");
  ASSERT_TRUE(opened);
  Store& s = *opened->store;
  ASSERT_TRUE(ExecForTest(s, "PRAGMA query_only=1"));
  auto st = Mutate(s, [](Data& d) { d.settings["k"] = "v"; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("sqlite ", 0), 0u) << st.error().message();
  EXPECT_FALSE(Snapshot(s).settings.contains("k"));
  EXPECT_EQ(ReadRow(db)->find("\"k\": \"v\""), std::string::npos);
  ASSERT_TRUE(ExecForTest(s, "PRAGMA query_only=0"));
  ASSERT_TRUE(Mutate(s, [](Data&) {}));
  EXPECT_EQ(ReadRow(db)->find("\"k\": \"v\""), std::string::npos);
}

}  // namespace
}  // namespace fm::panel
