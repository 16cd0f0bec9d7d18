// The panel store: the one document under one lock, kept as rows in SQLite.
// Each operation changes the document through a DocTx, which records the
// rows it changed; the store commits those rows in one transaction before
// the operation returns, and puts memory back as it was when the commit
// fails, so a refused change never takes effect. Every public method takes
// the lock itself; methods ending in Locked expect the caller to hold it and
// never take it. Readers hand out copies, never references into the document.
#pragma once

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"
#include "common/records.h"
#include "common/time.h"
#include "panel/store/data.h"
#include "panel/store/doc.h"
#include "panel/store/notices.h"
#include "panel/store/sqlite_db.h"
#include "panel/store/traffic_history.h"

namespace fm::panel {

class Store;

inline constexpr size_t kMaxSessionsPerUser = 20;
inline constexpr size_t kMaxUserAgentBytes = 512;

struct OpenStoreResult {
  std::unique_ptr<Store> store;
  std::string generated_password;  // empty unless the first administrator got one
};

// Opens (creating) the database at path, loads the document (migrating a
// file of the one-row layout, or the legacy JSON document beside it, in one
// transaction) and bootstraps the first administrator when there is no user.
// A file that is not a FerryMesh database fails with its name and SQLite's
// message and is left as it is.
Result<OpenStoreResult> OpenStore(const std::string& path, const std::string& admin_user,
                                  const std::string& admin_password,
                                  const Clock& clock = SystemClock::Instance());

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The most recent events, newest first; limit outside 1..500 means 100.
  std::vector<Event> Events(int limit);

  // A copy of the whole document, histories read from the database (tests
  // and tools).
  Data Snapshot() EXCLUDES(mu_);
  // Runs fn on a copy of the whole document under the lock and commits what
  // it changed (tests and tools that seed state). On failure nothing changes.
  Status Mutate(const std::function<void(Data&)>& fn) EXCLUDES(mu_);
  // Runs raw SQL on the database under the lock (tests simulate failures).
  Status ExecForTest(const std::string& sql);
  // Whether the document's indexes are what a walk of its maps gives (tests).
  bool IndexesMatchForTest() EXCLUDES(mu_);

  const Clock& clock() const { return clock_; }

  // ---- Users and sessions -------------------------------------------------

  // Outcome of a sign-in check: the public user on success, else the
  // message to show ("用户名或密码错误", "两步验证码错误" or
  // "两步验证码已使用，请等待下一组验证码").
  struct LoginResult {
    User user;
    bool ok = false;
    std::string message;
  };
  // A public user plus the password the store generated for it (empty when
  // the caller gave one).
  struct UserWithPassword {
    User user;
    std::string temporary_password;
  };

  // "" -> "user"; "user", "admin", "super_admin" as they are; anything else
  // fails with bad request "invalid role".
  static Result<Role> normalizeRole(std::string_view role);

  // Checks a name (trimmed, letter case ignored, enabled users only), the
  // password as sent and, when the user has a second factor, the code and
  // its replay step. The password hash is verified outside the store lock; a
  // name matching nobody costs the same verification. Wrong name or password
  // records "auth.failed" unless record_failure is false (the caller
  // throttles that event per client address). The hash takes tens of
  // milliseconds: callers run it on the HTTP layer's worker pool, which also
  // bounds how many run at once.
  LoginResult Login(std::string_view username, std::string_view password, std::string_view code,
                    bool record_failure = true);
  // Makes a 24-hour session for user and records "auth.login". The returned
  // session carries the plain token (for the cookie); the document keeps
  // only its hash. Expired sessions are swept first, and the user's oldest
  // sessions end so that at most kMaxSessionsPerUser remain; the user agent
  // is kept up to kMaxUserAgentBytes (cut at a character boundary).
  Result<Session> CreateSession(const std::string& ip, const std::string& user_agent,
                                const User& user);
  // Removes the session of a plain token (absent is fine) and saves.
  Status DeleteSession(std::string_view token);
  // The public user of a live session; an expired session is removed. None
  // for unknown tokens and for missing or disabled users.
  std::optional<User> UserBySession(std::string_view token);
  // Public users sorted by user name (byte order).
  std::vector<User> ListUsers();
  // Creates an enabled user; an empty password is generated. Errors: bad
  // request (name, role, password length, duplicate name), unauthorized
  // (super_admin made by a non-super_admin), save failures.
  Result<UserWithPassword> CreateUser(const User& actor, std::string_view username,
                                      std::string_view password, std::string_view role,
                                      const std::string& ip);
  // Sets role and disabled flag under the role rules; disabling ends the
  // user's sessions.
  Result<User> UpdateUser(const User& actor, const std::string& id, std::string_view role,
                          bool disabled, const std::string& ip);
  // Replaces the password (generated when empty) and ends the user's sessions.
  Result<UserWithPassword> ResetUserPassword(const User& actor, const std::string& id,
                                             std::string_view password, const std::string& ip);
  // The full stored user, secrets included: for server-side checks only.
  std::optional<User> GetUserInternal(const std::string& id);
  // Whether password matches the user's stored hash (verified outside the
  // lock); false for an unknown user. The disabled flag is not looked at.
  bool VerifyUserPassword(const std::string& id, std::string_view password);
  // Own password change (account_password.cpp): old one checked, other sessions ended.
  Result<User> ChangeOwnPassword(const User& actor, std::string_view session_token,
                                 std::string_view old_password, std::string_view new_password,
                                 const std::string& ip);
  // Turns the second factor on with secret, or off (secret and replay entry
  // dropped), and records "account.totp".
  Result<User> SetUserTOTP(const std::string& id, const std::string& secret, bool enabled);

  // ---- Nodes, node tokens and registration -----------------------------

  // Makes a one-use registration token (name trimmed, "new-node" when empty;
  // valid for hours when 1..720, else 24) and records "node_token.create".
  // The result carries the plain token; the document keeps only its hash.
  Result<NodeToken> CreateNodeToken(const std::string& name, int64_t hours);
  // Every token record, newest first, plain token blank.
  std::vector<NodeToken> ListNodeTokens();
  // Spends one use of a plain token (trimmed). Unknown tokens fail with bare
  // unauthorized; expired and used-up ones with unauthorized "token
  // expired" / "token already used". Records no event.
  Result<NodeToken> ConsumeNodeToken(const std::string& plain) EXCLUDES(mu_);
  // Consumes the request's token and creates the node with a new secret;
  // records "node.register". Token errors are returned unchanged.
  Result<AgentRegisterResponse> RegisterNode(const std::string& ip,
                                             const AgentRegisterRequest& req);
  // The node's signing secret; nullopt for an unknown node or an empty secret.
  std::optional<std::string> NodeSecret(const std::string& id);
  // Every node by name, secret blank, status "online" when last seen at most
  // 90 s ago, else "offline".
  std::vector<Node> ListNodes();
  // Renames a node (name trimmed; blank fails with bad request "node name is
  // required" before the lock) and records "node.update". Secret blank.
  Result<Node> UpdateNode(const User& actor, const std::string& id, const std::string& name,
                          const std::string& ip);
  // Removes a node with its rules and histories, frees its token's
  // used_by_node, raises the rule version by one and records "node.delete".
  Status DeleteNode(const User& actor, const std::string& id, const std::string& ip);

  // ---- Forwarding rules ---------------------------------------------------

  // Creates (no id) or updates a rule after validateRule, with the
  // server-side fields set by the store; raises the rule version and records
  // "rule.save". Bad request "node does not exist" / "owner user does not
  // exist" leave everything unchanged.
  Result<ForwardRule> SaveRule(const User& actor, ForwardRule rule, const std::string& ip);
  // Every rule, newest created_at first.
  std::vector<ForwardRule> ListRules();
  // The node's enabled, unexpired rules by listen port; a present list even
  // when empty.
  List<ForwardRule> RulesForNode(const std::string& node_id);
  // Removes a rule and everything recorded about it, raises the rule version
  // and records "rule.delete". Bare not found for an unknown id.
  Status DeleteRule(const User& actor, const std::string& id, const std::string& ip);
  // The global rule version.
  int64_t RuleVersion() EXCLUDES(mu_);

  // ---- Heartbeats and history -----------------------------------------

  // Records one heartbeat of the node req.node_id: node state, metric,
  // counter and target histories, apply reports and rule apply states, all
  // stamped with one clock reading, committed in one transaction together
  // with the nonces accepted before it. Counters ("tcp" and "udp" only) and
  // reports are taken only for existing rules of that node. Returns the
  // global rule version; bare not found (nothing changed) for an unknown
  // node; a failed commit is returned and nothing changes.
  Result<int64_t> UpdateHeartbeat(const std::string& public_ip, const AgentHeartbeatRequest& req);
  // Every latest counter, by rule id then protocol.
  std::vector<RuleCounter> Counters();
  // Every latest apply report, newest checked_at first.
  std::vector<RuleApplyReport> RuleReports();

  // What ListNodes, ListRules, Counters and RuleReports give, narrowed to
  // one node and its rules (node_id) and/or one rule and its node
  // (rule_id), read at once through the indexes: a node's diagnosis need not
  // copy the fleet. Empty means no filter. A named node or rule that does
  // not exist sets node_found / rule_found false (checked in that order) and
  // leaves the lists empty. exact is false when the stored keys disagree
  // with the records' own ids (hand-made data): then only reading every
  // record gives the same lists.
  struct RecordsInScope {
    bool node_found = true;
    bool rule_found = true;
    bool exact = true;
    std::vector<Node> nodes;
    std::vector<ForwardRule> rules;
    std::vector<RuleCounter> counters;
    std::vector<RuleApplyReport> reports;
  };
  RecordsInScope ReadRecordsInScope(const std::string& node_id, const std::string& rule_id);

  // ---- Agent nonces ---------------------------------------------------------

  // Checks and records a heartbeat nonce atomically: prunes entries older
  // than 900 s, refuses an empty or already seen nonce and a request time
  // more than 300 s away from now, else records it. The rows are committed
  // with the heartbeat that follows (or the next commit of any operation).
  bool AcceptNonce(const std::string& node_id, const std::string& nonce, int64_t request_unix);

  // ---- Chart history (traffic_history_store.cpp) -------------------------

  // The buckets of w's span with starts in [w.from, w.to) of a rule the
  // viewer may see (administrators every rule, other users their own); bare
  // not found for an unknown or hidden rule.
  Result<std::vector<TrafficBucket>> RuleTrafficHistory(const User& viewer,
                                                        const std::string& rule_id,
                                                        const HistoryWindow& w);
  // The same for a node: administrators any node, other users a node that
  // runs one of their rules.
  Result<std::vector<MetricBucket>> NodeMetricHistory(const User& viewer,
                                                      const std::string& node_id,
                                                      const HistoryWindow& w);

  // ---- Diagnosis reads ------------------------------------------------------

  // Copies of the three whole histories (read from the database), so the
  // caller reads them without the lock while heartbeats go on.
  struct HistorySnapshots {
    std::map<std::string, std::vector<NodeMetricSample>> metrics;    // node id
    std::map<std::string, std::vector<RuleCounterSample>> counters;  // "rule_id|protocol"
    std::map<std::string, std::vector<TargetIPSample>> targets;      // rule id
  };
  HistorySnapshots historySnapshots();
  // The same, except that of each metric list only the recent tail is
  // copied (the newest samples not before cutoff, never fewer than the two
  // newest) and of each counter list only the first and last sample of that
  // tail: everything trends and rates over a window ending at cutoff +
  // window read, so the time under the lock stays small. When locked is
  // given it receives the wall and thread CPU time spent holding the lock.
  struct LockedTime {
    Duration wall{0};
    Duration cpu{0};
  };
  // Adds the wall and thread CPU time from its construction to its
  // destruction to out, when out is given.
  class LockedTimer {
   public:
    explicit LockedTimer(LockedTime* out);
    ~LockedTimer();
    LockedTimer(const LockedTimer&) = delete;
    LockedTimer& operator=(const LockedTimer&) = delete;

   private:
    LockedTime* out_;
    std::chrono::steady_clock::time_point wall_;
    Duration cpu_{0};
  };
  // The lists of some nodes and rules only: metric lists of nodes, counter
  // lists ("rule_id|protocol") and target lists of rules.
  struct HistoryScope {
    std::set<std::string> nodes;
    std::set<std::string> rules;
  };
  // Of each target history at most target_samples (the newest) are copied;
  // with only, just the lists it names.
  HistorySnapshots recentHistorySnapshots(Time cutoff, LockedTime* locked = nullptr,
                                          size_t target_samples = SIZE_MAX,
                                          const HistoryScope* only = nullptr);

  // ---- Settings, alert checks and traffic quotas ----------------------------
  // (settings.cpp, alert_checks.cpp, quotas.cpp)

  // The text stored under key in the settings map, or nullopt.
  std::optional<std::string> Setting(const std::string& key);
  // Stores value under key, records action with detail (never the value) and saves.
  Status PutSetting(const User& actor, const std::string& key, const std::string& value,
                    const std::string& ip, const std::string& action, const std::string& detail);
  // Records one event with no actor and no address, and saves.
  Status RecordEvent(const std::string& action, const std::string& target,
                     const std::string& detail);
  // Where notices go once the lock is released; set once before serving.
  void SetNoticeSink(NoticeSink sink);
  // Marks nodes silent for more than threshold (counted from watch_start at
  // the latest) offline and marked ones heard from again online, once each
  // per outage; the marks persist. Returns the notices it sent to the sink.
  std::vector<StoreNotice> CheckNodeLiveness(Time watch_start, Duration threshold);
  // Starts a new quota period for every rule whose billing day has come.
  Status ResetDueQuotas();
  // Sets a rule's used traffic (0: a reset, which also starts a new period),
  // re-enabling or stopping delivery as the quota now says; audited.
  Result<ForwardRule> SetRuleTrafficUsed(const User& actor, const std::string& id, uint64_t used,
                                         const std::string& ip);

 private:
  friend Result<OpenStoreResult> OpenStore(const std::string&, const std::string&,
                                           const std::string&, const Clock&);
  Store(std::string path, std::string legacy_json, SqliteDB db, const Clock& clock);

  Status load() EXCLUDES(mu_);
  // Commits the rows of tx (after any still waiting in pending_) in one
  // transaction. On failure memory is put back as before tx, unless
  // keep_on_failure: then tx's changes stay and its rows wait in pending_
  // for the next commit (bookkeeping that refuses more when kept: nonces,
  // second-factor steps, failed sign-in events).
  Status commitLocked(DocTx& tx, bool keep_on_failure = false) REQUIRES(mu_);
  void addEventLocked(DocTx& tx, const std::string& actor_id, const std::string& action,
                      const std::string& target, const std::string& ip, const std::string& detail)
      REQUIRES(mu_);

  // -- Nodes, rules, heartbeats (helpers for nodes/rules/heartbeat.cpp) --
  // Removes a rule with its report, counters, counter history (samples of it
  // under other keys too) and target history. No event, version or commit.
  void deleteRuleLocked(DocTx& tx, const std::string& id) REQUIRES(mu_);
  // Appends a target sample when the report's address or the rule's target
  // host changed since the newest one; capped at the newest 50.
  void recordTargetHistoryLocked(DocTx& tx, const Time& now, const RuleApplyReport& report)
      REQUIRES(mu_);

  // Spends one use of a registration token (see ConsumeNodeToken) in tx.
  Result<NodeToken> consumeNodeTokenLocked(DocTx& tx, const std::string& plain) REQUIRES(mu_);

  // -- Alert checks and quotas (alert_checks.cpp, quotas.cpp) --
  void noteRuleReportLocked(const ForwardRule& rule, const RuleApplyReport& report, const Time& now,
                            NoticeBatch& notices) const REQUIRES(mu_);
  void noteFindingsLocked(const Node& node, const List<Finding>& findings, const Time& now,
                          NoticeBatch& notices) const REQUIRES(mu_);
  // These change rule, a copy the caller then puts into tx; the rule
  // version and events they raise go into tx. The first two return whether
  // they changed the rule.
  bool accountTrafficLocked(DocTx& tx, ForwardRule& rule, const RuleCounter& counter,
                            const Time& now, NoticeBatch& notices) REQUIRES(mu_);
  bool billingResetLocked(DocTx& tx, ForwardRule& rule, const Time& now) REQUIRES(mu_);
  void applyQuotaOnSaveLocked(ForwardRule& rule, const Time& now) REQUIRES(mu_);
  void stopForQuotaLocked(DocTx& tx, ForwardRule& rule, const Time& now, NoticeBatch* notices)
      REQUIRES(mu_);
  void resumeAfterQuotaLocked(DocTx& tx, ForwardRule& rule, const Time& now) REQUIRES(mu_);

  // -- Chart history buckets (traffic_history_store.cpp) --
  // Adds the heartbeat's bucket rows (and the pruning of expired ones) to tx.
  void writeBucketsLocked(DocTx& tx, const HeartbeatRollup& rollup) REQUIRES(mu_);
  // Adds the removal of every bucket of a rule, or of a node, to tx.
  void dropRuleBucketsLocked(DocTx& tx, const std::string& rule_id) REQUIRES(mu_);
  void dropNodeBucketsLocked(DocTx& tx, const std::string& node_id) REQUIRES(mu_);

  // -- Users and sessions (helpers for users.cpp) --
  int superAdminCountLocked() const REQUIRES(mu_);
  int enabledSuperAdminCountLocked() const REQUIRES(mu_);
  void deleteSessionsForUserLocked(DocTx& tx, const std::string& user_id) REQUIRES(mu_);
  // The first user whose name folds to the same text, optionally skipping
  // disabled ones; nullptr when none.
  const User* findUserByNameLocked(std::string_view name, bool enabled_only) const REQUIRES(mu_);

  // The whole document with histories, read under the lock.
  Result<Data> snapshotLocked() REQUIRES(mu_);

  // Calls fn(key, value) on each entry of the map that pick points to (a
  // map of the document, keyed by text; pick runs under the lock), in key order,
  // holding the lock for at most kReadChunk entries or kReadHold at a time
  // and pausing between chunks so that waiting writers get it. Copying
  // 100,000 rules at once held the lock for half a second, and every
  // heartbeat waited; an entry may cost a read of the database. Each
  // entry is read whole; a change made between two chunks shows only in the
  // entries read after it, as it would between two separate reads. When
  // locked is given it receives the time spent holding the lock.
  template <class Pick, class Fn>
  void readChunked(const Pick& pick, const Fn& fn, LockedTime* locked = nullptr) EXCLUDES(mu_);
  // Copies of the values of that map in key order, read with readChunked.
  template <class Pick>
  auto copyValues(const Pick& pick) EXCLUDES(mu_);

  Mutex mu_;
  std::string path_;
  std::string legacy_json_;
  SqliteDB db_ GUARDED_BY(mu_);
  Doc doc_ GUARDED_BY(mu_);
  Data& data_ GUARDED_BY(mu_) = doc_.data;
  ChangeSet pending_ GUARDED_BY(mu_);  // rows of kept changes not yet committed
  Time nonces_pruned_at_ GUARDED_BY(mu_);
  // Set before serving and cleared after it (SetNoticeSink takes the lock);
  // NoticeBatch reads it once the lock is released.
  NoticeSink notice_sink_;
  const Clock& clock_;
};

// The orders of the listings: ListNodes (with each node's status at now and
// its secret blanked), ListRules, Counters and RuleReports.
void OrderNodeListing(std::vector<Node>& nodes, Time now);
void OrderRuleListing(std::vector<ForwardRule>& rules);
void OrderCounterListing(std::vector<RuleCounter>& counters);
void OrderReportListing(std::vector<RuleApplyReport>& reports);

inline constexpr size_t kReadChunk = 2048;
inline constexpr std::chrono::microseconds kReadHold{2000};

template <class Pick, class Fn>
void Store::readChunked(const Pick& pick, const Fn& fn, LockedTime* locked) {
  std::string after;  // the last key read
  for (bool first = true;; first = false) {
    {
      MutexLock lock(mu_);
      LockedTimer timer(locked);
      const auto until = std::chrono::steady_clock::now() + kReadHold;
      const auto& map = *pick();
      auto it = first ? map.begin() : map.upper_bound(after);
      for (size_t n = 0; it != map.end() && n < kReadChunk; ++it) {
        fn(it->first, it->second);
        if (++n % 8 == 0 && std::chrono::steady_clock::now() > until) {
          ++it;
          break;
        }
      }
      if (it == map.end()) return;
      after = std::prev(it)->first;
    }
    // A woken writer needs a moment to take the lock before it is taken again.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

template <class Pick>
auto Store::copyValues(const Pick& pick) {
  using Map = std::remove_cvref_t<decltype(*pick())>;
  std::vector<typename Map::mapped_type> out;
  {
    MutexLock lock(mu_);
    out.reserve(pick()->size());
  }
  readChunked(pick, [&](const std::string&, const auto& v) { out.push_back(v); });
  return out;
}

}  // namespace fm::panel
