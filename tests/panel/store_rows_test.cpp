// The store's rows: migration from the one-row layout, export and import,
// histories held partly in memory, files that are not ours, and what a
// failed commit or a kill leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "panel/fleet_store_fixture.h"
#include "panel/store/accounts.h"
#include "panel/store/heartbeat.h"
#include "panel/store/history.h"
#include "panel/store/nodes.h"
#include "panel/store/persist.h"
#include "panel/store/rule_store.h"
#include "panel/store/sample_rows.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"
#include "panel/store_test_doc.h"

namespace fm::panel {
namespace {

namespace fs = std::filesystem;
using testing::DocumentAtCaps;
using testing::FleetStoreTest;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/fm-rows-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs SQL on a file with a plain connection; returns the first column of
// the first row as text ("" when none) or "error: ..." on failure.
std::string Sql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return "error: open";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    out = std::string("error: ") + sqlite3_errmsg(db);
  } else {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(stmt, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    } else if (rc != SQLITE_DONE) {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

void WriteOneRowDatabase(const std::string& db_path, const std::string& doc,
                         const std::string& extra_sql = "") {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  std::string schema =
      "PRAGMA journal_mode=WAL; CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT NOT NULL, updated_at "
      "TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);" +
      extra_sql;
  ASSERT_EQ(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO kv(k, v) VALUES('data', ?)", -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, doc.data(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

mode_t Mode(const std::string& p) {
  struct stat st;
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

const Time kT0 = Time::FromUnix(1700000000, 123456789);
// The schema version a file has once opened.
const std::string kSchemaVersion = std::to_string(schema::kVersion);

// What the one-row layout held for a document: the whole document indented.
std::string OneRowText(const Data& d) { return *json::Encode(d, /*indent=*/true); }

TEST(StoreMigration, OneRowDatabaseAtCapsBecomesRowsExportingTheSameBytes) {
  TempDir tmp;
  const std::string db = tmp.path() + "/ferrymesh.db";
  const Data doc = DocumentAtCaps(kT0);
  const std::string text = OneRowText(doc);
  WriteOneRowDatabase(db, text);

  FakeClock clock(kT0.Add(std::chrono::hours(3)));
  auto opened = OpenStore(db, "admin", "", clock);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->generated_password, "");  // users came along: no bootstrap
  EXPECT_EQ(*json::Encode(Snapshot(*opened->store), true), text);
  auto exported = ExportDocument(db);
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(*exported, text);
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM sqlite_master WHERE name = 'kv'"), "0");
  EXPECT_EQ(Sql(db, "SELECT v FROM meta WHERE k = 'schema_version'"), kSchemaVersion);
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM counter_samples"), std::to_string(2 * 2 * 2 * 240));
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM events"), "2000");

  // A reopened store reads the rows and keeps trimming at the caps.
  opened->store.reset();
  auto again = OpenStore(db, "admin", "", clock);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*ExportDocument(db), text);
  AgentHeartbeatRequest hb;
  hb.node_id = "nod_0";
  hb.counters = {RuleCounter{"rul_0_0", "tcp", 1, 2, {}}};
  hb.rule_reports = {
      RuleApplyReport{.rule_id = "rul_0_0", .state = "applied", .target_ip = "192.0.2.200"}};
  ASSERT_TRUE(UpdateHeartbeat(*again->store, "198.51.100.1", hb));
  ASSERT_TRUE(Login(*again->store, "nobody", "x", "").message.size());
  Data d = Snapshot(*again->store);
  EXPECT_EQ(d.metric_history.at("nod_0").size(), 240u);
  EXPECT_EQ(d.metric_history.at("nod_0").back().at, clock.Now());
  EXPECT_EQ(d.metric_history.at("nod_0").front().at, doc.metric_history.at("nod_0")[1].at);
  EXPECT_EQ(d.counter_history.at("rul_0_0|tcp").size(), 240u);
  EXPECT_EQ(d.counter_history.at("rul_0_0|tcp").back().packets, 1u);
  EXPECT_EQ(d.target_history.at("rul_0_0").size(), 50u);
  EXPECT_EQ(d.target_history.at("rul_0_0").back().target_ip, "192.0.2.200");
  EXPECT_EQ(d.events.size(), 2000u);
  EXPECT_EQ(d.events.back().action, "auth.failed");
  EXPECT_EQ(d.events.front().id, "evt_1");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM metric_samples WHERE k = 'nod_0'"), "240");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM target_samples WHERE k = 'rul_0_0'"), "50");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM events"), "2000");
  // The export is the document with the heartbeat's chart buckets after it.
  const std::string with_buckets = *ExportDocument(db);
  const std::string doc_text = *json::Encode(d, true);
  ASSERT_TRUE(doc_text.ends_with("\n}"));
  EXPECT_TRUE(with_buckets.starts_with(doc_text.substr(0, doc_text.size() - 2) +
                                       ",\n  \"chart_buckets\": {"));
  Data back;
  ASSERT_TRUE(json::Decode(with_buckets, back));
  EXPECT_EQ(*json::Encode(back, true), doc_text);
}

TEST(StoreMigration, LegacyJsonDocumentBecomesRows) {
  TempDir tmp;
  const Data doc = DocumentAtCaps(kT0, 1, 1);
  const std::string text = OneRowText(doc);
  { std::ofstream(tmp.path() + "/ferrymesh.json") << text; }
  auto opened = OpenStore(tmp.path() + "/ferrymesh.db", "admin", "");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*ExportDocument(tmp.path() + "/ferrymesh.db"), text);
}

// A migration that cannot complete leaves the old file's data as it was.
TEST(StoreMigration, FailureLeavesTheOldDataUntouched) {
  TempDir tmp;
  const std::string db = tmp.path() + "/ferrymesh.db";
  const std::string text = OneRowText(DocumentAtCaps(kT0, 1, 1));
  // A table in the way: the rows of users cannot be written into it.
  WriteOneRowDatabase(db, text, "CREATE TABLE users (x INTEGER NOT NULL);");
  auto opened = OpenStore(db, "admin", "");
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().message().starts_with("migrate " + db + ": "))
      << opened.error().message();
  EXPECT_EQ(Sql(db, "SELECT v FROM kv WHERE k = 'data'"), text);
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM sqlite_master WHERE name = 'meta'"), "0");
  EXPECT_EQ(*ExportDocument(db), text);
}

TEST(StoreFiles, CorruptOrForeignFileFailsWithItsNameAndIsNotTouched) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* want;
  };
  const Case cases[] = {
      {"garbage", [](const std::string& p) { std::ofstream(p) << std::string(8192, 'x'); },
       "file is not a database"},
      {"foreign database",
       [](const std::string& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE things (a); INSERT INTO things VALUES (1);", nullptr,
                      nullptr, nullptr);
         sqlite3_close(db);
       },
       "not a FerryMesh database"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string db = tmp.path() + "/ferrymesh.db";
    c.make(db);
    const std::string before = ReadFile(db);
    auto opened = OpenStore(db, "admin", "");
    ASSERT_FALSE(opened) << c.name;
    const std::string msg = opened.error().message();
    EXPECT_NE(msg.find(db), std::string::npos) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    EXPECT_TRUE(ReadFile(db) == before) << c.name;
    EXPECT_FALSE(ExportDocument(db)) << c.name;
  }
}

TEST(StoreExport, ImportRoundTripAndRefusal) {
  TempDir a, b;
  const std::string db_a = a.path() + "/ferrymesh.db";
  const std::string db_b = b.path() + "/ferrymesh.db";
  const std::string text = OneRowText(DocumentAtCaps(kT0, 2, 1));
  ASSERT_TRUE(ImportDocument(db_a, text));
  EXPECT_EQ(Mode(db_a), 0600u);
  auto out = ExportDocument(db_a);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, text);
  ASSERT_TRUE(ImportDocument(db_b, *out));
  EXPECT_EQ(*ExportDocument(db_b), text);

  auto again = ImportDocument(db_a, text);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("already exists"), std::string::npos);
  TempDir c;
  auto bad = ImportDocument(c.path() + "/ferrymesh.db", "{\"users\": 5}");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(fs::exists(c.path() + "/ferrymesh.db"));

  // The imported file opens as a panel store holding the document.
  auto opened = OpenStore(db_b, "admin", "");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*json::Encode(Snapshot(*opened->store), true), text);
}

void ExpectLoadMatchesRows(const std::string& db);

// How the sample rows of older files are stored: as JSON before version 3,
// as packed text in version 3.
enum class OldRows { Json, PackedText };

// Rewrites every sample row of a file as a file of that older version held
// it, and marks the file as of that version.
void WriteSamplesAs(const std::string& db_path, const Data& d, OldRows form) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  auto rewrite = [&](const char* table, const auto& lists) {
    const std::string sql =
        std::string("UPDATE ") + table + " SET v = ?1 WHERE k = ?2 AND seq = ?3";
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    for (const auto& [key, list] : lists) {
      for (size_t i = 0; i < list.size(); ++i) {
        const std::string v =
            form == OldRows::Json ? *json::Encode(list[i]) : *TextSampleRow(key, list[i]);
        sqlite3_bind_text(stmt, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 3, static_cast<int64_t>(i + 1));
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        ASSERT_EQ(sqlite3_changes(db), 1) << table << " " << key << " " << i;
        sqlite3_reset(stmt);
      }
    }
    sqlite3_finalize(stmt);
  };
  rewrite("metric_samples", d.metric_history);
  rewrite("counter_samples", d.counter_history);
  rewrite("target_samples", d.target_history);
  const std::string version = form == OldRows::Json ? "2" : "3";
  ASSERT_EQ(
      sqlite3_exec(
          db, ("UPDATE meta SET v = '" + version + "' WHERE k = 'schema_version'; COMMIT").c_str(),
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
}

// The count of a sample table's rows in JSON, in packed text and in the
// binary form, as "json/text/binary".
std::string RowForms(const std::string& db, const std::string& table) {
  return Sql(db,
             "SELECT count(*) FILTER (WHERE substr(v, 1, 1) = '{') || '/' || "
             "count(*) FILTER (WHERE v >= ' ' AND substr(v, 1, 1) <> '{') || '/' || "
             "count(*) FILTER (WHERE v < ' ') FROM " +
                 table);
}

// A file whose samples are JSON rows (as every file before packed samples)
// or packed text (version 3) opens, has its samples packed in the binary
// form in the upgrade, and exports the same bytes before and after; samples
// that cannot be packed keep their JSON.
TEST(StoreMigration, OlderSampleRowsArePackedExportingTheSameBytes) {
  for (OldRows form : {OldRows::Json, OldRows::PackedText}) {
    SCOPED_TRACE(form == OldRows::Json ? "json rows" : "packed text rows");
    TempDir tmp;
    const std::string db = tmp.path() + "/ferrymesh.db";
    Data doc = DocumentAtCaps(kT0, 2, 2);
    // A sample that stays JSON: one filed under another rule's key. Samples
    // the text form could not pack (a host with its separator) and times
    // with a zone offset and none, fractions and negative numbers.
    auto& counters = doc.counter_history.begin()->second;
    counters[5].rule_id = "rul_elsewhere";
    doc.target_history.begin()->second.back().target_host = "a,b.example";
    doc.metric_history.begin()->second[3].at = kT0.WithOffset(8 * 3600);
    doc.metric_history.begin()->second[4].metrics.load1 = 0.1 + 0.2;
    doc.metric_history.begin()->second[5].metrics.forwarding_rule_count = -3;
    doc.metric_history.begin()->second[6].at = kT0.WithOffset(-5 * 3600 - 1800);
    ASSERT_TRUE(ImportDocument(db, OneRowText(doc)));
    const size_t metric_rows = 2 * 240, counter_rows = 2 * 2 * 2 * 240, target_rows = 2 * 2 * 50;
    EXPECT_EQ(RowForms(db, "metric_samples"), "0/0/" + std::to_string(metric_rows));
    EXPECT_EQ(RowForms(db, "counter_samples"), "1/0/" + std::to_string(counter_rows - 1));
    EXPECT_EQ(RowForms(db, "target_samples"), "0/0/" + std::to_string(target_rows));
    const std::string packed_export = *ExportDocument(db);
    EXPECT_EQ(packed_export, OneRowText(doc));
    const std::string binary_size =
        Sql(db, "SELECT sum(length(CAST(v AS BLOB))) FROM counter_samples");

    WriteSamplesAs(db, doc, form);
    ASSERT_EQ(Sql(db, "SELECT count(*) FROM metric_samples WHERE v < ' '"), "0");
    auto before = ExportDocument(db);
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_EQ(*before, packed_export);
    const std::string old_size =
        Sql(db, "SELECT sum(length(CAST(v AS BLOB))) FROM counter_samples");

    FakeClock clock(kT0.Add(std::chrono::hours(3)));
    {
      auto opened = OpenStore(db, "admin", "", clock);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(*json::Encode(Snapshot(*opened->store), true), OneRowText(doc));
    }
    EXPECT_EQ(Sql(db, "SELECT v FROM meta WHERE k = 'schema_version'"), kSchemaVersion);
    EXPECT_EQ(RowForms(db, "metric_samples"), "0/0/" + std::to_string(metric_rows));
    EXPECT_EQ(RowForms(db, "counter_samples"), "1/0/" + std::to_string(counter_rows - 1));
    EXPECT_EQ(RowForms(db, "target_samples"), "0/0/" + std::to_string(target_rows));
    EXPECT_EQ(Sql(db, "SELECT sum(length(CAST(v AS BLOB))) FROM counter_samples"), binary_size);
    // Binary rows are under half the packed text and under a fourth of JSON.
    EXPECT_LT(std::stoll(binary_size) * (form == OldRows::Json ? 4 : 2), std::stoll(old_size));
    EXPECT_EQ(*ExportDocument(db), packed_export);
    ExpectLoadMatchesRows(db);
  }
}

// Malformed binary rows are refused when read, never misread: every
// truncation of a packed row of each kind, and a row with bytes left over.
TEST(SampleRows, TruncatedOrPaddedBinaryRowsAreRefused) {
  NodeMetricSample m{kT0.WithOffset(3600), {}};
  m.metrics.load1 = 1.5;
  m.metrics.memory_total = 1ULL << 40;
  m.metrics.forwarding_rule_count = -7;
  RuleCounterSample c{kT0, "rul_a", "tcp", 300, 1ULL << 62};
  TargetIPSample t{kT0, "rul_a", "a,b.example", "10.0.0.1"};
  // A target row's host is its last bytes, so cutting into the host gives
  // another host: only cuts into the time and address are malformed there.
  auto check = [](const std::string& key, const auto& sample, const Time& at, size_t host_size) {
    using S = std::decay_t<decltype(sample)>;
    auto row = SampleRow(key, sample);
    ASSERT_TRUE(row);
    ASSERT_TRUE(IsBinarySample(*row));
    S back;
    ASSERT_TRUE(ReadPackedSample(key, *row, back));
    EXPECT_EQ(*json::Encode(back), *json::Encode(sample));
    EXPECT_EQ(PackedSampleTime(*row), at);
    for (size_t n = 1; n < row->size() - host_size; ++n) {
      S cut;
      EXPECT_FALSE(ReadPackedSample(key, row->substr(0, n), cut)) << key << " cut at " << n;
    }
    if (host_size == 0) {
      S padded;
      EXPECT_FALSE(ReadPackedSample(key, *row + '\x01', padded)) << key;
    }
  };
  check("nod_a", m, m.at, 0);
  check("rul_a|tcp", c, c.at, 0);
  check("rul_a", t, t.resolved_at, t.target_host.size());
}

// Export carries the chart buckets and import puts them back: the imported
// panel holds the same bucket rows and exports the same bytes.
TEST_F(FleetStoreTest, ChartBucketsTravelWithExportAndImport) {
  std::string node = AddNode("edge");
  ForwardRule rule = AddRule(node);
  for (int i = 0; i < 5; ++i) {
    AgentHeartbeatRequest hb;
    hb.node_id = node;
    hb.metrics.load1 = 0.5 * i;
    hb.metrics.memory_total = 1000;
    hb.metrics.memory_used = 100u * static_cast<uint64_t>(i);
    hb.counters = {RuleCounter{
        rule.id, "tcp", 100u * static_cast<uint64_t>(i), 9000u * static_cast<uint64_t>(i), {}}};
    ASSERT_TRUE(UpdateHeartbeat(*store_, "198.51.100.1", hb));
    clock_.Advance(std::chrono::minutes(7));
  }
  const std::string all_rules =
      "SELECT count(*) || ':' || group_concat(rule_id || ',' || span || ',' || start || ',' || "
      "tcp_bytes || ',' || tcp_packets, ';') FROM (SELECT * FROM rule_traffic_buckets ORDER BY 1, "
      "2, 3)";
  const std::string all_nodes =
      "SELECT count(*) || ':' || group_concat(node_id || ',' || span || ',' || start || ',' || "
      "samples || ',' || load1_milli_sum || ',' || memory_used_max, ';') FROM (SELECT * FROM "
      "node_metric_buckets ORDER BY 1, 2, 3)";
  const std::string rules_before = Sql(db_path_, all_rules);
  const std::string nodes_before = Sql(db_path_, all_nodes);
  ASSERT_FALSE(rules_before.starts_with("0:")) << rules_before;
  ASSERT_FALSE(nodes_before.starts_with("0:")) << nodes_before;

  auto text = ExportDocument(db_path_);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_NE(text->find("\"chart_buckets\""), std::string::npos);
  Data decoded;
  ASSERT_TRUE(json::Decode(*text, decoded)) << "the export stays one JSON document";

  TempDir other;
  const std::string imported = other.path() + "/ferrymesh.db";
  ASSERT_TRUE(ImportDocument(imported, *text));
  EXPECT_EQ(Sql(imported, all_rules), rules_before);
  EXPECT_EQ(Sql(imported, all_nodes), nodes_before);
  EXPECT_EQ(*ExportDocument(imported), *text);

  // A malformed bucket member refuses the import and leaves no file.
  TempDir bad;
  std::string broken = *text;
  broken.replace(broken.find("\"rule_traffic_buckets\""), 22, "\"rule_traffic_bucketz\"");
  auto refused = ImportDocument(bad.path() + "/ferrymesh.db", broken);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("unknown table"), std::string::npos);
  EXPECT_FALSE(fs::exists(bad.path() + "/ferrymesh.db"));
}

// Export reads a consistent document while another connection writes.
TEST(StoreExport, ReadableWhileTheStoreWrites) {
  TempDir tmp;
  const std::string db = tmp.path() + "/ferrymesh.db";
  FakeClock clock(kT0);
  auto opened = OpenStore(db, "admin", "pw", clock);
  ASSERT_TRUE(opened);
  Store& s = *opened->store;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Fewer tokens than the event cap, so every token keeps its event.
    for (int i = 0; !stop.load() && i < 1500; ++i) {
      (void)CreateNodeToken(s, "t" + std::to_string(i), 1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto text = ExportDocument(db);
    ASSERT_TRUE(text) << text.error().message();
    Data d;
    ASSERT_TRUE(json::Decode(*text, d));
    // Each token and its event are one commit: both or neither.
    size_t token_events = 0;
    for (const auto& e : d.events) token_events += e.action == "node_token.create";
    EXPECT_EQ(d.node_tokens.size(), token_events);
  }
  stop = true;
  writer.join();
}

class StoreTails : public FleetStoreTest {};

// A scoped read (one node's or rule's diagnosis) copies just the lists of
// the nodes and rules it names, exactly as the whole read narrowed to them:
// a rule's counter lists are the keys whose text before the last '|' is
// its id, whatever other keys share a prefix with it.
TEST_F(StoreTails, ScopedSnapshotsHoldJustTheNamedLists) {
  const Time t = clock_.Now();
  const std::vector<std::string> keys = {"r1|tcp", "r1|udp", "r1|x|tcp", "r10|tcp",
                                         "r1",     "r1|x",   "r2|tcp",   "r|1"};
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    for (const char* node : {"n1", "n2", "n10"}) {
      d.metric_history[node] = {NodeMetricSample{t, {}},
                                NodeMetricSample{t.Add(std::chrono::seconds(30)), {}}};
    }
    for (const std::string& key : keys) {
      const std::string rule = key.substr(0, key.rfind('|'));
      d.counter_history[key] = {
          RuleCounterSample{t, rule, "tcp", 1, 2},
          RuleCounterSample{t.Add(std::chrono::seconds(30)), rule, "tcp", 3, 4}};
    }
    for (const char* rule : {"r1", "r10", "r1|x", "r2"}) {
      d.target_history[rule] = {TargetIPSample{t, rule, "h", "10.0.0.1"}};
    }
  }));
  const Time cutoff = t.Add(-std::chrono::minutes(5));
  const auto whole = recentHistorySnapshots(*store_, cutoff);
  ASSERT_EQ(whole.counters.size(), keys.size());
  const HistoryScope scopes[] = {
      {{"n1"}, {"r1"}}, {{"n10", "n2"}, {"r1|x", "r10"}}, {{}, {"r|1", "r"}}, {{"none"}, {}}};
  for (const HistoryScope& only : scopes) {
    auto want = whole;
    std::erase_if(want.metrics, [&](const auto& kv) { return !only.nodes.contains(kv.first); });
    std::erase_if(want.targets, [&](const auto& kv) { return !only.rules.contains(kv.first); });
    std::erase_if(want.counters, [&](const auto& kv) {
      return !only.rules.contains(kv.first.substr(0, kv.first.rfind('|')));
    });
    auto got = recentHistorySnapshots(*store_, cutoff, nullptr, SIZE_MAX, &only);
    std::string name;
    for (const auto& k : only.nodes) name += k + " ";
    for (const auto& k : only.rules) name += "/" + k;
    EXPECT_EQ(*json::Encode(got.metrics), *json::Encode(want.metrics)) << name;
    EXPECT_EQ(*json::Encode(got.counters), *json::Encode(want.counters)) << name;
    EXPECT_EQ(*json::Encode(got.targets), *json::Encode(want.targets)) << name;
  }
}

// Memory keeps only recent samples; every read must still give what the
// whole lists give. Heartbeats come at uneven steps (the clock even goes
// back once), and the check runs before and after a reopen.
TEST_F(StoreTails, RecentSnapshotsEqualTheWholeListsRead) {
  std::string node = AddNode();
  ForwardRule rule = AddRule(node, 80);
  std::mt19937 rng(7);
  const int steps[] = {1, 5, 30, 30, 30, 200, 30, 400, 2, 2, 30, 900};
  auto check = [&](const char* when) {
    const Time now = clock_.Now();
    auto full = historySnapshots(*store_);
    for (int back : {0, 10, 60, 300, 301, 600, 3600, 100000}) {
      const Time cutoff = now.Add(-std::chrono::seconds(back));
      auto recent = recentHistorySnapshots(*store_, cutoff);
      for (const auto& [key, list] : full.metrics) {
        size_t i = list.size();
        while (i > 0 && !(list[i - 1].at < cutoff)) --i;
        i = std::min(i, list.size() >= 2 ? list.size() - 2 : 0);
        std::vector<NodeMetricSample> want(list.begin() + static_cast<long>(i), list.end());
        EXPECT_EQ(*json::Encode(recent.metrics.at(key)), *json::Encode(want))
            << when << " metrics back " << back;
      }
      for (const auto& [key, list] : full.counters) {
        size_t i = list.size();
        while (i > 0 && !(list[i - 1].at < cutoff)) --i;
        i = std::min(i, list.size() >= 2 ? list.size() - 2 : 0);
        std::vector<RuleCounterSample> want;
        if (list.size() - i >= 2) {
          want = {list[i], list.back()};
        } else {
          want.assign(list.begin() + static_cast<long>(i), list.end());
        }
        EXPECT_EQ(*json::Encode(recent.counters.at(key)), *json::Encode(want))
            << when << " counters back " << back;
      }
      EXPECT_EQ(*json::Encode(recent.targets), *json::Encode(full.targets)) << when;
    }
  };
  for (int i = 0; i < 300; ++i) {
    clock_.Advance(std::chrono::seconds(steps[rng() % std::size(steps)]));
    if (i == 150) clock_.Advance(-std::chrono::seconds(1000));
    AgentHeartbeatRequest hb;
    hb.node_id = node;
    hb.metrics.load1 = i;
    hb.counters = {RuleCounter{rule.id, "tcp", static_cast<uint64_t>(i), 1, {}}};
    hb.rule_reports = {RuleApplyReport{
        .rule_id = rule.id, .state = "applied", .target_ip = "10.0.0." + std::to_string(i % 70)}};
    ASSERT_TRUE(UpdateHeartbeat(*store_, "198.51.100.1", hb));
    if (i % 37 == 0) check("running");
  }
  check("running");
  store_.reset();
  auto opened = OpenStore(db_path_, "admin", "", clock_);
  ASSERT_TRUE(opened);
  store_ = std::move(opened->store);
  check("reopened");
}

TEST_F(StoreTails, OnlyTcpAndUdpCountersAreTaken) {
  std::string node = AddNode();
  ForwardRule rule = AddRule(node, 80);
  AgentHeartbeatRequest hb;
  hb.node_id = node;
  for (const char* p : {"tcp", "udp", "icmp", "TCP", "", "tcp|x", "sctp"}) {
    hb.counters.push_back(RuleCounter{rule.id, p, 1, 2, {}});
  }
  ASSERT_TRUE(UpdateHeartbeat(*store_, "198.51.100.1", hb));
  Data d = StoredData();
  std::set<std::string> keys;
  for (const auto& [k, c] : d.counters) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{rule.id + "|tcp", rule.id + "|udp"}));
  EXPECT_EQ(d.counter_history.size(), 2u);
}

Data ReadDocumentOf(const std::string& db) {
  Data d;
  auto text = ExportDocument(db);
  EXPECT_TRUE(text) << text.error().message();
  if (text) EXPECT_TRUE(json::Decode(*text, d));
  return d;
}

// What a load gives for one list, from the whole list as stored: its count,
// numbers and gaps, and the newest samples memory keeps (those of the newest
// window of the newest 64, at least two; of the whole list when all 64
// lie in the window), with the time of the newest one left out.
struct TailWant {
  int64_t count = 0, next_seq = 0;
  bool holes = false;
  size_t kept = 0;
  Time dropped_at;
};

template <class S>
TailWant WantTail(const std::string& db, const std::string& table, const std::string& key,
                  const std::vector<S>& list, size_t cap, Duration window) {
  TailWant w;
  const std::string where = " FROM " + table + " WHERE k = '" + key + "'";
  w.count = std::stoll(Sql(db, "SELECT count(*)" + where));
  w.next_seq = std::stoll(Sql(db, "SELECT max(seq)" + where)) + 1;
  w.holes = w.count != w.next_seq - std::stoll(Sql(db, "SELECT min(seq)" + where));
  auto shrink = [&](size_t from) {
    const size_t n = list.size() - from;
    size_t drop = n > cap ? n - cap : 0;
    if (window > Duration::zero()) {
      const Time horizon = SampleTime(list.back()).Add(-window);
      while (n - drop > 2 && SampleTime(list[from + drop]) < horizon) ++drop;
    }
    w.kept = n - drop;
    w.dropped_at = drop > 0 ? SampleTime(list[from + drop - 1]) : Time{};
    return drop > 0;
  };
  if (window > Duration::zero() && list.size() > 64 && shrink(list.size() - 64)) return w;
  shrink(0);
  return w;
}

template <class T>
void ExpectTail(const T& got, const TailWant& want, const std::string& what) {
  EXPECT_EQ(got.count, want.count) << what;
  EXPECT_EQ(got.next_seq, want.next_seq) << what;
  EXPECT_EQ(got.holes, want.holes) << what;
  EXPECT_EQ(got.recent.size(), want.kept) << what;
  EXPECT_EQ(got.dropped_at, want.dropped_at) << what;
}

// Loads the file through a connection of its own and checks every tail
// against the whole lists stored.
void ExpectLoadMatchesRows(const std::string& db) {
  auto conn = SqliteDB::Open(db, /*read_only=*/true, /*create=*/false);
  ASSERT_TRUE(conn) << conn.error().message();
  auto doc = LoadDoc(*conn);
  ASSERT_TRUE(doc) << doc.error().message();
  Data whole;
  ASSERT_TRUE(ReadHistories(*conn, whole));
  ASSERT_EQ(doc->metric_tails.size(), whole.metric_history.size());
  for (const auto& [k, list] : whole.metric_history) {
    const auto& t = doc->metric_tails.at(k);
    ExpectTail(t, WantTail(db, "metric_samples", k, list, kMetricHistoryCap, kMemoryTailWindow),
               "metrics " + k);
    const std::vector<NodeMetricSample> newest(list.end() - static_cast<long>(t.recent.size()),
                                               list.end());
    EXPECT_EQ(*json::Encode(t.recent), *json::Encode(newest)) << k;
  }
  ASSERT_EQ(doc->counter_tails.size(), whole.counter_history.size());
  for (const auto& [k, list] : whole.counter_history) {
    const auto& t = doc->counter_tails.at(k);
    ExpectTail(t, WantTail(db, "counter_samples", k, list, kCounterHistoryCap, kMemoryTailWindow),
               "counters " + k);
    std::vector<RuleCounterSample> got;
    for (const auto& p : t.recent) got.push_back(p.ToSample(k));
    const std::vector<RuleCounterSample> newest(list.end() - static_cast<long>(got.size()),
                                                list.end());
    EXPECT_EQ(*json::Encode(got), *json::Encode(newest)) << k;
  }
  ASSERT_EQ(doc->target_tails.size(), whole.target_history.size());
  for (const auto& [k, list] : whole.target_history) {
    const auto& t = doc->target_tails.at(k);
    ExpectTail(t, WantTail(db, "target_samples", k, list, SIZE_MAX, Duration::zero()),
               "targets " + k);
    EXPECT_EQ(*json::Encode(t.Samples(k)), *json::Encode(list)) << k;
  }
}

// Lists of every shape a load meets: a single sample, two far apart, dense
// ones whose newest 64 all lie in the memory window, one longer than its
// cap, clock steps back (one inside the newest 64), and sample texts beside
// the plain ones (escapes, non-ASCII, an offset, a count of 20 digits).
TEST(StoreLoad, TailsOfEveryShapeMatchTheStoredLists) {
  TempDir tmp;
  const std::string db = tmp.path() + "/ferrymesh.db";
  Data doc = DocumentAtCaps(kT0, 2, 2);
  auto metrics_at = [&](std::vector<int64_t> secs) {
    std::vector<NodeMetricSample> out;
    for (int64_t s : secs) out.push_back({kT0.Add(std::chrono::seconds(s)), {}});
    return out;
  };
  auto counters_at = [&](const std::string& rule, std::vector<int64_t> secs) {
    std::vector<RuleCounterSample> out;
    for (size_t i = 0; i < secs.size(); ++i) {
      out.push_back({kT0.Add(std::chrono::seconds(secs[i])), rule, "tcp", i, 1500 * i});
    }
    return out;
  };
  auto steps = [](size_t n, int64_t step) {
    std::vector<int64_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<int64_t>(i) * step);
    return out;
  };
  doc.metric_history["nod_single"] = metrics_at({5});
  doc.metric_history["nod_pair"] = metrics_at({0, 100000});
  doc.metric_history["nod_dense"] = metrics_at(steps(200, 1));
  doc.metric_history["nod_over_cap"] = metrics_at(steps(300, 1));
  auto back = steps(100, 30);
  back[36] = back[99];  // the oldest of the newest 64 lies in the window
  doc.metric_history["nod_back_inside"] = metrics_at(back);
  auto back_early = steps(240, 30);
  back_early[200] = 0;  // one old sample amid the window
  doc.counter_history["rul_0_0|tcp"] = counters_at("rul_0_0", back_early);
  doc.counter_history["rul_0_1|tcp"] = counters_at("rul_0_1", steps(240, 2));
  auto& odd = doc.counter_history["rul_1_0|tcp"];
  odd = counters_at("rul_1_0", steps(20, 30));
  odd[19].rule_id = "rul_1_0 \"quoted\"";  // filed under another key
  odd[18].packets = UINT64_MAX;
  odd[17].at = odd[17].at.WithOffset(8 * 3600);
  odd[16].protocol = "t\xc3\xa9p";
  doc.target_history["rul_0_0"][10].target_host = "back\\end";
  ASSERT_TRUE(ImportDocument(db, OneRowText(doc)));
  ExpectLoadMatchesRows(db);
  // The store itself loads the same.
  FakeClock clock(kT0.Add(std::chrono::hours(3)));
  auto opened = OpenStore(db, "admin", "", clock);
  ASSERT_TRUE(opened) << opened.error().message();
  // (not EXPECT_EQ: a failure would diff two documents of many lines)
  EXPECT_TRUE(*json::Encode(Snapshot(*opened->store), true) == OneRowText(doc));
}

// Deleting a rule deletes its samples filed under other rules' keys, which
// leaves gaps amid those lists. A load must count such a list (its oldest
// and newest numbers overstate it), or trimming at the cap would drop too
// many samples; and a list whose times fall must be read as before. A file
// of schema version 1 never marked either: it is read whole once when
// opened.
TEST(StoreLoad, ListsWithGapsKeepTheirCountAcrossReopensAndTheUpgrade) {
  for (bool version_one : {false, true}) {
    SCOPED_TRACE(version_one ? "file of version 1" : "current file");
    TempDir tmp;
    const std::string db = tmp.path() + "/ferrymesh.db";
    const std::string key = "rul_0_0|tcp";
    Data doc = DocumentAtCaps(kT0, 1, 2);
    // The list is one past its cap, one sample of rul_0_1 amid it.
    auto& list = doc.counter_history[key];
    list.insert(list.begin() + 100, RuleCounterSample{list[99].at.Add(std::chrono::seconds(15)),
                                                      "rul_0_1", "tcp", 7, 8});
    // And a metric sample as new as the newest, among the newest 64.
    auto& metrics = doc.metric_history.at("nod_0");
    metrics[200].at = metrics.back().at;
    ASSERT_TRUE(ImportDocument(db, OneRowText(doc)));
    FakeClock clock(kT0.Add(std::chrono::hours(3)));
    auto count = [&] {
      return Sql(db, "SELECT count(*) FROM counter_samples WHERE k = '" + key + "'");
    };
    auto beat = [&](uint64_t packets) {
      auto opened = OpenStore(db, "admin", "", clock);
      ASSERT_TRUE(opened) << opened.error().message();
      clock.Advance(std::chrono::seconds(30));
      AgentHeartbeatRequest hb;
      hb.node_id = "nod_0";
      hb.counters = {RuleCounter{"rul_0_0", "tcp", packets, 1, {}}};
      ASSERT_TRUE(UpdateHeartbeat(*opened->store, "198.51.100.1", hb));
    };
    {
      auto opened = OpenStore(db, "admin", "", clock);
      ASSERT_TRUE(opened) << opened.error().message();
      const User admin = Snapshot(*opened->store).users.at("usr_admin");
      ASSERT_TRUE(DeleteRule(*opened->store, admin, "rul_0_1", "127.0.0.1"));
    }
    EXPECT_EQ(count(), "240");
    EXPECT_EQ(Sql(db, "SELECT max(seq) FROM counter_samples WHERE k = '" + key + "'"), "241");
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM sample_gaps"), "1");
    EXPECT_EQ(Sql(db, "SELECT tbl || ' ' || k FROM sample_disorder"), "metric_samples nod_0");
    if (version_one) {
      EXPECT_EQ(Sql(db, "DELETE FROM sample_gaps"), "");
      EXPECT_EQ(Sql(db, "DELETE FROM sample_disorder"), "");
      EXPECT_EQ(Sql(db, "UPDATE meta SET v = '1' WHERE k = 'schema_version'"), "");
    }
    { ASSERT_TRUE(OpenStore(db, "admin", "", clock)); }
    EXPECT_EQ(Sql(db, "SELECT tbl || ' ' || k FROM sample_disorder"), "metric_samples nod_0");
    ExpectLoadMatchesRows(db);
    for (uint64_t i = 1; i <= 3; ++i) {
      beat(i);
      EXPECT_EQ(count(), "240") << "beat " << i;
      ExpectLoadMatchesRows(db);
    }
    EXPECT_EQ(Sql(db, "SELECT v FROM meta WHERE k = 'schema_version'"), kSchemaVersion);
    EXPECT_EQ(Sql(db, "SELECT k FROM sample_gaps WHERE tbl = 'counter_samples'"), key);
    Data d = ReadDocumentOf(db);
    const auto& stored = d.counter_history.at(key);
    ASSERT_EQ(stored.size(), 240u);
    EXPECT_EQ(stored.back().packets, 3u);
    // The oldest three went, one by one (the sample amid the list is gone).
    EXPECT_EQ(*json::Encode(stored.front()), *json::Encode(list[3]));
  }
}

// A clock that jumps ahead and back leaves lists whose times fall: the
// store marks them as it appends, and a load reads them as it always did.
TEST_F(StoreTails, ListsWhoseClockSteppedBackLoadAsBefore) {
  std::string node = AddNode();
  ForwardRule rule = AddRule(node, 80);
  auto beat = [&](int i) {
    AgentHeartbeatRequest hb;
    hb.node_id = node;
    hb.metrics.load1 = i;
    hb.counters = {RuleCounter{rule.id, "tcp", static_cast<uint64_t>(i), 1, {}}};
    ASSERT_TRUE(UpdateHeartbeat(*store_, "198.51.100.1", hb));
  };
  for (int i = 0; i < 60; ++i) {
    clock_.Advance(std::chrono::seconds(30));
    beat(i);
  }
  EXPECT_EQ(Sql(db_path_, "SELECT count(*) FROM sample_disorder"), "0");
  clock_.Advance(std::chrono::seconds(3000));
  beat(60);
  clock_.Advance(-std::chrono::seconds(2970));
  for (int i = 61; i < 81; ++i) {
    clock_.Advance(std::chrono::seconds(30));
    beat(i);
  }
  EXPECT_EQ(Sql(db_path_, "SELECT group_concat(tbl, ' ') FROM sample_disorder"),
            "counter_samples metric_samples");
  store_.reset();
  ExpectLoadMatchesRows(db_path_);
}

// Dropping a list drops its marks: a list of the same key starts over
// without gaps, in order.
TEST(StoreLoad, DeletedListsLoseTheirMarks) {
  TempDir tmp;
  const std::string db = tmp.path() + "/ferrymesh.db";
  Data doc = DocumentAtCaps(kT0, 1, 2);
  doc.counter_history["rul_0_0|tcp"][5].rule_id = "rul_0_1";
  doc.counter_history["rul_0_0|tcp"][6].at = kT0;
  ASSERT_TRUE(ImportDocument(db, OneRowText(doc)));
  FakeClock clock(kT0.Add(std::chrono::hours(3)));
  auto opened = OpenStore(db, "admin", "", clock);
  ASSERT_TRUE(opened) << opened.error().message();
  const User admin = Snapshot(*opened->store).users.at("usr_admin");
  ASSERT_TRUE(DeleteRule(*opened->store, admin, "rul_0_1", "127.0.0.1"));
  EXPECT_EQ(Sql(db, "SELECT k FROM sample_gaps"), "rul_0_0|tcp");
  ASSERT_TRUE(DeleteRule(*opened->store, admin, "rul_0_0", "127.0.0.1"));
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM sample_gaps"), "0");
  EXPECT_EQ(Sql(db, "SELECT count(*) FROM sample_disorder"), "0");
  opened->store.reset();
  ExpectLoadMatchesRows(db);
}

class StoreSessions : public FleetStoreTest {};

TEST_F(StoreSessions, ExpiredSweptOldestEndBeyondTheCapAndUserAgentCut) {
  User other = admin_;
  other.id = "usr_other";
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.users[other.id] = other; }));
  auto stale = CreateSession(*store_, "", "", other);
  ASSERT_TRUE(stale);
  clock_.Advance(std::chrono::hours(25));

  std::vector<std::string> tokens;
  for (size_t i = 0; i < kMaxSessionsPerUser + 3; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    auto s = CreateSession(*store_, "", "", admin_);
    ASSERT_TRUE(s);
    tokens.push_back(s->token);
  }
  Data d = StoredData();
  EXPECT_EQ(d.sessions.size(), kMaxSessionsPerUser);  // the stale one of other is gone too
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(UserBySession(*store_, tokens[i]).has_value(), i >= 3) << i;
  }

  struct Case {
    const char* name;
    std::string agent;
    std::string want;
  };
  const std::string ascii(600, 'a');
  std::string cjk;
  while (cjk.size() < 600) cjk += "\xe4\xb8\xad";  // 3 bytes each; 512 is inside one
  const Case cases[] = {
      {"short", "curl/8", "curl/8"},
      {"exactly 512", ascii.substr(0, 512), ascii.substr(0, 512)},
      {"long", ascii, ascii.substr(0, 512)},
      {"cut at a character boundary", cjk, cjk.substr(0, 510)},
  };
  for (const auto& c : cases) {
    auto s = CreateSession(*store_, "", c.agent, admin_);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(StoredData().sessions.at(HashToken(s->token)).user_agent, c.want) << c.name;
  }
}

// kill -9 of a process in the middle of a write load: every change it
// acknowledged is there after the restart.
TEST(StoreCrash, KillNineLosesNoAcknowledgedChange) {
  TempDir tmp;
  const std::string db = tmp.path() + "/ferrymesh.db";
  {
    auto opened = OpenStore(db, "admin", "pw");
    ASSERT_TRUE(opened);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto opened = OpenStore(db, "admin", "pw");
    if (!opened) _exit(3);
    Store& s = *opened->store;
    User admin = ListUsers(s).at(0);
    auto tok = CreateNodeToken(s, "n", 1);
    AgentRegisterRequest req;
    req.token = tok->plain_token;
    auto reg = RegisterNode(s, "198.51.100.1", req);
    if (!reg) _exit(4);
    for (int i = 0;; ++i) {
      std::string line;
      if (i % 2 == 0) {
        ForwardRule r;
        r.name = "r";
        r.node_id = reg->node_id;
        r.protocol = "tcp";
        r.listen_port = 1 + i % 60000;
        r.target_host = "10.0.0.1";
        r.target_port = 80;
        auto saved = SaveRule(s, admin, r, "");
        if (!saved) _exit(5);
        line = "rule " + saved->id + "\n";
      } else {
        AgentHeartbeatRequest hb;
        hb.node_id = reg->node_id;
        hb.hostname = "h" + std::to_string(i);
        if (!UpdateHeartbeat(s, "198.51.100.1", hb)) _exit(6);
        line = "host " + hb.hostname + "\n";
      }
      if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(7);
    }
  }
  close(fds[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited " << WEXITSTATUS(status);
  std::string acked;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) acked.append(buf, static_cast<size_t>(n));
  close(fds[0]);

  std::istringstream lines(acked);
  std::set<std::string> rules;
  std::string last_host, kind, value;
  while (lines >> kind >> value) {
    if (kind == "rule") rules.insert(value);
    if (kind == "host") last_host = value;
  }
  ASSERT_GT(rules.size(), 5u);
  auto opened = OpenStore(db, "admin", "pw");
  ASSERT_TRUE(opened) << opened.error().message();
  Data d = Snapshot(*opened->store);
  for (const auto& id : rules) EXPECT_TRUE(d.rules.contains(id)) << id;
  ASSERT_EQ(d.nodes.size(), 1u);
  // The newest acknowledged heartbeat, or one after it that was stored but
  // not yet acknowledged.
  const std::string host = d.nodes.begin()->second.hostname;
  EXPECT_GE(std::stoi(host.substr(1)), std::stoi(last_host.substr(1)));
}

// A full disk: the change that failed is refused in memory too and stays
// refused after space returns and the panel restarts.
TEST(StoreCrash, FullDiskRefusesTheChangeForGood) {
  TempDir tmp;
  const std::string mnt = tmp.path() + "/small";
  fs::create_directory(mnt);
  if (geteuid() != 0 || mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "needs root to mount a small tmpfs";
  }
  struct Unmount {
    std::string p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string db = mnt + "/data/ferrymesh.db";
  FakeClock clock(kT0);
  std::string token;
  std::string user_id;
  {
    auto opened = OpenStore(db, "admin", "pw", clock);
    ASSERT_TRUE(opened);
    Store& s = *opened->store;
    User admin = ListUsers(s).at(0);
    auto u = CreateUser(s, admin, "olga", "password-123", "", "");
    ASSERT_TRUE(u);
    user_id = u->user.id;
    auto session = CreateSession(s, "", "", u->user);
    ASSERT_TRUE(session);
    token = session->token;
    {
      std::ofstream fill(mnt + "/fill", std::ios::binary);
      std::string block(64 * 1024, 'x');
      while (fill.write(block.data(), block.size())) {
      }
    }
    {
      std::ofstream fill(mnt + "/fill2", std::ios::binary);
      while (fill.put('x')) {
      }
    }
    auto r = UpdateUser(s, admin, user_id, "user", true, "");
    ASSERT_FALSE(r) << "the disk still had room";
    EXPECT_NE(r.error().message().find("full"), std::string::npos) << r.error().message();
    EXPECT_TRUE(UserBySession(s, token));
    EXPECT_FALSE(GetUserInternal(s, user_id)->disabled);
    fs::remove(mnt + "/fill");
    fs::remove(mnt + "/fill2");
  }
  auto opened = OpenStore(db, "admin", "pw", clock);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(UserBySession(*opened->store, token));
  EXPECT_FALSE(GetUserInternal(*opened->store, user_id)->disabled);
}

}  // namespace
}  // namespace fm::panel
