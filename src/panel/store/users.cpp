// Users: roles, sign-in checks, creation, changes and password resets.
#include <algorithm>

#include "common/crypto.h"
#include "common/strings.h"
#include "common/totp.h"
#include "panel/store/name_fold.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

// The one reply to every failed password step, whether the name is unknown, the password wrong or
// the user changed between the two lock phases, so the answer never tells which.
constexpr std::string_view kWrongCredentials = "用户名或密码错误";
// Returned when a TOTP code does not verify. kCodeUsed is returned when it verifies but its step
// is not newer than the last step accepted for that user.
constexpr std::string_view kWrongCode = "两步验证码错误";
constexpr std::string_view kCodeUsed = "两步验证码已使用，请等待下一组验证码";

// Compared against the trimmed password's size() in bytes, so a character of several bytes counts
// several times toward this minimum.
constexpr size_t kMinPasswordBytes = 10;
// Must not drop below kMinPasswordBytes, because a generated password goes through the same length
// check in PasswordOrGenerated.
constexpr int kGeneratedPasswordLength = 18;

// Verified when a name matches no enabled user, so that a failed sign-in
// costs the same whether or not the name exists. Nobody knows its password.
constexpr std::string_view kDummyPasswordHash =
    "pbkdf2_sha256$120000$P699z3gioU0hwWFW8Q$sNrPDAlQxNLezhsOFg4vdwA8nnsA87c3GNv24gBQIsQ";

// Every User handed out by the methods below passes through here, except GetUserInternal, which
// returns the full record including hash and secret.
User PublicCopy(User u) {
  u.password_hash.clear();
  u.totp_secret.clear();
  return u;
}

// RFC 3339 to the second in the panel's local zone.
std::string LocalSeconds(const Time& t) {
  // Goes through whole Unix seconds to drop any fraction, and uses the offset in force at that
  // instant rather than the current one.
  Time whole = Time::FromUnix(t.Unix());
  return whole.WithOffset(LocalOffsetAt(whole.Unix())).Format();
}

// The trimmed password, or a generated one when it is blank. Sets generated
// to the new text when one was made.
Result<std::string> PasswordOrGenerated(std::string_view password, std::string& generated) {
  // Surrounding whitespace is dropped before the length check, so "  abcdefghi  " counts as 9
  // bytes and is refused, and a password of only spaces counts as blank and is generated.
  std::string pw(TrimSpace(password));
  if (pw.empty()) {
    // If generation fails, its error is returned and generated stays empty.
    auto tok = RandomToken(kGeneratedPasswordLength);
    if (!tok) return Fail(tok.error());
    pw = *tok;
    generated = pw;
  }
  // A generated password is checked here as well, so a RandomToken result shorter than the minimum
  // would be refused.
  if (pw.size() < kMinPasswordBytes) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "password must be at least 10 characters"));
  }
  return pw;
}

}  // namespace

// Comparison is exact, so "Admin" is a bad request. An empty role means kRoleUser, also for
// UpdateUser, where an empty role sets the target to user.
Result<Role> Store::normalizeRole(std::string_view role) {
  if (role.empty()) return Role(kRoleUser);
  if (role == kRoleUser || role == kRoleAdmin || role == kRoleSuperAdmin) return Role(role);
  return Fail(Error::Wrap(ErrorKind::BadRequest, "invalid role"));
}

// Disabled super_admins count too; UpdateUser uses this to refuse demoting the last one.
int Store::superAdminCountLocked() const {
  return static_cast<int>(std::count_if(data_.users.begin(), data_.users.end(), [](const auto& kv) {
    return kv.second.role == kRoleSuperAdmin;
  }));
}

// Only enabled super_admins count; UpdateUser uses this to refuse disabling the last one able to
// sign in.
int Store::enabledSuperAdminCountLocked() const {
  return static_cast<int>(std::count_if(data_.users.begin(), data_.users.end(), [](const auto& kv) {
    return kv.second.role == kRoleSuperAdmin && !kv.second.disabled;
  }));
}

// Linear scan comparing folded names, returning the first match in map order. CreateUser passes
// enabled_only=false so a disabled user's name stays taken, while Login passes true so a disabled
// user never matches.
const User* Store::findUserByNameLocked(std::string_view name, bool enabled_only) const {
  std::string want = FoldName(name);
  for (const auto& [id, u] : data_.users) {
    if (enabled_only && u.disabled) continue;
    if (FoldName(u.username) == want) return &u;
  }
  return nullptr;
}

Store::LoginResult Store::Login(std::string_view username, std::string_view password,
                                std::string_view code, bool record_failure) {
  // One reading of the clock serves both the failure event text and the TOTP window.
  const Time now = clock_.Now();
  const std::string name(TrimSpace(username));

  // Read what the check needs, then verify the slow hash without the lock so
  // that sign-in attempts never hold up the rest of the panel.
  std::string user_id;
  // Copied out so the slow verification can run after the lock is released.
  std::string hash;
  {
    std::lock_guard lock(mu_);
    if (const User* u = findUserByNameLocked(name, true)) {
      user_id = u->id;
      hash = u->password_hash;
    }
  }
  // With no enabled user of that name, the dummy hash is verified instead, so the slow hash runs
  // in every case.
  bool password_ok = VerifyPassword(password, user_id.empty() ? kDummyPasswordHash : hash);

  std::lock_guard lock(mu_);
  const User* u = nullptr;
  if (password_ok) {
    // Looked up again by id, since the pointer from the first phase may have changed or been
    // removed while the lock was free.
    auto it = data_.users.find(user_id);
    // The user may have been disabled or given a new password meanwhile.
    if (it != data_.users.end() && !it->second.disabled && it->second.password_hash == hash) {
      u = &it->second;
    }
  }
  if (u == nullptr) {
    // A failure is recorded only when the caller asks for it; the reply is the same either way.
    if (record_failure) {
      // One event row; kept in memory (and written with the next commit)
      // should this commit fail.
      DocTx tx(doc_);
      addEventLocked(tx, "", "auth.failed", "user:" + name, "",
                     "login failed at " + LocalSeconds(now));
      (void)commitLocked(tx, /*keep_on_failure=*/true);
    }
    // An empty User with ok=false; callers get no record on any failure path.
    return {User(), false, std::string(kWrongCredentials)};
  }
  if (u->totp_enabled) {
    TOTPMatch m = VerifyTOTP(u->totp_secret, code, now);
    // The password already matched here, but the sign-in still fails without recording anything.
    if (!m.valid) return {User(), false, std::string(kWrongCode)};
    auto last = data_.totp_replay.find(u->id);
    // Steps must strictly increase: with step 1000 last accepted, another code for 1000 or for 999
    // is refused, and one for 1001 passes.
    if (last != data_.totp_replay.end() && last->second >= m.step) {
      return {User(), false, std::string(kCodeUsed)};
    }
    // A spent step stays spent in memory even when its commit fails.
    DocTx tx(doc_);
    // The step is stored before success is returned, so the same code cannot sign in twice even if
    // the second attempt arrives right after.
    tx.Put(data_.totp_replay, schema::kTotpReplay, u->id, m.step);
    (void)commitLocked(tx, /*keep_on_failure=*/true);
  }
  return {PublicCopy(*u), true, ""};
}

// Copies are taken under the lock and sorted after it is released. The order is plain byte order,
// so "Bob" sorts before "alice".
std::vector<User> Store::ListUsers() {
  std::vector<User> out;
  {
    std::lock_guard lock(mu_);
    out.reserve(data_.users.size());
    for (const auto& [id, u] : data_.users) out.push_back(PublicCopy(u));
  }
  std::sort(out.begin(), out.end(),
            [](const User& a, const User& b) { return a.username < b.username; });
  return out;
}

// Hashing happens before the lock is taken, so concurrent requests are not held up. When a
// password was given, generated comes back empty.
Result<Store::UserWithPassword> Store::CreateUser(const User& actor, std::string_view username,
                                                  std::string_view password, std::string_view role,
                                                  const std::string& ip) {
  std::string name(TrimSpace(username));
  if (name.empty()) return Fail(Error::Wrap(ErrorKind::BadRequest, "username is required"));
  auto r = normalizeRole(role);
  if (!r) return Fail(r.error());
  // Only super_admin creation is restricted here; any actor passing this check may create users
  // and admins.
  if (*r == kRoleSuperAdmin && actor.role != kRoleSuperAdmin) {
    return Fail(
        Error::Wrap(ErrorKind::Unauthorized, "only super_admin can create super_admin users"));
  }
  std::string generated;
  auto pw = PasswordOrGenerated(password, generated);
  if (!pw) return Fail(pw.error());
  auto hash = HashPassword(*pw);
  if (!hash) return Fail(hash.error());

  std::lock_guard lock(mu_);
  // Checked under the same lock as the insert, so two concurrent creations of one name cannot both
  // pass. Names are compared folded, and disabled users count.
  if (findUserByNameLocked(name, false) != nullptr) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "username already exists"));
  }
  Time now = clock_.Now();
  User u;
  u.id = RandomID("usr");
  u.username = name;
  u.password_hash = *hash;
  u.role = *r;
  u.created_at = now;
  u.updated_at = now;
  DocTx tx(doc_);
  tx.Put(data_.users, schema::kUsers, u.id, u);
  addEventLocked(tx, actor.id, "user.create", "user:" + u.id, ip, "created user " + u.username);
  // When the commit fails, nothing is returned and the generated password is lost with it.
  if (auto st = commitLocked(tx); !st) return Fail(st.error());
  return UserWithPassword{PublicCopy(u), generated};
}

// role and disabled are always both applied; a caller changing only one must pass the other's
// current value.
Result<User> Store::UpdateUser(const User& actor, const std::string& id, std::string_view role,
                               bool disabled, const std::string& ip) {
  auto r = normalizeRole(role);
  if (!r) return Fail(r.error());

  std::lock_guard lock(mu_);
  auto it = data_.users.find(id);
  if (it == data_.users.end()) return Fail(Error::Of(ErrorKind::NotFound));
  User target = it->second;
  // A non-super_admin can neither touch a super_admin nor promote anyone to one.
  if (actor.role != kRoleSuperAdmin && (target.role == kRoleSuperAdmin || *r == kRoleSuperAdmin)) {
    return Fail(
        Error::Wrap(ErrorKind::Unauthorized, "only super_admin can modify super_admin users"));
  }
  // An actor may save their own record only with the same role and not disabled.
  if (actor.id == target.id && (disabled || *r != target.role)) {
    return Fail(
        Error::Wrap(ErrorKind::BadRequest, "cannot change your own role or disabled state"));
  }
  // Example: with super_admins A and B, demoting A passes because the count is 2; demoting B
  // afterwards fails because the count is then 1.
  if (target.role == kRoleSuperAdmin && *r != kRoleSuperAdmin && superAdminCountLocked() <= 1) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "cannot demote the last super_admin"));
  }
  if (target.role == kRoleSuperAdmin && disabled && enabledSuperAdminCountLocked() <= 1) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "cannot disable the last enabled super_admin"));
  }
  target.role = *r;
  target.disabled = disabled;
  target.updated_at = clock_.Now();
  DocTx tx(doc_);
  // Sessions are deleted in the same transaction, so a disabled user's sessions end exactly when
  // the change commits.
  if (disabled) deleteSessionsForUserLocked(tx, target.id);
  // The copy is taken before target is moved into the transaction.
  User out = PublicCopy(target);
  tx.Put(data_.users, schema::kUsers, id, std::move(target));
  addEventLocked(tx, actor.id, "user.update", "user:" + id, ip,
                 "role=" + out.role + " disabled=" + (disabled ? "true" : "false"));
  if (auto st = commitLocked(tx); !st) return Fail(st.error());
  return out;
}

Result<Store::UserWithPassword> Store::ResetUserPassword(const User& actor, const std::string& id,
                                                         std::string_view password,
                                                         const std::string& ip) {
  std::string generated;
  auto pw = PasswordOrGenerated(password, generated);
  if (!pw) return Fail(pw.error());
  auto hash = HashPassword(*pw);
  if (!hash) return Fail(hash.error());

  std::lock_guard lock(mu_);
  auto it = data_.users.find(id);
  if (it == data_.users.end()) return Fail(Error::Of(ErrorKind::NotFound));
  User target = it->second;
  // Only super_admin targets are restricted; any actor may reset the password of an admin or a
  // user.
  if (actor.role != kRoleSuperAdmin && target.role == kRoleSuperAdmin) {
    return Fail(
        Error::Wrap(ErrorKind::Unauthorized, "only super_admin can reset super_admin users"));
  }
  target.password_hash = *hash;
  target.updated_at = clock_.Now();
  DocTx tx(doc_);
  // Every session of the target ends with the reset, including the actor's own when they reset
  // themselves.
  deleteSessionsForUserLocked(tx, target.id);
  User out = PublicCopy(target);
  tx.Put(data_.users, schema::kUsers, id, std::move(target));
  addEventLocked(tx, actor.id, "user.reset_password", "user:" + id, ip, "password reset");
  if (auto st = commitLocked(tx); !st) return Fail(st.error());
  return UserWithPassword{out, generated};
}

// The full record, secrets included, or nullopt for an unknown id. It is not for callers that pass
// records on.
std::optional<User> Store::GetUserInternal(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = data_.users.find(id);
  if (it == data_.users.end()) return std::nullopt;
  return it->second;
}

// An unknown id yields false. The hash is copied so verification runs without the lock.
bool Store::VerifyUserPassword(const std::string& id, std::string_view password) {
  std::string hash;
  {
    std::lock_guard lock(mu_);
    auto it = data_.users.find(id);
    if (it == data_.users.end()) return false;
    hash = it->second.password_hash;
  }
  return VerifyPassword(password, hash);
}

Result<User> Store::SetUserTOTP(const std::string& id, const std::string& secret, bool enabled) {
  std::lock_guard lock(mu_);
  auto it = data_.users.find(id);
  if (it == data_.users.end()) return Fail(Error::Of(ErrorKind::NotFound));
  User u = it->second;
  u.totp_enabled = enabled;
  // Disabling clears the secret and the replay entry, so a later enable starts with no recorded
  // step.
  u.totp_secret = enabled ? secret : std::string();
  u.updated_at = clock_.Now();
  User out = PublicCopy(u);
  DocTx tx(doc_);
  if (!enabled) tx.Erase(data_.totp_replay, schema::kTotpReplay, id);
  tx.Put(data_.users, schema::kUsers, id, std::move(u));
  // The event names the user as their own actor with an empty IP.
  addEventLocked(tx, id, "account.totp", "user:" + id, "",
                 std::string("totp enabled=") + (enabled ? "true" : "false"));
  if (auto st = commitLocked(tx); !st) return Fail(st.error());
  return out;
}

}  // namespace fm::panel
