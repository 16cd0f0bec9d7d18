// The management endpoints over real HTTP: the role matrix, path IDs, reply
// shapes and what each role may see.
#include <gtest/gtest.h>

#include "account_http_fixture.h"
#include "panel/http/reply.h"
#include "panel/store/accounts.h"
#include "panel/store/events.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

// Drives the panel's management endpoints over real HTTP through the AccountPanelTest fixture,
// checking status codes, error texts, JSON reply shapes and what each role may see. SetUp adds
// three accounts beside the fixture's root and logs in ann, adam and root, storing their tokens in
// a fixed order that the tests index by position. AddNode writes nodes straight into the store and
// RuleBody builds a rule's JSON body, so tests can seed state without the agent API. Ids exist
// only after SetUp, so tables carry placeholders such as {ann} that Replace fills in. Each test
// sends requests with Do and reads the results back through JsonReply and store readers such as
// ListUsers, Events and GetUserInternal.
class ManageAPITest : public AccountPanelTest {
 protected:
  void SetUp() override {
    AccountPanelTest::SetUp();
    // Each added account gets the "password-123" password that Login uses below. sa2 is never
    // logged in; it serves only as a super_admin target in the role matrix.
    ann_ = AddUser("ann", "user");
    adam_ = AddUser("adam", "admin");
    sa2_ = AddUser("sa2", "super_admin");
    // Slot order matters: RoleMatrix reads tokens_[role] for roles 0 to 2 as its user, admin and
    // super columns. Slot 2 holds root's session, not sa2's.
    tokens_[0] = Login("ann", "password-123");
    tokens_[1] = Login("adam", "password-123");
    tokens_[2] = Login("root", kRootPassword);
  }

  // A node straight in the store (registration is the agent API's business).
  std::string AddNode(const std::string& name) {
    // The id is "nod_" plus the name, so two calls with the same name write the same map entry.
    Node n;
    n.id = "nod_" + name;
    n.name = name;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(Mutate(*store_, [&](Data& d) { d.nodes[n.id] = n; }));
    return n.id;
  }

  static std::string RuleBody(const std::string& node, const std::string& owner, int port) {
    return R"({"name":"r)" + std::to_string(port) + R"(","node_id":")" + node + R"(","user_id":")" +
           owner + R"(","protocol":"tcp","listen_port":)" + std::to_string(port) +
           R"(,"target_host":"10.0.0.5","target_port":80,"enabled":true})";
  }

  // Filled by SetUp; their ids are spliced into request paths and bodies.
  User ann_, adam_, sa2_;
  std::string tokens_[3];  // user, admin, super_admin
};

// Rescans from the start after each swap, so every occurrence changes. For example,
// Replace("/a/{x}/{x}", "{x}", "1") gives "/a/1/1".
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
  return s;
}

// Each row pins the status for the three logged-in callers and for an anonymous one. Placeholders
// in a path are swapped for runtime ids before the requests are sent.
TEST_F(ManageAPITest, RoleMatrix) {
  // user, admin, super_admin, then no session at all. A known path asked
  // with another method is 405 for everyone, and a path whose id segment is
  // no id is 404 for everyone: the route table answers both before the
  // session check.
  struct Row {
    const char* method;
    const char* path;
    const char* body;
    // Expected statuses for tokens_[0], tokens_[1], tokens_[2] and no token, in that order. The
    // rows for {root}, {sa2} and role super_admin show an admin acting on or creating a
    // super_admin account answered 401, not 403.
    int user, admin, super, anon;
  } rows[] = {
      {"GET", "/api/nodes", "", 200, 200, 200, 401},
      {"POST", "/api/nodes", "{}", 405, 405, 405, 405},
      {"GET", "/api/nodes/nod_x", "", 405, 405, 405, 405},
      {"PUT", "/api/nodes/nod_x", R"({"name":"n"})", 403, 404, 404, 401},
      {"DELETE", "/api/nodes/nod_x", "", 403, 404, 404, 401},
      {"DELETE", "/api/nodes/", "", 404, 404, 404, 404},
      {"GET", "/api/node-tokens", "", 403, 200, 200, 401},
      {"POST", "/api/node-tokens", R"({"name":"edge","hours":2})", 403, 200, 200, 401},
      {"DELETE", "/api/node-tokens", "", 405, 405, 405, 405},
      {"GET", "/api/rules", "", 200, 200, 200, 401},
      {"POST", "/api/rules", "{}", 400, 400, 400, 401},
      {"DELETE", "/api/rules", "", 405, 405, 405, 405},
      {"GET", "/api/rules/rul_x", "", 405, 405, 405, 405},
      {"PUT", "/api/rules/rul_x", "{}", 404, 400, 400, 401},
      {"DELETE", "/api/rules/rul_x", "", 404, 404, 404, 401},
      {"DELETE", "/api/rules/", "", 404, 404, 404, 404},
      {"GET", "/api/users", "", 403, 200, 200, 401},
      {"POST", "/api/users", R"({"username":" "})", 403, 400, 400, 401},
      {"POST", "/api/users", R"({"username":"x","role":"super_admin","password":"short"})", 403,
       401, 400, 401},
      {"PATCH", "/api/users", "", 405, 405, 405, 405},
      {"GET", "/api/users/{ann}", "", 405, 405, 405, 405},
      {"PUT", "/api/users/usr_x", R"({"role":"user"})", 403, 404, 404, 401},
      {"PUT", "/api/users/{root}", R"({"role":"admin"})", 403, 401, 400, 401},
      {"PUT", "/api/users/", R"({"role":"user"})", 404, 404, 404, 404},
      {"POST", "/api/users/usr_x/reset-password", R"({"password":"long-enough-1"})", 403, 404, 404,
       401},
      {"POST", "/api/users/{sa2}/reset-password", R"({"password":"long-enough-1"})", 403, 401, 200,
       401},
      {"PUT", "/api/users/{ann}/reset-password", "{}", 405, 405, 405, 405},
      {"PUT", "/api/users/reset-password", R"({"role":"user"})", 403, 404, 404, 401},
      {"GET", "/api/events", "", 403, 200, 200, 401},
      {"POST", "/api/events", "", 403, 200, 200, 401},
      {"GET", "/api/me", "", 200, 200, 200, 401},
      {"POST", "/api/account/totp/disable", R"({"password":"x"})", 403, 403, 403, 401},
  };
  for (const auto& row : rows) {
    // Chained Replace calls fill all three placeholders; a path with none passes through
    // unchanged.
    std::string path =
        Replace(Replace(Replace(row.path, "{ann}", ann_.id), "{root}", root_.id), "{sa2}", sa2_.id);
    // want[3] is the anonymous column, matched by role 3 below, which sends no token.
    int want[4] = {row.user, row.admin, row.super, row.anon};
    for (int role = 0; role < 4; ++role) {
      auto res =
          role < 3 ? Do(row.method, path, row.body, tokens_[role]) : Do(row.method, path, row.body);
      EXPECT_EQ(res.status, want[role])
          << row.method << " " << path << " as " << role << ": " << res.body;
      // Every reply, including route-table 404s and 405s, must carry the JSON content type.
      EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8") << path;
      // The totp/disable row is left out of this text check; only its status is pinned.
      if (res.status == 403 && path != "/api/account/totp/disable") {
        EXPECT_EQ(JsonReply(res.body).Str("/error"), "permission denied") << path;
      }
      // A 405 must also say which methods the path does take, through a non-empty Allow header.
      if (res.status == 405) {
        EXPECT_EQ(JsonReply(res.body).Str("/error"), "method not allowed") << path;
        EXPECT_FALSE(res.Header("Allow").empty()) << path;
      }
      // The text is pinned only for anonymous calls. A logged-in admin's 401 on a super_admin
      // target carries "unauthorized" instead, as ErrorTexts shows.
      if (res.status == 401 && role == 3) {
        EXPECT_EQ(JsonReply(res.body).Str("/error"), "登录已失效") << path;
      }
    }
  }
}

// Every case runs as the admin, tokens_[1]. A field of the wrong JSON type gives "invalid json": a
// numeric name, a fractional port, the string "yes" for a boolean or "2" for hours. Role names are
// matched case-sensitively, so "Admin" is refused.
TEST_F(ManageAPITest, ErrorTexts) {
  struct Case {
    const char* method;
    std::string path, body, error;
    // Status comes last, so each case's brace list ends with it.
    int status;
  } cases[] = {
      {"DELETE", "/api/nodes/", "", "not found", 404},
      {"PUT", "/api/nodes/nod_x/extra", R"({"name":"n"})", "not found", 404},
      {"PUT", "/api/nodes/nod_x", R"({"name":"n"})", "not found", 404},
      {"PUT", "/api/nodes/nod_x", R"({"name":7})", "invalid json", 400},
      {"DELETE", "/api/rules/", "", "not found", 404},
      {"PUT", "/api/users/", "{}", "not found", 404},
      {"PUT", "/api/rules/rul_a%20b", "{}", "not found", 404},
      {"POST", "/api/rules", "{}", "bad request: rule name is required", 400},
      {"POST", "/api/rules", R"({"listen_port":1.5})", "invalid json", 400},
      {"POST", "/api/users", R"({"username":"ann","password":"long-enough-1"})",
       "bad request: username already exists", 400},
      {"PUT", "/api/users/" + ann_.id, R"({"role":"Admin"})", "bad request: invalid role", 400},
      {"PUT", "/api/users/" + ann_.id, R"({"disabled":"yes"})", "invalid json", 400},
      {"PUT", "/api/users/" + root_.id, R"({"role":"user"})", "unauthorized", 401},
      {"POST", "/api/node-tokens", R"({"hours":"2"})", "invalid json", 400},
  };
  for (const auto& c : cases) {
    // The table uses ann_.id and root_.id, so it can only be built here in the test body, after
    // SetUp.
    auto res = Do(c.method, c.path, c.body, tokens_[1]);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body;
    // The exact error text is compared, not just the status, so a change of wording fails here.
    EXPECT_EQ(JsonReply(res.body).Str("/error"), c.error) << c.method << " " << c.path;
  }
}

// A foreign Origin on an otherwise valid super-user request must be stopped before any account is
// written.
TEST_F(ManageAPITest, ForeignOriginIsRefusedBeforeTheHandler) {
  auto res = Do("POST", "/api/users", R"({"username":"eve"})", tokens_[2],
                {{"Origin", "https://evil.example"}});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(JsonReply(res.body).Str("/error"), "来源校验失败");
  // Four accounts means root from the fixture plus the three SetUp adds; a fifth would mean the
  // handler ran.
  EXPECT_EQ(ListUsers(*store_).size(), 4u);
}

TEST_F(ManageAPITest, UsersCreateUpdateReset) {
  // An empty password and empty role ask the panel to generate a password and fall back to the
  // "user" role. X-Real-IP is the address the event log should record.
  auto created = Do("POST", "/api/users", R"({"username":"bea","password":"","role":""})",
                    tokens_[1], {{"X-Real-IP", "198.51.100.4"}});
  ASSERT_EQ(created.status, 200) << created.body;
  JsonReply c(created.body);
  std::string id = c.Str("/item/id");
  std::string temp = c.Str("/temporary_password");
  // The generated temporary password has 18 characters.
  EXPECT_EQ(temp.size(), 18u);
  EXPECT_EQ(c.Str("/item/role"), "user");
  // The hash never appears in the reply, only the public user fields.
  EXPECT_FALSE(c.Has("/item/password_hash"));
  // The reply is an object whose first key is "item".
  EXPECT_TRUE(created.body.starts_with(R"({"item":{)"));
  // Fetches one event and expects it to be this creation, with adam as actor and the forwarded IP.
  auto ev = Events(*store_, 1).at(0);
  EXPECT_EQ(ev.actor_id, adam_.id);
  EXPECT_EQ(ev.ip, "198.51.100.4");

  // With a password supplied, the reply has no temporary_password key at all.
  auto given =
      Do("POST", "/api/users", R"({"username":"cid","password":"long-enough-1"})", tokens_[1]);
  ASSERT_EQ(given.status, 200);
  EXPECT_FALSE(JsonReply(given.body).Has("/temporary_password"));

  // A generated password marks the account as needing a change.
  EXPECT_TRUE(c.Bool("/item/must_change"));
  // bea signs in with the temporary password and changes it first; otherwise her session could
  // reach nothing but the change, as the next test shows.
  std::string bea = Login("bea", temp);
  ASSERT_EQ(Do("POST", "/api/account/password",
               R"({"old_password":")" + temp + R"(","new_password":"bea-password-1"})", bea)
                .status,
            200);
  // Promote bea while her session stays open, then check the role takes effect on that same
  // session.
  auto upd = Do("PUT", "/api/users/" + id, R"({"role":"admin","disabled":false})", tokens_[1]);
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(JsonReply(upd.body).Str("/item/role"), "admin");
  // The session made as a user can now list users, so the role is not frozen at login.
  EXPECT_EQ(Do("GET", "/api/users", "", bea).status, 200);  // the session sees the new role

  // An empty body asks for a generated password again: 18 characters, must_change set.
  auto reset = Do("POST", "/api/users/" + id + "/reset-password", "{}", tokens_[1]);
  ASSERT_EQ(reset.status, 200) << reset.body;
  std::string temp2 = JsonReply(reset.body).Str("/temporary_password");
  EXPECT_EQ(temp2.size(), 18u);
  EXPECT_TRUE(JsonReply(reset.body).Bool("/item/must_change"));
  // A reset signs the account out: the earlier session token now gets 401.
  EXPECT_EQ(Do("GET", "/api/me", "", bea).status, 401);  // sessions ended
  // The new temporary password must work for a fresh login.
  Login("bea", temp2);

  auto list = Do("GET", "/api/users", "", tokens_[1]);
  JsonReply l(list.body);
  // Six accounts: root, ann, adam, sa2, bea and cid.
  EXPECT_EQ(l.Len("/items"), 6);
  // The first entry is pinned to adam, and no entry exposes a password hash.
  EXPECT_EQ(l.Str("/items/0/username"), "adam");
  EXPECT_EQ(list.body.find("password_hash"), std::string::npos);
}

// An update changes only what its body carries: "disabled" alone once made
// every user an ordinary one.
TEST_F(ManageAPITest, UserUpdateKeepsFieldsTheBodyLeavesOut) {
  // One row per body shape: the account's starting state, the PUT body, and the state expected
  // afterwards.
  struct Row {
    const char* name;
    const char* start_role;
    bool start_disabled;
    const char* body;
    const char* want_role;
    bool want_disabled;
  } rows[] = {
      {"disabled alone", "admin", false, R"({"disabled":true})", "admin", true},
      {"enabled alone", "admin", true, R"({"disabled":false})", "admin", false},
      {"role alone", "admin", true, R"({"role":"user"})", "user", true},
      {"nothing", "admin", true, "{}", "admin", true},
      {"nulls", "admin", false, R"({"role":null,"disabled":null})", "admin", false},
      {"key in other letter case", "admin", false, R"({"Disabled":true})", "admin", true},
      {"both", "user", true, R"({"role":"admin","disabled":false})", "admin", false},
  };
  // A counter keeps usernames distinct (part0, part1, ...) so each row gets a fresh account.
  int n = 0;
  for (const auto& row : rows) {
    User target = AddUser("part" + std::to_string(n++), row.start_role);
    // Sets the starting role and disabled flag directly in the store, acting as root, without
    // going through HTTP.
    ASSERT_TRUE(UpdateUser(*store_, root_, target.id, row.start_role, row.start_disabled, ""));
    // Sent as the admin. Rows show a missing key or a null both leave the field as it was, and
    // "Disabled" in other letter case still counts.
    auto res = Do("PUT", "/api/users/" + target.id, row.body, tokens_[1]);
    ASSERT_EQ(res.status, 200) << row.name << ": " << res.body;
    JsonReply j(res.body);
    EXPECT_EQ(j.Str("/item/role"), row.want_role) << row.name;
    EXPECT_EQ(j.Bool("/item/disabled"), row.want_disabled) << row.name;
    // The store is checked too, so a reply that merely echoes the body cannot pass.
    auto stored = GetUserInternal(*store_, target.id);
    ASSERT_TRUE(stored) << row.name;
    EXPECT_EQ(stored->role, row.want_role) << row.name;
    EXPECT_EQ(stored->disabled, row.want_disabled) << row.name;
  }
}

// A generated or reset password is known to someone else: until its owner
// changes it, the panel itself (not only the browser) lets the session do
// nothing but look at itself, change the password and sign out.
TEST_F(ManageAPITest, PasswordToChangeAllowsOnlyTheChange) {
  // Root creates an admin without a password, so gen gets a generated one and must change it.
  auto created = Do("POST", "/api/users", R"({"username":"gen","role":"admin"})", tokens_[2]);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string gen_id = JsonReply(created.body).Str("/item/id");
  const std::string temp = JsonReply(created.body).Str("/temporary_password");
  // A password set by someone else through a reset also marks the account, here adam's.
  auto reset = Do("POST", "/api/users/" + adam_.id + "/reset-password",
                  R"({"password":"given-by-root-1"})", tokens_[2]);
  ASSERT_EQ(reset.status, 200) << reset.body;
  ASSERT_TRUE(GetUserInternal(*store_, gen_id)->must_change);
  ASSERT_TRUE(GetUserInternal(*store_, adam_.id)->must_change);
  // Both kinds of marked session are tried against the same table.
  const std::string sessions[] = {Login("gen", temp), Login("adam", "given-by-root-1")};

  struct Row {
    const char* method;
    const char* path;
    const char* body;
    int status;
  } rows[] = {
      {"GET", "/api/me", "", 200},
      {"GET", "/api/rules", "", 403},
      {"POST", "/api/rules", "{}", 403},
      {"GET", "/api/nodes", "", 403},
      {"GET", "/api/dashboard", "", 403},
      {"GET", "/api/diagnostics", "", 403},
      {"GET", "/api/users", "", 403},
      {"POST", "/api/users", R"({"username":"eve","password":"long-enough-1"})", 403},
      {"PUT", "/api/users/{ann}", R"({"disabled":true})", 403},
      {"GET", "/api/events", "", 403},
      {"POST", "/api/node-tokens", R"({"name":"t","hours":1})", 403},
      {"POST", "/api/account/totp/setup", R"({"password":"x"})", 403},
      {"POST", "/api/account/password", R"({"old_password":"x","new_password":"long-enough-9"})",
       400},
  };
  // Every row must behave the same for both sessions.
  for (const std::string& token : sessions) {
    for (const auto& row : rows) {
      auto res = Do(row.method, Replace(row.path, "{ann}", ann_.id), row.body, token);
      EXPECT_EQ(res.status, row.status) << row.method << " " << row.path << ": " << res.body;
      if (row.status == 403) {
        // Every blocked request gets the same dedicated text, which is distinct from the role
        // gate's "permission denied".
        EXPECT_EQ(JsonReply(res.body).Str("/error"), "请先修改密码") << row.path;
      }
    }
  }
  // /api/me stays reachable and reports the pending change.
  EXPECT_TRUE(JsonReply(Do("GET", "/api/me", "", sessions[0]).body).Bool("/user/must_change"));
  // Five accounts: the four from SetUp plus gen. eve was not created.
  EXPECT_EQ(ListUsers(*store_).size(), 5u);  // nothing was created
  // The blocked PUT did not disable ann.
  EXPECT_FALSE(GetUserInternal(*store_, ann_.id)->disabled);

  // Sign-out works as it is.
  EXPECT_EQ(Do("POST", "/api/auth/logout", "", sessions[1]).status, 200);
  // After logout the token no longer opens /api/me.
  EXPECT_EQ(Do("GET", "/api/me", "", sessions[1]).status, 401);
  // Once changed, the session reaches everything its role allows.
  auto changed =
      Do("POST", "/api/account/password",
         R"({"old_password":")" + temp + R"(","new_password":"gen-password-12"})", sessions[0]);
  // gen changes away from the temporary password using its own session.
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_FALSE(JsonReply(changed.body).Bool("/user/must_change"));
  // The same token now reaches both rules and users, which its admin role allows.
  EXPECT_EQ(Do("GET", "/api/rules", "", sessions[0]).status, 200);
  EXPECT_EQ(Do("GET", "/api/users", "", sessions[0]).status, 200);
}

TEST_F(ManageAPITest, NodeTokenInstallCommandBehindProxy) {
  // Host and X-Forwarded-Proto stand in for a reverse proxy, and the install command is expected
  // to use https with that host and port.
  auto res = Do("POST", "/api/node-tokens", R"({"name":"edge-1","hours":48})", tokens_[1],
                {{"Host", "panel.example:8443"}, {"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(res.status, 200) << res.body;
  JsonReply j(res.body);
  std::string plain = j.Str("/item/plain_token");
  // The plain token has 32 characters and is shown only in this creation reply.
  ASSERT_EQ(plain.size(), 32u);
  EXPECT_EQ(j.Str("/install_command"),
            "ferrymesh-agent -panel https://panel.example:8443 -token " + plain);
  EXPECT_EQ(j.Str("/item/name"), "edge-1");
  // The reply's first key is install_command.
  EXPECT_TRUE(res.body.starts_with(R"({"install_command":)"));

  auto list = Do("GET", "/api/node-tokens", "", tokens_[1]);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(JsonReply(list.body).Len("/items"), 1);
  // Listing tokens must never repeat the plain token text.
  EXPECT_EQ(list.body.find(plain), std::string::npos);
}

TEST_F(ManageAPITest, NodesRenameAndDelete) {
  std::string node = AddNode("alpha");
  // Despite the name, this listing already holds the one node that AddNode put in.
  auto empty = Do("GET", "/api/nodes", "", tokens_[1]);
  EXPECT_EQ(JsonReply(empty.body).Len("/items"), 1);
  EXPECT_EQ(JsonReply(empty.body).Str("/items/0/name"), "alpha");

  // Surrounding spaces in the new name are trimmed: " beta " is stored as "beta".
  auto ren = Do("PUT", "/api/nodes/" + node, R"({"name":" beta "})", tokens_[1]);
  ASSERT_EQ(ren.status, 200) << ren.body;
  EXPECT_EQ(JsonReply(ren.body).Str("/item/name"), "beta");

  auto del = Do("DELETE", "/api/nodes/" + node, "", tokens_[1]);
  ASSERT_EQ(del.status, 200);
  // Deletion replies with a fixed body, including the trailing newline.
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  // With no nodes left, the list is an empty array, not null.
  EXPECT_EQ(Do("GET", "/api/nodes", "", tokens_[1]).body, "{\"items\":[]}\n");
}

// A node's ruleset text, the agent's findings and its apply error speak of
// every rule on the node; someone who sees only their own rules gets the
// node without them, while administrators get the store's record as is.
TEST_F(ManageAPITest, NodeListHidesOtherUsersRulesFromOrdinaryUsers) {
  std::string node = AddNode("edge");
  // Seeds what an agent would have reported: hostname, version, ruleset text, one finding and an
  // apply error mentioning another user's target.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    Node& n = d.nodes[node];
    n.hostname = "edge-host";
    n.public_ip = "198.51.100.7";
    n.rule_version = 4;
    n.last_ruleset = "table ip ferrymesh { # rul_adam 9443 -> 203.0.113.99:22 }";
    Finding f;
    f.severity = "warn";
    f.code = "target.tcp_unreachable";
    f.title = "unreachable";
    f.detail = "203.0.113.99:22 refused";
    n.last_diagnostics.push_back(f);
    n.last_error = "nft: line 3: 203.0.113.99 rejected";
  }));
  // Strings that must not appear anywhere in a user's reply. The last two are key names, so those
  // fields are expected to be absent entirely, not just emptied.
  const std::string secret_bits[] = {"203.0.113.99", "rul_adam", "last_ruleset",
                                     "last_diagnostics"};
  // Ann may use the node.
  ASSERT_EQ(Do("PUT", "/api/users/" + ann_.id, R"({"allowed_nodes":[")" + node + "\"]}", tokens_[1])
                .status,
            200);

  // ann was granted the node just above, so she sees it, but without the fields that speak of
  // other rules.
  auto as_user = Do("GET", "/api/nodes", "", tokens_[0]);
  ASSERT_EQ(as_user.status, 200) << as_user.body;
  for (const std::string& bit : secret_bits) {
    EXPECT_EQ(as_user.body.find(bit), std::string::npos) << bit << " in " << as_user.body;
  }
  JsonReply user(as_user.body);
  ASSERT_EQ(user.Len("/items"), 1);
  EXPECT_EQ(user.Str("/items/0/id"), node);
  // hostname and last_error are blanked but kept as keys, and rule_version reads 0, while
  // public_ip is passed through.
  EXPECT_EQ(user.Str("/items/0/hostname"), "");  // not the host's business
  EXPECT_EQ(user.Str("/items/0/public_ip"), "198.51.100.7");
  EXPECT_EQ(user.Int("/items/0/rule_version"), 0);
  EXPECT_EQ(user.Str("/items/0/last_error"), "");  // the field stays, empty

  // Administrators: exactly the store's listing, ruleset and all.
  const std::string full = ReplyObject().Add("items", ListNodes(*store_)).Done().body;
  // Index 1 is adam (admin) and 2 is root; both must get the unfiltered body.
  for (int who : {1, 2}) {
    auto res = Do("GET", "/api/nodes", "", tokens_[who]);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.body, full);
    for (const std::string& bit : secret_bits) EXPECT_NE(res.body.find(bit), std::string::npos);
  }
}

TEST_F(ManageAPITest, RulesAreScopedToTheirOwner) {
  std::string node = AddNode("edge");
  // Ann's rules may use the node (her limits bind whoever saves them).
  ASSERT_EQ(Do("PUT", "/api/users/" + ann_.id, R"({"allowed_nodes":[")" + node + "\"]}", tokens_[1])
                .status,
            200);
  std::string mine, theirs;
  // Each tuple names an owner, a port, and where to keep the new rule's id; both rules are created
  // by the admin.
  for (auto [owner, port, out] :
       {std::tuple{ann_.id, 8001, &mine}, std::tuple{adam_.id, 8002, &theirs}}) {
    auto res = Do("POST", "/api/rules", RuleBody(node, owner, port), tokens_[1]);
    ASSERT_EQ(res.status, 200) << res.body;
    *out = JsonReply(res.body).Str("/item/id");
    // A one-second step between creations gives the rules distinct times, so "newest first" below
    // is a fixed order.
    clock_.Advance(std::chrono::seconds(1));
  }
  // A counter and an apply report for each rule and for rul_gone, which no rule has. Counters are
  // keyed by rule id plus "|tcp".
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    for (const std::string& id : {mine, theirs, std::string("rul_gone")}) {
      RuleCounter c;
      c.rule_id = id;
      c.protocol = "tcp";
      c.packets = 5;
      d.counters[id + "|tcp"] = c;
      RuleApplyReport rep;
      rep.rule_id = id;
      rep.state = "ok";
      d.rule_reports[id] = rep;
    }
  }));

  // ann sees one item, one counter and one report, all hers; rule_version is expected to read 2.
  auto own = Do("GET", "/api/rules", "", tokens_[0]);
  ASSERT_EQ(own.status, 200);
  JsonReply o(own.body);
  EXPECT_EQ(o.Len("/items"), 1);
  EXPECT_EQ(o.Str("/items/0/id"), mine);
  EXPECT_EQ(o.Len("/counters"), 1);
  EXPECT_EQ(o.Str("/counters/0/rule_id"), mine);
  EXPECT_EQ(o.Len("/reports"), 1);
  EXPECT_EQ(o.Int("/rule_version"), 2);
  // Keys come in alphabetical order, as the exact body at 436 also shows.
  EXPECT_TRUE(own.body.starts_with(R"({"counters":[)"));

  // The admin sees both rules. rul_gone's counter and report are dropped because no rule matches
  // them.
  auto all = Do("GET", "/api/rules", "", tokens_[1]);
  JsonReply a(all.body);
  EXPECT_EQ(a.Len("/items"), 2);
  EXPECT_EQ(a.Str("/items/0/id"), theirs);  // newest first
  EXPECT_EQ(a.Len("/counters"), 2);         // the vanished rule's counter is dropped
  EXPECT_EQ(a.Len("/reports"), 2);

  // Someone without rules gets empty lists, never null.
  User zed = AddUser("zed", "user");
  // A user with no rules gets empty arrays in every list.
  auto none = Do("GET", "/api/rules", "", Login("zed", "password-123"));
  EXPECT_EQ(none.body, "{\"counters\":[],\"items\":[],\"reports\":[],\"rule_version\":2}\n");

  // PUT replaces the whole rule under the path's id; DELETE removes it.
  auto put = Do("PUT", "/api/rules/" + mine,
                Replace(RuleBody(node, ann_.id, 9000), "\"name\":\"r9000\"", "\"name\":\"new\""),
                tokens_[2]);
  // A PUT by root keeps the path's id and takes the body's new port.
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(JsonReply(put.body).Str("/item/id"), mine);
  EXPECT_EQ(JsonReply(put.body).Int("/item/listen_port"), 9000);
  // A second DELETE of the same id finds nothing and gives 404.
  EXPECT_EQ(Do("DELETE", "/api/rules/" + mine, "", tokens_[2]).status, 200);
  EXPECT_EQ(Do("DELETE", "/api/rules/" + mine, "", tokens_[2]).status, 404);
}

TEST_F(ManageAPITest, EventsNewestFirstAtMostHundred) {
  // Seeds 150 events with creation times one second apart, evt_0 oldest.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    for (int i = 0; i < 150; ++i) {
      Event e;
      e.id = "evt_" + std::to_string(i);
      e.action = "test.seed";
      e.created_at = Time::FromUnix(1600000000 + i);
      d.events.push_back(e);
    }
  }));
  auto res = Do("GET", "/api/events", "", tokens_[1]);
  ASSERT_EQ(res.status, 200);
  JsonReply j(res.body);
  // Only 100 come back. With 150 stored, the oldest returned is evt_50 (150 - 100), and evt_149
  // comes first.
  EXPECT_EQ(j.Len("/items"), 100);
  // The last 100 recorded, newest first.
  EXPECT_EQ(j.Str("/items/0/id"), "evt_149");
  EXPECT_EQ(j.Str("/items/99/id"), "evt_50");
}

}  // namespace
}  // namespace fm::panel

namespace fm::panel {
namespace {

// Rule input that used to pass validation and then broke the node's whole
// ruleset (a NUL inside a CIDR, an id too long for nft, megabytes of
// description, a loopback target) is refused with a clear 400.
TEST_F(ManageAPITest, RuleInputIsBoundedAndTargetsMustBeForwardable) {
  const std::string node = AddNode("edge");
  // Builds a fresh valid tcp rule; each case applies one change to it.
  auto base = [&] {
    ForwardRule r;
    r.name = "web";
    r.node_id = node;
    r.protocol = "tcp";
    r.listen_port = 8080;
    r.target_host = "10.0.0.5";
    r.target_port = 80;
    r.enabled = true;
    return r;
  };
  // The explicit length of 15 (10 characters, the NUL, then "junk") keeps the embedded NUL; a
  // constructor without a length would stop at it.
  const std::string nul_cidr("10.0.0.0/8\0junk", 15);
  struct Case {
    const char* name;
    std::function<void(ForwardRule&)> change;
    // The cases probe limits in pairs: 256 and 257 cidrs, 128 and 129 byte names, 4096 and 4097
    // byte descriptions, 64 and 65 byte tags. Descriptions accept line feeds and tabs but not an
    // escape character.
    std::string error;  // "" when accepted
  } cases[] = {
      {"plain", [](ForwardRule&) {}, ""},
      {"NUL inside a cidr", [&](ForwardRule& r) { r.source_cidrs = {nul_cidr}; },
       "bad request: source cidr contains control characters"},
      {"257 cidrs",
       [](ForwardRule& r) { r.source_cidrs = List<std::string>(257, std::string("10.0.0.0/8")); },
       "bad request: too many source cidrs (at most 256)"},
      {"256 cidrs",
       [](ForwardRule& r) { r.source_cidrs = List<std::string>(256, std::string("10.0.0.0/8")); },
       ""},
      {"line feed in the name", [](ForwardRule& r) { r.name = "web\nflush ruleset"; },
       "bad request: rule name contains control characters"},
      {"name of 129 bytes", [](ForwardRule& r) { r.name = std::string(129, 'n'); },
       "bad request: rule name is too long (at most 128 bytes)"},
      {"name of 128 bytes", [](ForwardRule& r) { r.name = std::string(128, 'n'); }, ""},
      {"description of 4097 bytes", [](ForwardRule& r) { r.description = std::string(4097, 'd'); },
       "bad request: description is too long (at most 4096 bytes)"},
      {"description with lines and tabs", [](ForwardRule& r) { r.description = "a\n\tb"; }, ""},
      {"description with escape", [](ForwardRule& r) { r.description = "a\x1b[2Jb"; },
       "bad request: description contains control characters"},
      {"33 tags", [](ForwardRule& r) { r.tags = List<std::string>(33, std::string("t")); },
       "bad request: too many tags (at most 32)"},
      {"tag of 65 bytes", [](ForwardRule& r) { r.tags = {std::string(65, 't')}; },
       "bad request: tag is too long (at most 64 bytes)"},
      {"tag with a NUL", [](ForwardRule& r) { r.tags = {std::string("a\0b", 3)}; },
       "bad request: tag contains control characters"},
      {"loopback v4", [](ForwardRule& r) { r.target_host = "127.0.0.1"; },
       "bad request: target host must not be a loopback address"},
      {"loopback v4 elsewhere in 127/8", [](ForwardRule& r) { r.target_host = "127.8.9.10"; },
       "bad request: target host must not be a loopback address"},
      {"loopback v6", [](ForwardRule& r) { r.target_host = "::1"; },
       "bad request: target host must not be a loopback address"},
      {"loopback v4-mapped", [](ForwardRule& r) { r.target_host = "::ffff:127.0.0.1"; },
       "bad request: target host must not be a loopback address"},
      {"localhost", [](ForwardRule& r) { r.target_host = "LocalHost."; },
       "bad request: target host must not be localhost"},
      {"under localhost", [](ForwardRule& r) { r.target_host = "db.localhost"; },
       "bad request: target host must not be localhost"},
      {"unspecified v4", [](ForwardRule& r) { r.target_host = "0.0.0.0"; },
       "bad request: target host must not be an unspecified address"},
      {"unspecified v6", [](ForwardRule& r) { r.target_host = "::"; },
       "bad request: target host must not be an unspecified address"},
      {"multicast v4", [](ForwardRule& r) { r.target_host = "239.1.2.3"; },
       "bad request: target host must not be a multicast address"},
      {"multicast v6", [](ForwardRule& r) { r.target_host = "ff02::1"; },
       "bad request: target host must not be a multicast address"},
      {"broadcast", [](ForwardRule& r) { r.target_host = "255.255.255.255"; },
       "bad request: target host must not be a broadcast address"},
      {"NUL in the target", [](ForwardRule& r) { r.target_host = std::string("10.0.0.5\0x", 10); },
       "bad request: target host contains control characters"},
      {"target not a host name", [](ForwardRule& r) { r.target_host = "a b"; },
       "bad request: invalid target host a b"},
      {"target of 254 bytes", [](ForwardRule& r) { r.target_host = std::string(254, 'h'); },
       "bad request: target host is too long (at most 253 bytes)"},
      {"host name target", [](ForwardRule& r) { r.target_host = "backend-1.example.com."; }, ""},
      {"v6 target", [](ForwardRule& r) { r.target_host = "2001:db8::5"; }, ""},
  };
  // Each case takes the next port, so accepted rules never clash and turn into a 409.
  int64_t port = 8080;
  for (const auto& c : cases) {
    ForwardRule r = base();
    r.listen_port = port++;  // accepted cases must not collide with each other
    c.change(r);
    // The rule is encoded to JSON and posted as the admin.
    auto res = Do("POST", "/api/rules", *json::Encode(r), tokens_[1]);
    if (c.error.empty()) {
      EXPECT_EQ(res.status, 200) << c.name << ": " << res.body;
    } else {
      EXPECT_EQ(res.status, 400) << c.name << ": " << res.body;
      EXPECT_EQ(JsonReply(res.body).Str("/error"), c.error) << c.name;
    }
  }

  // A rule id from the path must look like a generated one: the route table
  // refuses any other as no such rule.
  ForwardRule unused_port = base();
  // After the loop, port is 8080 plus the case count, which no stored rule holds.
  unused_port.listen_port = port;
  const std::string body = *json::Encode(unused_port);
  // Three ill-shaped ids: 65 characters, one with a space, and "rul_" followed by a real line
  // feed. The third is made by replacing the three characters from offset 4 with "\n".
  for (const std::string& id :
       {std::string(65, 'r'), std::string("rul_a b"), std::string("rul_%0A").replace(4, 3, "\n")}) {
    // Each id is sent through EscapePath and must be refused as "not found".
    auto res = Do("PUT", "/api/rules/" + EscapePath(id), body, tokens_[1]);
    EXPECT_EQ(res.status, 404) << id;
    EXPECT_EQ(JsonReply(res.body).Str("/error"), "not found") << id;
  }
  // A well-shaped id that is not in the store still gets 200 with a valid body, so the 404s above
  // come from the ids' shape alone.
  EXPECT_EQ(Do("PUT", "/api/rules/rul_abcdefghijkl", body, tokens_[1]).status, 200);
}

// A client may choose a rule's id, but not one the path cleaning would turn
// into another path ("/api/rules/.." is "/api"), and a rule created under a
// chosen id is new like any other: stamped now, owned, enabled, pending.
TEST_F(ManageAPITest, ClientChosenRuleIds) {
  const std::string node = AddNode("edge");
  int64_t port = 8080;
  // Each call takes the next port, and the encoded body carries no owner, creation time or enabled
  // flag.
  auto rule = [&](const std::string& id) {
    ForwardRule r;
    r.id = id;
    r.name = "web";
    r.node_id = node;
    r.protocol = "tcp";
    r.listen_port = port++;
    r.target_host = "10.0.0.5";
    r.target_port = 80;
    return *json::Encode(r);  // no owner, not enabled, no creation time
  };
  // Ids made only of dots are refused, and the error text states the id rule in full.
  for (const char* id : {".", "..", "...."}) {
    auto res = Do("POST", "/api/rules", rule(id), tokens_[1]);
    EXPECT_EQ(res.status, 400) << id << ": " << res.body;
    EXPECT_EQ(JsonReply(res.body).Str("/error"),
              "bad request: invalid rule id: at most 64 letters, digits, '_', '-' or '.', not "
              "dots alone")
        << id;
  }
  // None of the refused posts stored anything.
  EXPECT_TRUE(ListRules(*store_).empty());

  // Moving the clock 30 seconds ahead makes the timestamp check below depend on when the rules
  // were created.
  clock_.Advance(std::chrono::seconds(30));
  // Ids that mix dots with other characters are kept exactly as sent.
  for (const char* id : {"rul_chosen", "a.b", ".x"}) {
    auto res = Do("POST", "/api/rules", rule(id), tokens_[1]);
    ASSERT_EQ(res.status, 200) << id << ": " << res.body;
    EXPECT_EQ(JsonReply(res.body).Str("/item/id"), id);
  }
  // Every stored rule is stamped with the current clock, owned by the caller adam, enabled and
  // pending, although the body set none of these.
  for (const ForwardRule& r : ListRules(*store_)) {
    EXPECT_EQ(r.created_at, clock_.Now()) << r.id;
    EXPECT_EQ(r.user_id, adam_.id) << r.id;
    EXPECT_TRUE(r.enabled) << r.id;
    EXPECT_EQ(r.last_apply_state, "pending") << r.id;
  }
  EXPECT_EQ(ListRules(*store_).size(), 3u);
}

// Names a client sends are bounded before they reach the event log.
TEST_F(ManageAPITest, LongNamesAreRefused) {
  // 257 bytes, one over the 256-byte limit these messages name.
  const std::string long_name(257, 'x');
  const std::string node = AddNode("edge2");
  struct Case {
    const char* method;
    std::string path, body, error;
  } cases[] = {
      {"POST", "/api/users", R"({"username":")" + long_name + R"(","password":"long-enough-1"})",
       "username too long (at most 256 bytes)"},
      {"PUT", "/api/nodes/" + node, R"({"name":")" + long_name + "\"}",
       "node name too long (at most 256 bytes)"},
      {"POST", "/api/node-tokens", R"({"name":")" + long_name + "\"}",
       "token name too long (at most 256 bytes)"},
  };
  // Counts events first, so the refused requests can be shown to have logged nothing.
  size_t events = Events(*store_, 500).size();
  for (const auto& c : cases) {
    // Sent as root, so only the length check can refuse.
    auto res = Do(c.method, c.path, c.body, tokens_[2]);
    EXPECT_EQ(res.status, 400) << c.path;
    EXPECT_EQ(JsonReply(res.body).Str("/error"), c.error) << c.path;
  }
  // The event count must not change, so refused names never reach the log.
  EXPECT_EQ(Events(*store_, 500).size(), events);
  // 256 bytes are fine.
  auto ok = Do("POST", "/api/users",
               R"({"username":")" + std::string(256, 'y') + R"(","password":"long-enough-1"})",
               tokens_[2]);
  // Exactly 256 bytes is accepted.
  EXPECT_EQ(ok.status, 200) << ok.body;
}

// A rule claiming a port another rule of its node holds is refused with
// 409 and the message naming the holder, byte for byte; the holder's own
// update passes.
TEST_F(ManageAPITest, PortConflictAnswers409NamingTheHolder) {
  const std::string node = AddNode("edge3");
  // The first rule on the node takes port 8443 with an empty owner.
  auto first = Do("POST", "/api/rules", RuleBody(node, "", 8443), tokens_[1]);
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string holder = JsonReply(first.body).Str("/item/id");
  size_t events = Events(*store_, 500).size();

  // A second rule on the same node and port is refused with 409.
  auto clash = Do("POST", "/api/rules", RuleBody(node, "", 8443), tokens_[1]);
  EXPECT_EQ(clash.status, 409);
  // The whole body is compared, including the holder's name r8443, its id and the trailing
  // newline.
  EXPECT_EQ(clash.body, "{\"error\":\"端口冲突：与规则 r8443 (" + holder + ") 重叠\"}\n");
  // The refusal logs no event and stores no second rule.
  EXPECT_EQ(Events(*store_, 500).size(), events);
  EXPECT_EQ(ListRules(*store_).size(), 1u);

  // Re-saving the holder with its own port passes, so the conflict check leaves the rule itself
  // out.
  auto same = Do("PUT", "/api/rules/" + holder, RuleBody(node, "", 8443), tokens_[1]);
  EXPECT_EQ(same.status, 200) << same.body;
}

}  // namespace
}  // namespace fm::panel
