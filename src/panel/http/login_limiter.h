// Sign-in attempt limiter: counts failed logins per client address and user
// name and locks the pair for 30 s after the fourth consecutive failure,
// doubling with every further failure up to 960 s. Thread-safe; its lock is
// held only inside each call and never together with the store's.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/time.h"

namespace fm::panel {

struct loginAttempt {
  int64_t Count = 0;
  Time LockedUntil;  // the zero time: not locked
  Time LastFailure;  // for dropping entries idle for a day
};

class loginLimiter {
 public:
  explicit loginLimiter(const Clock& clock) : clock_(clock) {}

  struct Verdict {
    Time locked_until;  // the key's lock end (zero when never locked)
    bool allowed = true;
  };

  // Whether the pair may try now; changes nothing.
  Verdict allowed(std::string_view ip, std::string_view username) const;
  // One more failure; from the fourth on the pair is locked again.
  void fail(std::string_view ip, std::string_view username);
  // Forgets the pair.
  void success(std::string_view ip, std::string_view username);

  // The map key: ip, "|" and the trimmed name folded to one letter case
  // (long names by their SHA-256, so a key stays small).
  static std::string key(std::string_view ip, std::string_view username);

  size_t size() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, loginAttempt> attempts_;
};

}  // namespace fm::panel
