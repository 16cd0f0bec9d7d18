#include "panel/http/quota_api.h"

#include "panel/http/helpers.h"
#include "panel/http/history_api.h"
#include "panel/http/manage_api.h"
#include "panel/http/reply.h"
#include "panel/store/quotas.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

struct TrafficUsedBody {
  uint64_t traffic_used = 0;
};

constexpr std::string_view kRulesPrefix = "/api/rules/";
constexpr std::string_view kResetSuffix = "/reset-traffic";
constexpr std::string_view kUsedSuffix = "/traffic-used";

}  // namespace
}  // namespace fm::panel

namespace fm {
template <>
struct JsonSchema<panel::TrafficUsedBody> {
  static constexpr auto fields =
      std::make_tuple(JsonField("traffic_used", &panel::TrafficUsedBody::traffic_used));
};
}  // namespace fm

namespace fm::panel {

Response handleRuleQuotaSubtree(const Call& c) {
  const Request& r = c.req;
  std::string_view rest = std::string_view(r.path).substr(kRulesPrefix.size());
  const bool reset = rest.ends_with(kResetSuffix) && rest.size() > kResetSuffix.size();
  const bool used = rest.ends_with(kUsedSuffix) && rest.size() > kUsedSuffix.size();
  if (!reset && !used) return handleRuleSubtree(c);
  const User& u = c.user();
  if (!isAdministrator(u)) return errorReply(HttpStatus::kForbidden, "permission denied");
  const std::string id(rest.substr(0, rest.size() - (reset ? kResetSuffix : kUsedSuffix).size()));
  if (r.method != (reset ? "POST" : "PUT")) return methodNotAllowed();
  uint64_t amount = 0;
  if (used) {
    auto body_in = decodeJSON<TrafficUsedBody>(r);
    if (!body_in) return invalidJSON();
    amount = body_in->traffic_used;
  }
  auto rule = SetRuleTrafficUsed(c.store(), u, id, amount, realIP(r));
  if (!rule) return storeErrorReply(rule.error());
  return ReplyObject().Add("item", *rule).Done();
}

}  // namespace fm::panel
