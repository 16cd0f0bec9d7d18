#include "panel/http/manage_api.h"

#include <set>

#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

struct RenameBody {
  std::string name;
};
struct TokenBody {
  std::string name;
  int64_t hours = 0;
};
struct CreateUserBody {
  std::string username;
  std::string password;
  std::string role;
};
struct UpdateUserBody {
  std::string role;
  bool disabled = false;
};
struct ResetBody {
  std::string password;
};

constexpr std::string_view kNodesPrefix = "/api/nodes/";
constexpr std::string_view kRulesPrefix = "/api/rules/";
constexpr std::string_view kUsersPrefix = "/api/users/";
constexpr std::string_view kResetSuffix = "/reset-password";

Response permissionDenied() { return errorReply(403, "permission denied"); }
Response methodNotAllowed() { return errorReply(405, "method not allowed"); }
Response ok() { return replyObject().Add("ok", true).Done(); }

template <class T>
Response itemReply(const T& item) {
  return replyObject().Add("item", item).Done();
}
template <class T>
Response itemsReply(const std::vector<T>& items) {
  return replyObject().Add("items", items).Done();
}

std::string pathRest(const Request& r, std::string_view prefix) {
  std::string_view p = r.path;
  return p.starts_with(prefix) ? std::string(p.substr(prefix.size())) : std::string();
}

Response userWithPassword(const Store::UserWithPassword& created) {
  replyObject reply;
  reply.Add("item", created.user);
  if (!created.temporary_password.empty()) {
    reply.Add("temporary_password", created.temporary_password);
  }
  return reply.Done();
}

}  // namespace
}  // namespace fm::panel

namespace fm {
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
struct JsonSchema<panel::ResetBody> {
  static constexpr auto fields =
      std::make_tuple(JsonField("password", &panel::ResetBody::password));
};
}  // namespace fm

namespace fm::panel {

bool isAdministrator(const User& u) { return u.role == kRoleAdmin || u.role == kRoleSuperAdmin; }

Response handleNodes(Store& s, const Request& r, const User&) {
  if (r.method != "GET") return methodNotAllowed();
  return itemsReply(s.ListNodes());
}

Response handleNodeByID(Store& s, const Request& r, const User& u) {
  if (!isAdministrator(u)) return permissionDenied();
  std::string id = pathRest(r, kNodesPrefix);
  if (id.empty()) return errorReply(404, "node not found");
  if (r.method == "PUT") {
    Response res;
    RenameBody body;
    if (!decodeJSON(res, r, body)) return res;
    auto node = s.UpdateNode(u, id, body.name, realIP(r));
    if (!node) return storeErrorReply(node.error());
    return itemReply(*node);
  }
  if (r.method == "DELETE") {
    if (auto st = s.DeleteNode(u, id, realIP(r)); !st) return storeErrorReply(st.error());
    return ok();
  }
  return methodNotAllowed();
}

Response handleNodeTokens(Store& s, const Request& r, const User& u) {
  if (!isAdministrator(u)) return permissionDenied();
  if (r.method == "GET") return itemsReply(s.ListNodeTokens());
  if (r.method == "POST") {
    Response res;
    TokenBody body;
    if (!decodeJSON(res, r, body)) return res;
    auto token = s.CreateNodeToken(body.name, body.hours);
    if (!token) return errorReply(500, "创建节点 Token 失败");
    std::string install =
        "ferrymesh-agent -panel " + requestBaseURL(r) + " -token " + token->plain_token;
    return replyObject().Add("install_command", install).Add("item", *token).Done();
  }
  return methodNotAllowed();
}

Response handleRules(Store& s, const Request& r, const User& u) {
  if (r.method == "GET") {
    std::vector<ForwardRule> rules = s.ListRules();
    if (!isAdministrator(u)) {
      std::erase_if(rules, [&](const ForwardRule& rule) { return rule.user_id != u.id; });
    }
    std::set<std::string> ids;
    for (const auto& rule : rules) ids.insert(rule.id);
    std::vector<RuleCounter> counters = s.Counters();
    std::erase_if(counters, [&](const RuleCounter& c) { return !ids.contains(c.rule_id); });
    std::vector<RuleApplyReport> reports = s.RuleReports();
    std::erase_if(reports, [&](const RuleApplyReport& rep) { return !ids.contains(rep.rule_id); });
    int64_t version = s.RuleVersion();
    return replyObject()
        .Add("counters", counters)
        .Add("items", rules)
        .Add("reports", reports)
        .Add("rule_version", version)
        .Done();
  }
  if (r.method == "POST") {
    if (!isAdministrator(u)) return permissionDenied();
    Response res;
    ForwardRule rule;
    if (!decodeJSON(res, r, rule)) return res;
    auto saved = s.SaveRule(u, std::move(rule), realIP(r));
    if (!saved) return storeErrorReply(saved.error());
    return itemReply(*saved);
  }
  return methodNotAllowed();
}

Response handleRuleByID(Store& s, const Request& r, const User& u) {
  if (!isAdministrator(u)) return permissionDenied();
  std::string id = pathRest(r, kRulesPrefix);
  if (id.empty()) return errorReply(404, "rule not found");
  if (r.method == "PUT") {
    Response res;
    ForwardRule rule;
    if (!decodeJSON(res, r, rule)) return res;
    rule.id = id;
    auto saved = s.SaveRule(u, std::move(rule), realIP(r));
    if (!saved) return storeErrorReply(saved.error());
    return itemReply(*saved);
  }
  if (r.method == "DELETE") {
    if (auto st = s.DeleteRule(u, id, realIP(r)); !st) return storeErrorReply(st.error());
    return ok();
  }
  return methodNotAllowed();
}

Response handleUsers(Store& s, const Request& r, const User& u) {
  if (!isAdministrator(u)) return permissionDenied();
  if (r.method == "GET") return itemsReply(s.ListUsers());
  if (r.method == "POST") {
    Response res;
    CreateUserBody body;
    if (!decodeJSON(res, r, body)) return res;
    auto created = s.CreateUser(u, body.username, body.password, body.role, realIP(r));
    if (!created) return storeErrorReply(created.error());
    return userWithPassword(*created);
  }
  return methodNotAllowed();
}

Response handleUserByID(Store& s, const Request& r, const User& u) {
  if (!isAdministrator(u)) return permissionDenied();
  std::string rest = pathRest(r, kUsersPrefix);
  if (rest.ends_with(kResetSuffix)) {
    std::string id = rest.substr(0, rest.size() - kResetSuffix.size());
    if (id.empty() || r.method != "POST") return methodNotAllowed();
    Response res;
    ResetBody body;
    if (!decodeJSON(res, r, body)) return res;
    auto reset = s.ResetUserPassword(u, id, body.password, realIP(r));
    if (!reset) return storeErrorReply(reset.error());
    return userWithPassword(*reset);
  }
  if (rest.empty()) return errorReply(404, "user not found");
  if (r.method != "PUT") return methodNotAllowed();
  Response res;
  UpdateUserBody body;
  if (!decodeJSON(res, r, body)) return res;
  auto updated = s.UpdateUser(u, rest, body.role, body.disabled, realIP(r));
  if (!updated) return storeErrorReply(updated.error());
  return itemReply(*updated);
}

Response handleEvents(Store& s, const Request&, const User& u) {
  if (!isAdministrator(u)) return permissionDenied();
  return itemsReply(s.Events(100));
}

}  // namespace fm::panel
