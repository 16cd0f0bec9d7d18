#include "panel/http/account_api.h"

#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

struct ChangePasswordBody {
  std::string old_password;
  std::string new_password;
};

// RFC 3339 to the second in the panel's local zone, as the sign-in lock reads.
std::string lockedUntilText(const Time& t) {
  Time whole = Time::FromUnix(t.Unix());
  return whole.WithOffset(LocalOffsetAt(whole.Unix())).Format();
}

}  // namespace
}  // namespace fm::panel

namespace fm {
template <>
struct JsonSchema<panel::ChangePasswordBody> {
  using B = panel::ChangePasswordBody;
  static constexpr auto fields = std::make_tuple(JsonField("old_password", &B::old_password),
                                                 JsonField("new_password", &B::new_password));
};
}  // namespace fm

namespace fm::panel {

authHandler accountPasswordHandler(Store& store, std::shared_ptr<AuthAPI> auth) {
  return [&store, auth = std::move(auth)](const Request& r, const User& u) -> Response {
    if (r.method != "POST") return errorReply(405, "method not allowed");
    Response res;
    ChangePasswordBody body;
    if (!decodeJSON(res, r, body)) return res;

    const std::string ip = realIP(r);
    loginLimiter& limiter = auth->limiter();
    auto verdict = limiter.allowed(ip, u.username);
    if (!verdict.allowed) {
      return errorReply(429, "login locked until " + lockedUntilText(verdict.locked_until));
    }
    auto changed = store.ChangeOwnPassword(u, sessionCookie(r).value_or(""), body.old_password,
                                           body.new_password, ip);
    if (!changed) {
      if (changed.error().Is(ErrorKind::Unauthorized)) {
        limiter.fail(ip, u.username);
        return errorReply(400, "密码错误");
      }
      return storeErrorReply(changed.error());
    }
    limiter.success(ip, u.username);
    return replyObject().Add("user", *changed).Done();
  };
}

}  // namespace fm::panel
