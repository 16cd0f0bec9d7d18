// Sign-in and account endpoints, the session cookie and the session check
// that guards every endpoint needing a signed-in user.
//
// Every password check (sign-in, second-factor setup and disable) runs on
// the server's worker pool through offload(); before it, on the event loop,
// the attempt limiter is asked and a slot of the per-address (or per-user)
// concurrency cap is taken, so a flood is refused cheaply instead of
// queueing.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/records.h"
#include "common/time.h"
#include "panel/http/concurrency_cap.h"
#include "panel/http/handler.h"
#include "panel/http/login_limiter.h"
#include "panel/http/request.h"

namespace fm::panel {

class Store;

inline constexpr std::string_view kSessionCookie = "ferrymesh_session";
// The session check's reply text.
inline constexpr std::string_view kSignedOut = "登录已失效";

// Password checks in progress at once per client address (sign-in) or per
// user (re-checks behind a session); more get 429.
inline constexpr size_t kMaxConcurrentChecks = 4;

// The public user of the request's session: exactly one session cookie of
// the right form naming a live session of an enabled user; else nullopt.
std::optional<User> signedInUser(Store& store, const Request& r);

// A second-factor secret waiting to be confirmed by a first code.
struct PendingTOTP {
  std::string secret;
  Time expires_at;
};

// Owns the attempt limiter (pruned once a minute by its own thread), the
// concurrency cap and the pending second-factor secrets; the store is not
// owned and must outlive it. Handlers may run on any number of threads.
class AuthAPI : public std::enable_shared_from_this<AuthAPI> {
 public:
  explicit AuthAPI(Store& store);
  ~AuthAPI();
  AuthAPI(const AuthAPI&) = delete;
  AuthAPI& operator=(const AuthAPI&) = delete;

  // POST /api/auth/login.
  Response login(const Call& c);
  // POST /api/auth/logout (signed in).
  Response logout(const Call& c);
  // Any method /api/me (signed in).
  Response me(const Call& c);
  // POST /api/account/totp/setup, /enable, /disable (signed in).
  Response totpSetup(const Call& c);
  Response totpEnable(const Call& c);
  Response totpDisable(const Call& c);

  LoginLimiter& limiter() { return limiter_; }
  ConcurrencyCap& checks() { return checks_; }

 private:
  std::optional<PendingTOTP> pending(const std::string& user_id);
  void putPending(const std::string& user_id, PendingTOTP p);
  // Removes the user's pending secret if it is still secret.
  void dropPending(const std::string& user_id, const std::string& secret);
  // The limiter and cap checks before a password re-check of the signed-in
  // user: a refusal, or nullopt with slot set.
  std::optional<Response> admitRecheck(const User& u, ConcurrencyCap::Slot& slot);
  void pruneLoop();
  // Records, logs and announces an account that spent its budget of wrong
  // second-factor codes (the last one from ip).
  void secondFactorBudgetSpent(const std::string& username, const std::string& ip);

  Store& store_;
  const Clock& clock_;
  LoginLimiter limiter_;
  ConcurrencyCap checks_{kMaxConcurrentChecks};
  Mutex pending_mu_;
  std::map<std::string, PendingTOTP> pending_totps_ GUARDED_BY(pending_mu_);

  Mutex prune_mu_;
  std::condition_variable_any prune_cv_;
  bool stopping_ GUARDED_BY(prune_mu_) = false;
  std::thread pruner_;  // last: started after everything it touches
};

// The cookie value of the session, or nullopt when the request carries none,
// an empty one, or more than one.
std::optional<std::string> sessionCookie(const Request& r);

// "Set-Cookie" values: the session cookie (Secure when https) and the one
// that clears it.
std::string sessionCookieHeader(const std::string& token, const Time& expires, bool secure);
std::string clearSessionCookieHeader();

}  // namespace fm::panel
