/*
 * Exercises the panel store's forwarding-rule logic: validateRule's ordered checks and exact error
 * texts, then SaveRule, DeleteRule, ListRules and RulesForNode on a FleetStoreTest fixture.
 * Table-driven cases start from ValidRule or the fixture's MakeRule and change one or two fields,
 * so each case isolates one check; cases that set two bad fields pin which check runs first. Store
 * tests compare the in-memory Snapshot with StoredData or RowText to show that writes are
 * committed, and that refusals and failed commits leave both, and the rule version counter,
 * untouched. The last tests run a writer thread against chunked listings and compare the store's
 * indexes with a full scan after each kind of change.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "common/json.h"
#include "panel/fleet_store_fixture.h"
#include "panel/store/events.h"
#include "panel/store/heartbeat.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/rules.h"
#include "panel/store/store.h"
#include "panel/store/store_testing.h"

namespace fm::panel {
namespace {

using testing::FleetStoreTest;

// Baseline rule that passes every check: one TCP listen port, a hostname target and every other
// field at its default. Each case edits a fresh copy, so a failure can come only from that case's
// edit.
ForwardRule ValidRule() {
  ForwardRule r;
  r.name = "web";
  r.node_id = "nod_x";
  r.protocol = "tcp";
  r.listen_port = 8080;
  r.target_host = "example.com";
  r.target_port = 80;
  return r;
}

// Each edit is applied to a fresh ValidRule and the result is compared by exact message, so
// rewording any text or reordering checks in validateRule breaks this table. The paired cases fix
// the order: name, protocol, ports, listen range, target host, then source CIDRs.
TEST(ValidateRule, ChecksInOrderWithExactTexts) {
  struct Case {
    const char* name;
    // A captureless lambda converts to this plain function pointer, which lets every case live in
    // one const array.
    void (*edit)(ForwardRule&);
    const char* want;  // nullptr: valid
  };
  const Case cases[] = {
      {"valid", [](ForwardRule&) {}, nullptr},
      {"blank name", [](ForwardRule& r) { r.name = " \t "; }, "rule name is required"},
      {"name before protocol",
       [](ForwardRule& r) {
         r.name = "";
         r.protocol = "x";
       },
       "rule name is required"},
      {"upper-case protocol", [](ForwardRule& r) { r.protocol = "TCP"; },
       "protocol must be tcp, udp, or both"},
      {"protocol with blank", [](ForwardRule& r) { r.protocol = "udp "; },
       "protocol must be tcp, udp, or both"},
      {"udp", [](ForwardRule& r) { r.protocol = "udp"; }, nullptr},
      {"both", [](ForwardRule& r) { r.protocol = "both"; }, nullptr},
      {"protocol before port",
       [](ForwardRule& r) {
         r.protocol = "";
         r.listen_port = 0;
       },
       "protocol must be tcp, udp, or both"},
      {"listen 0", [](ForwardRule& r) { r.listen_port = 0; }, "port out of range"},
      {"listen 65536", [](ForwardRule& r) { r.listen_port = 65536; }, "port out of range"},
      {"listen 1", [](ForwardRule& r) { r.listen_port = 1; }, nullptr},
      {"listen 65535", [](ForwardRule& r) { r.listen_port = 65535; }, nullptr},
      {"target 0", [](ForwardRule& r) { r.target_port = 0; }, "port out of range"},
      {"target negative", [](ForwardRule& r) { r.target_port = -80; }, "port out of range"},
      {"port before host",
       [](ForwardRule& r) {
         r.target_port = 70000;
         r.target_host = "";
       },
       "port out of range"},
      {"range end 0 is one port", [](ForwardRule& r) { r.listen_port_end = 0; }, nullptr},
      {"range of one port", [](ForwardRule& r) { r.listen_port_end = 8080; }, nullptr},
      {"range below its start", [](ForwardRule& r) { r.listen_port_end = 8079; },
       "listen port end must be 0 or between the listen port and 65535"},
      {"negative range end", [](ForwardRule& r) { r.listen_port_end = -1; },
       "listen port end must be 0 or between the listen port and 65535"},
      {"range end 65536",
       [](ForwardRule& r) {
         // The start of 65000 is valid, so only the end's upper bound of 65535 can fail here.
         r.listen_port = 65000;
         r.listen_port_end = 65536;
       },
       "listen port end must be 0 or between the listen port and 65535"},
      {"range of 1000 ports", [](ForwardRule& r) { r.listen_port_end = 9079; }, nullptr},
      {"range of 1001 ports", [](ForwardRule& r) { r.listen_port_end = 9080; },
       "port range too long (at most 1000 ports)"},
      {"target range ends at 65535",
       [](ForwardRule& r) {
         // Spans count inclusively: 8080..9079 above is the 1000-port maximum and 9080 makes 1001.
         // Here 8080..8089 is ten ports, mapped onto target ports 65526..65535, which ends exactly
         // at the top.
         r.listen_port_end = 8089;
         r.target_port = 65526;
       },
       nullptr},
      {"target range beyond 65535",
       [](ForwardRule& r) {
         // 65527 plus nine more ports reaches 65536, one past the top, so the target span check
         // fails.
         r.listen_port_end = 8089;
         r.target_port = 65527;
       },
       "target port range beyond 65535"},
      {"range before host",
       [](ForwardRule& r) {
         // End 1 lies below the start 8080, so the range check fires before the blank host is
         // reached.
         r.listen_port_end = 1;
         r.target_host = "";
       },
       "listen port end must be 0 or between the listen port and 65535"},
      {"blank host", [](ForwardRule& r) { r.target_host = "  "; }, "target host is required"},
      {"host before cidr",
       [](ForwardRule& r) {
         // The blank host is reported before the malformed CIDR is looked at.
         r.target_host = "";
         r.source_cidrs = {"bad"};
       },
       "target host is required"},
      {"cidr and empty entry",
       [](ForwardRule& r) {
         // Entries that are empty or all blanks are skipped, but the later leading-blank case
         // shows that a non-empty entry with blanks is refused. Blanks are therefore ignored only
         // as whole entries.
         r.source_cidrs = {"10.0.0.0/8", "", "  "};
       },
       nullptr},
      {"ipv6 cidr",
       [](ForwardRule& r) {
         // ::/0 covers every IPv6 address and still counts as a valid prefix.
         r.source_cidrs = {"2001:db8::/32", "::/0"};
       },
       nullptr},
      {"mapped ipv6 cidr", [](ForwardRule& r) { r.source_cidrs = {"::ffff:10.0.0.0/104"}; },
       nullptr},
      {"host bits set", [](ForwardRule& r) { r.source_cidrs = {"10.0.0.1/8"}; }, nullptr},
      {"no prefix length", [](ForwardRule& r) { r.source_cidrs = {"10.0.0.1"}; },
       "invalid source cidr 10.0.0.1"},
      {"leading blank", [](ForwardRule& r) { r.source_cidrs = {" 10.0.0.0/8"}; },
       "invalid source cidr  10.0.0.0/8"},
      {"percent sign", [](ForwardRule& r) { r.source_cidrs = {"10.0.0.0/8%d"}; },
       "invalid source cidr 10.0.0.0/8%d"},
      {"ipv6 zone", [](ForwardRule& r) { r.source_cidrs = {"fe80::1%eth0/64"}; },
       "invalid source cidr fe80::1%eth0/64"},
      {"ipv4 prefix 33", [](ForwardRule& r) { r.source_cidrs = {"10.0.0.0/33"}; },
       "invalid source cidr 10.0.0.0/33"},
      {"ipv6 prefix 129", [](ForwardRule& r) { r.source_cidrs = {"::1/129"}; },
       "invalid source cidr ::1/129"},
      {"leading zero octet", [](ForwardRule& r) { r.source_cidrs = {"010.0.0.0/8"}; },
       "invalid source cidr 010.0.0.0/8"},
      {"signed prefix", [](ForwardRule& r) { r.source_cidrs = {"10.0.0.0/+8"}; },
       "invalid source cidr 10.0.0.0/+8"},
      {"empty prefix", [](ForwardRule& r) { r.source_cidrs = {"10.0.0.0/"}; },
       "invalid source cidr 10.0.0.0/"},
      {"first bad entry wins",
       [](ForwardRule& r) {
         // Only the first bad entry is named; a and b are both invalid, but the message stops at
         // a.
         r.source_cidrs = {"10.0.0.0/8", "a", "b"};
       },
       "invalid source cidr a"},
  };
  for (const auto& c : cases) {
    ForwardRule r = ValidRule();
    c.edit(r);
    // On success st tests true. On failure its message is "bad request: " followed by the check's
    // own text.
    auto st = validateRule(r);
    if (c.want == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only when st actually holds one.
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    // ASSERT ends the test on an unexpected pass, because the lines below read st.error(), which
    // needs a failed status.
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().Is(ErrorKind::BadRequest)) << c.name;
    EXPECT_EQ(st.error().message(), std::string("bad request: ") + c.want) << c.name;
  }
}

// IPv6 targets are saved like IPv4 ones, and refused with the same words.
TEST(ValidateRule, IPv6Targets) {
  struct Case {
    const char* host;
    const char* want;  // nullptr: valid
  };
  const Case cases[] = {
      {"fd00::10", nullptr},
      {"2001:db8::1", nullptr},
      {"::ffff:192.0.2.1", nullptr},
      {"::1", "target host must not be a loopback address"},
      {"::ffff:127.0.0.1", "target host must not be a loopback address"},
      {"::", "target host must not be an unspecified address"},
      {"ff02::1", "target host must not be a multicast address"},
      {"fe80::1", "target host must not be a link-local address"},
      {"::ffff:169.254.169.254", "target host must not be a link-local address"},
      {"fe80::1%eth0", "invalid target host fe80::1%eth0"},
  };
  for (const auto& c : cases) {
    ForwardRule r = ValidRule();
    r.target_host = c.host;
    auto st = validateRule(r);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.host << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.host;
    EXPECT_EQ(st.error().message(), std::string("bad request: ") + c.want) << c.host;
  }
}

// The limits come after every other check; each has its own bounds.
TEST(ValidateRule, ConnectionAndBandwidthLimits) {
  struct Case {
    const char* name;
    void (*edit)(ForwardRule&);
    const char* want;  // nullptr: valid
  };
  // Both connection caps accept 0 through 1000000 inclusive. Bandwidth is refused from 1 to 8191
  // and above 4000000000; the message allows 0.
  const Case cases[] = {
      {"none", [](ForwardRule&) {}, nullptr},
      {"max connections 1", [](ForwardRule& r) { r.max_connections = 1; }, nullptr},
      {"max connections 1000000", [](ForwardRule& r) { r.max_connections = 1000000; }, nullptr},
      {"max connections 1000001", [](ForwardRule& r) { r.max_connections = 1000001; },
       "max connections must be between 0 and 1000000"},
      {"max connections negative", [](ForwardRule& r) { r.max_connections = -1; },
       "max connections must be between 0 and 1000000"},
      {"per ip 2", [](ForwardRule& r) { r.max_connections_per_ip = 2; }, nullptr},
      {"per ip negative", [](ForwardRule& r) { r.max_connections_per_ip = -5; },
       "max connections per ip must be between 0 and 1000000"},
      {"per ip 1000001", [](ForwardRule& r) { r.max_connections_per_ip = 1000001; },
       "max connections per ip must be between 0 and 1000000"},
      {"bandwidth 8192", [](ForwardRule& r) { r.bandwidth_limit = 8192; }, nullptr},
      {"bandwidth 8191", [](ForwardRule& r) { r.bandwidth_limit = 8191; },
       "bandwidth limit must be 0 or between 8192 and 4000000000 bytes per second"},
      {"bandwidth negative", [](ForwardRule& r) { r.bandwidth_limit = -1; },
       "bandwidth limit must be 0 or between 8192 and 4000000000 bytes per second"},
      {"bandwidth 4000000000", [](ForwardRule& r) { r.bandwidth_limit = 4000000000; }, nullptr},
      {"bandwidth 4000000001", [](ForwardRule& r) { r.bandwidth_limit = 4000000001; },
       "bandwidth limit must be 0 or between 8192 and 4000000000 bytes per second"},
      {"ports before limits",
       [](ForwardRule& r) {
         // A bad port and a bad bandwidth together report the port, which shows that the limits
         // are checked after the ports.
         r.listen_port = 0;
         r.bandwidth_limit = -1;
       },
       "port out of range"},
  };
  for (const auto& c : cases) {
    ForwardRule r = ValidRule();
    c.edit(r);
    auto st = validateRule(r);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), std::string("bad request: ") + c.want) << c.name;
  }
}

// validateRule places no constraint on these fields: the largest traffic limit, an expiry long
// past, an empty description and blank tags all pass.
TEST(ValidateRule, IgnoresLimitExpiryDescriptionAndTags) {
  ForwardRule r = ValidRule();
  r.traffic_limit = std::numeric_limits<uint64_t>::max();
  r.expire_at = Time::FromUnix(1);
  r.description = "";
  r.tags = {"", " "};
  EXPECT_TRUE(validateRule(r));
}

// Adds nothing to FleetStoreTest; the alias only gathers the store tests under one suite name.
class StoreRules : public FleetStoreTest {};

// A create overwrites the server fields the client sent (id, enabled, apply state, owner, version
// and timestamps). last_error and the CIDR list, including its blank entry, are kept as sent.
TEST_F(StoreRules, CreateSetsServerFields) {
  std::string node = AddNode();
  // Read before the save, so the test can check that a create raises the global rule version by
  // exactly one and stamps that value on the rule.
  int64_t before = RuleVersion(*store_);
  ForwardRule in = MakeRule(node);
  in.enabled = false;
  in.last_apply_state = "applied";
  in.last_error = "sent by client";
  in.source_cidrs = {"10.0.0.0/8", ""};
  in.rule_version = 99;
  // Moving the clock makes the saved timestamps differ from the fixture's start time.
  clock_.Advance(std::chrono::seconds(5));
  auto saved = SaveRule(*store_, admin_, in, "203.0.113.9");
  ASSERT_TRUE(saved) << saved.error().message();

  EXPECT_TRUE(saved->id.starts_with("rul_"));
  // The generated id is "rul_" plus twelve more characters, sixteen in all.
  EXPECT_EQ(saved->id.size(), 16u);
  EXPECT_TRUE(saved->enabled);
  EXPECT_EQ(saved->last_apply_state, "pending");
  EXPECT_EQ(saved->last_error, "sent by client");
  EXPECT_EQ(saved->user_id, admin_.id);
  EXPECT_EQ(saved->rule_version, before + 1);
  EXPECT_EQ(RuleVersion(*store_), before + 1);
  EXPECT_EQ(saved->created_at, clock_.Now());
  EXPECT_EQ(saved->updated_at, clock_.Now());
  EXPECT_EQ(saved->source_cidrs, (std::vector<std::string>{"10.0.0.0/8", ""}));

  // The stored document must hold the rule encoded exactly as returned, carry the new version and
  // end with this save's audit event.
  Data stored = StoredData();
  ASSERT_TRUE(stored.rules.contains(saved->id));
  EXPECT_EQ(*json::Encode(stored.rules[saved->id]), *json::Encode(*saved));
  EXPECT_EQ(stored.rule_version, before + 1);
  // The last event is the one this save appended; its ip is the address passed to SaveRule.
  const Event& ev = stored.events.back();
  EXPECT_EQ(ev.action, "rule.save");
  EXPECT_EQ(ev.actor_id, admin_.id);
  EXPECT_EQ(ev.target, "rule:" + saved->id);
  EXPECT_EQ(ev.ip, "203.0.113.9");
  EXPECT_EQ(ev.detail, "saved forwarding rule");
}

// A client-chosen owner is kept when that user exists, instead of being replaced by the acting
// admin.
TEST_F(StoreRules, CreateKeepsAnOwnerThatExists) {
  std::string node = AddNode();
  User other = admin_;
  other.id = "usr_other";
  // The user is inserted directly through Mutate, so the owner exists without going through any
  // user-creation call.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.users[other.id] = other; }));
  ForwardRule in = MakeRule(node);
  in.user_id = "usr_other";
  auto saved = SaveRule(*store_, admin_, in, "");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->user_id, "usr_other");
}

// An update to a known id keeps created_at, apply state and last_error from the stored rule. It
// takes the port and the enabled flag from the request.
TEST_F(StoreRules, UpdateKeepsStoredFields) {
  std::string node = AddNode();
  ForwardRule first = AddRule(node);
  // Stored-only state that the update must keep, despite the client sending "applied" and an empty
  // error.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    d.rules[first.id].last_apply_state = "error";
    d.rules[first.id].last_error = "nft failed";
  }));
  clock_.Advance(std::chrono::minutes(1));

  ForwardRule change = MakeRule(node, 9090);
  change.id = first.id;
  change.created_at = Time::FromUnix(5);
  change.last_apply_state = "applied";
  change.last_error = "";
  // An empty owner in the request still leaves the rule owned by admin_.
  change.user_id = "";
  // enabled left false, as a body without "enabled" decodes
  auto saved = SaveRule(*store_, admin_, change, "");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->created_at, first.created_at);
  EXPECT_EQ(saved->updated_at, clock_.Now());
  EXPECT_EQ(saved->last_apply_state, "error");
  EXPECT_EQ(saved->last_error, "nft failed");
  EXPECT_EQ(saved->user_id, admin_.id);
  // A create forces enabled on, but an update honours enabled=false.
  EXPECT_FALSE(saved->enabled);
  EXPECT_EQ(saved->listen_port, 9090);
  // Only the save, not the Mutate above, moves the version past first's stamp.
  EXPECT_EQ(saved->rule_version, first.rule_version + 1);
  EXPECT_EQ(StoredData().rules[first.id].listen_port, 9090);
}

// A chosen id that names no rule yet creates one, set up as any new rule.
TEST_F(StoreRules, SaveUnderUnknownIdentifierCreatesARule) {
  std::string node = AddNode();
  ForwardRule in = MakeRule(node);
  // An id that is not in the store is used as given rather than replaced by a generated one. Every
  // other server field is still set as for a create.
  in.id = "rul_chosen";
  in.enabled = false;
  in.last_apply_state = "";
  auto saved = SaveRule(*store_, admin_, in, "");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->id, "rul_chosen");
  EXPECT_TRUE(saved->enabled);
  EXPECT_EQ(saved->last_apply_state, "pending");
  EXPECT_EQ(saved->user_id, admin_.id);
  EXPECT_EQ(saved->created_at, clock_.Now());
  EXPECT_EQ(saved->updated_at, clock_.Now());
}

// Every refusal is a BadRequest with its own text, and none of them changes the stored row, the
// version or the rule list.
TEST_F(StoreRules, RefusalsChangeNothing) {
  std::string node = AddNode();
  struct Case {
    const char* name;
    ForwardRule rule;
    const char* want;
  };
  // Invalid and on a missing node at once: validation must be reported first.
  ForwardRule invalid_and_no_node = MakeRule("nod_missing");
  invalid_and_no_node.name = "";
  ForwardRule no_owner = MakeRule(node);
  no_owner.user_id = "usr_nobody";
  // Missing node and missing owner together: the node check comes before the owner check.
  ForwardRule no_node_no_owner = MakeRule("nod_missing");
  no_node_no_owner.user_id = "usr_nobody";
  const Case cases[] = {
      {"validation first", invalid_and_no_node, "bad request: rule name is required"},
      {"missing node", MakeRule("nod_missing"), "bad request: node does not exist"},
      {"node before owner", no_node_no_owner, "bad request: node does not exist"},
      {"missing owner", no_owner, "bad request: owner user does not exist"},
  };
  // RowText is captured before the refusals, so an identical text afterwards proves that no
  // refused save wrote anything.
  std::string before = *RowText();
  int64_t version = RuleVersion(*store_);
  for (const auto& c : cases) {
    auto saved = SaveRule(*store_, admin_, c.rule, "");
    ASSERT_FALSE(saved) << c.name;
    EXPECT_TRUE(saved.error().Is(ErrorKind::BadRequest)) << c.name;
    EXPECT_EQ(saved.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(RuleVersion(*store_), version);
  EXPECT_EQ(*RowText(), before);
  // No rule existed before the refusals, so the list stays empty.
  EXPECT_TRUE(ListRules(*store_).empty());
}

// Which saves collide with a rule already stored on the node: protocols
// overlap ("both" with either), listen spans share a port (ranges touching
// at either end), whatever the stored rule's enabled flag; another node or
// a disjoint span or protocol is free.
TEST_F(StoreRules, PortConflicts) {
  // One rule's listen claim; an end of 0 means a single port.
  struct Side {
    const char* protocol;
    int64_t port;
    int64_t end;  // listen_port_end
  };
  struct Case {
    const char* name;
    Side stored;
    // False makes the first rule disabled before the second save, to show that a disabled rule
    // still holds its ports.
    bool stored_enabled;
    Side saved;
    // True puts the second rule on node b while the stored one stays on a.
    bool other_node;
    bool conflict;
  };
  // Spans are inclusive: 5000..5009 and 5009..5020 share port 5009, while a span starting at 5010
  // is clear. "both" overlaps tcp and udp, but tcp and udp never overlap each other.
  const Case cases[] = {
      {"same port", {"tcp", 8080, 0}, true, {"tcp", 8080, 0}, false, true},
      {"next port", {"tcp", 8080, 0}, true, {"tcp", 8081, 0}, false, false},
      {"tcp vs udp", {"tcp", 8080, 0}, true, {"udp", 8080, 0}, false, false},
      {"tcp vs both", {"tcp", 8080, 0}, true, {"both", 8080, 0}, false, true},
      {"both vs udp", {"both", 8080, 0}, true, {"udp", 8080, 0}, false, true},
      {"range upper end", {"tcp", 5000, 5009}, true, {"tcp", 5009, 0}, false, true},
      {"range, other protocol", {"tcp", 5000, 5009}, true, {"udp", 4990, 5000}, false, false},
      {"ranges touch at lower end", {"both", 5000, 5009}, true, {"udp", 4990, 5000}, false, true},
      {"ranges touch at upper end", {"tcp", 5000, 5009}, true, {"tcp", 5009, 5020}, false, true},
      {"range just after", {"tcp", 5000, 5009}, true, {"tcp", 5010, 5020}, false, false},
      {"range around a port", {"tcp", 5005, 0}, true, {"tcp", 5000, 5009}, false, true},
      {"disabled rule", {"tcp", 8080, 0}, false, {"tcp", 8080, 0}, false, true},
      {"other node", {"tcp", 8080, 0}, true, {"tcp", 8080, 0}, true, false},
  };
  const std::string node = AddNode("a");
  const std::string other = AddNode("b");
  for (const auto& c : cases) {
    // Tags any failing assertion below with the case name.
    SCOPED_TRACE(c.name);
    ForwardRule held = MakeRule(node, c.stored.port);
    // A distinct name, so the conflict message can be shown to name the stored rule and not the
    // incoming one.
    held.name = "held one";
    held.protocol = c.stored.protocol;
    held.listen_port_end = c.stored.end;
    auto stored = SaveRule(*store_, admin_, held, "");
    ASSERT_TRUE(stored) << stored.error().message();
    if (!c.stored_enabled) {
      // Saving again under the same id is an update, which honours enabled=false.
      stored->enabled = false;
      ASSERT_TRUE(SaveRule(*store_, admin_, *stored, ""));
    }
    // Version before the second save, used to show that a refused save does not advance it.
    int64_t version = RuleVersion(*store_);

    ForwardRule in = MakeRule(c.other_node ? other : node, c.saved.port);
    in.protocol = c.saved.protocol;
    in.listen_port_end = c.saved.end;
    auto saved = SaveRule(*store_, admin_, in, "");
    if (c.conflict) {
      ASSERT_FALSE(saved);
      EXPECT_TRUE(saved.error().Is(ErrorKind::Conflict));
      // The message names the stored rule by name and id in a fixed wording, and it is compared
      // exactly.
      EXPECT_EQ(saved.error().message(), "端口冲突：与规则 held one (" + stored->id + ") 重叠");
      EXPECT_EQ(RuleVersion(*store_), version);
    } else {
      ASSERT_TRUE(saved) << saved.error().message();
      // Both rules are deleted, so the next case starts with no rules on either node.
      ASSERT_TRUE(DeleteRule(*store_, admin_, saved->id, ""));
    }
    ASSERT_TRUE(DeleteRule(*store_, admin_, stored->id, ""));
  }
}

// An update is measured against the other rules only: keeping or moving
// its own ports is free, moving onto another rule's is not. Collisions left
// by older versions load unchanged; a rule in one may still be updated
// without changing its claim, and the oldest rule is named.
TEST_F(StoreRules, PortConflictsOnUpdate) {
  const std::string node = AddNode();
  ForwardRule a = AddRule(node, 8080);
  // One second between the two adds fixes creation order, which decides which rule a conflict
  // message names.
  clock_.Advance(std::chrono::seconds(1));
  ForwardRule b = AddRule(node, 9090);

  // Widening a to 8080..8090 on both protocols is measured only against b at 9090, so a's own
  // earlier claim does not block it.
  ForwardRule widened = a;
  widened.listen_port_end = 8090;
  widened.protocol = "both";
  ASSERT_TRUE(SaveRule(*store_, admin_, widened, "")) << "its own ports";

  ForwardRule onto = b;
  // 8085 lies inside a's widened span, so moving b there is refused with a named.
  onto.listen_port = 8085;
  auto refused = SaveRule(*store_, admin_, onto, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "端口冲突：与规则 web (" + a.id + ") 重叠");

  // An old collision: c and d both on 9090 beside b, stored directly.
  ForwardRule c = MakeRule(node, 9090), d = MakeRule(node, 9090);
  // c and d are written with Mutate, which skips SaveRule's conflict check. They are dated two
  // hours and one hour back, so c is the oldest of the three rules on 9090.
  c.id = "rul_oldc";
  c.created_at = clock_.Now().Add(-std::chrono::hours(2));
  d.id = "rul_oldd";
  d.created_at = clock_.Now().Add(-std::chrono::hours(1));
  ASSERT_TRUE(Mutate(*store_, [&](Data& data) {
    data.rules[c.id] = c;
    data.rules[d.id] = d;
  }));
  // All four rules are kept despite the three-way collision on 9090.
  EXPECT_EQ(ListRules(*store_).size(), 4u);
  // Renaming b keeps its claim unchanged, so the save passes even though c and d already overlap
  // it.
  ForwardRule renamed = b;
  renamed.name = "renamed";
  EXPECT_TRUE(SaveRule(*store_, admin_, renamed, "")) << "same claim as stored";
  // A new rule on 9090 collides with b, c and d; the message names c, the one created earliest.
  ForwardRule fresh = MakeRule(node, 9090);
  auto named = SaveRule(*store_, admin_, fresh, "");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), "端口冲突：与规则 web (rul_oldc) 重叠") << "the oldest";
}

// Rules are listed newest first by creation time. The clock moves a second between adds, so the
// expected order c, b, a is unambiguous.
TEST_F(StoreRules, ListRulesNewestFirst) {
  std::string node = AddNode();
  ForwardRule a = AddRule(node, 1);
  clock_.Advance(std::chrono::seconds(1));
  ForwardRule b = AddRule(node, 2);
  clock_.Advance(std::chrono::seconds(1));
  ForwardRule c = AddRule(node, 3);
  auto rules = ListRules(*store_);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, c.id);
  EXPECT_EQ(rules[1].id, b.id);
  EXPECT_EQ(rules[2].id, a.id);
}

// Listings of more entries than one hold of the lock reads come in chunks,
// with writers let in between: every entry still comes exactly once, and
// one that exists throughout is never missed, whatever changes meanwhile.
TEST_F(StoreRules, LongListingsSeeEachEntryOnceWhileRulesChange) {
  const std::string node = AddNode();
  // More than three full chunks plus seven, so each listing crosses several chunk boundaries and
  // ends on a short chunk.
  const size_t stable = 3 * kReadChunk + 7;
  std::set<std::string> stable_ids;
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    for (size_t i = 0; i < stable; ++i) {
      ForwardRule r = MakeRule(node, static_cast<int64_t>(10000 + i));
      // Ids and ports differ for every i, so the stable rules never conflict with each other.
      r.id = "rul_" + std::to_string(100000 + i);
      r.user_id = admin_.id;
      d.rules[r.id] = r;
      // Each stable rule also gets one counter and one report, so all three chunked listings are
      // exercised.
      d.counters[r.id + "|tcp"] = RuleCounter{r.id, "tcp", 1, 2, clock_.Now()};
      RuleApplyReport report;
      report.rule_id = r.id;
      report.state = "ok";
      d.rule_reports[r.id] = report;
      stable_ids.insert(r.id);
    }
  }));

  // Set by the main thread when reading is done; the churn loop checks it on every pass.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    // Random ids fall between the stable ones, before and behind the reader.
    for (int port = 1; !stop.load(); ++port) {
      // port % 9000 + 1 stays within 1..9000, below the stable ports from 10000. Each churn rule
      // is deleted right after it is saved, so saves never hit a port conflict.
      auto saved = SaveRule(*store_, admin_, MakeRule(node, port % 9000 + 1), "203.0.113.1");
      // An ASSERT in this lambda returns only from the lambda, ending the churn early, while the
      // failure is still recorded.
      ASSERT_TRUE(saved) << saved.error().message();
      ASSERT_TRUE(DeleteRule(*store_, admin_, saved->id, "203.0.113.1"));
    }
  });
  // Any duplicate fails at once. Every stable id must be present, while transient churn ids may or
  // may not appear.
  auto check = [&](const std::vector<std::string>& ids, const char* what) {
    std::set<std::string> seen;
    for (const auto& id : ids) EXPECT_TRUE(seen.insert(id).second) << what << " twice: " << id;
    for (const auto& id : stable_ids) EXPECT_TRUE(seen.contains(id)) << what << " missed " << id;
  };
  // Twenty rounds of all three listings give the writer many chances to land between chunks.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> ids;
    for (const auto& r : ListRules(*store_)) ids.push_back(r.id);
    check(ids, "rule");
    ids.clear();
    for (const auto& c : Counters(*store_)) ids.push_back(c.rule_id);
    check(ids, "counter");
    ids.clear();
    for (const auto& r : RuleReports(*store_)) ids.push_back(r.rule_id);
    check(ids, "report");
  }
  // The writer is stopped and joined before the checks at rest, so nothing changes under them.
  stop = true;
  churn.join();

  // At rest a chunked listing is the document itself.
  const Data d = Snapshot(*store_);
  // With no writer running, each listing's size must equal the snapshot map it is drawn from.
  EXPECT_EQ(ListRules(*store_).size(), d.rules.size());
  EXPECT_EQ(Counters(*store_).size(), d.counters.size());
  EXPECT_EQ(RuleReports(*store_).size(), d.rule_reports.size());
}

TEST_F(StoreRules, RulesForNodeSelectsActiveRulesByPort) {
  std::string node = AddNode("a");
  std::string other = AddNode("b");
  ForwardRule p9000 = AddRule(node, 9000);
  ForwardRule p80a = AddRule(node, 80);
  // A second rule on port 80, as an older version could store it: both go
  // to the node, which forwards the older one.
  ForwardRule p80b = MakeRule(node, 80);
  // Inserted with Mutate because SaveRule would refuse a second rule on port 80.
  p80b.id = "rul_p80b";
  p80b.enabled = true;
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) { d.rules[p80b.id] = p80b; }));
  ForwardRule disabled = AddRule(node, 81);
  ForwardRule expired = AddRule(node, 82);
  ForwardRule expires_now = AddRule(node, 83);
  ForwardRule expires_later = AddRule(node, 84);
  AddRule(other, 85);
  Time now = clock_.Now();
  // expired ends one nanosecond before now, and expires_now ends exactly now yet stays active, so
  // a rule drops out only once the time is strictly after its expiry.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    d.rules[disabled.id].enabled = false;
    d.rules[expired.id].expire_at = now.Add(-std::chrono::nanoseconds(1));
    d.rules[expires_now.id].expire_at = now;
    d.rules[expires_later.id].expire_at = now.Add(std::chrono::hours(1));
  }));

  // The expected five are both port-80 rules and the rules on 83, 84 and 9000, sorted by listen
  // port. Disabled 81, expired 82 and node b's 85 are left out.
  auto rules = RulesForNode(*store_, node);
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0].listen_port, 80);
  EXPECT_EQ(rules[1].listen_port, 80);
  // The test does not pin which of the two port-80 rules comes first.
  EXPECT_NE(rules[0].id, rules[1].id);
  EXPECT_EQ(rules[2].id, expires_now.id);
  EXPECT_EQ(rules[3].id, expires_later.id);
  EXPECT_EQ(rules[4].id, p9000.id);
  (void)p80a;
  (void)p80b;

  // An unknown node yields an empty vector, which encodes as an empty JSON array.
  auto none = RulesForNode(*store_, "nod_unknown");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(*json::Encode(none), "[]");
}

TEST_F(StoreRules, DeleteRemovesEverythingRecordedAboutTheRule) {
  std::string node = AddNode();
  ForwardRule gone = AddRule(node, 80);
  ForwardRule kept = AddRule(node, 81);
  Time t = clock_.Now();
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    // Both rules get tcp and udp counters, history, a report and target samples, so the test can
    // show that only gone's entries are removed.
    for (const auto& id : {gone.id, kept.id}) {
      d.counters[id + "|tcp"] = RuleCounter{id, "tcp", 1, 2, t};
      d.counters[id + "|udp"] = RuleCounter{id, "udp", 1, 2, t};
      d.counter_history[id + "|tcp"] = {RuleCounterSample{t, id, "tcp", 1, 2}};
      d.rule_reports[id] = RuleApplyReport{.rule_id = id, .state = "applied"};
      d.target_history[id] = {TargetIPSample{t, id, "h", "10.0.0.1"}};
    }
    // A sample of the deleted rule filed under another rule's key.
    d.counter_history[kept.id + "|tcp"].push_back(RuleCounterSample{t, gone.id, "tcp", 3, 4});
  }));
  int64_t version = RuleVersion(*store_);

  ASSERT_TRUE(DeleteRule(*store_, admin_, gone.id, "203.0.113.2"));
  // Checked both in memory and in what was stored, so the cleanup must be part of the committed
  // write as well as the snapshot.
  for (const Data& d : {Snapshot(*store_), StoredData()}) {
    EXPECT_FALSE(d.rules.contains(gone.id));
    EXPECT_FALSE(d.rule_reports.contains(gone.id));
    EXPECT_FALSE(d.counters.contains(gone.id + "|tcp"));
    EXPECT_FALSE(d.counters.contains(gone.id + "|udp"));
    EXPECT_FALSE(d.counter_history.contains(gone.id + "|tcp"));
    EXPECT_FALSE(d.target_history.contains(gone.id));
    ASSERT_TRUE(d.counter_history.contains(kept.id + "|tcp"));
    ASSERT_EQ(d.counter_history.at(kept.id + "|tcp").size(), 1u);
    EXPECT_EQ(d.counter_history.at(kept.id + "|tcp")[0].rule_id, kept.id);
    EXPECT_TRUE(d.rules.contains(kept.id));
    // Only kept's tcp and udp counters remain.
    EXPECT_EQ(d.counters.size(), 2u);
    EXPECT_TRUE(d.rule_reports.contains(kept.id));
    EXPECT_TRUE(d.target_history.contains(kept.id));
    // A delete raises the rule version by one, as a save does.
    EXPECT_EQ(d.rule_version, version + 1);
    const Event& ev = d.events.back();
    EXPECT_EQ(ev.action, "rule.delete");
    EXPECT_EQ(ev.actor_id, admin_.id);
    EXPECT_EQ(ev.target, "rule:" + gone.id);
    EXPECT_EQ(ev.ip, "203.0.113.2");
    EXPECT_EQ(ev.detail, "deleted forwarding rule");
  }

  // A second delete of the same id is NotFound with the bare "not found" text and leaves the
  // version where the first delete put it.
  auto again = DeleteRule(*store_, admin_, gone.id, "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(again.error().message(), "not found");
  EXPECT_EQ(RuleVersion(*store_), version + 1);
}

TEST_F(StoreRules, FailedCommitLeavesNoTrace) {
  std::string node = AddNode();
  ForwardRule kept = AddRule(node, 81);
  int64_t version = RuleVersion(*store_);
  // Encoded snapshot taken before the break, compared after every failed write.
  const std::string before = *json::Encode(Snapshot(*store_));
  // After BreakDatabase every commit fails with an error beginning "sqlite ".
  BreakDatabase();
  auto saved = SaveRule(*store_, admin_, MakeRule(node), "");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("sqlite ")) << saved.error().message();
  // Deleting a rule or a node fails the same way, and kept stays in memory.
  EXPECT_FALSE(DeleteRule(*store_, admin_, kept.id, ""));
  EXPECT_FALSE(DeleteNode(*store_, admin_, node, ""));
  EXPECT_EQ(ListRules(*store_).size(), 1u);
  EXPECT_EQ(RuleVersion(*store_), version);
  // The in-memory document is byte for byte as before, so a failed commit is never applied to
  // memory.
  EXPECT_EQ(*json::Encode(Snapshot(*store_)), before);
  MendDatabase();
  // After mending, the row equals the snapshot encoded with the second argument true, so storage
  // and memory never diverged.
  EXPECT_EQ(*RowText(), *json::Encode(Snapshot(*store_), true));
}

// The node -> rules index behind RulesForNode (and the rule -> counters
// index behind deletes) against a walk over every rule, after each step of
// a mixed sequence: creates, an update moving a rule, heartbeats adding
// counters, failed commits, Mutate, deletes of a rule and of a node, and a
// reopen of the file.
TEST_F(StoreRules, NodeIndexFollowsEveryChange) {
  const std::string a = AddNode("a"), b = AddNode("b"), c = AddNode("c");
  // Reference listing built from every rule. It keeps rules on the node that are enabled, not past
  // expiry and not at or over a positive traffic limit, then stable-sorts them by listen port.
  auto scanned = [&](const std::string& node) {
    std::vector<ForwardRule> out;
    const Time now = clock_.Now();
    for (const auto& [id, r] : Snapshot(*store_).rules) {
      if (r.node_id != node || !r.enabled || (r.expire_at && now.After(*r.expire_at))) continue;
      // A traffic limit of 0 means no limit; otherwise a rule whose used traffic has reached the
      // limit is left out.
      if (r.traffic_limit > 0 && r.traffic_used >= r.traffic_limit) continue;
      out.push_back(r);
    }
    std::stable_sort(out.begin(), out.end(), [](const ForwardRule& x, const ForwardRule& y) {
      return x.listen_port < y.listen_port;
    });
    return *json::Encode(out);
  };
  // IndexesMatchForTest checks the indexes directly, and the listing comparison checks their
  // effect for every node, including an unknown one.
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(IndexesMatchForTest(*store_));
    for (const std::string& n : {a, b, c, std::string("nod_unknown")}) {
      EXPECT_EQ(*json::Encode(RulesForNode(*store_, n)), scanned(n)) << n;
    }
  };
  // Sends a heartbeat from the given node with one tcp and one udp counter per listed rule, which
  // fills the rule-to-counters index.
  auto beat = [&](const std::string& node, const std::vector<std::string>& rules) {
    AgentHeartbeatRequest req;
    req.node_id = node;
    for (const auto& r : rules) {
      for (const char* proto : {"tcp", "udp"})
        req.counters.push_back(RuleCounter{r, proto, 1, 2, {}});
    }
    return UpdateHeartbeat(*store_, "198.51.100.7", req);
  };

  // r1 at 90 is created before r2 at 80, so the listing's port sort differs from insertion order.
  ForwardRule r1 = AddRule(a, 90), r2 = AddRule(a, 80), r3 = AddRule(b, 81);
  ASSERT_TRUE(beat(a, {r1.id, r2.id}));
  check("created");
  ASSERT_EQ(RulesForNode(*store_, a).size(), 2u);

  ForwardRule moved = r2;
  // Moving r2 to b must take it out of a's index and put it into b's.
  moved.node_id = b;
  ASSERT_TRUE(SaveRule(*store_, admin_, moved, ""));
  check("moved to another node");
  ASSERT_EQ(RulesForNode(*store_, b).size(), 2u);
  ASSERT_TRUE(beat(b, {r2.id, r3.id}));

  // Every write below fails while the database is broken, and the indexes must reflect none of
  // them.
  BreakDatabase();
  ForwardRule away = r1;
  away.node_id = c;
  EXPECT_FALSE(SaveRule(*store_, admin_, away, ""));
  EXPECT_FALSE(SaveRule(*store_, admin_, MakeRule(c, 70), ""));
  EXPECT_FALSE(DeleteRule(*store_, admin_, r3.id, ""));
  EXPECT_FALSE(DeleteNode(*store_, admin_, b, ""));
  EXPECT_FALSE(beat(a, {r1.id}));
  // AcceptNonce still succeeds while the database is broken.
  EXPECT_TRUE(AcceptNonce(*store_, a, "kept-on-failure", clock_.Now().Unix()));
  MendDatabase();
  check("failed commits");
  EXPECT_TRUE(RulesForNode(*store_, c).empty());

  // Mutate edits the raw document, so the indexes must follow it: r3 moves to c, a copy of r1
  // appears, and a counter sits under an unrelated key.
  ASSERT_TRUE(Mutate(*store_, [&](Data& d) {
    d.rules[r3.id].node_id = c;
    ForwardRule extra = d.rules[r1.id];
    extra.id = "rul_extra";
    d.rules[extra.id] = extra;
    // A counter filed under a key that is not its rule's.
    d.counters["odd"] = RuleCounter{r1.id, "tcp", 1, 2, {}};
  }));
  check("mutate");

  ASSERT_TRUE(DeleteRule(*store_, admin_, r1.id, ""));
  check("rule deleted");
  // Counters are removed by their rule_id, so the entry under the "odd" key goes as well.
  for (const RuleCounter& counter : Counters(*store_)) EXPECT_NE(counter.rule_id, r1.id);

  // Deleting b removes r2 with it. r3 had already moved to c and survives, so the event counts one
  // rule.
  ASSERT_TRUE(DeleteNode(*store_, admin_, b, ""));
  check("node deleted");
  EXPECT_EQ(Events(*store_, 1).at(0).detail, "deleted node and 1 rule(s)");
  EXPECT_FALSE(Snapshot(*store_).rules.contains(r2.id));
  auto counters = Counters(*store_);  // r3's, which moved away before
  ASSERT_EQ(counters.size(), 2u);
  // Only r3's two counters remain; r1's and r2's went with their deletes.
  EXPECT_EQ(counters[0].rule_id, r3.id);

  // The store is destroyed before the same file is reopened, so the indexes must be rebuilt from
  // what was stored.
  store_.reset();
  auto reopened = OpenStore(db_path_, "admin", "", clock_);
  ASSERT_TRUE(reopened) << reopened.error().message();
  store_ = std::move(reopened->store);
  check("reopened");
  // Node a keeps rul_extra, and node c has r3.
  EXPECT_EQ(RulesForNode(*store_, a).size(), 1u);
  EXPECT_EQ(RulesForNode(*store_, c).size(), 1u);
}

}  // namespace
}  // namespace fm::panel
