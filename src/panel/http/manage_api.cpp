/*
 * Serves the management endpoints: each handler takes the request, signed-in user and store from
 * its Call, refuses non-administrators where the endpoint requires it, decodes the JSON body into
 * one of the small body structs below, and hands the work to a store function along with the
 * client address from realIP. Store failures become replies through storeErrorReply. The record
 * reader leaves a missing member at zero, so partial updates (users, rule targets) ask bodyCarries
 * which keys were actually sent. List endpoints split into a paged path, taken when the query is
 * paged, and a whole-list path. Password hashing runs through offload, with lambdas that hold
 * their own copies of everything except the store.
 */
#include "panel/http/manage_api.h"

#include <optional>
#include <set>
#include <string_view>

#include "panel/http/handler.h"
#include "panel/http/helpers.h"
#include "panel/http/list_query.h"
#include "panel/http/reply.h"
#include "panel/http/rule_view.h"
#include "panel/store/accounts.h"
#include "panel/store/events.h"
#include "panel/store/heartbeat.h"
#include "panel/store/listing.h"
#include "panel/store/nodes.h"
#include "panel/store/rule_store.h"
#include "panel/store/store.h"
#include "panel/store/user_limits.h"

namespace fm::panel {
namespace {

struct RenameBody {
  std::string name;
};
// hours goes to CreateNodeToken without any range check here; it is 0 when the body leaves it out.
struct TokenBody {
  std::string name;
  int64_t hours = 0;
};
struct CreateUserBody {
  std::string username;
  std::string password;
  std::string role;
};
// Both members are applied only when bodyCarries finds their keys, so their defaults here never
// reach the store by themselves.
struct UpdateUserBody {
  std::string role;
  bool disabled = false;
};
struct ResetBody {
  std::string password;
};
// The limits a user create or update may carry (user_limits.h); expire_at
// is RFC 3339 text, "" to clear it.
struct LimitsBody {
  List<std::string> allowed_nodes;
  int64_t port_min = 0;
  int64_t port_max = 0;
  int64_t max_rules = 0;
  uint64_t traffic_limit = 0;
  int64_t quota_reset_day = 0;
  std::string expire_at;
};

// Whether the JSON object in the body carries key with a value other than
// null, the key matched as the record reader matches it (letter case
// ignored). The reader leaves a missing member at zero, so an update that
// must keep what its body leaves out asks this first.
bool bodyCarries(const Request& r, std::string_view key) {
  // The body is parsed again here, apart from decodeJSON, and again on every call, so
  // limitsFromBody alone can parse one body up to seven times.
  auto text = firstJSONValue(r.body);
  if (!text) return false;
  simdjson::dom::parser parser;
  auto root = json::ParseDocument(parser, *text);
  if (!root) return false;
  simdjson::dom::object obj;
  // A body whose top level is an array or a scalar counts as carrying no key at all.
  if (root->get(obj) != simdjson::SUCCESS) return false;
  for (auto kv : obj) {
    // For example, {"Role": "user"} carries "role", but {"role": null} does not, so an explicit
    // null behaves like an absent key.
    if (json::KeyEqualFold(kv.key, key) && !kv.value.is_null()) return true;
  }
  return false;
}

Response permissionDenied() { return errorReply(HttpStatus::kForbidden, "permission denied"); }
Response ok() { return ReplyObject().Add("ok", true).Done(); }
Response tooLong(std::string_view what) {
  return errorReply(HttpStatus::kBadRequest, std::string(what) + " too long (at most " +
                                                 std::to_string(kMaxNameBytes) + " bytes)");
}

template <class T>
Response itemReply(const T& item) {
  return ReplyObject().Add("item", item).Done();
}
template <class T>
Response itemsReply(const std::vector<T>& items) {
  return ReplyObject().Add("items", items).Done();
}

// The reply has temporary_password only when the store returned a non-empty one; otherwise it has
// just the user.
Response userWithPassword(const UserWithPassword& created) {
  ReplyObject reply;
  reply.Add("item", created.user);
  if (!created.temporary_password.empty()) {
    reply.Add("temporary_password", created.temporary_password);
  }
  return reply.Done();
}

}  // namespace
}  // namespace fm::panel

namespace fm {
// These specializations live in namespace fm, where the primary template is declared, and list the
// JSON member names the decoder fills into each body struct.
template <>
struct JsonSchema<panel::RenameBody> {
  static constexpr auto fields = std::make_tuple(JsonField("name", &panel::RenameBody::name));
};
template <>
struct JsonSchema<panel::TokenBody> {
  using B = panel::TokenBody;
  static constexpr auto fields =
      std::make_tuple(JsonField("name", &B::name), JsonField("hours", &B::hours));
};
template <>
struct JsonSchema<panel::CreateUserBody> {
  using B = panel::CreateUserBody;
  static constexpr auto fields =
      std::make_tuple(JsonField("username", &B::username), JsonField("password", &B::password),
                      JsonField("role", &B::role));
};
template <>
struct JsonSchema<panel::UpdateUserBody> {
  using B = panel::UpdateUserBody;
  static constexpr auto fields =
      std::make_tuple(JsonField("role", &B::role), JsonField("disabled", &B::disabled));
};
template <>
struct JsonSchema<panel::LimitsBody> {
  using B = panel::LimitsBody;
  static constexpr auto fields = std::make_tuple(
      JsonField("allowed_nodes", &B::allowed_nodes), JsonField("port_min", &B::port_min),
      JsonField("port_max", &B::port_max), JsonField("max_rules", &B::max_rules),
      JsonField("traffic_limit", &B::traffic_limit),
      JsonField("quota_reset_day", &B::quota_reset_day), JsonField("expire_at", &B::expire_at));
};
template <>
struct JsonSchema<panel::ResetBody> {
  static constexpr auto fields =
      std::make_tuple(JsonField("password", &panel::ResetBody::password));
};
}  // namespace fm

namespace fm::panel {
namespace {

// The limits the body of a user create or update carries; a key left out
// (or null) is not given. A refusal when the body does not read or a value
// is malformed.
std::optional<Response> limitsFromBody(const Request& r, UserLimitsUpdate& out) {
  // Decoding first means a malformed body is refused before any field is copied into out.
  auto body = decodeJSON<LimitsBody>(r);
  if (!body) return invalidJSON();
  // Each limit is copied only when its key is present, so an update leaves every limit it does not
  // name unchanged in out.
  if (bodyCarries(r, "allowed_nodes")) out.allowed_nodes = body->allowed_nodes;
  if (bodyCarries(r, "port_min")) out.port_min = body->port_min;
  if (bodyCarries(r, "port_max")) out.port_max = body->port_max;
  if (bodyCarries(r, "max_rules")) out.max_rules = body->max_rules;
  if (bodyCarries(r, "traffic_limit")) out.traffic_limit = body->traffic_limit;
  if (bodyCarries(r, "quota_reset_day")) out.quota_reset_day = body->quota_reset_day;
  if (bodyCarries(r, "expire_at")) {
    // An empty string stores an empty time, which clears expire_at; a missing key leaves
    // out.expire_at untouched.
    if (body->expire_at.empty()) {
      out.expire_at = std::optional<Time>();
    } else {
      auto t = Time::Parse(body->expire_at);
      // This refusal can come after earlier limits were already copied into out; callers return
      // the refusal and drop out.
      if (!t) return errorReply(HttpStatus::kBadRequest, "expire_at must be an RFC 3339 time");
      out.expire_at = std::optional<Time>(*t);
    }
  }
  // No refusal: the caller goes on with out as filled.
  return std::nullopt;
}

}  // namespace

namespace {

// These are the values handed to ParseListFilter for the status and include filters of the node
// list.
constexpr std::string_view kNodeStatuses[] = {"online", "offline"};
constexpr std::string_view kNodeIncludes[] = {"ruleset"};

// A page of the node list (limit given): the nodes of the query's filters
// without their ruleset text unless include=ruleset; an ordinary user's
// nodes are those of their allowed_nodes, as nodeForUser shows them.
Response nodePage(const Call& c, ListQuery query) {
  const User& u = c.user();
  NodeListFilter f;
  f.q = std::move(query.q);
  f.sort = std::move(query.sort);
  auto status = ParseListFilter(c.req, "status", kNodeStatuses);
  if (!status) return std::move(status.error());
  f.status = std::move(*status);
  auto include = ParseListFilter(c.req, "include", kNodeIncludes);
  if (!include) return std::move(include.error());
  // An absent include yields an empty value, so ruleset text is attached only for include=ruleset.
  f.with_ruleset = *include == "ruleset";
  const bool admin = isAdministrator(u);
  // Ordinary users are restricted in the store query itself, so page sizes and the total count
  // only their allowed nodes.
  if (!admin) f.only = std::vector<std::string>(u.allowed_nodes.begin(), u.allowed_nodes.end());
  ListPage<Node> page = PageNodes(c.store(), f, query.window);
  if (!admin) {
    // Nodes are narrowed for display after paging, so each item keeps its place on the page.
    for (Node& n : page.items) n = nodeForUser(n);
  }
  return PageReply(page);
}

}  // namespace

Response handleNodes(const Call& c) {
  auto query = ParseListQuery(c.req, kNodeSortFields, ListSort{"name", false});
  if (!query) return std::move(query.error());
  // Without paging, ordinary users are filtered below with mayListNode, one node at a time, rather
  // than by the allowed_nodes list used in nodePage.
  if (query->paged) return nodePage(c, std::move(*query));
  std::vector<Node> nodes = ListNodes(c.store());
  const User& u = c.user();
  if (!isAdministrator(u)) {
    std::erase_if(nodes, [&](const Node& n) { return !mayListNode(u, n.id); });
    for (Node& n : nodes) n = nodeForUser(n);
  }
  // The unpaged reply carries only items, with no total.
  return itemsReply(nodes);
}

Response handleRenameNode(const Call& c) {
  const Request& r = c.req;
  const User& u = c.user();
  Store& s = c.store();
  if (!isAdministrator(u)) return permissionDenied();
  const std::string id(c.param("id"));
  auto body = decodeJSON<RenameBody>(r);
  if (!body) return invalidJSON();
  if (body->name.size() > kMaxNameBytes) return tooLong("node name");
  // The store does the rename and receives the actor and the client address; its error passes
  // through unchanged.
  auto node = UpdateNode(s, u, id, body->name, realIP(r));
  if (!node) return storeErrorReply(node.error());
  return itemReply(*node);
}

Response handleDeleteNode(const Call& c) {
  const Request& r = c.req;
  const User& u = c.user();
  Store& s = c.store();
  if (!isAdministrator(u)) return permissionDenied();
  const std::string id(c.param("id"));
  if (auto st = DeleteNode(s, u, id, realIP(r)); !st) return storeErrorReply(st.error());
  return ok();
}

Response handleNodeTokens(const Call& c) {
  Store& s = c.store();
  if (!isAdministrator(c.user())) return permissionDenied();
  return itemsReply(ListNodeTokens(s));
}

Response handleCreateNodeToken(const Call& c) {
  const Request& r = c.req;
  Store& s = c.store();
  if (!isAdministrator(c.user())) return permissionDenied();
  auto body = decodeJSON<TokenBody>(r);
  if (!body) return invalidJSON();
  if (body->name.size() > kMaxNameBytes) return tooLong("token name");
  // plain_token appears in the reply and in the install command below.
  auto token = CreateNodeToken(s, body->name, body->hours);
  if (!token) return errorReply(HttpStatus::kInternalServerError, "创建节点 Token 失败");
  // The command points the agent at requestBaseURL, the base URL the request itself arrived on.
  std::string install =
      "ferrymesh-agent -panel " + requestBaseURL(r) + " -token " + token->plain_token;
  return ReplyObject().Add("install_command", install).Add("item", *token).Done();
}

namespace {

// A page of the rule list (limit given) with the counters and reports of
// the rules on it; an ordinary user pages their own rules only.
Response rulePage(const Call& c, ListQuery query) {
  const User& u = c.user();
  RuleListFilter f;
  f.q = std::move(query.q);
  f.sort = std::move(query.sort);
  // The three filters take free text (an empty allowed list); the first malformed one returns its
  // error.
  for (auto [key, out] :
       {std::pair{"node", &f.node}, std::pair{"user", &f.user}, std::pair{"state", &f.state}}) {
    auto v = ParseListFilter(c.req, key, {});
    if (!v) return std::move(v.error());
    *out = std::move(*v);
  }
  // For an ordinary user the owner filter is forced, whatever user filter the query named.
  if (!isAdministrator(u)) f.owner = u.id;
  RulePage page = PageRules(c.store(), f, query.window);
  // node_names and total are only in the paged reply; the unpaged replies below omit them.
  return ReplyObject()
      .Add("counters", page.counters)
      .Add("items", ViewRules(std::move(page.rules.items), page.reports))
      .Add("node_names", page.node_names)
      .Add("reports", page.reports)
      .Add("rule_version", page.rule_version)
      .Add("total", page.rules.total)
      .Done();
}

}  // namespace

Response handleRules(const Call& c) {
  auto query = ParseListQuery(c.req, kRuleSortFields, ListSort{"created_at", true});
  if (!query) return std::move(query.error());
  if (query->paged) return rulePage(c, std::move(*query));
  const User& u = c.user();
  Store& s = c.store();
  if (!isAdministrator(u)) {
    // An ordinary user's whole list: their rules through the owner index.
    RuleListFilter own;
    own.owner = u.id;
    // Window {0, SIZE_MAX} takes every rule of the owner from the start, so no page limit applies.
    RulePage page = PageRules(s, own, ListWindow{0, SIZE_MAX});
    return ReplyObject()
        .Add("counters", page.counters)
        .Add("items", ViewRules(std::move(page.rules.items), page.reports))
        .Add("reports", page.reports)
        .Add("rule_version", page.rule_version)
        .Done();
  }
  // Administrators read every rule, counter and report separately; counters and reports are then
  // cut to the rule ids of this read, so the reply never pairs data with a rule it does not list.
  std::vector<ForwardRule> rules = ListRules(s);
  std::set<std::string> ids;
  for (const auto& rule : rules) ids.insert(rule.id);
  std::vector<RuleCounter> counters = Counters(s);
  std::erase_if(counters, [&](const RuleCounter& rc) { return !ids.contains(rc.rule_id); });
  std::vector<RuleApplyReport> reports = RuleReports(s);
  std::erase_if(reports, [&](const RuleApplyReport& rep) { return !ids.contains(rep.rule_id); });
  // The version is read after the rules, as its own store call.
  int64_t version = RuleVersion(s);
  return ReplyObject()
      .Add("counters", counters)
      .Add("items", ViewRules(std::move(rules), reports))
      .Add("reports", reports)
      .Add("rule_version", version)
      .Done();
}

Response handleCreateRule(const Call& c) {
  const Request& r = c.req;
  const User& u = c.user();
  Store& s = c.store();
  // Ordinary users create rules of their own within their limits (the store
  // checks both).
  auto rule = decodeJSON<ForwardRule>(r);
  if (!rule) return invalidJSON();
  // Creating passes no RuleKeysSent, unlike handleSaveRule.
  auto saved = SaveRule(s, u, std::move(*rule), realIP(r));
  if (!saved) return storeErrorReply(saved.error());
  return itemReply(ViewStoredRule(s, std::move(*saved)));
}

Response handleSaveRule(const Call& c) {
  const Request& r = c.req;
  const User& u = c.user();
  Store& s = c.store();
  auto rule = decodeJSON<ForwardRule>(r);
  if (!rule) return invalidJSON();
  // The path id overrides any id in the body.
  rule->id = std::string(c.param("id"));
  // An administrator saving an unknown id creates the rule; an ordinary
  // user edits only rules that exist and are theirs (the store refuses
  // another's as not found).
  if (!isAdministrator(u) && !RuleExists(s, rule->id)) {
    return storeErrorReply(Error::Of(ErrorKind::NotFound));
  }
  // A body that leaves out the fields of several targets keeps them (an
  // older client that knows target_host alone replaces the first target).
  RuleKeysSent sent;
  // Each flag tells SaveRule whether that group of fields was sent and may be replaced.
  sent.targets = bodyCarries(r, "targets");
  sent.balance = bodyCarries(r, "balance");
  sent.health_check = bodyCarries(r, "health_check");
  sent.keep_client_ip = bodyCarries(r, "keep_client_ip");
  auto saved = SaveRule(s, u, std::move(*rule), realIP(r), sent);
  if (!saved) return storeErrorReply(saved.error());
  return itemReply(ViewStoredRule(s, std::move(*saved)));
}

Response handleDeleteRule(const Call& c) {
  const Request& r = c.req;
  const User& u = c.user();
  Store& s = c.store();
  const std::string id(c.param("id"));
  // Ownership of the rule is checked by DeleteRule, not here.
  if (auto st = DeleteRule(s, u, id, realIP(r)); !st) return storeErrorReply(st.error());
  return ok();
}

Response handleUsers(const Call& c) {
  Store& s = c.store();
  if (!isAdministrator(c.user())) return permissionDenied();
  return itemsReply(ListUsers(s));
}

Response handleCreateUser(const Call& c) {
  const Request& r = c.req;
  const User& u = c.user();
  Store& s = c.store();
  if (!isAdministrator(u)) return permissionDenied();
  auto body = decodeJSON<CreateUserBody>(r);
  if (!body) return invalidJSON();
  if (body->username.size() > kMaxNameBytes) return tooLong("username");
  UserLimitsUpdate limits;
  // Limits are checked before offloading, so a malformed limit is refused without hashing
  // anything.
  if (auto refused = limitsFromBody(r, limits)) return std::move(*refused);
  // Hashing the new password is slow: off the event loop.
  return offload([&s, actor = u, b = std::move(*body), ip = realIP(r), limits = std::move(limits)] {
    auto created = CreateUser(s, actor, b.username, b.password, b.role, ip, limits);
    if (!created) return storeErrorReply(created.error());
    return userWithPassword(*created);
  });
}

Response handleUpdateUser(const Call& c) {
  const Request& r = c.req;
  const User& u = c.user();
  Store& s = c.store();
  if (!isAdministrator(u)) return permissionDenied();
  const std::string id(c.param("id"));
  auto body = decodeJSON<UpdateUserBody>(r);
  if (!body) return invalidJSON();
  // An empty optional keeps the current value; role views body->role, which lives until UpdateUser
  // returns.
  std::optional<std::string_view> role;
  if (bodyCarries(r, "role")) role = body->role;
  std::optional<bool> disabled;
  if (bodyCarries(r, "disabled")) disabled = body->disabled;
  UserLimitsUpdate limits;
  if (auto refused = limitsFromBody(r, limits)) return std::move(*refused);
  auto updated = UpdateUser(s, u, id, role, disabled, realIP(r), limits);
  if (!updated) return storeErrorReply(updated.error());
  return itemReply(*updated);
}

Response handleResetUserPassword(const Call& c) {
  const Request& r = c.req;
  const User& u = c.user();
  Store& s = c.store();
  if (!isAdministrator(u)) return permissionDenied();
  // Copied into a string of its own so the offloaded lambda can own it.
  std::string id(c.param("id"));
  auto body = decodeJSON<ResetBody>(r);
  if (!body) return invalidJSON();
  return offload([&s, actor = u, id = std::move(id), b = std::move(*body), ip = realIP(r)] {
    auto reset = ResetUserPassword(s, actor, id, b.password, ip);
    if (!reset) return storeErrorReply(reset.error());
    return userWithPassword(*reset);
  });
}

Response handleResetUserTraffic(const Call& c) {
  const User& u = c.user();
  if (!isAdministrator(u)) return permissionDenied();
  auto reset = ResetUserTraffic(c.store(), u, std::string(c.param("id")), realIP(c.req));
  if (!reset) return storeErrorReply(reset.error());
  return itemReply(*reset);
}

Response handleEvents(const Call& c) {
  if (!isAdministrator(c.user())) return permissionDenied();
  auto query = ParseListQuery(c.req, kEventSortFields, ListSort{"created_at", true});
  if (!query) return std::move(query.error());
  // Unpaged, the reply is the newest 100 events with no filters; filters apply only to the paged
  // path.
  if (!query->paged) return itemsReply(Events(c.store(), 100));
  EventListFilter f;
  f.q = std::move(query->q);
  f.sort = std::move(query->sort);
  // user and action take free text, like the rule filters.
  for (auto [key, out] : {std::pair{"user", &f.user}, std::pair{"action", &f.action}}) {
    auto v = ParseListFilter(c.req, key, {});
    if (!v) return std::move(v.error());
    *out = std::move(*v);
  }
  return PageReply(PageEvents(c.store(), f, query->window));
}

}  // namespace fm::panel
