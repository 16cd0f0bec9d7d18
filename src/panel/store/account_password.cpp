// A signed-in user changing their own password.
#include "common/crypto.h"
#include "common/strings.h"
#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

constexpr size_t kMinPasswordBytes = 10;

}  // namespace

Result<User> Store::ChangeOwnPassword(const User& actor, std::string_view session_token,
                                      std::string_view old_password, std::string_view new_password,
                                      const std::string& ip) {
  // The new password follows the rules of a reset (trimmed, at least 10
  // bytes), except that it is never generated.
  std::string pw(TrimSpace(new_password));
  if (pw.size() < kMinPasswordBytes) {
    return Fail(Error::Wrap(ErrorKind::BadRequest, "password must be at least 10 characters"));
  }

  // The slow hash checks run without the lock, like sign-in: read the stored
  // hash, verify the old password, hash the new one, then change the record
  // only if nobody replaced the hash meanwhile.
  std::string stored;
  {
    std::lock_guard lock(mu_);
    auto it = data_.users.find(actor.id);
    if (it == data_.users.end()) return Fail(Error::Of(ErrorKind::NotFound));
    stored = it->second.password_hash;
  }
  if (!VerifyUserPassword(actor.id, old_password)) {
    return Fail(Error::Wrap(ErrorKind::Unauthorized, "wrong password"));
  }
  auto hash = HashPassword(pw);
  if (!hash) return Fail(hash.error());

  const std::string keep = HashToken(session_token);
  std::lock_guard lock(mu_);
  auto it = data_.users.find(actor.id);
  if (it == data_.users.end()) return Fail(Error::Of(ErrorKind::NotFound));
  User u = it->second;
  if (u.password_hash != stored) {
    return Fail(Error::Wrap(ErrorKind::Unauthorized, "password changed meanwhile"));
  }
  u.password_hash = *hash;
  u.must_change = false;
  u.updated_at = clock_.Now();
  DocTx tx(doc_);
  std::vector<std::string> ended;
  for (const auto& [k, s] : data_.sessions) {
    if (s.user_id == u.id && k != keep) ended.push_back(k);
  }
  for (const auto& k : ended) tx.Erase(data_.sessions, schema::kSessions, k);
  User out = u;
  out.password_hash.clear();
  out.totp_secret.clear();
  tx.Put(data_.users, schema::kUsers, actor.id, std::move(u));
  addEventLocked(tx, out.id, "account.password", "user:" + out.id, ip, "password changed");
  if (auto st = commitLocked(tx); !st) return Fail(st.error());
  return out;
}

}  // namespace fm::panel
