#include "panel/http/handler.h"

#include "panel/http/auth_api.h"
#include "panel/http/middleware.h"
#include "panel/http/reply.h"

namespace fm::panel {

void Routes::Public(std::string_view method, std::string pattern, RouteHandler h) {
  router_.Handle(method, std::move(pattern),
                 [store = store_, h = std::move(h)](const Request& r, const PathParams& p) {
                   return h(Call(r, store, nullptr, &p));
                 });
}

namespace {

constexpr std::string_view kChangePasswordFirst = "请先修改密码";

void handleSignedIn(Router& router, Store* store, const std::string& public_origin,
                    std::string_view method, std::string pattern, RouteHandler h,
                    bool before_password_change) {
  assert(store != nullptr);
  router.Handle(method, std::move(pattern),
                [store, public_origin, h = std::move(h), before_password_change](
                    const Request& r, const PathParams& p) {
                  auto user = signedInUser(*store, r);
                  if (!user) return errorReply(HttpStatus::kUnauthorized, kSignedOut);
                  if (auto refused = cookieStateChangeRefusal(r, public_origin))
                    return std::move(*refused);
                  if (user->must_change && !before_password_change) {
                    return errorReply(HttpStatus::kForbidden, kChangePasswordFirst);
                  }
                  return h(Call(r, store, &*user, &p));
                });
}

}  // namespace

void Routes::SignedIn(std::string_view method, std::string pattern, RouteHandler h) {
  handleSignedIn(router_, store_, public_origin_, method, std::move(pattern), std::move(h), false);
}

void Routes::SignedInBeforePasswordChange(std::string_view method, std::string pattern,
                                          RouteHandler h) {
  handleSignedIn(router_, store_, public_origin_, method, std::move(pattern), std::move(h), true);
}

void Routes::Observe(std::string_view pattern, std::function<void(Response&)> step) {
  router_.Observe(pattern, std::move(step));
}

}  // namespace fm::panel
