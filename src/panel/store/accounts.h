// Accounts: users and their roles, sign-in checks, sessions and own password
// changes, over the store core (store.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "panel/store/store.h"
#include "panel/store/user_limits.h"

namespace fm::panel {

inline constexpr size_t kMaxSessionsPerUser = 20;
inline constexpr size_t kMaxUserAgentBytes = 512;

// Outcome of a sign-in check: the public user on success, else the message
// to show ("用户名或密码错误", "两步验证码错误" or
// "两步验证码已使用，请等待下一组验证码").
struct LoginResult {
  User user;
  bool ok = false;
  std::string message;
  bool expired = false;  // the password was right but the account has expired
};
// A public user plus the password the store generated for it (empty when the
// caller gave one).
struct UserWithPassword {
  User user;
  std::string temporary_password;
};

// "" -> "user"; "user", "admin", "super_admin" as they are; anything else
// fails with bad request "invalid role".
Result<Role> normalizeRole(std::string_view role);

// Checks a name (trimmed, letter case ignored, enabled users only), the
// password as sent and, when the user has a second factor, the code and its
// replay step. The password hash is verified outside the store lock; a name
// matching nobody costs the same verification. Wrong name or password records
// "auth.failed" unless record_failure is false (the caller throttles that
// event per client address). The hash takes tens of milliseconds: callers run
// it on the HTTP layer's worker pool, which also bounds how many run at once.
LoginResult Login(Store& store, std::string_view username, std::string_view password,
                  std::string_view code, bool record_failure = true);
// Makes a 24-hour session for user and records "auth.login". The returned
// session carries the plain token (for the cookie); the document keeps only
// its hash. Expired sessions are swept first, and the user's oldest sessions
// end so that at most kMaxSessionsPerUser remain; the user agent is kept up
// to kMaxUserAgentBytes (cut at a character boundary).
Result<Session> CreateSession(Store& store, const std::string& ip, const std::string& user_agent,
                              const User& user);
// Removes the session of a plain token (absent is fine) and saves.
Status DeleteSession(Store& store, std::string_view token);
// The public user of a live session; an expired session is removed. None for
// unknown tokens and for missing, disabled or expired users.
std::optional<User> UserBySession(Store& store, std::string_view token);
// Public users sorted by user name (byte order).
std::vector<User> ListUsers(Store& store);
// Creates an enabled user; an empty password is generated, and a generated
// one must be changed at the first sign-in (must_change). limits are set as
// UpdateUser sets them. Errors: bad request (name, role, password length,
// duplicate name, a bad limit), unauthorized
// (super_admin made by a non-super_admin), save failures.
Result<UserWithPassword> CreateUser(Store& store, const User& actor, std::string_view username,
                                    std::string_view password, std::string_view role,
                                    const std::string& ip, const UserLimitsUpdate& limits = {});
// Sets role, disabled flag and limits (user_limits.h) under the role rules; a
// field not given keeps its stored value. Disabling ends the user's
// sessions; a changed end date or allowance stops or frees their rules.
Result<User> UpdateUser(Store& store, const User& actor, const std::string& id,
                        std::optional<std::string_view> role, std::optional<bool> disabled,
                        const std::string& ip, const UserLimitsUpdate& limits = {});
// Replaces the password (generated when empty), marks it to be changed at
// the next sign-in (must_change) and ends the user's sessions.
Result<UserWithPassword> ResetUserPassword(Store& store, const User& actor, const std::string& id,
                                           std::string_view password, const std::string& ip);
// The full stored user, secrets included: for server-side checks only.
std::optional<User> GetUserInternal(Store& store, const std::string& id);
// Whether password matches the user's stored hash (verified outside the
// lock); false for an unknown user. The disabled flag is not looked at.
bool VerifyUserPassword(Store& store, const std::string& id, std::string_view password);
// Own password change: the old one checked, the caller's other sessions ended.
Result<User> ChangeOwnPassword(Store& store, const User& actor, std::string_view session_token,
                               std::string_view old_password, std::string_view new_password,
                               const std::string& ip);
// Turns the second factor on with secret, or off (secret and replay entry
// dropped), and records "account.totp". Turning it on with spent_step (the
// step of the code that confirmed the secret) marks that step used, so the
// same code cannot sign in again.
Result<User> SetUserTOTP(Store& store, const std::string& id, const std::string& secret,
                         bool enabled, std::optional<int64_t> spent_step = std::nullopt);

// -- Under the lock --
int superAdminCountLocked(Store& store) REQUIRES(store.mu());
int enabledSuperAdminCountLocked(Store& store) REQUIRES(store.mu());
void deleteSessionsForUserLocked(Store& store, DocTx& tx, const std::string& user_id)
    REQUIRES(store.mu());
// The first user whose name folds to the same text, optionally skipping
// disabled ones; nullptr when none.
const User* findUserByNameLocked(Store& store, std::string_view name, bool enabled_only)
    REQUIRES(store.mu());

}  // namespace fm::panel
