// Sign-in sessions. The document keys each session by the SHA-256 of its
// token and keeps that hash in the record's token field, so a copy of the
// database does not hand out live sessions; only the cookie holds the token.
#include "common/crypto.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

constexpr int kSessionTokenLength = 40;
constexpr auto kSessionLifetime = std::chrono::hours(24);

}  // namespace

void Store::deleteSessionsForUserLocked(const std::string& user_id) {
  std::erase_if(data_.sessions, [&](const auto& kv) { return kv.second.user_id == user_id; });
}

Result<Session> Store::CreateSession(const std::string& ip, const std::string& user_agent,
                                     const User& user) {
  auto token = RandomToken(kSessionTokenLength);
  if (!token) return Fail(token.error());
  std::string key = HashToken(*token);

  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  Session s;
  s.token = key;
  s.user_id = user.id;
  s.ip = ip;
  s.user_agent = user_agent;
  s.created_at = now;
  s.expires_at = now.Add(kSessionLifetime);
  data_.sessions[key] = s;
  addEventLocked(user.id, "auth.login", "session", ip, "session created");
  if (auto st = saveLocked(); !st) return Fail(st.error());
  s.token = *token;
  return s;
}

Status Store::DeleteSession(std::string_view token) {
  std::string key = HashToken(token);
  std::lock_guard lock(mu_);
  data_.sessions.erase(key);
  return saveLocked();
}

std::optional<User> Store::UserBySession(std::string_view token) {
  std::string key = HashToken(token);
  std::lock_guard lock(mu_);
  auto it = data_.sessions.find(key);
  if (it == data_.sessions.end()) return std::nullopt;
  if (clock_.Now().After(it->second.expires_at)) {
    data_.sessions.erase(it);
    (void)saveLocked();
    return std::nullopt;
  }
  auto u = data_.users.find(it->second.user_id);
  if (u == data_.users.end() || u->second.disabled) return std::nullopt;
  User out = u->second;
  out.password_hash.clear();
  out.totp_secret.clear();
  return out;
}

}  // namespace fm::panel
