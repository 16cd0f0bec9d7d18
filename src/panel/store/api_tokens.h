// API tokens: what a program signs in with instead of a password and a
// cookie, over the store core (store.h). A token acts as its owner, with
// the owner's role and limits; a "read" token only reads. The store keeps
// only the SHA-256 of a token's secret: the secret is handed out once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/records.h"
#include "panel/store/store.h"

namespace fm::panel {

inline constexpr std::string_view kTokenScopeRead = "read";
inline constexpr std::string_view kTokenScopeWrite = "write";
// Every secret starts with this, then kApiTokenSecretChars characters of
// the token alphabet.
inline constexpr std::string_view kApiTokenPrefix = "fmk_";
inline constexpr int kApiTokenSecretChars = 40;
inline constexpr size_t kMaxApiTokensPerUser = 50;
inline constexpr int64_t kMaxTokenDays = 3650;
inline constexpr size_t kMaxTokenNameBytes = 256;

// A token as its owner sees it: no hash, no secret.
struct ApiTokenView {
  std::string id;
  std::string name;
  std::string scope;
  std::string user_id;
  Time created_at;
  std::optional<Time> expires_at;    // null: never
  std::optional<Time> last_used_at;  // null: never used
};
ApiTokenView ViewOf(const ApiToken& t);

struct CreatedApiToken {
  ApiTokenView item;
  std::string secret;  // the only time it is known
};

// Makes a token for owner (name trimmed, 1 to kMaxTokenNameBytes bytes; scope
// "read" or "write"; expires_in_days 1-3650, or 0 for never) and records
// "token.create". Bad request on a bad field or when owner already has
// kMaxApiTokensPerUser tokens.
Result<CreatedApiToken> CreateApiToken(Store& store, const User& owner, std::string_view name,
                                       std::string_view scope, int64_t expires_in_days,
                                       const std::string& ip);
// The tokens of user_id, oldest first.
std::vector<ApiTokenView> ListApiTokens(Store& store, const std::string& user_id);
// Revokes a token and records "token.delete". Administrators revoke any;
// anyone else only their own (another's is not found).
Status DeleteApiToken(Store& store, const User& actor, const std::string& id,
                      const std::string& ip);

// Whether text has the form of a secret (prefix, length, alphabet).
bool IsApiTokenText(std::string_view text);

// Who a secret signs in as: the owner's public record and the token, when
// the token exists, has not expired and its owner is enabled and not past
// their end date. Notes the use (last_used_at, at most once a minute).
struct TokenSignIn {
  User user;
  ApiTokenView token;
};
std::optional<TokenSignIn> SignInWithApiToken(Store& store, std::string_view secret);

// Records a change made with a token ("token.use", naming it).
void RecordTokenUse(Store& store, const TokenSignIn& who, std::string_view what,
                    const std::string& ip);

}  // namespace fm::panel

namespace fm {
template <>
struct JsonSchema<panel::ApiTokenView> {
  using T = panel::ApiTokenView;
  static constexpr auto fields = std::make_tuple(
      JsonField("id", &T::id), JsonField("name", &T::name), JsonField("scope", &T::scope),
      JsonField("user_id", &T::user_id), JsonField("created_at", &T::created_at),
      JsonField("expires_at", &T::expires_at), JsonField("last_used_at", &T::last_used_at));
};
}  // namespace fm
