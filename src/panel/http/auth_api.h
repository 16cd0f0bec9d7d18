// Sign-in and account endpoints, the session cookie and the session check
// that guards every endpoint needing a signed-in user.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/records.h"
#include "common/time.h"
#include "panel/http/login_limiter.h"
#include "panel/http/request.h"

namespace fm::panel {

class Store;

inline constexpr std::string_view kSessionCookie = "ferrymesh_session";

// A handler behind the session check: it also receives the signed-in user
// (a public copy: no password hash, no second-factor secret).
using authHandler = std::function<Response(const Request&, const User&)>;
// The same shape for handlers that only need the store.
using storeAuthHandler = Response (*)(Store&, const Request&, const User&);

// A second-factor secret waiting to be confirmed by a first code.
struct pendingTOTP {
  std::string Secret;
  Time ExpiresAt;
};

// Owns the login limiter and the pending second-factor secrets; the store is
// not owned and must outlive it. Handlers may run on any number of threads.
class AuthAPI : public std::enable_shared_from_this<AuthAPI> {
 public:
  explicit AuthAPI(Store& store);

  // Wraps a handler: 401 "登录已失效" unless the request carries exactly one
  // session cookie naming a live session of an enabled user.
  Handler requireAuth(authHandler next) const;
  Handler requireAuth(storeAuthHandler next) const;

  // The route handlers; each keeps this object alive.
  Handler login();
  authHandler logout();
  authHandler me();
  authHandler totpSetup();
  authHandler totpEnable();
  authHandler totpDisable();

  Response handleLogin(const Request& r);
  Response handleLogout(const Request& r, const User& u);
  Response handleMe(const Request& r, const User& u);
  Response handleTOTPSetup(const Request& r, const User& u);
  Response handleTOTPEnable(const Request& r, const User& u);
  Response handleTOTPDisable(const Request& r, const User& u);

  loginLimiter& limiter() { return limiter_; }

 private:
  std::optional<pendingTOTP> pending(const std::string& user_id);
  void putPending(const std::string& user_id, pendingTOTP p);
  // Removes the user's pending secret if it is still secret.
  void dropPending(const std::string& user_id, const std::string& secret);

  Store& store_;
  const Clock& clock_;
  loginLimiter limiter_;
  std::mutex pending_mu_;
  std::map<std::string, pendingTOTP> pendingTOTPs_;
};

// The cookie value of the session, or nullopt when the request carries none,
// an empty one, or more than one.
std::optional<std::string> sessionCookie(const Request& r);

// "Set-Cookie" values: the session cookie (Secure when https) and the one
// that clears it.
std::string sessionCookieHeader(const std::string& token, const Time& expires, bool secure);
std::string clearSessionCookieHeader();

}  // namespace fm::panel
