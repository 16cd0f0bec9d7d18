// API tokens: creation, listing, revocation and signing in with a secret.
#include "panel/store/api_tokens.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/strings.h"
#include "panel/store/schema.h"
#include "panel/store/user_limits.h"
#include "panel/visibility.h"

namespace fm::panel {
namespace {

// The least time between two writes of a token's last_used_at.
constexpr auto kLastUsedEvery = std::chrono::minutes(1);

}  // namespace

// Copies every field except token_hash, so a view never carries the hash.
ApiTokenView ViewOf(const ApiToken& t) {
  return ApiTokenView{t.id, t.name, t.scope, t.user_id, t.created_at, t.expires_at, t.last_used_at};
}

Result<CreatedApiToken> CreateApiToken(Store& store, const User& owner, std::string_view name,
                                       std::string_view scope, int64_t expires_in_days,
                                       const std::string& ip) {
  auto bad = [](std::string_view text) { return Fail(Error::Wrap(ErrorKind::BadRequest, text)); };
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return bad("token name is required");
  if (trimmed.size() > kMaxTokenNameBytes) return bad("token name too long");
  if (scope != kTokenScopeRead && scope != kTokenScopeWrite) {
    return bad("scope must be \"read\" or \"write\"");
  }
  if (expires_in_days < 0 || expires_in_days > kMaxTokenDays) {
    return bad("expires_in_days must be 1-3650 (0: never)");
  }
  // The secret is made before the lock is taken. If random generation fails, nothing is stored.
  auto random = RandomToken(kApiTokenSecretChars);
  if (!random) return Fail(random.error());
  const std::string secret = std::string(kApiTokenPrefix) + *random;

  MutexLock lock(store.mu());
  // The per-owner cap is counted by scanning all tokens. The count and the commit both happen
  // under the same lock, so two concurrent creates cannot both pass at the cap.
  const auto& tokens = store.dataLocked().api_tokens;
  const size_t owned = std::count_if(tokens.begin(), tokens.end(),
                                     [&](const auto& kv) { return kv.second.user_id == owner.id; });
  if (owned >= kMaxApiTokensPerUser) {
    return bad("too many tokens (at most " + std::to_string(kMaxApiTokensPerUser) + " per user)");
  }
  const Time now = store.clock().Now();
  ApiToken t;
  t.id = RandomID("tok");
  t.user_id = owner.id;
  t.name = trimmed;
  t.scope = std::string(scope);
  // Only the hash is stored. The plain secret leaves this function solely in the returned value.
  t.token_hash = HashToken(secret);
  t.created_at = now;
  // A day count of 0 leaves expires_at empty (never). For example, 30 days sets now plus 720
  // hours.
  if (expires_in_days > 0) t.expires_at = now.Add(std::chrono::hours(24 * expires_in_days));
  DocTx tx(store.docLocked());
  tx.Put(store.dataLocked().api_tokens, schema::kApiTokens, t.id, t);
  store.addEventLocked(tx, owner.id, "token.create", "token:" + t.id, ip,
                       "created " + t.scope + " token " + t.name);
  // If the commit fails, the error is returned and the secret is never handed out.
  if (auto st = store.commitLocked(tx); !st) return Fail(st.error());
  return CreatedApiToken{ViewOf(t), secret};
}

std::vector<ApiTokenView> ListApiTokens(Store& store, const std::string& user_id) {
  std::vector<ApiTokenView> out;
  {
    MutexLock lock(store.mu());
    for (const auto& [id, t] : store.dataLocked().api_tokens) {
      if (t.user_id == user_id) out.push_back(ViewOf(t));
    }
  }
  // The map yields tokens in id order. The stable sort keeps that order among tokens with the same
  // created_at, and it runs after the lock is released.
  std::stable_sort(out.begin(), out.end(), [](const ApiTokenView& a, const ApiTokenView& b) {
    return a.created_at < b.created_at;
  });
  return out;
}

Status DeleteApiToken(Store& store, const User& actor, const std::string& id,
                      const std::string& ip) {
  MutexLock lock(store.mu());
  auto it = store.dataLocked().api_tokens.find(id);
  // Another user's token answers exactly like a missing one, so its existence is not revealed.
  if (it == store.dataLocked().api_tokens.end() ||
      (!isAdministrator(actor) && it->second.user_id != actor.id)) {
    return Fail(Error::Of(ErrorKind::NotFound));
  }
  // The name is copied into detail before Erase, because erasing invalidates it.
  const std::string detail = "revoked token " + it->second.name;
  DocTx tx(store.docLocked());
  tx.Erase(store.dataLocked().api_tokens, schema::kApiTokens, id);
  store.addEventLocked(tx, actor.id, "token.delete", "token:" + id, ip, detail);
  return store.commitLocked(tx);
}

bool IsApiTokenText(std::string_view text) {
  // A valid secret is the prefix plus 40 alphabet characters, 44 in all.
  if (!text.starts_with(kApiTokenPrefix)) return false;
  text.remove_prefix(kApiTokenPrefix.size());
  return text.size() == static_cast<size_t>(kApiTokenSecretChars) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return kTokenAlphabet.find(c) != std::string_view::npos; });
}

std::optional<TokenSignIn> SignInWithApiToken(Store& store, std::string_view secret) {
  // Text of the wrong shape is rejected before hashing and before taking the lock.
  if (!IsApiTokenText(secret)) return std::nullopt;
  const std::string hash = HashToken(secret);
  MutexLock lock(store.mu());
  const Time now = store.clock().Now();
  const ApiToken* found = nullptr;
  // Tokens are keyed by id, so the hash is found by scanning every token.
  for (const auto& [id, t] : store.dataLocked().api_tokens) {
    if (t.token_hash == hash) {
      found = &t;
      break;
    }
  }
  if (!found) return std::nullopt;
  // A token whose expires_at equals now already counts as expired.
  if (found->expires_at && !now.Before(*found->expires_at)) return std::nullopt;
  auto u = store.dataLocked().users.find(found->user_id);
  if (u == store.dataLocked().users.end() || u->second.disabled || userExpired(u->second, now)) {
    return std::nullopt;
  }
  TokenSignIn out{u->second, ViewOf(*found)};
  // The returned user is a copy, so clearing its secrets leaves the stored record untouched.
  out.user.password_hash.clear();
  out.user.totp_secret.clear();
  // The write happens on first use, after a minute or more, or when the clock has gone back. For
  // example, last used at 12:00:30 with now 12:01:10 is 40 s, so there is no write.
  if (!found->last_used_at || now.Sub(*found->last_used_at) >= kLastUsedEvery ||
      now < *found->last_used_at) {
    ApiToken used = *found;
    used.last_used_at = now;
    out.token.last_used_at = now;
    DocTx tx(store.docLocked());
    // The id is copied because used is moved into the Put.
    const std::string id = used.id;
    tx.Put(store.dataLocked().api_tokens, schema::kApiTokens, id, std::move(used));
    // Bookkeeping: a failed write is retried with the next commit.
    (void)store.commitLocked(tx, /*keep_on_failure=*/true);
  }
  return out;
}

// The audit record is written like the last-used bookkeeping: a failed commit keeps the rows for
// the next commit instead of reporting an error.
void RecordTokenUse(Store& store, const TokenSignIn& who, std::string_view what,
                    const std::string& ip) {
  MutexLock lock(store.mu());
  DocTx tx(store.docLocked());
  store.addEventLocked(tx, who.user.id, "token.use", "token:" + who.token.id, ip,
                       "token " + who.token.name + ": " + std::string(what));
  (void)store.commitLocked(tx, /*keep_on_failure=*/true);
}

}  // namespace fm::panel
