#include "panel/http/login_limiter.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/strings.h"
#include "panel/store/name_fold.h"

namespace fm::panel {
namespace {

constexpr int64_t kFreeFailures = 3;
constexpr auto kBaseLock = std::chrono::seconds(30);
constexpr int64_t kMaxDoublings = 5;  // 30 s * 2^5 = 960 s
// Longer names are keyed by their hash: a request body may carry megabytes.
constexpr size_t kMaxNameInKey = 256;
// Above this many entries, those without a failure for a day are dropped.
constexpr size_t kPruneAbove = 10000;
constexpr auto kIdleForget = std::chrono::hours(24);

}  // namespace

std::string loginLimiter::key(std::string_view ip, std::string_view username) {
  std::string name = FoldName(TrimSpace(username));
  if (name.size() > kMaxNameInKey) name = "sha256:" + HashToken(name);
  std::string k;
  k.reserve(ip.size() + 1 + name.size());
  k.append(ip).append("|").append(name);
  return k;
}

loginLimiter::Verdict loginLimiter::allowed(std::string_view ip, std::string_view username) const {
  std::string k = key(ip, username);
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  auto it = attempts_.find(k);
  if (it == attempts_.end()) return {};
  const Time& until = it->second.LockedUntil;
  return {until, until.IsZero() || !now.Before(until)};
}

void loginLimiter::fail(std::string_view ip, std::string_view username) {
  std::string k = key(ip, username);
  Time now = clock_.Now();
  std::lock_guard lock(mu_);
  if (attempts_.size() > kPruneAbove) {
    Time cutoff = now.Add(-std::chrono::duration_cast<Duration>(kIdleForget));
    std::erase_if(attempts_, [&](const auto& kv) { return kv.second.LastFailure < cutoff; });
  }
  loginAttempt& a = attempts_[k];
  a.Count++;
  a.LastFailure = now;
  if (a.Count > kFreeFailures) {
    int64_t doublings = std::min(a.Count - kFreeFailures - 1, kMaxDoublings);
    a.LockedUntil = now.Add(kBaseLock * (int64_t{1} << doublings));
  }
}

void loginLimiter::success(std::string_view ip, std::string_view username) {
  std::string k = key(ip, username);
  std::lock_guard lock(mu_);
  attempts_.erase(k);
}

size_t loginLimiter::size() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

}  // namespace fm::panel
