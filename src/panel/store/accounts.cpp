// Accounts: users, roles, sign-in checks, sessions and own password changes.
#include "panel/store/accounts.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/strings.h"
#include "common/totp.h"
#include "panel/store/name_fold.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"
#include "panel/store/user_limits.h"

namespace fm::panel {
// Users: roles, sign-in checks, creation, changes and password resets.
namespace {

// Returned both for an unknown or disabled name and for a wrong password, so the reply does not
// tell which case occurred.
constexpr std::string_view kWrongCredentials = "用户名或密码错误";
constexpr std::string_view kWrongCode = "两步验证码错误";
// Returned when the code's time step has already been spent by this user.
constexpr std::string_view kCodeUsed = "两步验证码已使用，请等待下一组验证码";
// Sent only after the password has matched; the result's fourth field marks this case.
constexpr std::string_view kAccountExpired = "账号已过期 (account has expired)";

// Counted in bytes of the trimmed text.
constexpr size_t kMinPasswordBytes = 10;
constexpr int kGeneratedPasswordLength = 18;

// Verified when a name matches no enabled user, so that a failed sign-in
// costs the same whether or not the name exists. Nobody knows its password.
constexpr std::string_view kDummyPasswordHash =
    "pbkdf2_sha256$120000$P699z3gioU0hwWFW8Q$sNrPDAlQxNLezhsOFg4vdwA8nnsA87c3GNv24gBQIsQ";

// Takes the user by value and clears the password hash and the TOTP secret before the record
// leaves the store.
User PublicCopy(User u) {
  u.password_hash.clear();
  u.totp_secret.clear();
  return u;
}

// RFC 3339 to the second in the panel's local zone.
std::string LocalSeconds(const Time& t) {
  // Drops the fraction of a second by going through Unix seconds, then applies the local offset in
  // force at that instant.
  Time whole = Time::FromUnix(t.Unix());
  return whole.WithOffset(LocalOffsetAt(whole.Unix())).Format();
}

// The trimmed password, or a generated one when it is blank. Sets generated
// to the new text when one was made.
Result<std::string> PasswordOrGenerated(std::string_view password, std::string& generated) {
  std::string pw(TrimSpace(password));
  // Whitespace-only input counts as blank and gets a generated password. A typed password such as
  // "abc" instead fails the length check below.
  if (pw.empty()) {
    auto tok = RandomToken(kGeneratedPasswordLength);
    if (!tok) return Fail(tok.error());
    pw = *tok;
    generated = pw;
  }
  if (pw.size() < kMinPasswordBytes) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "password must be at least 10 characters"));
  }
  return pw;
}

}  // namespace

// An empty role means the plain user role. Any other unknown name fails rather than falling back
// to a default.
Result<Role> normalizeRole(std::string_view role) {
  if (role.empty()) return Role(kRoleUser);
  if (role == kRoleUser || role == kRoleAdmin || role == kRoleSuperAdmin) return Role(role);
  return Fail(Error::Wrap(ErrorKind::BadRequest, "invalid role"));
}

// Counts disabled super admins too. The caller must hold the store mutex.
int superAdminCountLocked(Store& store) {
  return static_cast<int>(
      std::count_if(store.dataLocked().users.begin(), store.dataLocked().users.end(),
                    [](const auto& kv) { return kv.second.role == kRoleSuperAdmin; }));
}

int enabledSuperAdminCountLocked(Store& store) {
  return static_cast<int>(std::count_if(
      store.dataLocked().users.begin(), store.dataLocked().users.end(),
      [](const auto& kv) { return kv.second.role == kRoleSuperAdmin && !kv.second.disabled; }));
}

// A linear scan over folded names, so two names that fold alike count as the same user. The
// pointer goes into the users map and is valid only while the lock is held and the map is
// unchanged.
const User* findUserByNameLocked(Store& store, std::string_view name, bool enabled_only) {
  std::string want = FoldName(name);
  for (const auto& [id, u] : store.dataLocked().users) {
    if (enabled_only && u.disabled) continue;
    if (FoldName(u.username) == want) return &u;
  }
  return nullptr;
}

LoginResult Login(Store& store, std::string_view username, std::string_view password,
                  std::string_view code, bool record_failure) {
  // Login takes the store lock twice: once to copy the user's id and hash, and again after the
  // slow verification to recheck the record and record any failure or spent TOTP step.
  const Time now = store.clock().Now();
  const std::string name(TrimSpace(username));

  // Read what the check needs, then verify the slow hash without the lock so
  // that sign-in attempts never hold up the rest of the panel.
  std::string user_id;
  std::string hash;
  {
    MutexLock lock(store.mu());
    if (const User* u = findUserByNameLocked(store, name, true)) {
      user_id = u->id;
      hash = u->password_hash;
    }
  }
  // An unknown or disabled name is verified against kDummyPasswordHash, so both branches pay for
  // one slow hash.
  bool password_ok = VerifyPassword(password, user_id.empty() ? kDummyPasswordHash : hash);

  MutexLock lock(store.mu());
  const User* u = nullptr;
  if (password_ok) {
    auto it = store.dataLocked().users.find(user_id);
    // The user may have been disabled or given a new password meanwhile.
    if (it != store.dataLocked().users.end() && !it->second.disabled &&
        it->second.password_hash == hash) {
      u = &it->second;
    }
  }
  if (u == nullptr) {
    // A failure event is written only when the caller asks for it. The same message is returned
    // either way.
    if (record_failure) {
      // One event row; kept in memory (and written with the next commit)
      // should this commit fail.
      DocTx tx(store.docLocked());
      store.addEventLocked(tx, "", "auth.failed", "user:" + name, "",
                           "login failed at " + LocalSeconds(now));
      (void)store.commitLocked(tx, /*keep_on_failure=*/true);
    }
    return {User(), false, std::string(kWrongCredentials)};
  }
  // Expiry is checked after the password, so a wrong password never reveals that an account has
  // expired.
  if (userExpired(*u, now)) return {User(), false, std::string(kAccountExpired), true};
  if (u->totp_enabled) {
    TOTPMatch m = VerifyTOTP(u->totp_secret, code, now);
    if (!m.valid) return {User(), false, std::string(kWrongCode)};
    auto last = store.dataLocked().totp_replay.find(u->id);
    // Any step at or before the last spent step is refused. For example, with step 100 spent,
    // codes for steps 99 and 100 fail, and step 101 is accepted and recorded.
    if (last != store.dataLocked().totp_replay.end() && last->second >= m.step) {
      return {User(), false, std::string(kCodeUsed)};
    }
    // A spent step stays spent in memory even when its commit fails.
    DocTx tx(store.docLocked());
    tx.Put(store.dataLocked().totp_replay, schema::kTotpReplay, u->id, m.step);
    (void)store.commitLocked(tx, /*keep_on_failure=*/true);
  }
  // On success the caller gets a copy with the secrets cleared.
  return {PublicCopy(*u), true, ""};
}

// Copies are made under the lock and sorted after it is released, by exact byte order of username.
std::vector<User> ListUsers(Store& store) {
  std::vector<User> out;
  {
    MutexLock lock(store.mu());
    out.reserve(store.dataLocked().users.size());
    for (const auto& [id, u] : store.dataLocked().users) out.push_back(PublicCopy(u));
  }
  std::sort(out.begin(), out.end(),
            [](const User& a, const User& b) { return a.username < b.username; });
  return out;
}

Result<UserWithPassword> CreateUser(Store& store, const User& actor, std::string_view username,
                                    std::string_view password, std::string_view role,
                                    const std::string& ip, const UserLimitsUpdate& limits) {
  std::string name(TrimSpace(username));
  if (name.empty()) return Fail(Error::Wrap(ErrorKind::BadRequest, "username is required"));
  auto r = normalizeRole(role);
  if (!r) return Fail(r.error());
  // Only a super admin may create a super admin; any other role may be created by any actor who
  // reaches this point.
  if (*r == kRoleSuperAdmin && actor.role != kRoleSuperAdmin) {
    return Fail(
        Error::Wrap(ErrorKind::Unauthorized, "only super_admin can create super_admin users"));
  }
  std::string generated;
  auto pw = PasswordOrGenerated(password, generated);
  if (!pw) return Fail(pw.error());
  // Validation and the slow hash run before the lock is taken.
  auto hash = HashPassword(*pw);
  if (!hash) return Fail(hash.error());

  MutexLock lock(store.mu());
  // Disabled users are included in this check, so their names cannot be reused. Because the check
  // runs under the lock, two concurrent creates with the same name cannot both succeed.
  if (findUserByNameLocked(store, name, false) != nullptr) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "username already exists"));
  }
  Time now = store.clock().Now();
  User u;
  u.id = RandomID("usr");
  u.username = name;
  u.password_hash = *hash;
  u.role = *r;
  u.must_change = !generated.empty();  // nobody but its owner should keep it
  u.created_at = now;
  u.updated_at = now;
  // A limits error returns before any transaction is opened, so nothing is stored.
  if (auto st = applyLimitsUpdateLocked(store, u, limits, now); !st) return Fail(st.error());
  DocTx tx(store.docLocked());
  tx.Put(store.dataLocked().users, schema::kUsers, u.id, u);
  store.addEventLocked(tx, actor.id, "user.create", "user:" + u.id, ip,
                       "created user " + u.username);
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  // generated is empty when the caller supplied a password; otherwise this is the only place the
  // generated text is returned.
  return UserWithPassword{PublicCopy(u), generated};
}

Result<User> UpdateUser(Store& store, const User& actor, const std::string& id,
                        std::optional<std::string_view> role, std::optional<bool> disabled,
                        const std::string& ip, const UserLimitsUpdate& limits) {
  // The role is validated before the lock; a missing role or disabled flag keeps the current
  // value.
  std::optional<Role> given_role;
  if (role) {
    auto r = normalizeRole(*role);
    if (!r) return Fail(r.error());
    given_role = std::move(*r);
  }

  MutexLock lock(store.mu());
  auto it = store.dataLocked().users.find(id);
  if (it == store.dataLocked().users.end()) return Fail(Error::Of(ErrorKind::NotFound));
  User target = it->second;
  const Role new_role = given_role.value_or(target.role);
  const bool new_disabled = disabled.value_or(target.disabled);
  // An actor who is not a super admin can neither change a super admin nor promote anyone to one.
  if (actor.role != kRoleSuperAdmin &&
      (target.role == kRoleSuperAdmin || new_role == kRoleSuperAdmin)) {
    return Fail(
        Error::Wrap(ErrorKind::Unauthorized, "only super_admin can modify super_admin users"));
  }
  // Setting the same role and disabled=false passes, so self-updates that only change limits go
  // through.
  if (actor.id == target.id && (new_disabled || new_role != target.role)) {
    return Fail(
        Error::Wrap(ErrorKind::BadRequest, "cannot change your own role or disabled state"));
  }
  // The count includes the target. With one super admin in total, demoting them is refused.
  if (target.role == kRoleSuperAdmin && new_role != kRoleSuperAdmin &&
      superAdminCountLocked(store) <= 1) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "cannot demote the last super_admin"));
  }
  // Only enabled super admins count. For example, with two super admins of whom one is already
  // disabled, disabling the other is refused.
  if (target.role == kRoleSuperAdmin && new_disabled && enabledSuperAdminCountLocked(store) <= 1) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "cannot disable the last enabled super_admin"));
  }
  const Time now = store.clock().Now();
  // Limits are applied to the copy first; a failure leaves the stored record untouched.
  if (auto st = applyLimitsUpdateLocked(store, target, limits, now); !st) return Fail(st.error());
  target.role = new_role;
  target.disabled = new_disabled;
  target.updated_at = now;
  DocTx tx(store.docLocked());
  // Disabling ends all of the user's sessions in the same transaction as the record change.
  if (new_disabled) deleteSessionsForUserLocked(store, tx, target.id);
  User out = PublicCopy(target);
  tx.Put(store.dataLocked().users, schema::kUsers, id, target);
  // A new end date or allowance may stop or free the user's rules.
  refreshOwnerRulesLocked(store, tx, target, now);
  // The event carries the resulting role and disabled flag, and notes whether limits changed.
  store.addEventLocked(tx, actor.id, "user.update", "user:" + id, ip,
                       "role=" + out.role + " disabled=" + (new_disabled ? "true" : "false") +
                           (limits.empty() ? "" : " limits changed"));
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  return out;
}

// Hashing happens before the lock, as in CreateUser.
Result<UserWithPassword> ResetUserPassword(Store& store, const User& actor, const std::string& id,
                                           std::string_view password, const std::string& ip) {
  std::string generated;
  auto pw = PasswordOrGenerated(password, generated);
  if (!pw) return Fail(pw.error());
  auto hash = HashPassword(*pw);
  if (!hash) return Fail(hash.error());

  MutexLock lock(store.mu());
  auto it = store.dataLocked().users.find(id);
  if (it == store.dataLocked().users.end()) return Fail(Error::Of(ErrorKind::NotFound));
  User target = it->second;
  if (actor.role != kRoleSuperAdmin && target.role == kRoleSuperAdmin) {
    return Fail(
        Error::Wrap(ErrorKind::Unauthorized, "only super_admin can reset super_admin users"));
  }
  target.password_hash = *hash;
  target.must_change = true;  // whoever reset it knows it too
  target.updated_at = store.clock().Now();
  DocTx tx(store.docLocked());
  // Every session of the target ends, including the actor's own sessions when they reset their own
  // password.
  deleteSessionsForUserLocked(store, tx, target.id);
  User out = PublicCopy(target);
  tx.Put(store.dataLocked().users, schema::kUsers, id, std::move(target));
  store.addEventLocked(tx, actor.id, "user.reset_password", "user:" + id, ip, "password reset");
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  return UserWithPassword{out, generated};
}

// Unlike the public copies, this returns the full record, hash and TOTP secret included.
std::optional<User> GetUserInternal(Store& store, const std::string& id) {
  MutexLock lock(store.mu());
  auto it = store.dataLocked().users.find(id);
  if (it == store.dataLocked().users.end()) return std::nullopt;
  return it->second;
}

// An unknown id returns false without hashing; the hash is verified after the lock is released.
bool VerifyUserPassword(Store& store, const std::string& id, std::string_view password) {
  std::string hash;
  {
    MutexLock lock(store.mu());
    auto it = store.dataLocked().users.find(id);
    if (it == store.dataLocked().users.end()) return false;
    hash = it->second.password_hash;
  }
  return VerifyPassword(password, hash);
}

Result<User> SetUserTOTP(Store& store, const std::string& id, const std::string& secret,
                         bool enabled, std::optional<int64_t> spent_step) {
  MutexLock lock(store.mu());
  auto it = store.dataLocked().users.find(id);
  if (it == store.dataLocked().users.end()) return Fail(Error::Of(ErrorKind::NotFound));
  User u = it->second;
  u.totp_enabled = enabled;
  // Disabling TOTP clears the stored secret.
  u.totp_secret = enabled ? secret : std::string();
  u.updated_at = store.clock().Now();
  User out = PublicCopy(u);
  DocTx tx(store.docLocked());
  // Disabling drops the replay record, so a later re-enable starts fresh. When enabling,
  // spent_step is stored only if it is newer, so the record never moves backwards.
  if (!enabled) {
    tx.Erase(store.dataLocked().totp_replay, schema::kTotpReplay, id);
  } else if (spent_step) {
    auto last = store.dataLocked().totp_replay.find(id);
    if (last == store.dataLocked().totp_replay.end() || last->second < *spent_step) {
      tx.Put(store.dataLocked().totp_replay, schema::kTotpReplay, id, *spent_step);
    }
  }
  tx.Put(store.dataLocked().users, schema::kUsers, id, std::move(u));
  store.addEventLocked(tx, id, "account.totp", "user:" + id, "",
                       std::string("totp enabled=") + (enabled ? "true" : "false"));
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  return out;
}

// Sign-in sessions. The document keys each session by the SHA-256 of its
// token and keeps that hash in the record's token field, so a copy of the
// database does not hand out live sessions; only the cookie holds the token.
namespace {

constexpr int kSessionTokenLength = 40;
constexpr auto kSessionLifetime = std::chrono::hours(24);

// text cut to at most max bytes, never inside a UTF-8 sequence.
std::string CutUTF8(const std::string& text, size_t max) {
  // Text already within max bytes is returned unchanged.
  if (text.size() <= max) return text;
  size_t n = max;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

// Keys are collected first and erased after the walk.
void deleteSessionsForUserLocked(Store& store, DocTx& tx, const std::string& user_id) {
  std::vector<std::string> keys;
  for (const auto& [key, s] : store.dataLocked().sessions) {
    if (s.user_id == user_id) keys.push_back(key);
  }
  for (const auto& key : keys) tx.Erase(store.dataLocked().sessions, schema::kSessions, key);
}

Result<Session> CreateSession(Store& store, const std::string& ip, const std::string& user_agent,
                              const User& user) {
  // The random token and its hash are made before the lock; only the hash is ever stored.
  auto token = RandomToken(kSessionTokenLength);
  if (!token) return Fail(token.error());
  std::string key = HashToken(*token);

  MutexLock lock(store.mu());
  Time now = store.clock().Now();
  DocTx tx(store.docLocked());
  // Expired sessions of anyone go; of this user's live ones the oldest end
  // so that, with the new one, at most kMaxSessionsPerUser remain.
  std::vector<std::string> expired;
  std::vector<std::pair<Time, std::string>> own;
  for (const auto& [k, s] : store.dataLocked().sessions) {
    if (now.After(s.expires_at)) {
      expired.push_back(k);
    } else if (s.user_id == user.id) {
      own.emplace_back(s.created_at, k);
    }
  }
  for (const auto& k : expired) tx.Erase(store.dataLocked().sessions, schema::kSessions, k);
  // At the cap, the oldest own.size() - kMaxSessionsPerUser + 1 sessions are erased. For example,
  // a cap of 5 with 5 live sessions erases 1, leaving 4 plus the new one.
  if (own.size() >= kMaxSessionsPerUser) {
    // Pairs sort by created_at first, then by key, so the oldest come first.
    std::sort(own.begin(), own.end());
    for (size_t i = 0; i + kMaxSessionsPerUser <= own.size(); ++i) {
      tx.Erase(store.dataLocked().sessions, schema::kSessions, own[i].second);
    }
  }

  Session s;
  s.token = key;
  s.user_id = user.id;
  s.ip = ip;
  // The user agent is cut to kMaxUserAgentBytes before it is stored.
  s.user_agent = CutUTF8(user_agent, kMaxUserAgentBytes);
  s.created_at = now;
  s.expires_at = now.Add(kSessionLifetime);
  tx.Put(store.dataLocked().sessions, schema::kSessions, key, s);
  store.addEventLocked(tx, user.id, "auth.login", "session", ip, "session created");
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  // Only the returned copy carries the raw token, set after the commit succeeds.
  s.token = *token;
  return s;
}

Status DeleteSession(Store& store, std::string_view token) {
  // The session is looked up by the hash of its token, the same key CreateSession stores.
  std::string key = HashToken(token);
  MutexLock lock(store.mu());
  DocTx tx(store.docLocked());
  tx.Erase(store.dataLocked().sessions, schema::kSessions, key);
  return store.commitLocked(tx);
}

std::optional<User> UserBySession(Store& store, std::string_view token) {
  std::string key = HashToken(token);
  MutexLock lock(store.mu());
  auto it = store.dataLocked().sessions.find(key);
  if (it == store.dataLocked().sessions.end()) return std::nullopt;
  // An expired session is erased when it is found, and the caller gets no user.
  if (store.clock().Now().After(it->second.expires_at)) {
    DocTx tx(store.docLocked());
    tx.Erase(store.dataLocked().sessions, schema::kSessions, key);
    (void)store.commitLocked(tx);  // a session that stays is still expired
    return std::nullopt;
  }
  auto u = store.dataLocked().users.find(it->second.user_id);
  // A disabled or expired user gets no user back, but the session itself is kept.
  if (u == store.dataLocked().users.end() || u->second.disabled) return std::nullopt;
  if (userExpired(u->second, store.clock().Now())) return std::nullopt;
  User out = u->second;
  out.password_hash.clear();
  out.totp_secret.clear();
  return out;
}

// A signed-in user changing their own password.
Result<User> ChangeOwnPassword(Store& store, const User& actor, std::string_view session_token,
                               std::string_view old_password, std::string_view new_password,
                               const std::string& ip) {
  // The new password follows the rules of a reset (trimmed, at least 10
  // bytes), except that it is never generated.
  std::string pw(TrimSpace(new_password));
  // Checked before any lock or hashing, so a short password costs nothing.
  if (pw.size() < kMinPasswordBytes) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "password must be at least 10 characters"));
  }

  // The slow hash checks run without the lock, like sign-in: read the stored
  // hash, verify the old password, hash the new one, then change the record
  // only if nobody replaced the hash meanwhile.
  std::string stored;
  {
    MutexLock lock(store.mu());
    auto it = store.dataLocked().users.find(actor.id);
    if (it == store.dataLocked().users.end()) return Fail(Error::Of(ErrorKind::NotFound));
    stored = it->second.password_hash;
  }
  // The old password is checked with no lock held; the hash is compared again below before
  // anything changes.
  if (!VerifyUserPassword(store, actor.id, old_password)) {
    return Fail(Error::Wrap(ErrorKind::Unauthorized, "wrong password"));
  }
  auto hash = HashPassword(pw);
  if (!hash) return Fail(hash.error());

  // The caller's current session, identified by its token hash, is kept; every other session of
  // this user ends.
  const std::string keep = HashToken(session_token);
  MutexLock lock(store.mu());
  auto it = store.dataLocked().users.find(actor.id);
  if (it == store.dataLocked().users.end()) return Fail(Error::Of(ErrorKind::NotFound));
  User u = it->second;
  // A hash that differs from the one read before verification means another change won the race,
  // so this one is refused.
  if (u.password_hash != stored) {
    return Fail(Error::Wrap(ErrorKind::Unauthorized, "password changed meanwhile"));
  }
  u.password_hash = *hash;
  // must_change is cleared because the owner chose this password themselves.
  u.must_change = false;
  u.updated_at = store.clock().Now();
  DocTx tx(store.docLocked());
  std::vector<std::string> ended;
  for (const auto& [k, s] : store.dataLocked().sessions) {
    if (s.user_id == u.id && k != keep) ended.push_back(k);
  }
  for (const auto& k : ended) tx.Erase(store.dataLocked().sessions, schema::kSessions, k);
  User out = u;
  out.password_hash.clear();
  out.totp_secret.clear();
  tx.Put(store.dataLocked().users, schema::kUsers, actor.id, std::move(u));
  store.addEventLocked(tx, out.id, "account.password", "user:" + out.id, ip, "password changed");
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  return out;
}

}  // namespace fm::panel
