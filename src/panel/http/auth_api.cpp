/*
 * Handles sign-in, sign-out, the current-user query and the second-factor lifecycle, along with
 * reading and writing the session cookie. Password checks follow one pattern: on the event loop
 * the handler asks the LoginLimiter and takes a ConcurrencyCap slot, then offload() runs the store
 * check on the worker pool. The slot is captured by the job and held until it ends, and the job
 * reports the outcome to the limiter by key. Pending second-factor secrets stay in a map under
 * pending_mu_ from setup until enable confirms or drops them. A background thread prunes the
 * limiter once a minute until the destructor sets stopping_ and joins it.
 */
#include "panel/http/auth_api.h"

#include <algorithm>

#include "common/flags.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/totp.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/http/static_files.h"
#include "panel/store/accounts.h"
#include "panel/store/events.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

// Field names match the JSON keys mapped in the JsonSchema specialisations below.
struct LoginBody {
  std::string username;
  std::string password;
  std::string totp_code;
};
struct PasswordBody {
  std::string password;
};
struct EnableBody {
  std::string secret;
  std::string code;
};
struct DisableBody {
  std::string password;
  std::string code;
};

// login compares the store's result text against this to tell a wrong name or password from a
// second-factor failure.
constexpr std::string_view kWrongCredentials = "用户名或密码错误";
// How long a secret from totpSetup waits for totpEnable.
constexpr auto kPendingLifetime = std::chrono::minutes(10);
// Session tokens are 40 characters; anything else cannot name a session.
constexpr size_t kSessionTokenLength = 40;

// Checked before any store lookup, so a cookie of the wrong length or alphabet never reaches
// UserBySession.
bool isTokenText(std::string_view v) {
  if (v.size() != kSessionTokenLength) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return kTokenAlphabet.find(c) != std::string_view::npos; });
}

// RFC 3339 to the second in the panel's local zone.
std::string localSeconds(const Time& t) {
  // Sub-second precision is dropped by rebuilding from whole Unix seconds, then the local offset
  // for that instant is applied.
  Time whole = Time::FromUnix(t.Unix());
  return whole.WithOffset(LocalOffsetAt(whole.Unix())).Format();
}

Response userReply(const User& u) {
  return ReplyObject().Add("user", u).Add("version", kVersion).Done();
}

// what names the lock in the text, e.g. "login locked until <local time>".
Response lockedReply(std::string_view what, const Time& until) {
  return errorReply(HttpStatus::kTooManyRequests, Outcome::kLocked,
                    std::string(what) + " locked until " + localSeconds(until));
}

Response tooManyChecks() {
  return errorReply(HttpStatus::kTooManyRequests, Outcome::kTooManyChecks,
                    "too many password checks in progress, try again shortly");
}

// Interval between limiter prunes in pruneLoop.
constexpr auto kPruneEvery = std::chrono::minutes(1);

}  // namespace
}  // namespace fm::panel

namespace fm {
template <>
struct JsonSchema<panel::LoginBody> {
  using B = panel::LoginBody;
  static constexpr auto fields =
      std::make_tuple(JsonField("username", &B::username), JsonField("password", &B::password),
                      JsonField("totp_code", &B::totp_code));
};
template <>
struct JsonSchema<panel::PasswordBody> {
  static constexpr auto fields =
      std::make_tuple(JsonField("password", &panel::PasswordBody::password));
};
template <>
struct JsonSchema<panel::EnableBody> {
  using B = panel::EnableBody;
  static constexpr auto fields =
      std::make_tuple(JsonField("secret", &B::secret), JsonField("code", &B::code));
};
template <>
struct JsonSchema<panel::DisableBody> {
  using B = panel::DisableBody;
  static constexpr auto fields =
      std::make_tuple(JsonField("password", &B::password), JsonField("code", &B::code));
};
}  // namespace fm

namespace fm::panel {

std::optional<std::string> sessionCookie(const Request& r) {
  // Every "ferrymesh_session" pair of every Cookie header: a second one is
  // refused rather than guessed at, so a cookie planted from a sibling site
  // cannot shadow the real one.
  std::optional<std::string> found;
  // Values("Cookie") yields every Cookie header; each is split on ';' into name=value parts.
  for (std::string_view line : r.headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      // The part with no ';' empties line and ends the inner loop.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      // Parts with no '=' or with another name are skipped.
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != kSessionCookie) {
        continue;
      }
      if (found) return std::nullopt;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      // A double-quoted value loses its quotes, e.g. "\"abc\"" becomes "abc"; a lone quote
      // character is kept as is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      found = std::string(value);
    }
  }
  // An empty value counts as no cookie.
  if (found && found->empty()) return std::nullopt;
  return found;
}

// E.g. ferrymesh_session=<token>; Path=/; Expires=<HTTP date>; HttpOnly; Secure; SameSite=Lax,
// where Secure appears only when secure is set.
std::string sessionCookieHeader(const std::string& token, const Time& expires, bool secure) {
  std::string c(kSessionCookie);
  c.append("=").append(token).append("; Path=/; Expires=");
  c.append(FormatHTTPDate(static_cast<std::time_t>(expires.Unix())));
  c.append("; HttpOnly");
  if (secure) c.append("; Secure");
  c.append("; SameSite=Lax");
  return c;
}

std::string clearSessionCookieHeader() {
  std::string out(kSessionCookie);
  // An expiry in the past makes the browser discard the cookie; the attributes match the session
  // cookie's apart from Secure.
  out += "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax";
  return out;
}

std::optional<User> signedInUser(Store& store, const Request& r) {
  auto token = sessionCookie(r);
  if (!token || !isTokenText(*token)) return std::nullopt;
  return UserBySession(store, *token);
}

AuthAPI::AuthAPI(Store& store) : store_(store), clock_(store.clock()), limiter_(store.clock()) {
  // The thread starts in the body, after every member is constructed, so pruneLoop never sees a
  // half-built object.
  pruner_ = std::thread([this] { pruneLoop(); });
}

AuthAPI::~AuthAPI() {
  {
    // stopping_ is set under prune_mu_ so the pruner's predicate cannot miss it between its check
    // and its wait.
    MutexLock lock(prune_mu_);
    stopping_ = true;
  }
  prune_cv_.notify_all();
  // Joined before members are destroyed, because the loop uses limiter_ and prune_mu_.
  pruner_.join();
}

void AuthAPI::pruneLoop() {
  MutexLock lock(prune_mu_);
  // The wait calls the predicate with the lock taken back.
  auto stopping = [this] {
    prune_mu_.AssertHeld();
    return stopping_;
  };
  // wait_for returns the predicate's value: each minute that passes without stopping_ leads to a
  // prune, and the loop exits once it is set.
  while (!prune_cv_.wait_for(lock, kPruneEvery, stopping)) {
    // The lock is released while pruning so the destructor can take it and signal without waiting
    // for a prune to finish.
    lock.Unlock();
    limiter_.Prune();
    lock.Lock();
  }
}

Response AuthAPI::login(const Call& c) {
  const Request& r = c.req;
  auto body = decodeJSON<LoginBody>(r);
  if (!body) return invalidJSON();
  // Refused before the limiter, so an oversized name never becomes a limiter key.
  if (body->username.size() > kMaxNameBytes) {
    return errorReply(HttpStatus::kBadRequest, "username too long");
  }

  // The cheap refusals run here, on the event loop; only an admitted attempt
  // queues for the password check.
  std::string ip = realIP(r);
  // The limiter key combines the client address and the username given.
  std::string key = LoginLimiter::signInKey(ip, body->username);
  auto verdict = limiter_.allowed(key);
  if (!verdict.allowed) return lockedReply("login", verdict.locked_until);
  // Past its budget of wrong codes the account is refused from every
  // address: whoever guesses holds the password already.
  auto codes = limiter_.secondFactorAllowed(body->username);
  if (!codes.allowed) return lockedReply("second-factor sign-in", codes.locked_until);
  // The cap counts per client address through clientKey; the slot travels into the job and is
  // freed when the last copy is destroyed.
  ConcurrencyCap::Slot slot = checks_.TryEnter(clientKey(ip));
  if (!slot) return tooManyChecks();

  return offload([self = shared_from_this(), b = std::move(*body), ip = std::move(ip),
                  key = std::move(key),
                  agent = std::string(cutUTF8(r.Header("User-Agent"), kMaxUserAgentBytes)),
                  https = requestIsHTTPS(r), slot] {
    LoginLimiter& limiter = self->limiter_;
    // record decides whether Login logs this failure; failureLogged then counts that logged
    // failure against the address.
    const bool record = limiter.failureLogOpen(ip);
    auto result = Login(self->store_, b.username, b.password, b.totp_code, record);
    // An expired result means the password matched, so the limiter is neither failed nor cleared.
    if (result.expired) {
      // The password was right: no guess to count, but no session either.
      return errorReply(HttpStatus::kForbidden, result.message);
    }
    if (!result.ok) {
      // Every other failure counts against the sign-in key, whatever its reason.
      limiter.fail(key);
      if (record) limiter.failureLogged(ip);
      // The store's result names no reason yet, only a text: its own
      // wrong-credentials text (or none) for the name or the password,
      // another for the second factor.
      if (result.message.empty() || result.message == kWrongCredentials) {
        return errorReply(HttpStatus::kUnauthorized, Outcome::kWrongCredentials, kWrongCredentials);
      }
      // When secondFactorFailed returns true, the spent budget is logged and recorded as an
      // alerted event.
      if (limiter.secondFactorFailed(b.username)) self->secondFactorBudgetSpent(b.username, ip);
      return errorReply(HttpStatus::kUnauthorized, Outcome::kWrongCode, result.message);
    }
    auto session = CreateSession(self->store_, ip, agent, result.user);
    // A session failure after a right password leaves the limiter untouched.
    if (!session) return errorReply(HttpStatus::kInternalServerError, "创建会话失败");
    // The sign-in key is cleared only once a session exists.
    limiter.success(key);
    Response res = userReply(result.user);
    // The cookie's Secure flag follows whether the request came over HTTPS.
    res.headers.Add("Set-Cookie", sessionCookieHeader(session->token, session->expires_at, https));
    return res;
  });
}

void AuthAPI::secondFactorBudgetSpent(const std::string& username, const std::string& ip) {
  // The trimmed name is quoted for the log line and forms the event subject "user:<name>".
  const std::string name(TrimSpace(username));
  const std::string detail = "account " + GoQuote(name) + ": " +
                             std::to_string(LoginLimiter::kSecondFactorBudget) +
                             " wrong second-factor codes within 15 minutes; its sign-ins are "
                             "refused until the window ends";
  Logf("login: %s (the last from %s)", detail.c_str(), GoQuote(ip).c_str());
  // A failed event write is only logged, and the sign-in reply is the same either way.
  if (auto st = RecordAlertedEvent(store_, "account.totp_locked", "user:" + name, ip, detail);
      !st) {
    Logf("login: record event: %s", st.error().message().c_str());
  }
}

Response AuthAPI::logout(const Call& c) {
  // A single well-formed cookie gets its session deleted with the store result ignored; the
  // clearing cookie is sent either way.
  if (auto token = sessionCookie(c.req)) (void)DeleteSession(store_, *token);
  Response res = ReplyObject().Add("ok", true).Done();
  res.headers.Add("Set-Cookie", clearSessionCookieHeader());
  return res;
}

Response AuthAPI::me(const Call& c) { return userReply(c.user()); }

std::optional<Response> AuthAPI::admitRecheck(const User& u, ConcurrencyCap::Slot& slot) {
  // Re-checks are limited per user id, not per address, in both the limiter and the cap.
  auto verdict = limiter_.allowed(LoginLimiter::userKey(u.id));
  if (!verdict.allowed) return lockedReply("password check", verdict.locked_until);
  slot = checks_.TryEnter(LoginLimiter::userKey(u.id));
  if (!slot) return tooManyChecks();
  return std::nullopt;
}

Response AuthAPI::totpSetup(const Call& c) {
  auto body = decodeJSON<PasswordBody>(c.req);
  if (!body) return invalidJSON();
  const User& u = c.user();
  ConcurrencyCap::Slot slot;
  // A refusal holds no slot; on admission slot is set and the job captures it.
  if (auto refused = admitRecheck(u, slot)) return std::move(*refused);
  return offload([self = shared_from_this(), u, password = std::move(body->password), slot] {
    const std::string key = LoginLimiter::userKey(u.id);
    if (!VerifyUserPassword(self->store_, u.id, password)) {
      // A wrong password counts against the user key; a right one clears it.
      self->limiter_.fail(key);
      return errorReply(HttpStatus::kForbidden, "密码错误");
    }
    self->limiter_.success(key);
    auto secret = GenerateTOTPSecret();
    if (!secret) return errorReply(HttpStatus::kInternalServerError, "生成两步验证密钥失败");
    // Replaces any earlier pending secret of the user and restarts the 10-minute lifetime.
    self->putPending(u.id, PendingTOTP{*secret, self->clock_.Now().Add(kPendingLifetime)});
    return ReplyObject()
        .Add("secret", *secret)
        .Add("uri", TOTPURI(kProductName, u.username, *secret))
        .Done();
  });
}

Response AuthAPI::totpEnable(const Call& c) {
  auto body = decodeJSON<EnableBody>(c.req);
  if (!body) return invalidJSON();
  const User& u = c.user();
  // Enable does no password check and runs on the event loop; it needs a pending secret from
  // totpSetup.
  auto p = pending(u.id);
  if (!p) return errorReply(HttpStatus::kBadRequest, "请先生成两步验证密钥");
  Time now = clock_.Now();
  // An expired entry or a secret other than the pending one drops the entry, so the user must run
  // setup again.
  if (now.After(p->expires_at) || body->secret != p->secret) {
    dropPending(u.id, p->secret);
    return errorReply(HttpStatus::kBadRequest, "两步验证密钥已过期，请重新生成");
  }
  // A wrong code keeps the pending secret, so the user may retry until it expires.
  TOTPMatch m = VerifyTOTP(body->secret, body->code, now);
  if (!m.valid) return errorReply(HttpStatus::kBadRequest, "验证码错误");
  // The confirming code is spent: seen by whoever watched it typed, it must
  // not sign in too.
  auto updated = SetUserTOTP(store_, u.id, body->secret, true, m.step);
  if (!updated) return storeErrorReply(updated.error());
  // The secret just enabled is passed, so a newer setup that replaced it meanwhile is kept.
  dropPending(u.id, p->secret);
  return ReplyObject().Add("user", *updated).Done();
}

Response AuthAPI::totpDisable(const Call& c) {
  auto body = decodeJSON<DisableBody>(c.req);
  if (!body) return invalidJSON();
  const User& u = c.user();
  ConcurrencyCap::Slot slot;
  if (auto refused = admitRecheck(u, slot)) return std::move(*refused);
  return offload([self = shared_from_this(), id = u.id, b = std::move(*body), slot] {
    Store& store = self->store_;
    const std::string key = LoginLimiter::userKey(id);
    if (!VerifyUserPassword(store, id, b.password)) {
      self->limiter_.fail(key);
      return errorReply(HttpStatus::kForbidden, "密码错误");
    }
    auto full = GetUserInternal(store, id);
    if (!full) return errorReply(HttpStatus::kNotFound, "用户不存在");
    // A code is required only while the second factor is on; otherwise the code is not looked at.
    if (full->totp_enabled && !VerifyTOTP(full->totp_secret, b.code, self->clock_.Now()).valid) {
      // A wrong code after the right password counts too: it is a guess.
      self->limiter_.fail(key);
      return errorReply(HttpStatus::kBadRequest, "验证码错误");
    }
    self->limiter_.success(key);
    // Clears the secret and turns the second factor off.
    auto updated = SetUserTOTP(store, id, "", false);
    if (!updated) return storeErrorReply(updated.error());
    return ReplyObject().Add("user", *updated).Done();
  });
}

std::optional<PendingTOTP> AuthAPI::pending(const std::string& user_id) {
  MutexLock lock(pending_mu_);
  auto it = pending_totps_.find(user_id);
  if (it == pending_totps_.end()) return std::nullopt;
  // A copy is returned, so callers use it after the lock is released.
  return it->second;
}

void AuthAPI::putPending(const std::string& user_id, PendingTOTP p) {
  MutexLock lock(pending_mu_);
  pending_totps_[user_id] = std::move(p);
}

void AuthAPI::dropPending(const std::string& user_id, const std::string& secret) {
  MutexLock lock(pending_mu_);
  auto it = pending_totps_.find(user_id);
  // Erases only while the stored secret still equals secret.
  if (it != pending_totps_.end() && it->second.secret == secret) pending_totps_.erase(it);
}

}  // namespace fm::panel
