/*
 * Counts failed sign-ins per key and locks a key out for a time that grows with its failures. It
 * also keeps a budget of second-factor failures per account within a window, and it rate-limits
 * logging of failures per client and overall. All maps share one mutex and are bounded by
 * kMaxEntries. Prune drops stale entries, and fail trims the attempts through capLocked. Time
 * comes from the injected clock, so tests can move it.
 */
#include "panel/http/login_limiter.h"

#include <algorithm>
#include <tuple>
#include <vector>

#include "common/crypto.h"
#include "common/strings.h"
#include "panel/http/helpers.h"
#include "panel/store/name_fold.h"

namespace fm::panel {
namespace {

constexpr int64_t kFreeFailures = 3;
constexpr auto kBaseLock = std::chrono::seconds(30);
constexpr int64_t kMaxDoublings = 5;  // 30 s * 2^5 = 960 s
// Longer names are keyed by their hash: a request body may carry megabytes.
constexpr size_t kMaxNameInKey = 256;
// An address is at most 45 bytes as text; anything longer is cut.
constexpr size_t kMaxAddrInKey = 64;
constexpr auto kIdleForget = std::chrono::hours(24);

// Hashing bounds the key's size whatever the request carried; shorter names stay readable.
std::string boundedName(std::string name) {
  if (name.size() > kMaxNameInKey) name = "sha256:" + HashToken(name);
  return name;
}

std::string accountKey(std::string_view username) {
  return boundedName(FoldName(TrimSpace(username)));
}

}  // namespace

// The key pairs the client with the trimmed, folded name, so a lockout holds only for that name
// from that client.
std::string LoginLimiter::signInKey(std::string_view ip, std::string_view username) {
  std::string name = boundedName(FoldName(TrimSpace(username)));
  std::string k = panel::clientKey(ip);
  k.reserve(k.size() + 1 + name.size());
  k.append("|").append(name);
  return k;
}

std::string LoginLimiter::userKey(std::string_view user_id) {
  return "user:" + boundedName(std::string(user_id));
}

// Unknown keys get the default Verdict. Otherwise the key is allowed when it was never locked or
// its lock has ended, and the Verdict carries the lock's end either way.
LoginLimiter::Verdict LoginLimiter::allowed(std::string_view key) const {
  Time now = clock_.Now();
  MutexLock lock(mu_);
  auto it = attempts_.find(std::string(key));
  if (it == attempts_.end()) return {};
  const Time& until = it->second.locked_until;
  return {until, until.IsZero() || !now.Before(until)};
}

void LoginLimiter::fail(std::string_view key) {
  Time now = clock_.Now();
  MutexLock lock(mu_);
  Attempt& a = attempts_[std::string(key)];
  a.count++;
  a.last_failure = now;
  // The first three failures are free. The 4th locks for 30 s, the 5th for 60 s, and so on, with
  // the 9th and later each locking for 960 s from that failure.
  if (a.count > kFreeFailures) {
    int64_t doublings = std::min(a.count - kFreeFailures - 1, kMaxDoublings);
    a.locked_until = now.Add(kBaseLock * (int64_t{1} << doublings));
  }
  // Runs only past the cap, and capLocked then trims well below it.
  if (attempts_.size() > kMaxEntries) capLocked(now);
}

void LoginLimiter::success(std::string_view key) {
  MutexLock lock(mu_);
  attempts_.erase(std::string(key));
}

LoginLimiter::Verdict LoginLimiter::secondFactorAllowed(std::string_view username) const {
  Time now = clock_.Now();
  MutexLock lock(mu_);
  auto it = code_budgets_.find(accountKey(username));
  if (it == code_budgets_.end()) return {};
  const Time end = it->second.start.Add(kSecondFactorWindow);
  // A name is blocked only when its failures have reached the budget and its window has not ended;
  // the Verdict then carries that end.
  if (it->second.failures < kSecondFactorBudget || !now.Before(end)) return {};
  return {end, false};
}

bool LoginLimiter::secondFactorFailed(std::string_view username) {
  Time now = clock_.Now();
  MutexLock lock(mu_);
  // Bounded like the attempts: past the cap, the oldest windows go first.
  if (code_budgets_.size() >= kMaxEntries) {
    std::erase_if(code_budgets_, [&](const auto& kv) {
      return !now.Before(kv.second.start.Add(kSecondFactorWindow));
    });
  }
  CodeBudget& b = code_budgets_[accountKey(username)];
  // A first failure, or one after the window ended, starts a new window at now.
  if (b.failures == 0 || !now.Before(b.start.Add(kSecondFactorWindow))) {
    b.start = now;
    b.failures = 0;
  }
  // True only for the failure that reaches the budget, so the caller reacts once per window, not
  // on every failure after it.
  return ++b.failures == kSecondFactorBudget;
}

bool LoginLimiter::failureLogOpen(std::string_view ip) const {
  Time now = clock_.Now();
  std::string k = panel::clientKey(ip);
  MutexLock lock(mu_);
  // The overall limit is checked first and applies to every address.
  if (overall_.logged >= kLoggedFailuresOverall && now.Before(overall_.start.Add(kLogWindow))) {
    return false;
  }
  auto it = log_windows_.find(k);
  // An address not yet tracked may be logged only while there is room to track it.
  if (it == log_windows_.end()) return log_windows_.size() < kMaxEntries;
  const LogWindow& w = it->second;
  return w.logged < kLoggedFailuresPerWindow || !now.Before(w.start.Add(kLogWindow));
}

void LoginLimiter::failureLogged(std::string_view ip) {
  Time now = clock_.Now();
  std::string k = panel::clientKey(ip);
  MutexLock lock(mu_);
  // The overall window restarts on its first entry or once it has ended, the same rule each
  // address's window follows below.
  if (overall_.logged == 0 || !now.Before(overall_.start.Add(kLogWindow))) {
    overall_.start = now;
    overall_.logged = 0;
  }
  ++overall_.logged;
  // Past the cap of addresses nothing new is tracked (failureLogOpen then
  // answers false for new ones until Prune makes room).
  if (log_windows_.size() >= kMaxEntries && !log_windows_.contains(k)) return;
  LogWindow& w = log_windows_[k];
  if (w.logged == 0 || !now.Before(w.start.Add(kLogWindow))) {
    w.start = now;
    w.logged = 0;
  }
  ++w.logged;
}

size_t LoginLimiter::Prune() {
  Time now = clock_.Now();
  Time cutoff = now.Add(-std::chrono::duration_cast<Duration>(kIdleForget));
  Time window_cutoff = now.Add(-std::chrono::duration_cast<Duration>(kLogWindow));
  MutexLock lock(mu_);
  // An attempt entry goes once its last failure is at least 24 hours old and any lock has ended.
  // The return counts only these.
  size_t dropped = std::erase_if(attempts_, [&](const auto& kv) {
    return !kv.second.last_failure.After(cutoff) && !kv.second.locked_until.After(now);
  });
  std::erase_if(log_windows_,
                [&](const auto& kv) { return !kv.second.start.After(window_cutoff); });
  std::erase_if(code_budgets_, [&](const auto& kv) {
    return !now.Before(kv.second.start.Add(kSecondFactorWindow));
  });
  return dropped;
}

void LoginLimiter::capLocked(const Time& now) {
  // Drop down to nine tenths of the cap, so this runs once per many
  // failures: unlocked entries by age first, then any by age.
  const size_t target = kMaxEntries / 10 * 9;
  // Tuples order false before true, then older last_failure first, so nth_element puts the
  // unlocked, oldest entries in the first excess places.
  std::vector<std::tuple<bool, Time, std::string>> order;  // locked ones sort last
  order.reserve(attempts_.size());
  for (const auto& [k, a] : attempts_)
    order.emplace_back(a.locked_until.After(now), a.last_failure, k);
  // Only called with more than kMaxEntries entries, so excess is above zero.
  size_t excess = order.size() - target;
  std::nth_element(order.begin(), order.begin() + static_cast<long>(excess), order.end());
  for (size_t i = 0; i < excess; ++i) attempts_.erase(std::get<2>(order[i]));
}

size_t LoginLimiter::size() const {
  MutexLock lock(mu_);
  return attempts_.size();
}

}  // namespace fm::panel
