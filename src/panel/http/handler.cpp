/*
 * Registers handlers on the Router and wraps each one in its access checks. A public route gets a
 * Call with no user. Every signed-in route shares one closure built by signedIn. That closure
 * captures the store, the token limiter, the public origin and the Gate by value when the route is
 * added, so a limiter set afterwards is not seen. A request with an Authorization header always
 * takes the token path, whatever cookie it also carries. Any other request takes the session path:
 * the user is checked first, then cookieStateChangeRefusal, then the password-change gate.
 */
#include "panel/http/handler.h"

#include "common/strings.h"
#include "panel/http/auth_api.h"
#include "panel/http/helpers.h"
#include "panel/http/login_limiter.h"
#include "panel/http/middleware.h"
#include "panel/http/reply.h"
#include "panel/store/api_tokens.h"

namespace fm::panel {

void Routes::Public(std::string_view method, std::string pattern, RouteHandler h) {
  router_.Handle(method, std::move(pattern),
                 [store = store_, h = std::move(h)](const Request& r, const PathParams& p) {
                   // No user is passed, so calling c.user() in a public handler trips its assert.
                   return h(Call(r, store, nullptr, &p));
                 });
}

namespace {

constexpr std::string_view kChangePasswordFirst = "请先修改密码";
constexpr std::string_view kBadToken = "API Token 无效或已失效";

// The secret of an "Authorization: Bearer" header; nullopt for any other
// scheme or a malformed value.
std::optional<std::string_view> bearerSecret(const Request& r) {
  std::string_view v = TrimSpace(r.Header("Authorization"));
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is compared without regard to case. A value no longer than "bearer " is refused, so
  // "Bearer" with no secret gives nullopt.
  if (v.size() <= kScheme.size() || !EqualFold(v.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  // The remainder is trimmed again, so "Bearer   abc" yields "abc".
  return TrimSpace(v.substr(kScheme.size()));
}

// A request carrying an API token: the token is the credential, whatever
// cookie comes with it. Bad tokens count against the client address in the
// sign-in limiter, and while it is locked no token is looked at. A change
// made with a token is recorded naming it.
Response serveWithToken(Store& store, LoginLimiter* limiter, const Request& r, const PathParams& p,
                        const RouteHandler& h, Routes::Gate gate) {
  const std::string ip = realIP(r);
  // The key is built with clientKey, so all IPv6 addresses in one /64 share a single failure
  // count.
  const std::string key = "bearer:" + clientKey(ip);
  if (limiter) {
    // The lock is checked before the token is looked up, so a locked client gets 429 even when its
    // token is good.
    auto verdict = limiter->allowed(key);
    if (!verdict.allowed) {
      return errorReply(HttpStatus::kTooManyRequests, Outcome::kLocked,
                        "API token checks locked until " + verdict.locked_until.Format());
    }
  }
  auto secret = bearerSecret(r);
  // A malformed header and an unknown secret both count as one failure.
  auto who = secret ? SignInWithApiToken(store, *secret) : std::nullopt;
  if (!who) {
    if (limiter) limiter->fail(key);
    return errorReply(HttpStatus::kUnauthorized, kBadToken);
  }
  // This check comes after the token is verified, so on a session-only route a bad token still
  // counts and gets 401, not 403.
  if (gate.session_only) {
    return errorReply(HttpStatus::kForbidden, "API tokens cannot be used here");
  }
  // A token without write scope is refused for every method other than GET, HEAD included.
  if (who->token.scope != kTokenScopeWrite && r.method != "GET") {
    return errorReply(HttpStatus::kForbidden, "read-only API token");
  }
  if (who->user.must_change && !gate.before_password_change) {
    return errorReply(HttpStatus::kForbidden, kChangePasswordFirst);
  }
  Response w = h(Call(r, &store, &who->user, &p));
  if (r.method != "GET" && r.method != "HEAD") {
    // who is moved into the step only after the handler has run. The step records the change only
    // when the final code is below 400, so a refused change leaves no record. The recorded text
    // has the form "PUT /api/rules/7".
    then(w, [&store, who = std::move(*who), what = r.method + " " + r.path, ip](Response& done) {
      if (done.code() < 400) RecordTokenUse(store, who, what, ip);
    });
  }
  return w;
}

}  // namespace

void Routes::signedIn(std::string_view method, std::string pattern, RouteHandler h, Gate gate) {
  // Signed-in routes dereference the store on every request, so they need one at registration.
  assert(store_ != nullptr);
  router_.Handle(method, std::move(pattern),
                 [store = store_, limiter = limiter_, public_origin = public_origin_, h = std::move(h),
                  gate](const Request& r, const PathParams& p) {
                   // Any Authorization header, even with a scheme other than Bearer, leads to
                   // serveWithToken. There it fails as a bad token with 401.
                   if (r.headers.Has("Authorization")) {
                     return serveWithToken(*store, limiter.get(), r, p, h, gate);
                   }
                   auto user = signedInUser(*store, r);
                   if (!user) return errorReply(HttpStatus::kUnauthorized, kSignedOut);
                   if (auto refused = cookieStateChangeRefusal(r, public_origin))
                     return std::move(*refused);
                   if (user->must_change && !gate.before_password_change) {
                     return errorReply(HttpStatus::kForbidden, kChangePasswordFirst);
                   }
                   // &*user points at this closure's local optional, which stays valid only while
                   // h runs.
                   return h(Call(r, store, &*user, &p));
                 });
}

void Routes::SignedIn(std::string_view method, std::string pattern, RouteHandler h) {
  // The default Gate: tokens allowed, closed while the password must be changed.
  signedIn(method, std::move(pattern), std::move(h), Gate{});
}

void Routes::SignedInBeforePasswordChange(std::string_view method, std::string pattern,
                                          RouteHandler h) {
  signedIn(method, std::move(pattern), std::move(h), Gate{.before_password_change = true});
}

void Routes::SignedInSessionOnly(std::string_view method, std::string pattern, RouteHandler h,
                                 bool before_password_change) {
  signedIn(method, std::move(pattern), std::move(h),
           Gate{.before_password_change = before_password_change, .session_only = true});
}

void Routes::Observe(std::string_view pattern, std::function<void(Response&)> step) {
  router_.Observe(pattern, std::move(step));
}

}  // namespace fm::panel
