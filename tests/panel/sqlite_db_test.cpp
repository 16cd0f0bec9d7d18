// The row store's connection against a real file: checkpoints that keep
// the write-ahead log small while commits keep coming.
#include "panel/store/sqlite_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace fm::panel {
namespace {

namespace fs = std::filesystem;

TEST(SqliteCheckpoints, LogStartsOverUnderSteadyCommits) {
  char tmpl[] = "/tmp/fm-sqlite-ckpt-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/ferrymesh.db";
  {
    auto db = SqliteDB::Open(path);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(db->EnableWAL());
    ASSERT_TRUE(db->StartBackgroundCheckpoints());
    ChangeSet schema;
    schema.Exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT NOT NULL)");
    ASSERT_TRUE(db->Commit({&schema}));

    // About 12,000 pages of commits, a little apart, the way heartbeats
    // come: the background connection must copy the log back and let it
    // start over long before it nears the size at which a commit would
    // checkpoint by itself (20,000 pages).
    const std::string value(16 * 1024, 'x');
    uintmax_t largest = 0;
    std::error_code ec;
    for (int i = 0; i < 3000; ++i) {
      ChangeSet c;
      c.Put("t", "k" + std::to_string(i % 500), value + std::to_string(i));
      ASSERT_TRUE(db->Commit({&c}));
      if (i % 50 == 0) largest = std::max(largest, fs::file_size(path + "-wal", ec));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_LT(largest, 6000u * 4096u) << "the log never started over";

    int rows = 0;
    ASSERT_TRUE(
        db->Query("SELECT count(*) FROM t", {}, [&](const RowView& r) { rows = r.Int(0); }));
    EXPECT_EQ(rows, 500);
    ASSERT_TRUE(db->Close());
  }
  // Everything committed is there after reopening.
  auto again = SqliteDB::Open(path);
  ASSERT_TRUE(again) << again.error().message();
  std::string v;
  ASSERT_TRUE(again->Query("SELECT v FROM t WHERE k = 'k499'", {},
                           [&](const RowView& r) { v = std::string(r.Text(0)); }));
  EXPECT_EQ(v, std::string(16 * 1024, 'x') + "2999");
  (void)again->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fm::panel
