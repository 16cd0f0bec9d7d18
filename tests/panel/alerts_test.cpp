// Alert deliveries against a real HTTP receiver on loopback: which store
// changes alert and how often, the webhook's signature and the Telegram
// call, retries and their schedule, the bounded queue, and heartbeats going
// on while a receiver hangs.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alert_receiver.h"
#include "common/crypto.h"
#include "http_test_fixture.h"
#include "panel/alerts/service.h"
#include "panel/store/accounts.h"
#include "panel/store/events.h"
#include "panel/store/heartbeat.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/settings.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

using alerts::AlertService;
using alerts::AlertSettings;
using alerts::DispatcherOptions;
using alerts::ServiceOptions;

// Every delivery in these tests is signed with this secret, and no event or log line may contain
// it.
constexpr std::string_view kHookSecret = "hook-secret-1";
// A token in the shape the settings accept; it appears in the Telegram request path but must not
// appear in events or logs.
constexpr std::string_view kBotToken = "123456789:AAbbCCddEEffGGhhIIjjKKllMMnn_-01";

// Returns "<missing>" when the body does not parse or the key is absent or not a string, so a
// comparison fails readably instead of throwing.
std::string JsonStr(const std::string& body, std::string_view key) {
  simdjson::dom::parser p;
  simdjson::dom::element root;
  std::string_view v;
  if (p.parse(body).get(root) != simdjson::SUCCESS || root[key].get(v) != simdjson::SUCCESS) {
    return "<missing>";
  }
  return std::string(v);
}

// A fresh store per test, one node heard at the fake start time, and a service whose webhook
// points at the receiver.
class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening a new store creates the root user, which ListUsers returns first.
    auto opened = OpenStore(dir_.path() + "/ferrymesh.db", "root", "root-password-1", clock_);
    ASSERT_TRUE(opened) << opened.error().message();
    store_ = std::move(opened->store);
    root_ = ListUsers(*store_).at(0);
    node_ = AddNode("edge-1");
    MakeService();
  }

  // Resets any old service before building the new one over the same store, which is how tests
  // stand in for a panel restart.
  void MakeService(DispatcherOptions d = {}) {
    service_.reset();
    ServiceOptions o;
    o.dispatcher = std::move(d);
    // Log sink and local destinations are set after copying the caller's options, so callers
    // cannot change them.
    o.dispatcher.log = log_.Sink();
    o.dispatcher.allow_local_destinations = true;  // the receiver listens on loopback
    service_ = std::make_unique<AlertService>(*store_, clock_, o);
    AlertSettings s;
    s.webhook_enabled = true;
    s.webhook_url = receiver_.URL();
    s.webhook_secret = std::string(kHookSecret);
    service_->dispatcher().SetSettings(s);
  }

  std::string AddNode(const std::string& name) {
    Node n;
    n.id = "nod_" + name;
    n.name = name;
    n.secret = "node-secret";
    // Heard at the current fake time, so the node starts online.
    n.last_seen_at = clock_.Now();
    EXPECT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[n.id] = n; }));
    return n.id;
  }

  std::string AddRule(const std::string& name) {
    ForwardRule r;
    r.name = name;
    r.node_id = node_;
    r.protocol = "tcp";
    r.listen_port = 8080;
    r.target_host = "10.0.0.5";
    r.target_port = 80;
    // On failure the EXPECT records it and an empty id is returned so the test goes on.
    auto saved = SaveRule(*store_, root_, r, "");
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? saved->id : "";
  }

  AgentHeartbeatRequest Beat() {
    AgentHeartbeatRequest req;
    req.node_id = node_;
    req.hostname = "edge-1";
    return req;
  }
  void Send(const AgentHeartbeatRequest& req) {
    auto v = UpdateHeartbeat(*store_, "127.0.0.1", req);
    ASSERT_TRUE(v) << v.error().message();
  }
  // A heartbeat carrying one report for one rule.
  void Report(const std::string& rule, const std::string& state, const std::string& message) {
    auto req = Beat();
    RuleApplyReport rep;
    rep.rule_id = rule;
    rep.state = state;
    rep.message = message;
    req.rule_reports.push_back(rep);
    Send(req);
  }

  // Makes the due attempts and returns the events of the requests the
  // receiver got meanwhile.
  std::vector<std::string> Deliver() {
    // RunDue makes the attempts due at the current fake time; seen_ lets each call return only
    // hits that are new since the last call.
    service_->dispatcher().RunDue();
    std::vector<std::string> out;
    auto hits = receiver_.Hits();
    for (size_t i = seen_; i < hits.size(); ++i) out.push_back(hits[i].event);
    seen_ = hits.size();
    return out;
  }

  std::vector<Event> EventsOf(std::string_view action) {
    std::vector<Event> out;
    // Qualified because the Events alias below hides the store function inside the class.
    for (const Event& e : fm::panel::Events(*store_, 500)) {
      if (e.action == action) out.push_back(e);
    }
    return out;
  }

  using Events = std::vector<std::string>;

  TempDir dir_;
  // A fixed start time; tests advance it by hand, so offline thresholds and retry times are exact.
  FakeClock clock_{Time::FromUnix(1700000000)};
  std::unique_ptr<Store> store_;
  User root_;
  std::string node_;
  LogCapture log_;
  AlertReceiver receiver_;
  std::unique_ptr<AlertService> service_;
  // How many receiver hits Deliver has already returned.
  size_t seen_ = 0;
};

TEST_F(AlertsTest, NodeOfflineAndBackOnlineOncePerOutage) {
  // Exactly 90 s of silence is not yet offline; one more second is, so the threshold is strictly
  // more than 90 s.
  clock_.Advance(seconds(90));
  service_->Check();
  EXPECT_EQ(Deliver(), Events{}) << "exactly 90 s of silence is not an outage yet";

  clock_.Advance(seconds(1));
  service_->Check();
  EXPECT_EQ(Deliver(), Events{"node.offline"});
  clock_.Advance(minutes(5));
  service_->Check();
  EXPECT_EQ(Deliver(), Events{}) << "one alert per outage";

  // A heartbeat after the outage raises node.online once.
  Send(Beat());
  service_->Check();
  EXPECT_EQ(Deliver(), Events{"node.online"});
  service_->Check();
  EXPECT_EQ(Deliver(), Events{});

  // A second outage, and the panel restarting in the middle of it: the
  // mark is in the document, so the new service does not announce it again.
  clock_.Advance(seconds(91));
  service_->Check();
  EXPECT_EQ(Deliver(), Events{"node.offline"});
  // The replacement service finds the offline mark in the store and does not announce the outage
  // again.
  MakeService();
  clock_.Advance(minutes(3));
  service_->Check();
  EXPECT_EQ(Deliver(), Events{});
  Send(Beat());
  service_->Check();
  EXPECT_EQ(Deliver(), Events{"node.online"});

  // The first hit is the first outage's offline alert.
  auto offline = receiver_.Hits().at(0);
  EXPECT_EQ(JsonStr(offline.body, "node_id"), node_);
  EXPECT_EQ(JsonStr(offline.body, "node_name"), "edge-1");
  EXPECT_TRUE(JsonStr(offline.body, "title").starts_with("【FerryMesh】节点离线"));
}

// A target going down or coming back is one alert per change: repeated
// reports of the same health, a target the stored report did not name, and
// the first report of a rule say nothing.
TEST_F(AlertsTest, TargetHealthChangesAlertOncePerChange) {
  ForwardRule r;
  r.name = "pool";
  r.node_id = node_;
  r.protocol = "tcp";
  r.listen_port = 9000;
  // Two targets with weight 1 each, so their health is reported and compared separately.
  r.targets = List<RuleTarget>({{"10.0.0.5", 80, 1}, {"10.0.0.6", 80, 1}});
  auto saved = SaveRule(*store_, root_, r, "");
  ASSERT_TRUE(saved) << saved.error().message();
  // Sends one applied report that gives each target's health, with an error text for a target that
  // is down.
  auto report = [&](bool first_up, bool second_up) {
    auto req = Beat();
    RuleApplyReport rep;
    rep.rule_id = saved->id;
    rep.state = "applied";
    auto status = [](const char* host, bool up) {
      TargetStatus t;
      t.host = host;
      t.port = 80;
      t.ip = host;
      t.healthy = up;
      t.error = up ? "" : "connect: connection refused";
      return t;
    };
    rep.target_status =
        List<TargetStatus>({status("10.0.0.5", first_up), status("10.0.0.6", second_up)});
    req.rule_reports.push_back(rep);
    Send(req);
  };
  report(true, false);  // the first report: nothing to compare with
  EXPECT_EQ(Deliver(), Events{});
  report(true, false);
  EXPECT_EQ(Deliver(), Events{});
  report(false, false);
  EXPECT_EQ(Deliver(), Events{"rule.target_down"});
  report(false, false);
  report(false, false);
  EXPECT_EQ(Deliver(), Events{});
  report(true, true);
  EXPECT_EQ(Deliver(), (Events{"rule.target_up", "rule.target_up"}));
  report(true, true);
  EXPECT_EQ(Deliver(), Events{});

  const auto hits = receiver_.Hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(JsonStr(hits[0].body, "rule_id"), saved->id);
  // Detail is host:port, a full-width colon, then the error text.
  EXPECT_EQ(JsonStr(hits[0].body, "detail"), "10.0.0.5:80：connect: connection refused");
  EXPECT_TRUE(JsonStr(hits[0].body, "title").starts_with("【FerryMesh】规则目标不可达"));
  EXPECT_EQ(JsonStr(hits[2].body, "detail"), "10.0.0.6:80");
  EXPECT_TRUE(JsonStr(hits[2].body, "title").starts_with("【FerryMesh】规则目标已恢复"));
}

// What an operation noticed is sent only once its commit succeeded: a
// failed commit puts memory back and the notices never happened, so the
// next operation that succeeds notices them again, once.
TEST_F(AlertsTest, NoticesOfAFailedCommitAreNotSent) {
  const std::string rule = AddRule("web");
  const std::string mark = "alerts.offline." + node_;
  // With the database read-only every commit fails, so neither the heartbeat nor the offline mark
  // can be stored.
  ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=1"));
  auto req = Beat();
  RuleApplyReport rep;
  rep.rule_id = rule;
  rep.state = "error";
  rep.message = "bind: address in use";
  req.rule_reports.push_back(rep);
  EXPECT_FALSE(UpdateHeartbeat(*store_, "127.0.0.1", req));
  clock_.Advance(seconds(91));
  service_->Check();
  // The offline check noticed the outage but could not commit the mark, so nothing was sent and no
  // mark exists.
  EXPECT_EQ(Deliver(), Events{});
  EXPECT_FALSE(Setting(*store_, mark));
  ASSERT_TRUE(ExecForTest(*store_, "PRAGMA query_only=0"));

  // Once writes work again, the same check notices the outage anew and sends it once.
  service_->Check();
  EXPECT_EQ(Deliver(), Events{"node.offline"});
  // The mark is stored: a panel restart does not announce the outage again.
  service_.reset();
  // Reopening the same file shows the mark survived on disk, not only in memory.
  auto opened = OpenStore(dir_.path() + "/ferrymesh.db", "root", "", clock_);
  ASSERT_TRUE(opened) << opened.error().message();
  store_ = std::move(opened->store);
  EXPECT_TRUE(Setting(*store_, mark));
  MakeService();
  clock_.Advance(minutes(3));
  service_->Check();
  EXPECT_EQ(Deliver(), Events{});

  // The rule error that the failed commit lost is noticed now, once; the heartbeat also ends the
  // outage.
  Send(req);
  EXPECT_EQ(Deliver(), Events{"rule.error"});
  service_->Check();
  EXPECT_EQ(Deliver(), Events{"node.online"});
  EXPECT_FALSE(Setting(*store_, mark));
}

TEST_F(AlertsTest, PanelDowntimeIsNotANodeOutage) {
  // The node was last heard ten minutes before this panel started: it gets
  // 90 s from the start of watching before it counts as offline.
  clock_.Advance(minutes(10));
  // The new service starts watching ten minutes after the node was last heard.
  MakeService();
  service_->Check();
  EXPECT_EQ(Deliver(), Events{});
  Send(Beat());
  // The node was heard only 60 s ago, so nothing is offline.
  clock_.Advance(seconds(60));
  service_->Check();
  EXPECT_EQ(Deliver(), Events{});

  // A deleted node's mark goes without an alert.
  clock_.Advance(seconds(120));
  service_->Check();
  EXPECT_EQ(Deliver(), Events{"node.offline"});
  // Deleting the node removes its mark on the next check without any alert.
  ASSERT_TRUE(DeleteNode(*store_, root_, node_, ""));
  service_->Check();
  EXPECT_EQ(Deliver(), Events{});
  EXPECT_FALSE(Snapshot(*store_).settings.contains("alerts.offline." + node_));
}

// One check over many nodes with marks among them, some of nodes deleted
// since: each node meets its own mark, stale marks go silently, unrelated
// settings stay, and notices come in node id order.
TEST_F(AlertsTest, LivenessCheckMatchesEachNodeWithItsMark) {
  const Time now = clock_.Now();
  const std::string kMark = "alerts.offline.";
  // ago(s) is the fake now minus s seconds.
  auto ago = [&](int s) { return now.Add(-seconds(s)); };
  struct NodeCase {
    std::string id;
    std::optional<Time> last_seen;
    std::optional<std::string> mark;
  };
  // Each node's last-seen time and optional mark decide its outcome, as the line comments say.
  const NodeCase nodes[] = {
      {"nod_b", ago(200), std::nullopt},            // falls silent: offline
      {"nod_d", ago(10), ago(100).Format()},        // heard since its mark: online
      {"nod_f", ago(10), std::nullopt},             // fine
      {"nod_g", ago(300), ago(200).Format()},       // still silent, already marked
      {"nod_h", ago(10), std::string("garbled")},   // unreadable mark, heard: online
      {"nod_i", ago(150), std::string("garbled")},  // unreadable mark, silent
      {"nod_j", std::nullopt, ago(100).Format()},   // never heard
      {"nod_k", ago(60), ago(10).Format()},         // heard only before its mark
  };
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    // The fixture's own node was heard 5 s ago, so it stays online and unmarked.
    d.nodes.at(node_).last_seen_at = ago(5);
    for (const NodeCase& c : nodes) {
      Node n;
      n.id = c.id;
      n.name = "name-" + c.id;
      n.last_seen_at = c.last_seen;
      d.nodes[n.id] = n;
      if (c.mark) d.settings[kMark + c.id] = *c.mark;
    }
    // Marks for node ids that do not exist, sorted among the real ones, are removed without
    // notices.
    for (const char* gone : {"nod_a", "nod_c", "nod_e", "nod_zz"}) d.settings[kMark + gone] = "x";
    // Keys that only resemble the mark prefix must be left alone.
    d.settings["alerts.offline"] = "unrelated";
    d.settings["alerts.offlinf"] = "unrelated";
  }));

  std::vector<std::string> got;
  // Called directly with watching started 1000 s ago and a 90 s threshold; each notice is
  // flattened to one line for comparison.
  for (const StoreNotice& n : CheckNodeLiveness(*store_, ago(1000), seconds(90))) {
    got.push_back(n.kind + " " + n.node_id + " " + n.node_name + " " + n.detail);
  }
  // Only three notices: offline for nod_b with its last-seen time, and online for nod_d and nod_h,
  // heard after or regardless of their marks.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "node.offline nod_b name-nod_b " + ago(200).Format(),
                     "node.online nod_d name-nod_d " + ago(10).Format(),
                     "node.online nod_h name-nod_h " + ago(10).Format(),
                 }));
  std::vector<std::string> marks;
  for (const auto& [key, value] : Snapshot(*store_).settings) {
    if (key.starts_with("alerts.offl")) marks.push_back(key + "=" + value);
  }
  // Settings are listed in key order: nod_b gets a mark at now, nod_d and nod_h lose theirs, the
  // rest stay, and the unrelated keys remain.
  EXPECT_EQ(marks, (std::vector<std::string>{
                       "alerts.offline=unrelated",
                       kMark + "nod_b=" + now.Format(),
                       kMark + "nod_g=" + ago(200).Format(),
                       kMark + "nod_i=garbled",
                       kMark + "nod_j=" + ago(100).Format(),
                       kMark + "nod_k=" + ago(10).Format(),
                       "alerts.offlinf=unrelated",
                   }));
  // A second pass finds nothing more to change.
  EXPECT_TRUE(CheckNodeLiveness(*store_, ago(1000), seconds(90)).empty());
}

TEST_F(AlertsTest, RuleErrorAlertsOncePerChangeOfItsText) {
  const std::string rule = AddRule("web");
  struct Step {
    std::string state, message;
    size_t alerts;
  };
  // An alert comes for each new error text; a repeat says nothing, and an error after applied
  // alerts again even with the same text.
  const Step steps[] = {
      {"applied", "", 0},
      {"error", "nft: syntax error", 1},
      {"error", "nft: syntax error", 0},
      {"error", "target unresolvable", 1},
      {"applied", "", 0},
      {"error", "target unresolvable", 1},
  };
  int i = 0;
  for (const Step& s : steps) {
    Report(rule, s.state, s.message);
    auto got = Deliver();
    EXPECT_EQ(got.size(), s.alerts) << "step " << i << " " << s.state << " " << s.message;
    ++i;
  }
  auto hits = receiver_.Hits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].event, "rule.error");
  EXPECT_EQ(JsonStr(hits[0].body, "rule_id"), rule);
  EXPECT_EQ(JsonStr(hits[0].body, "detail"), "nft: syntax error");
  EXPECT_EQ(JsonStr(hits[1].body, "detail"), "target unresolvable");

  // The state is in the document: a restarted panel does not repeat it.
  MakeService();
  // The replacement service reads the stored state and does not repeat the same error text.
  Report(rule, "error", "target unresolvable");
  EXPECT_EQ(Deliver(), Events{});
}

TEST_F(AlertsTest, FirewallRollbackFindingAlertsOnce) {
  // Sends a heartbeat with one critical finding of the given code and creation time.
  auto withFinding = [&](const std::string& code, int64_t at) {
    auto req = Beat();
    Finding f;
    f.severity = "critical";
    f.code = code;
    f.title = "严格防火墙已自动回滚";
    f.detail = "panel confirmation did not arrive";
    f.created_at = Time::FromUnix(at);
    req.diagnostics.push_back(f);
    Send(req);
  };
  // Only the firewall.rollback code raises an alert.
  withFinding("conntrack.high", 1700000000);
  EXPECT_EQ(Deliver(), Events{});
  withFinding("firewall.rollback", 1700000010);
  EXPECT_EQ(Deliver(), Events{"firewall.rollback"});
  // The same code with the same creation time counts as the same finding.
  withFinding("firewall.rollback", 1700000010);  // the same finding, reported again
  EXPECT_EQ(Deliver(), Events{});
  withFinding("firewall.rollback", 1700000500);  // a second rollback
  EXPECT_EQ(Deliver(), Events{"firewall.rollback"});
  auto hit = receiver_.Hits().at(0);
  // Detail is the finding's title, a full-width colon, then its detail.
  EXPECT_EQ(JsonStr(hit.body, "detail"), "严格防火墙已自动回滚：panel confirmation did not arrive");
}

TEST_F(AlertsTest, WebhookSignatureIsTheHmacOfTheBody) {
  // Enqueue only queues; Deliver makes the attempt.
  service_->dispatcher().Enqueue(alerts::TestAlert(clock_.Now()));
  ASSERT_EQ(Deliver(), Events{"test"});
  auto hit = receiver_.Hits().at(0);
  EXPECT_EQ(hit.path, "/hook");
  EXPECT_EQ(hit.content_type, "application/json");
  EXPECT_EQ(hit.signature, "sha256=" + HMACSHA256Hex(kHookSecret, hit.body));
  EXPECT_NE(hit.signature, "sha256=" + HMACSHA256Hex("other-secret", hit.body));
  // The body's id equals the delivery header, which retries repeat.
  EXPECT_EQ(JsonStr(hit.body, "id"), hit.delivery);
  EXPECT_EQ(JsonStr(hit.body, "event"), "test");

  // Without a secret there is no signature header.
  auto s = service_->dispatcher().Settings();
  s.webhook_secret.clear();
  service_->dispatcher().SetSettings(s);
  service_->dispatcher().Enqueue(alerts::TestAlert(clock_.Now()));
  ASSERT_EQ(Deliver(), Events{"test"});
  EXPECT_EQ(receiver_.Hits().at(1).signature, "");
}

// A fresh AlertSettings, so only Telegram is enabled here.
TEST_F(AlertsTest, TelegramCallGoesToTheConfiguredAPIBase) {
  AlertSettings s;
  s.telegram_enabled = true;
  s.telegram_bot_token = std::string(kBotToken);
  s.telegram_chat_id = "-1001234567";
  s.telegram_api_base = receiver_.URL("/tg/");
  service_->dispatcher().SetSettings(s);
  service_->dispatcher().Enqueue(alerts::TestAlert(clock_.Now()));
  service_->dispatcher().RunDue();
  auto hits = receiver_.Hits();
  ASSERT_EQ(hits.size(), 1u);
  // The call is the configured base, then bot plus the token, then /sendMessage.
  EXPECT_EQ(hits[0].path, "/tg/bot" + std::string(kBotToken) + "/sendMessage");
  EXPECT_EQ(JsonStr(hits[0].body, "chat_id"), "-1001234567");
  EXPECT_TRUE(JsonStr(hits[0].body, "text").starts_with("【FerryMesh】测试告警"));
  // One successful delivery is recorded as one alert.sent event.
  EXPECT_EQ(EventsOf("alert.sent").size(), 1u);
}

TEST_F(AlertsTest, RetriesAfter500AndDeliversOnce) {
  // Only the first request gets 500; the retry gets the default 200.
  receiver_.AnswerWith({HttpStatus::kInternalServerError});
  service_->dispatcher().Enqueue(alerts::TestAlert(clock_.Now()));
  EXPECT_EQ(Deliver(), Events{"test"});
  EXPECT_EQ(service_->dispatcher().Pending(), 1u);
  // At 4 s the retry is not yet due.
  clock_.Advance(seconds(4));
  EXPECT_EQ(Deliver(), Events{}) << "the first retry waits 5 s";
  clock_.Advance(seconds(1));
  EXPECT_EQ(Deliver(), Events{"test"});
  EXPECT_EQ(service_->dispatcher().Pending(), 0u);
  clock_.Advance(minutes(20));
  EXPECT_EQ(Deliver(), Events{}) << "nothing is sent twice";

  auto hits = receiver_.Hits();
  // The retry repeats the same delivery id.
  EXPECT_EQ(hits[0].delivery, hits[1].delivery) << "a retry carries the same delivery id";
  auto sent = EventsOf("alert.sent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "alert:webhook");
  // The audit line counts both attempts.
  EXPECT_NE(sent[0].detail.find("2 attempts"), std::string::npos) << sent[0].detail;
  EXPECT_TRUE(EventsOf("alert.failed").empty());
}

TEST_F(AlertsTest, RedirectIsNotFollowed) {
  // The receiver adds a Location header for any 3xx.
  receiver_.AnswerWith({HttpStatus::kMovedPermanently});
  service_->dispatcher().Enqueue(alerts::TestAlert(clock_.Now()));
  EXPECT_EQ(Deliver(), Events{"test"});
  EXPECT_EQ(receiver_.Hits().size(), 1u) << "the Location was not requested";
  // A redirect counts as a failed attempt, so the alert stays queued.
  EXPECT_EQ(service_->dispatcher().Pending(), 1u) << "a redirect is a failed attempt";
  bool logged = false;
  for (const auto& line : log_.Lines()) {
    logged |= line.find("redirect not followed (HTTP 301)") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST_F(AlertsTest, GivesUpTenMinutesAfterQueueingAndNeverShowsSecrets) {
  AlertSettings s = service_->dispatcher().Settings();
  s.telegram_enabled = true;
  s.telegram_bot_token = std::string(kBotToken);
  s.telegram_chat_id = "@ferry_ops";
  s.telegram_api_base = receiver_.URL("/tg");
  service_->dispatcher().SetSettings(s);
  // 100 queued 500 replies outlast the 16 attempts both channels make.
  receiver_.AnswerWith(std::vector<HttpStatus>(100, HttpStatus::kInternalServerError));
  const Time queued = clock_.Now();
  service_->dispatcher().Enqueue(alerts::TestAlert(queued));
  std::vector<int64_t> attempt_offsets;
  // Steps the fake clock one second at a time until the queue empties or 30 minutes pass.
  while (service_->dispatcher().Pending() > 0 && clock_.Now().Sub(queued) < minutes(30)) {
    size_t before = receiver_.Count();
    service_->dispatcher().RunDue();
    // Both channels are attempted in the same RunDue, so each round adds one offset.
    if (receiver_.Count() > before) {
      attempt_offsets.push_back(
          std::chrono::duration_cast<seconds>(clock_.Now().Sub(queued)).count());
    }
    clock_.Advance(seconds(1));
  }
  // Both channels on the same schedule: 0, 5, 15, 35, 75, 155, 315, 600.
  const std::vector<int64_t> want = {0, 5, 15, 35, 75, 155, 315, 600};
  EXPECT_EQ(attempt_offsets, want);
  EXPECT_EQ(receiver_.Count(), 2 * want.size());
  auto failed = EventsOf("alert.failed");
  ASSERT_EQ(failed.size(), 2u);
  // The failure event counts all 8 attempts and the last error.
  EXPECT_NE(failed[0].detail.find("8 attempts: HTTP 500"), std::string::npos) << failed[0].detail;

  // The bot token travels in the request path, yet no event detail or log line may contain it.
  for (const Event& e : fm::panel::Events(*store_, 500)) {
    EXPECT_EQ(e.detail.find(kBotToken), std::string::npos) << e.detail;
    EXPECT_EQ(e.detail.find(kHookSecret), std::string::npos) << e.detail;
  }
  for (const auto& line : log_.Lines()) {
    EXPECT_EQ(line.find(kBotToken), std::string::npos) << line;
    EXPECT_EQ(line.find(kHookSecret), std::string::npos) << line;
  }
}

TEST(AlertRetrySchedule, DoublesAndEndsAtTheWindow) {
  const Time q = Time::FromUnix(1000);
  struct Case {
    int64_t now;
    int failed;
    int64_t want;  // -1: give up
  };
  const Case cases[] = {
      {1000, 1, 1005}, {1005, 2, 1015}, {1015, 3, 1035}, {1035, 4, 1075}, {1075, 5, 1155},
      {1155, 6, 1315}, {1315, 7, 1600}, {1600, 8, -1},   {1611, 8, -1},   {1599, 40, 1600},
  };
  for (const Case& c : cases) {
    // Arguments: queue time, now, failures so far, first delay of 5 s and a 10 minute window.
    auto next = alerts::NextAttempt(q, Time::FromUnix(c.now), c.failed, seconds(5), minutes(10));
    // Now at or past the window end (1600) gives up whatever the count; a huge count near the end
    // is cut to 1600 without overflowing.
    if (c.want < 0) {
      EXPECT_FALSE(next) << c.now << " after " << c.failed;
    } else {
      ASSERT_TRUE(next) << c.now << " after " << c.failed;
      EXPECT_EQ(next->Unix(), c.want) << c.now << " after " << c.failed;
    }
  }
}

TEST(AlertScrub, ReplacesEverySecret) {
  // Each non-empty secret is replaced by *** wherever it occurs; empty entries are ignored.
  EXPECT_EQ(alerts::Scrub("a tok b tok", {"tok", ""}), "a *** b ***");
  EXPECT_EQ(alerts::Scrub("nothing", {"", "x1"}), "nothing");
}

TEST_F(AlertsTest, FullQueueDropsTheOldestWithALogLine) {
  DispatcherOptions d;
  // With room for two, the third enqueue pushes out the first alert.
  d.max_queue = 2;
  MakeService(d);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto a = alerts::TestAlert(clock_.Now());
    ids.push_back(a.id);
    service_->dispatcher().Enqueue(a);
  }
  EXPECT_EQ(service_->dispatcher().Pending(), 2u);
  bool logged = false;
  for (const auto& line : log_.Lines()) {
    // The log line names the dropped alert by event and id.
    logged |= line.find("dropped the oldest undelivered alert test " + ids[0]) != std::string::npos;
  }
  EXPECT_TRUE(logged);
  Deliver();
  auto hits = receiver_.Hits();
  ASSERT_EQ(hits.size(), 2u);
  // The two alerts that remain are delivered in the order they were queued.
  EXPECT_EQ(hits[0].delivery, ids[1]);
  EXPECT_EQ(hits[1].delivery, ids[2]);
}

TEST_F(AlertsTest, HangingReceiverDoesNotDelayHeartbeats) {
  DispatcherOptions d;
  // Start runs the dispatcher in the background, so the waits below use real time: a 3 s attempt
  // limit and 20 ms polls.
  d.attempt_timeout = seconds(3);
  d.idle_poll = milliseconds(20);
  MakeService(d);
  service_->Start();
  receiver_.Hang();
  const std::string rule = AddRule("web");
  // The first error raises an alert that the background worker sends to the held receiver.
  Report(rule, "error", "first failure");
  // Waits for up to 2 s (200 × 10 ms) for that request to arrive.
  for (int i = 0; i < 200 && receiver_.Count() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(receiver_.Count(), 1u) << "the delivery is in flight and hanging";

  // Heartbeats go on, each raising a new alert, while the receiver hangs.
  auto slowest = std::chrono::steady_clock::duration::zero();
  // Each report has new text and so raises a new alert; each is timed on its own.
  for (int i = 0; i < 20; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Report(rule, "error", "failure " + std::to_string(i));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
  }
  // If a heartbeat waited for the held delivery, it would take seconds.
  EXPECT_LT(slowest, std::chrono::seconds(1)) << "a heartbeat waited for the receiver";
  // No second request reached the receiver while the first was held.
  EXPECT_EQ(receiver_.Count(), 1u);

  // The hanging attempt ends at its time limit and is retried later.
  bool timed_out = false;
  // Waits for up to 5 s for the 3 s attempt limit to show as a log line.
  for (int i = 0; i < 500 && !timed_out; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    for (const auto& line : log_.Lines()) timed_out |= line.find("timed out") != std::string::npos;
  }
  EXPECT_TRUE(timed_out);
  // Releases any held handler before stopping the service.
  receiver_.Release();
  service_->Stop();
}

}  // namespace
}  // namespace fm::panel
