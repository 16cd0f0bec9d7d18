/*
 * Administrator endpoints that set a rule's used traffic, either to zero or to a byte count read
 * from a JSON body. Both handlers refuse non-administrators with 403 before reading anything. They
 * then share one helper that calls the store and answers the updated rule, or the store's error
 * through storeErrorReply.
 */
#include "panel/http/quota_api.h"

#include "panel/http/helpers.h"
#include "panel/http/manage_api.h"
#include "panel/http/reply.h"
#include "panel/http/rule_view.h"
#include "panel/store/quotas.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

// The decoded body of the correction request; the JsonSchema specialization below binds its one
// field to the key "traffic_used".
struct TrafficUsedBody {
  uint64_t traffic_used = 0;
};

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

namespace {

// Sets the rule's used traffic to amount and answers {"item": rule}.
Response setTrafficUsed(const Call& c, uint64_t amount) {
  const Request& r = c.req;
  const User& u = c.user();
  const std::string id(c.param("id"));
  // The store receives the client address from realIP along with the user; whatever error it
  // returns becomes the reply unchanged in meaning.
  auto rule = SetRuleTrafficUsed(c.store(), u, id, amount, realIP(r));
  if (!rule) return storeErrorReply(rule.error());
  return ReplyObject().Add("item", ViewStoredRule(c.store(), std::move(*rule))).Done();
}

}  // namespace

Response handleResetTraffic(const Call& c) {
  if (!isAdministrator(c.user())) return errorReply(HttpStatus::kForbidden, "permission denied");
  return setTrafficUsed(c, 0);
}

Response handleSetTrafficUsed(const Call& c) {
  if (!isAdministrator(c.user())) return errorReply(HttpStatus::kForbidden, "permission denied");
  auto body_in = decodeJSON<TrafficUsedBody>(c.req);
  if (!body_in) return invalidJSON();
  return setTrafficUsed(c, body_in->traffic_used);
}

}  // namespace fm::panel
