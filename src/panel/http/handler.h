// How a route handler is written. Every endpoint of the panel has one shape:
//
//   Response handleThing(const Call& c);
//
// c.req is the request, c.param("id") the value of the route's {id}
// segment (always an id: the router refuses odd characters), c.store() the
// panel's store and, on routes behind the session check, c.user() the
// signed-in user (a public copy: no password hash, no second-factor secret).
// The router has already matched the method: a handler registered for PUT
// sees only PUT. A handler is a plain function from the call to its reply:
// it never sees the HTTP stack, and it answers only through reply.h
// (errorReply, jsonReply, ReplyObject, storeErrorReply, decodeJSON/
// invalidJSON); a refusal with a reason of its own names its Outcome. A
// handler object with state (AuthAPI) registers its member functions with
// bindMember.
//
// A handler runs on an event-loop thread, so it must stay fast: store calls
// and JSON are fine; password hashing or anything else costing milliseconds
// of CPU goes through offload() (reply.h), which runs it on the server's
// small worker pool with a bounded queue (503 when full) while the
// connection waits without a thread. Do the cheap refusals first, on the
// loop, so a flood of bad requests never queues:
//
//   Response handleChangePassword(const Call& c) {
//     auto body = decodeJSON<PasswordBody>(c.req);
//     if (!body) return invalidJSON();
//     Store& s = c.store();
//     return offload([&s, id = c.user().id, b = std::move(*body)] {
//       if (!VerifyUserPassword(s, id, b.old_password)) return errorReply(...);
//       ...
//     });
//   }
//
// Capture by value what the work needs; the Call and the Request are gone
// when it runs. The store outlives the server, so capturing &s is fine.
//
// Registration is one line per method and path in routes.cpp:
//
//   routes.Public(kAnyMethod, "/healthz", handleHealth);    // no session check
//   routes.SignedIn("PUT", "/api/rules/{id}", handleSaveRule);  // 401 unless signed in
//
// A signed-in user whose password must be changed reaches only the routes
// registered with SignedInBeforePasswordChange; every other SignedIn route
// answers 403 "请先修改密码".
//
// A program signs in with an API token instead ("Authorization: Bearer
// <secret>", store/api_tokens.h) on every SignedIn route except those
// registered with SignedInSessionOnly; a "read" token may only GET.
#pragma once

#include <cassert>
#include <functional>
#include <memory>
#include <string>

#include "common/records.h"
#include "panel/http/request.h"
#include "panel/http/router.h"

namespace fm::panel {

class Store;
class LoginLimiter;

// One request as a route handler sees it.
class Call {
 public:
  Call(const Request& request, Store* store, const User* user, const PathParams* params = nullptr)
      : req(request), store_(store), user_(user), params_(params) {}

  const Request& req;

  // The value of the route's {name} segment; "" when it has none.
  std::string_view param(std::string_view name) const {
    return params_ ? params_->Get(name) : std::string_view();
  }

  // The panel's store. Routes that use it are registered only when the
  // server has one.
  Store& store() const {
    assert(store_ != nullptr);
    return *store_;
  }
  bool hasStore() const { return store_ != nullptr; }
  // The signed-in user; only on routes registered with SignedIn.
  const User& user() const {
    assert(user_ != nullptr);
    return *user_;
  }

 private:
  Store* store_;
  const User* user_;
  const PathParams* params_;
};

using RouteHandler = std::function<Response(const Call&)>;

// A member function of a shared handler object as a RouteHandler; the
// route keeps the object alive.
template <class T>
RouteHandler bindMember(std::shared_ptr<T> obj, Response (T::*fn)(const Call&)) {
  return [obj = std::move(obj), fn](const Call& c) { return ((*obj).*fn)(c); };
}

// Fills a Router with route handlers, adding the session check where asked.
class Routes {
 public:
  // store may be null (tests of routes that do not touch it);
  // public_origin as ServerOptions has it.
  Routes(Router& router, Store* store, std::string public_origin = "")
      : router_(router), store_(store), public_origin_(std::move(public_origin)) {}

  Store* store() const { return store_; }

  // A route anyone may call, for one method (or kAnyMethod) and pattern.
  void Public(std::string_view method, std::string pattern, RouteHandler h);
  // A route behind the session check: 401 "登录已失效" unless the request
  // carries exactly one session cookie naming a live session of an enabled
  // user; a state change must then pass cookieStateChangeRefusal
  // (middleware.h: 415 without Content-Type: application/json); and 403
  // "请先修改密码" while that user's password must be changed (a generated
  // or reset one). Needs a store.
  void SignedIn(std::string_view method, std::string pattern, RouteHandler h);
  // Like SignedIn, but open while the password must be changed: the routes
  // that such a user needs to change it (their own account, the password
  // change, signing out).
  void SignedInBeforePasswordChange(std::string_view method, std::string pattern, RouteHandler h);
  // Like SignedIn, but only for a session: an API token gets 403 (creating
  // tokens, changing the password or the second factor). With
  // before_password_change it is open while the password must be changed.
  void SignedInSessionOnly(std::string_view method, std::string pattern, RouteHandler h,
                           bool before_password_change = false);
  // Runs step on every reply of pattern (an added one), 405s included.
  void Observe(std::string_view pattern, std::function<void(Response&)> step);

  // The limiter that counts bad API tokens per client address; set before
  // the SignedIn routes are added (none: bad tokens are not counted).
  void SetTokenLimiter(std::shared_ptr<LoginLimiter> limiter) { limiter_ = std::move(limiter); }

  // Which requests a SignedIn route admits.
  struct Gate {
    bool before_password_change = false;  // open while the password must be changed
    bool session_only = false;            // no API tokens
  };

 private:
  void signedIn(std::string_view method, std::string pattern, RouteHandler h, Gate gate);

  Router& router_;
  Store* store_;
  std::shared_ptr<LoginLimiter> limiter_;
  std::string public_origin_;
};

}  // namespace fm::panel
