// Chart history over real HTTP on loopback with a real store on a fake
// clock: buckets written by heartbeats (across a counter reset), pruned as
// they age and with their rule, the ranges, and who may read what.
#include "panel/http/history_api.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/json.h"
#include "panel/http/server.h"
#include "panel/store/accounts.h"
#include "panel/store/heartbeat.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"
#include "test_http_client.h"

namespace fm::panel {
namespace {

constexpr std::string_view kPassword = "history-password-1";

// Bob owns rule rul_b on node alpha; carol owns rul_c on node gamma; node
// delta runs nobody's rule. The clock starts at a five-minute boundary.
class HistoryAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fm-history-api-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto opened = OpenStore(dir_ + "/ferrymesh.db", "root", std::string(kPassword), clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    // Only the account OpenStore made exists yet, so index 0 is root; it acts as the creator of
    // bob and carol.
    User root = ListUsers(*store_).at(0);
    for (const char* name : {"bob", "carol"}) {
      auto u = CreateUser(*store_, root, name, kPassword, "user", "127.0.0.1");
      ASSERT_TRUE(u) << u.error().message();
      users_[name] = u->user;
    }
    // Nodes and rules are written straight into the data through Mutate, with fixed ids the paths
    // below use; node delta gets no rule, so it is a node nobody but root has reason to see.
    ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
      for (const char* id : {"nod_alpha", "nod_gamma", "nod_delta"}) {
        Node n;
        n.id = id;
        n.name = id;
        d.nodes[n.id] = n;
      }
      auto add_rule = [&](const char* id, const char* owner, const char* node) {
        ForwardRule r;
        r.id = id;
        r.name = id;
        r.user_id = users_[owner].id;
        r.node_id = node;
        // Every heartbeat sends a tcp and a udp counter for the rule, and the tests read both
        // protocol columns back.
        r.protocol = "tcp+udp";
        r.listen_port = 9000;
        r.target_host = "10.0.0.1";
        r.target_port = 80;
        r.enabled = true;
        d.rules[r.id] = r;
      };
      add_rule("rul_b", "bob", "nod_alpha");
      add_rule("rul_c", "carol", "nod_gamma");
    }));

    ServerOptions o;
    // Port 0 lets the system pick a free port; Port() reads the bound one back for each request.
    o.addr = "127.0.0.1:0";
    o.web_dir = dir_;
    o.threads = 2;
    o.log = [](std::string_view) {};
    server_ = std::make_unique<Server>(store_.get(), std::move(o));
    ASSERT_TRUE(server_->Listen());
    // Listen runs first on this thread, so the port is known before any request; Serve then blocks
    // on its own thread until Stop.
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  // The server holds a raw pointer to the store, so it is stopped, joined and destroyed before the
  // store goes, and the directory is removed last.
  void TearDown() override {
    if (server_) {
      server_->Stop();
      thread_.join();
    }
    server_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Logs in with the shared password and an empty TOTP code, then keeps only the name=value part
  // of Set-Cookie: "s=abc; Path=/; HttpOnly" becomes "s=abc".
  test::HeaderList Session(std::string_view user) {
    std::string body = R"({"username":")" + std::string(user) + R"(","password":")" +
                       std::string(kPassword) + R"(","totp_code":""})";
    auto res = test::HttpDo(server_->Port(), "POST", "/api/auth/login", {}, body);
    EXPECT_EQ(res.status, 200) << res.body;
    std::string cookie = res.Header("Set-Cookie");
    return {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  }
  test::HttpResponse Get(std::string_view path, const test::HeaderList& session) {
    return test::HttpDo(server_->Port(), "GET", path, session);
  }

  // One heartbeat of node with cumulative tcp and udp byte counters of rule
  // (packets = bytes / 100, connections = bytes / 1000).
  void Heartbeat(const std::string& node, const std::string& rule, uint64_t tcp_bytes,
                 uint64_t udp_bytes, uint64_t net_in = 0) {
    // Load and conntrack are fixed at 0.25 and 10, which the node history test reads back as
    // load1_avg and conntrack_peak.
    AgentHeartbeatRequest req;
    req.node_id = node;
    req.metrics.load1 = 0.25;
    req.metrics.conntrack_count = 10;
    req.metrics.net_in = net_in;
    // Worked example: tcp_bytes 3000 gives 30 packets and 3 connections; udp 20 gives 0 of each by
    // integer division.
    for (auto [proto, bytes] : {std::pair{"tcp", tcp_bytes}, std::pair{"udp", udp_bytes}}) {
      RuleCounter c;
      c.rule_id = rule;
      c.protocol = proto;
      c.bytes = bytes;
      c.packets = bytes / 100;
      c.connections = bytes / 1000;
      req.counters.push_back(c);
    }
    // ASSERT_TRUE in a void helper returns only from the helper, so a failed heartbeat is reported
    // and the calling test carries on.
    auto v = UpdateHeartbeat(*store_, "203.0.113.9", req);
    ASSERT_TRUE(v) << v.error().message();
  }

  // Rows of a bucket table, read through a second connection to the file.
  int64_t CountRows(const std::string& sql) {
    // A separate read-only connection sees only what was committed to the file, not the store's
    // own in-memory state.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((dir_ + "/ferrymesh.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    int64_t n = -1;
    // n stays -1 when the query yields no row, so such a failure cannot pass as a count of 0.
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
  }

  std::string dir_;
  // 1700000100 is 300 × 5666667 but not a whole hour: its hourly bucket begins at 1699999200, so
  // both five-minute buckets of the first test share one hour.
  FakeClock clock_{Time::FromUnix(1700000100)};  // a multiple of 300
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::map<std::string, User> users_;
};

// The parsed reply: points by time, each a list of numbers (nullopt: null).
struct Series {
  // columns[0] is "time", while each point keeps the time apart from its values, so value i-1
  // belongs to column i.
  std::vector<std::string> columns;
  std::vector<std::pair<int64_t, std::vector<std::optional<double>>>> points;
  std::string range;
  int64_t step = 0;
};

// A tiny reader for the reply's fixed shape.
Series parseSeries(const std::string& body) {
  Series s;
  // Columns, range and step with the JSON reader; points by hand (mixed
  // numbers and nulls).
  auto find = [&](std::string_view key) { return body.find("\"" + std::string(key) + "\":"); };
  // find returns the offset of the quoted key and its colon; each offset below adds that key's
  // length to land on the value.
  size_t c = find("columns");
  size_t c_end = body.find(']', c);
  std::string cols = body.substr(c, c_end - c);
  // The search starts at 10, the length of "columns": (the key with its quotes and colon), so the
  // first quote found opens the first name; the names are then read in quote pairs up to the first
  // ']'.
  for (size_t q = cols.find('"', 10); q != std::string::npos;) {
    size_t e = cols.find('"', q + 1);
    s.columns.push_back(cols.substr(q + 1, e - q - 1));
    q = cols.find('"', e + 1);
  }
  // 9 is the length of "range":" (key, colon and opening quote), so r is the value's first
  // character; 7 for "step": works the same way.
  size_t r = find("range") + 9;
  s.range = body.substr(r, body.find('"', r) - r);
  s.step = std::stoll(body.substr(find("step") + 7));
  size_t p = find("points") + 10;  // past "points":[
  // Points are flat arrays with no nested brackets, so the next ']' ends each one; the loop stops
  // at the ']' that closes the list.
  while (body[p] == '[') {
    size_t end = body.find(']', p);
    std::string row = body.substr(p + 1, end - p - 1);
    std::vector<std::optional<double>> values;
    int64_t time = 0;
    size_t i = 0;
    bool first = true;
    // The test is <= so the last cell, which has no comma after it, is read once with comma set to
    // the row's end; i then passes the end and the loop stops.
    while (i <= row.size()) {
      size_t comma = row.find(',', i);
      if (comma == std::string::npos) comma = row.size();
      std::string cell = row.substr(i, comma - i);
      if (first) {
        time = std::stoll(cell);
        first = false;
      } else if (cell == "null") {
        values.push_back(std::nullopt);
      } else {
        values.push_back(std::stod(cell));
      }
      i = comma + 1;
    }
    s.points.emplace_back(time, std::move(values));
    p = end + 1;
    if (body[p] == ',') ++p;
  }
  return s;
}

double column(const Series& s, size_t point, std::string_view name) {
  // The loop starts at 1 to skip "time". A null value also comes back as -1, so expecting 0 tells
  // a zero apart from an empty bucket.
  for (size_t i = 1; i < s.columns.size(); ++i) {
    if (s.columns[i] == name) return s.points.at(point).second.at(i - 1).value_or(-1);
  }
  ADD_FAILURE() << "no column " << name;
  return -1;
}

TEST_F(HistoryAPITest, RuleTrafficAcrossACounterReset) {
  // t0 is the start of the first five-minute bucket; the second pair of heartbeats at t0+330 and
  // t0+360 falls in the bucket starting at t0+300.
  const int64_t t0 = clock_.Now().Unix();
  // Minute 0-5: 1000 then 3000 tcp bytes (cumulative); minute 5-10: the
  // agent restarts, counters begin again at 500, then 700. Udp moves 10 a
  // heartbeat.
  Heartbeat("nod_alpha", "rul_b", 1000, 10);
  clock_.Advance(seconds(30));
  Heartbeat("nod_alpha", "rul_b", 3000, 20);
  clock_.Advance(seconds(300));
  Heartbeat("nod_alpha", "rul_b", 500, 10);
  clock_.Advance(seconds(30));
  Heartbeat("nod_alpha", "rul_b", 700, 20);

  auto res = Get("/api/rules/rul_b/traffic?range=1h", Session("bob"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(res.body.find("\"rule_id\":\"rul_b\""), std::string::npos);
  Series s = parseSeries(res.body);
  EXPECT_EQ(s.range, "1h");
  EXPECT_EQ(s.step, 300);
  ASSERT_EQ(s.columns.front(), "time");
  // A 1h range at a step of 300 gives 12 points, and the last one is the bucket holding the
  // current time.
  ASSERT_EQ(s.points.size(), 12u);
  // The last two points are the two buckets; earlier ones are null.
  EXPECT_EQ(s.points[11].first, t0 + 300);
  EXPECT_EQ(s.points[10].first, t0);
  EXPECT_FALSE(s.points[9].second[0].has_value());
  // Bucket t0: the first heartbeat's 1000 counts whole, then 3000-1000 adds 2000, so 3000 in all;
  // udp 10 + 10 gives 20, and 3020 is their sum.
  EXPECT_EQ(column(s, 10, "tcp_bytes"), 3000);
  EXPECT_EQ(column(s, 10, "udp_bytes"), 20);
  EXPECT_EQ(column(s, 10, "bytes"), 3020);
  EXPECT_EQ(column(s, 10, "tcp_packets"), 30);
  EXPECT_EQ(column(s, 11, "tcp_bytes"), 700) << "500 after the reset, then 200 more";
  EXPECT_EQ(column(s, 11, "udp_bytes"), 20);
  // 700/100 = 7 tcp packets; udp 10 and 20 bytes give 0 packets each.
  EXPECT_EQ(column(s, 11, "packets"), 7);
  EXPECT_EQ(column(s, 10, "tcp_connections"), 3);
  EXPECT_EQ(column(s, 11, "connections"), 0) << "500 and 700 bytes: no whole thousand";

  // The hourly buckets of 7d hold the same traffic.
  Series week = parseSeries(Get("/api/rules/rul_b/traffic?range=7d", Session("root")).body);
  ASSERT_EQ(week.points.size(), 168u);
  EXPECT_EQ(week.step, 3600);
  // Both five-minute buckets fall in the hour starting at 1699999200, so the last hourly point
  // holds 3020 + 720 = 3740.
  EXPECT_EQ(column(week, 167, "bytes"), 3020 + 720);
}

// net_in goes from 1000 to 4000, so the bucket records 3000; 24h at a step of 300 gives 288
// points.
TEST_F(HistoryAPITest, NodeHistorySummarisesItsHeartbeats) {
  Heartbeat("nod_alpha", "rul_b", 0, 0, 1000);
  clock_.Advance(seconds(30));
  Heartbeat("nod_alpha", "rul_b", 0, 0, 4000);
  auto res = Get("/api/nodes/nod_alpha/history?range=24h", Session("root"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("\"node_id\":\"nod_alpha\""), std::string::npos);
  Series s = parseSeries(res.body);
  ASSERT_EQ(s.points.size(), 288u);
  EXPECT_EQ(column(s, 287, "samples"), 2);
  EXPECT_EQ(column(s, 287, "load1_avg"), 0.25);
  EXPECT_EQ(column(s, 287, "conntrack_peak"), 10);
  EXPECT_EQ(column(s, 287, "net_in"), 3000) << "the first heartbeat moves nothing";
}

// The cases show a user seeing a node only when one of their rules runs on it. A refused read
// answers 404, just as a missing id does.
TEST_F(HistoryAPITest, WhoMayReadWhat) {
  Heartbeat("nod_alpha", "rul_b", 100, 0);
  Heartbeat("nod_gamma", "rul_c", 100, 0);
  struct Case {
    const char* user;
    const char* path;
    int status;
    const char* error;
  };
  // The last two paths do not reach a rule id: one has an extra segment, the other decodes to an
  // id with a space. Both get the plain "not found" body.
  const Case cases[] = {
      {"root", "/api/rules/rul_b/traffic", 200, ""},
      {"root", "/api/rules/rul_c/traffic", 200, ""},
      {"root", "/api/nodes/nod_delta/history", 200, ""},
      {"bob", "/api/rules/rul_b/traffic", 200, ""},
      {"bob", "/api/rules/rul_c/traffic", 404, "rule not found"},
      {"bob", "/api/nodes/nod_alpha/history", 200, ""},
      {"bob", "/api/nodes/nod_gamma/history", 404, "node not found"},
      {"bob", "/api/nodes/nod_delta/history", 404, "node not found"},
      {"carol", "/api/rules/rul_c/traffic?range=90d", 200, ""},
      {"carol", "/api/nodes/nod_gamma/history?range=30d", 200, ""},
      {"root", "/api/rules/rul_nope/traffic", 404, "rule not found"},
      {"root", "/api/nodes/nod_nope/history", 404, "node not found"},
      {"root", "/api/rules/a/b/traffic", 404, "not found"},
      {"root", "/api/rules/a%20b/traffic", 404, "not found"},
  };
  // One login per user, reused across that user's cases.
  std::map<std::string, test::HeaderList> sessions;
  for (const Case& c : cases) {
    if (!sessions.contains(c.user)) sessions[c.user] = Session(c.user);
    auto res = Get(c.path, sessions[c.user]);
    std::string name = std::string(c.user) + " " + c.path;
    EXPECT_EQ(res.status, c.status) << name << ": " << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.body, "{\"error\":\"" + std::string(c.error) + "\"}\n") << name;
    }
  }
  // The management routes of the same paths take other methods.
  EXPECT_EQ(Get("/api/rules/rul_b", sessions["bob"]).status, 405);
  auto del = test::HttpDo(server_->Port(), "DELETE", "/api/rules/rul_b/traffic", sessions["root"]);
  EXPECT_EQ(del.status, 405);
  // No session, no history.
  EXPECT_EQ(Get("/api/nodes/nod_alpha/history", {}).status, 401);
  EXPECT_EQ(Get("/api/rules/rul_b/traffic", {}).status, 401);
}

TEST_F(HistoryAPITest, BadRangesAreRefused) {
  auto session = Session("root");
  const std::string want = "{\"error\":\"invalid range: use one of 1h, 24h, 7d, 30d, 90d\"}\n";
  // "24H" shows that ranges are case-sensitive, and "1h%20" that the decoded trailing space is not
  // trimmed.
  for (const char* q :
       {"?range=2h", "?range=24H", "?range=", "?range=1h%20", "?range=7d&range=x"}) {
    std::string path = std::string("/api/rules/rul_b/traffic") + q;
    auto res = Get(path, session);
    // These two go on to answer 200: an empty value falls back to the default range, and only the
    // first of repeated values is read.
    if (std::string_view(q) == "?range=" || std::string_view(q) == "?range=7d&range=x") {
      // An empty range is the default; the first of repeated values counts.
      EXPECT_EQ(res.status, 200) << q;
      continue;
    }
    EXPECT_EQ(res.status, 400) << q;
    EXPECT_EQ(res.body, want) << q;
    auto node = Get(std::string("/api/nodes/nod_nope/history") + q, session);
    EXPECT_EQ(node.status, 400) << "the range is checked before the id: " << q;
  }
  // With no range given, the reply names the default, 24h.
  Series s = parseSeries(Get("/api/rules/rul_b/traffic", session).body);
  EXPECT_EQ(s.range, "24h");
}

TEST_F(HistoryAPITest, BucketsArePrunedAsTheyAgeAndGoWithTheirRule) {
  const std::string fine = "SELECT count(*) FROM rule_traffic_buckets WHERE span = 300";
  const std::string coarse = "SELECT count(*) FROM rule_traffic_buckets WHERE span = 3600";
  Heartbeat("nod_alpha", "rul_b", 100, 0);
  // Six days on, the first five-minute bucket is still kept, so two fine rows are counted.
  clock_.Advance(hours(24 * 6));
  Heartbeat("nod_alpha", "rul_b", 200, 0);
  EXPECT_EQ(CountRows(fine), 2);
  // Now eight days after the first bucket, which is pruned; the six-day-old bucket and the new one
  // stay, while all three hourly buckets are kept.
  clock_.Advance(hours(24 * 2));
  Heartbeat("nod_alpha", "rul_b", 300, 0);
  EXPECT_EQ(CountRows(fine), 2) << "the week-old bucket is pruned";
  EXPECT_EQ(CountRows(coarse), 3);
  EXPECT_EQ(CountRows("SELECT count(*) FROM node_metric_buckets WHERE span = 300"), 2);

  User root = ListUsers(*store_).at(0);
  ASSERT_TRUE(DeleteRule(*store_, root, "rul_b", "127.0.0.1"));
  // Deleting the rule removes all of its buckets, of both spans; deleting the node does the same
  // for its metric buckets.
  EXPECT_EQ(CountRows("SELECT count(*) FROM rule_traffic_buckets"), 0);
  ASSERT_TRUE(DeleteNode(*store_, root, "nod_alpha", "127.0.0.1"));
  EXPECT_EQ(CountRows("SELECT count(*) FROM node_metric_buckets"), 0);
}

// The buckets are written in the heartbeat's own transaction: when they
// cannot be written, nothing of the heartbeat is kept, in the database or
// in memory.
TEST_F(HistoryAPITest, BucketsCommitWithTheHeartbeat) {
  Heartbeat("nod_alpha", "rul_b", 100, 0, 500);
  auto node_alpha = [&] {
    for (const Node& n : ListNodes(*store_)) {
      if (n.id == "nod_alpha") return n;
    }
    ADD_FAILURE() << "nod_alpha is gone";
    return Node{};
  };
  const Node before = node_alpha();
  const auto counters_before = Counters(*store_);
  ASSERT_EQ(counters_before.size(), 2u);

  // Dropping the table makes the next bucket write fail inside the heartbeat, so the whole
  // heartbeat must be rolled back.
  ASSERT_TRUE(ExecForTest(*store_, "DROP TABLE rule_traffic_buckets"));
  clock_.Advance(seconds(30));
  AgentHeartbeatRequest req;
  req.node_id = "nod_alpha";
  req.hostname = "changed";
  req.metrics.net_in = 9000;
  req.counters.push_back(RuleCounter{"rul_b", "tcp", 1, 900, {}});
  auto v = UpdateHeartbeat(*store_, "198.51.100.77", req);
  EXPECT_FALSE(v);

  // Each field the failed heartbeat would have changed (address, hostname, last seen, net_in)
  // keeps the first heartbeat's value in memory.
  const Node after = node_alpha();
  EXPECT_EQ(after.public_ip, before.public_ip);
  EXPECT_EQ(after.hostname, before.hostname);
  EXPECT_EQ(after.last_seen_at, before.last_seen_at);
  EXPECT_EQ(after.last_metrics.net_in, 500u);
  auto counters_after = Counters(*store_);
  ASSERT_EQ(counters_after.size(), 2u);
  EXPECT_EQ(counters_after[0].bytes, counters_before[0].bytes);
  EXPECT_EQ(counters_after[0].updated_at, counters_before[0].updated_at);
  // The nodes table keeps the node as text in column v; the new address must not show up in it.
  EXPECT_EQ(CountRows("SELECT count(*) FROM nodes WHERE v LIKE '%198.51.100.77%'"), 0);
  // One row each for the 300 and 3600 spans, and none with more than one sample, so the failed
  // heartbeat added nothing to the node buckets.
  EXPECT_EQ(CountRows("SELECT count(*) FROM node_metric_buckets WHERE node_id = 'nod_alpha'"), 2)
      << "one row per span, from the first heartbeat only";
  EXPECT_EQ(
      CountRows(
          "SELECT count(*) FROM node_metric_buckets WHERE node_id = 'nod_alpha' AND samples > 1"),
      0);
}

// A database written before the bucket tables existed gains them on open.
TEST_F(HistoryAPITest, AnOlderDatabaseGainsTheBucketTables) {
  Heartbeat("nod_alpha", "rul_b", 100, 0);
  ASSERT_TRUE(ExecForTest(*store_, "DROP TABLE rule_traffic_buckets"));
  ASSERT_TRUE(ExecForTest(*store_, "DROP TABLE node_metric_buckets"));
  // The server and store are shut down so the file is closed before it is opened again without the
  // two tables.
  server_->Stop();
  thread_.join();
  server_.reset();
  store_.reset();

  auto opened = OpenStore(dir_ + "/ferrymesh.db", "root", std::string(kPassword), clock_);
  ASSERT_TRUE(opened) << opened.error().message();
  store_ = std::move(opened->store);
  clock_.Advance(seconds(30));
  Heartbeat("nod_alpha", "rul_b", 300, 0);
  // After reopening, one heartbeat writes one row per span into each recreated table.
  EXPECT_EQ(CountRows("SELECT count(*) FROM rule_traffic_buckets"), 2);
  EXPECT_EQ(CountRows("SELECT count(*) FROM node_metric_buckets"), 2);
}

}  // namespace
}  // namespace fm::panel
