/*
 * Handles the token endpoints. Each handler takes its input from the call, passes the signed-in
 * user and client address to the token store, and turns the result or error into a JSON reply.
 */
#include "panel/http/token_api.h"

#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/store/api_tokens.h"
#include "panel/visibility.h"

namespace fm::panel {
namespace {

struct CreateTokenBody {
  std::string name;
  std::string scope;
  // Starts at 0; what that value means is left to the store.
  int64_t expires_in_days = 0;
};

}  // namespace
}  // namespace fm::panel

namespace fm {
template <>
struct JsonSchema<panel::CreateTokenBody> {
  using B = panel::CreateTokenBody;
  // Maps each JSON key to its field for decodeJSON.
  static constexpr auto fields =
      std::make_tuple(JsonField("name", &B::name), JsonField("scope", &B::scope),
                      JsonField("expires_in_days", &B::expires_in_days));
};
}  // namespace fm

namespace fm::panel {

Response handleCreateToken(const Call& c) {
  auto body = decodeJSON<CreateTokenBody>(c.req);
  if (!body) return invalidJSON();
  auto made = CreateApiToken(c.store(), c.user(), body->name, body->scope, body->expires_in_days,
                             realIP(c.req));
  if (!made) return storeErrorReply(made.error());
  // The secret is placed in this reply only; the listing returns items.
  Response res = ReplyObject().Add("item", made->item).Add("token", made->secret).Done();
  res.status = HttpStatus::kCreated;
  return res;
}

Response handleTokens(const Call& c) {
  const User& u = c.user();
  std::string user = c.req.Query("user");
  if (user.empty()) user = u.id;
  // With no ?user= the caller is meant, and naming oneself needs no administrator rights.
  if (user != u.id && !isAdministrator(u)) {
    return errorReply(HttpStatus::kForbidden, "permission denied");
  }
  return ReplyObject().Add("items", ListApiTokens(c.store(), user)).Done();
}

Response handleDeleteToken(const Call& c) {
  const std::string id(c.param("id"));
  // Ownership is left to the store, and any error it reports is mapped by storeErrorReply.
  if (auto st = DeleteApiToken(c.store(), c.user(), id, realIP(c.req)); !st) {
    return storeErrorReply(st.error());
  }
  return ReplyObject().Add("ok", true).Done();
}

}  // namespace fm::panel
