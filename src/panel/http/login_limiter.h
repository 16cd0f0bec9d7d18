// Attempt limiter for password checks: counts consecutive failures per key
// and locks the key for 30 s after the fourth, doubling with every further
// failure up to 960 s. Sign-in keys are the client (an IPv6 client by its
// /64, which one subscriber commonly holds whole) and the user name;
// password re-checks behind a session (second-factor setup and disable) are
// keyed by the user. Apart from that, each account has a budget of wrong
// second-factor codes over all addresses together (someone who knows the
// password must not guess codes from many addresses). It also throttles how
// many failures per client address reach the event log.
//
// Memory stays bounded: keys are capped in length, entries idle for a day
// are dropped by Prune (run on a timer by the owner), and above kMaxEntries
// the oldest unlocked entries go first.
//
// Thread-safe; its lock is held only inside each call and never together
// with the store's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/mutex.h"
#include "common/time.h"

namespace fm::panel {

class LoginLimiter {
 public:
  // Entries kept at most; beyond it the oldest ones without a running lock
  // are dropped (then, if need be, the oldest of all).
  static constexpr size_t kMaxEntries = 50000;
  // Failure events recorded per client address and window; later failures
  // in the window are counted by the limiter but not written to the log.
  static constexpr int kLoggedFailuresPerWindow = 5;
  static constexpr auto kLogWindow = std::chrono::minutes(10);
  // Failure events recorded per window over all addresses together: a
  // flood from ever new addresses must neither force a store commit per
  // attempt nor push every other event out of the capped log.
  static constexpr int kLoggedFailuresOverall = 100;

  // Wrong second-factor codes per account and window, over all addresses;
  // once spent, the account's sign-ins are refused until the window ends.
  static constexpr int kSecondFactorBudget = 10;
  static constexpr auto kSecondFactorWindow = std::chrono::minutes(15);

  explicit LoginLimiter(const Clock& clock) : clock_(clock) {}

  struct Verdict {
    Time locked_until;  // the key's lock end (zero when never locked)
    bool allowed = true;
  };

  // Whether the key may try now; changes nothing.
  Verdict allowed(std::string_view key) const EXCLUDES(mu_);
  // One more failure; from the fourth on the key is locked again.
  void fail(std::string_view key);
  // Forgets the key.
  void success(std::string_view key);

  // Whether the account (its user name) may still try a second-factor code;
  // when not, locked_until is the end of its window. Changes nothing.
  Verdict secondFactorAllowed(std::string_view username) const EXCLUDES(mu_);
  // One more wrong code for the account; true when this one spent the
  // budget (once per window: the caller records and announces it).
  bool secondFactorFailed(std::string_view username) EXCLUDES(mu_);

  // Whether a failed sign-in from this client address should be recorded in
  // the event log now: the first kLoggedFailuresPerWindow of each window
  // are, as long as the first kLoggedFailuresOverall of the window over all
  // addresses are not yet written. Asked before the check; failureLogged
  // counts one that was written.
  // (Concurrent checks of one address may overshoot by the few that the
  // concurrency cap lets through.)
  bool failureLogOpen(std::string_view ip) const;
  void failureLogged(std::string_view ip);

  // Drops entries whose last failure is a day old or older, and failure-log
  // windows that have ended. Returns how many entries were dropped.
  size_t Prune();

  // A sign-in key: the client (clientKey in helpers.h), "|" and the trimmed name folded
  // to one letter case (names over 256 bytes by their SHA-256).
  static std::string signInKey(std::string_view ip, std::string_view username);
  // A password re-check key: "user:" and the user id (bounded the same way).
  static std::string userKey(std::string_view user_id);

  size_t size() const;

 private:
  struct Attempt {
    int64_t count = 0;
    Time locked_until;  // the zero time: not locked
    Time last_failure;
  };
  struct LogWindow {
    Time start;
    int logged = 0;
  };
  struct CodeBudget {
    Time start;  // of the window
    int failures = 0;
  };
  void capLocked(const Time& now) REQUIRES(mu_);

  const Clock& clock_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Attempt> attempts_ GUARDED_BY(mu_);
  std::unordered_map<std::string, LogWindow> log_windows_ GUARDED_BY(mu_);
  LogWindow overall_ GUARDED_BY(mu_);  // every address together
  std::unordered_map<std::string, CodeBudget> code_budgets_ GUARDED_BY(mu_);  // folded name
};

}  // namespace fm::panel
