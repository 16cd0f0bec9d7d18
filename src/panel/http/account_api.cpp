/*
 * Serves the change-own-password endpoint. It decodes the old and new password and gates the
 * attempt with the limiter's sign-in key for this IP and username. It also takes a per-IP slot for
 * concurrent checks, then runs the change through offload. Only a wrong old password is reported
 * to the limiter as a failure.
 */
#include "panel/http/account_api.h"

#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/store/accounts.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

struct ChangePasswordBody {
  std::string old_password;
  std::string new_password;
};

// RFC 3339 to the second in the panel's local zone, as the sign-in lock reads.
std::string lockedUntilText(const Time& t) {
  // The round trip through Unix seconds drops any fraction before formatting.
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

RouteHandler accountPasswordHandler(std::shared_ptr<AuthAPI> auth) {
  return [auth = std::move(auth)](const Call& c) -> Response {
    const Request& r = c.req;
    auto body = decodeJSON<ChangePasswordBody>(r);
    if (!body) return invalidJSON();

    const User& u = c.user();
    std::string ip = realIP(r);
    std::string key = LoginLimiter::signInKey(ip, u.username);
    // The lock is checked before a slot is taken, so a locked attempt never occupies one.
    auto verdict = auth->limiter().allowed(key);
    if (!verdict.allowed) {
      return errorReply(HttpStatus::kTooManyRequests, Outcome::kLocked,
                        "login locked until " + lockedUntilText(verdict.locked_until));
    }
    ConcurrencyCap::Slot slot = auth->checks().TryEnter(ip);
    if (!slot) {
      return errorReply(HttpStatus::kTooManyRequests, Outcome::kTooManyChecks,
                        "too many password checks in progress, try again shortly");
    }
    Store& store = c.store();
    // The user, session token (empty without a cookie), body, IP, key and slot are captured by
    // value into the offloaded task; store is captured by reference.
    return offload([&store, auth, u, token = sessionCookie(r).value_or(""), b = std::move(*body),
                    ip = std::move(ip), key = std::move(key), slot] {
      auto changed = ChangeOwnPassword(store, u, token, b.old_password, b.new_password, ip);
      if (!changed) {
        // Only Unauthorized counts toward the lock. Other store errors go through storeErrorReply
        // without touching the limiter.
        if (changed.error().Is(ErrorKind::Unauthorized)) {
          auth->limiter().fail(key);
          return errorReply(HttpStatus::kBadRequest, "密码错误");
        }
        return storeErrorReply(changed.error());
      }
      auth->limiter().success(key);
      return ReplyObject().Add("user", *changed).Done();
    });
  };
}

}  // namespace fm::panel
