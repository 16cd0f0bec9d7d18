// Sign-in sessions. The document keys each session by the SHA-256 of its
// token and keeps that hash in the record's token field, so a copy of the
// database does not hand out live sessions; only the cookie holds the token.
#include <algorithm>

#include "common/crypto.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

constexpr int kSessionTokenLength = 40;
constexpr auto kSessionLifetime = std::chrono::hours(24);

// text cut to at most max bytes, never inside a UTF-8 sequence.
std::string CutUTF8(const std::string& text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  // Step back over continuation bytes to the start of the cut character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

void Store::deleteSessionsForUserLocked(DocTx& tx, const std::string& user_id) {
  std::vector<std::string> keys;
  for (const auto& [key, s] : data_.sessions) {
    if (s.user_id == user_id) keys.push_back(key);
  }
  for (const auto& key : keys) tx.Erase(data_.sessions, schema::kSessions, key);
}

Result<Session> Store::CreateSession(const std::string& ip, const std::string& user_agent,
                                     const User& user) {
  auto token = RandomToken(kSessionTokenLength);
  if (!token) return Fail(token.error());
  std::string key = HashToken(*token);

  std::lock_guard lock(mu_);
  Time now = clock_.Now();
  DocTx tx(doc_);
  // Expired sessions of anyone go; of this user's live ones the oldest end
  // so that, with the new one, at most kMaxSessionsPerUser remain.
  std::vector<std::string> expired;
  std::vector<std::pair<Time, std::string>> own;
  for (const auto& [k, s] : data_.sessions) {
    if (now.After(s.expires_at)) {
      expired.push_back(k);
    } else if (s.user_id == user.id) {
      own.emplace_back(s.created_at, k);
    }
  }
  for (const auto& k : expired) tx.Erase(data_.sessions, schema::kSessions, k);
  if (own.size() >= kMaxSessionsPerUser) {
    std::sort(own.begin(), own.end());
    for (size_t i = 0; i + kMaxSessionsPerUser <= own.size(); ++i) {
      tx.Erase(data_.sessions, schema::kSessions, own[i].second);
    }
  }

  Session s;
  s.token = key;
  s.user_id = user.id;
  s.ip = ip;
  s.user_agent = CutUTF8(user_agent, kMaxUserAgentBytes);
  s.created_at = now;
  s.expires_at = now.Add(kSessionLifetime);
  tx.Put(data_.sessions, schema::kSessions, key, s);
  addEventLocked(tx, user.id, "auth.login", "session", ip, "session created");
  if (auto st = commitLocked(tx); !st) return Fail(st.error());
  s.token = *token;
  return s;
}

Status Store::DeleteSession(std::string_view token) {
  std::string key = HashToken(token);
  std::lock_guard lock(mu_);
  DocTx tx(doc_);
  tx.Erase(data_.sessions, schema::kSessions, key);
  return commitLocked(tx);
}

std::optional<User> Store::UserBySession(std::string_view token) {
  std::string key = HashToken(token);
  std::lock_guard lock(mu_);
  auto it = data_.sessions.find(key);
  if (it == data_.sessions.end()) return std::nullopt;
  if (clock_.Now().After(it->second.expires_at)) {
    DocTx tx(doc_);
    tx.Erase(data_.sessions, schema::kSessions, key);
    (void)commitLocked(tx);  // a session that stays is still expired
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
