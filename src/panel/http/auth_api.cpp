#include "panel/http/auth_api.h"

#include <algorithm>

#include "common/strings.h"
#include "common/totp.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/http/static_files.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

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

constexpr std::string_view kSignedOut = "登录已失效";
constexpr std::string_view kWrongCredentials = "用户名或密码错误";
constexpr auto kPendingLifetime = std::chrono::minutes(10);
// Session tokens are 40 characters; anything else cannot name a session.
constexpr size_t kSessionTokenLength = 40;

bool isTokenText(std::string_view v) {
  if (v.size() != kSessionTokenLength) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return kTokenAlphabet.find(c) != std::string_view::npos; });
}

// RFC 3339 to the second in the panel's local zone.
std::string localSeconds(const Time& t) {
  Time whole = Time::FromUnix(t.Unix());
  return whole.WithOffset(LocalOffsetAt(whole.Unix())).Format();
}

Response methodNotAllowed() { return errorReply(405, "method not allowed"); }

Response userReply(const User& u) {
  return replyObject().Add("user", u).Add("version", kVersion).Done();
}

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
  for (std::string_view line : r.headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != kSessionCookie) {
        continue;
      }
      if (found) return std::nullopt;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      found = std::string(value);
    }
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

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
  return std::string(kSessionCookie) +
         "=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; SameSite=Lax";
}

AuthAPI::AuthAPI(Store& store) : store_(store), clock_(store.clock()), limiter_(store.clock()) {}

Handler AuthAPI::requireAuth(authHandler next) const {
  Store* store = &store_;
  return [store, next = std::move(next)](const Request& r) -> Response {
    auto token = sessionCookie(r);
    if (!token || !isTokenText(*token)) return errorReply(401, kSignedOut);
    auto user = store->UserBySession(*token);
    if (!user) return errorReply(401, kSignedOut);
    return next(r, *user);
  };
}

Handler AuthAPI::requireAuth(storeAuthHandler next) const {
  Store* store = &store_;
  return requireAuth(
      authHandler([store, next](const Request& r, const User& u) { return next(*store, r, u); }));
}

Handler AuthAPI::login() {
  return [self = shared_from_this()](const Request& r) { return self->handleLogin(r); };
}

authHandler AuthAPI::logout() {
  return [self = shared_from_this()](const Request& r, const User& u) {
    return self->handleLogout(r, u);
  };
}

authHandler AuthAPI::me() {
  return
      [self = shared_from_this()](const Request& r, const User& u) { return self->handleMe(r, u); };
}

authHandler AuthAPI::totpSetup() {
  return [self = shared_from_this()](const Request& r, const User& u) {
    return self->handleTOTPSetup(r, u);
  };
}

authHandler AuthAPI::totpEnable() {
  return [self = shared_from_this()](const Request& r, const User& u) {
    return self->handleTOTPEnable(r, u);
  };
}

authHandler AuthAPI::totpDisable() {
  return [self = shared_from_this()](const Request& r, const User& u) {
    return self->handleTOTPDisable(r, u);
  };
}

Response AuthAPI::handleLogin(const Request& r) {
  if (r.method != "POST") return methodNotAllowed();
  Response res;
  LoginBody body;
  if (!decodeJSON(res, r, body)) return res;

  const std::string ip = realIP(r);
  auto verdict = limiter_.allowed(ip, body.username);
  if (!verdict.allowed) {
    return errorReply(429, "login locked until " + localSeconds(verdict.locked_until));
  }
  auto result = store_.Login(body.username, body.password, body.totp_code);
  if (!result.ok) {
    limiter_.fail(ip, body.username);
    return errorReply(401, result.message.empty() ? kWrongCredentials : result.message);
  }
  auto session = store_.CreateSession(ip, std::string(r.Header("User-Agent")), result.user);
  if (!session) return errorReply(500, "创建会话失败");
  limiter_.success(ip, body.username);
  res = userReply(result.user);
  res.headers.Add("Set-Cookie",
                  sessionCookieHeader(session->token, session->expires_at, requestIsHTTPS(r)));
  return res;
}

Response AuthAPI::handleLogout(const Request& r, const User&) {
  if (r.method != "POST") return methodNotAllowed();
  if (auto token = sessionCookie(r)) (void)store_.DeleteSession(*token);
  Response res = replyObject().Add("ok", true).Done();
  res.headers.Add("Set-Cookie", clearSessionCookieHeader());
  return res;
}

Response AuthAPI::handleMe(const Request&, const User& u) { return userReply(u); }

Response AuthAPI::handleTOTPSetup(const Request& r, const User& u) {
  if (r.method != "POST") return methodNotAllowed();
  Response res;
  PasswordBody body;
  if (!decodeJSON(res, r, body)) return res;
  if (!store_.VerifyUserPassword(u.id, body.password)) return errorReply(403, "密码错误");
  auto secret = GenerateTOTPSecret();
  if (!secret) return errorReply(500, "生成两步验证密钥失败");
  putPending(u.id, pendingTOTP{*secret, clock_.Now().Add(kPendingLifetime)});
  return replyObject()
      .Add("secret", *secret)
      .Add("uri", TOTPURI(kProductName, u.username, *secret))
      .Done();
}

Response AuthAPI::handleTOTPEnable(const Request& r, const User& u) {
  if (r.method != "POST") return methodNotAllowed();
  Response res;
  EnableBody body;
  if (!decodeJSON(res, r, body)) return res;
  auto p = pending(u.id);
  if (!p) return errorReply(400, "请先生成两步验证密钥");
  Time now = clock_.Now();
  if (now.After(p->ExpiresAt) || body.secret != p->Secret) {
    dropPending(u.id, p->Secret);
    return errorReply(400, "两步验证密钥已过期，请重新生成");
  }
  if (!VerifyTOTP(body.secret, body.code, now).valid) return errorReply(400, "验证码错误");
  auto updated = store_.SetUserTOTP(u.id, body.secret, true);
  if (!updated) return storeErrorReply(updated.error());
  dropPending(u.id, p->Secret);
  return replyObject().Add("user", *updated).Done();
}

Response AuthAPI::handleTOTPDisable(const Request& r, const User& u) {
  if (r.method != "POST") return methodNotAllowed();
  Response res;
  DisableBody body;
  if (!decodeJSON(res, r, body)) return res;
  if (!store_.VerifyUserPassword(u.id, body.password)) return errorReply(403, "密码错误");
  auto full = store_.GetUserInternal(u.id);
  if (!full) return errorReply(404, "用户不存在");
  if (full->totp_enabled && !VerifyTOTP(full->totp_secret, body.code, clock_.Now()).valid) {
    return errorReply(400, "验证码错误");
  }
  auto updated = store_.SetUserTOTP(u.id, "", false);
  if (!updated) return storeErrorReply(updated.error());
  return replyObject().Add("user", *updated).Done();
}

std::optional<pendingTOTP> AuthAPI::pending(const std::string& user_id) {
  std::lock_guard lock(pending_mu_);
  auto it = pendingTOTPs_.find(user_id);
  if (it == pendingTOTPs_.end()) return std::nullopt;
  return it->second;
}

void AuthAPI::putPending(const std::string& user_id, pendingTOTP p) {
  std::lock_guard lock(pending_mu_);
  pendingTOTPs_[user_id] = std::move(p);
}

void AuthAPI::dropPending(const std::string& user_id, const std::string& secret) {
  std::lock_guard lock(pending_mu_);
  auto it = pendingTOTPs_.find(user_id);
  if (it != pendingTOTPs_.end() && it->second.Secret == secret) pendingTOTPs_.erase(it);
}

}  // namespace fm::panel
