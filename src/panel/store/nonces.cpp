#include <string>

#include "panel/store/store.h"

namespace fm::panel {
namespace {

__extension__ typedef __int128 Int128;

constexpr int64_t kNonceRetentionSeconds = 900;
constexpr int64_t kClockWindowSeconds = 300;

// a - b in nanoseconds, without overflow for any pair of instants.
Int128 diffNanos(const Time& a, const Time& b) {
  return (static_cast<Int128>(a.Unix()) - b.Unix()) * 1'000'000'000 +
         (a.Nanosecond() - b.Nanosecond());
}

}  // namespace

bool Store::AcceptNonce(const std::string& node_id, const std::string& nonce,
                        int64_t request_unix) {
  if (nonce.empty() || node_id.empty()) return false;
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  constexpr Int128 kRetention = static_cast<Int128>(kNonceRetentionSeconds) * 1'000'000'000;
  std::erase_if(data_.seen_nonces,
                [&](const auto& kv) { return diffNanos(now, kv.second) > kRetention; });

  std::string key = node_id + "|" + nonce;
  if (data_.seen_nonces.contains(key)) return false;

  // The request time in nanoseconds against now, exact for every int64 second.
  const Int128 req_ns = static_cast<Int128>(request_unix) * 1'000'000'000;
  const Int128 now_ns = static_cast<Int128>(now.Unix()) * 1'000'000'000 + now.Nanosecond();
  constexpr Int128 kWindow = static_cast<Int128>(kClockWindowSeconds) * 1'000'000'000;
  if (now_ns - req_ns > kWindow || req_ns - now_ns > kWindow) return false;

  data_.seen_nonces.emplace(std::move(key), now);
  (void)saveLocked();  // a failed save keeps the nonce in memory; the next save writes it
  return true;
}

}  // namespace fm::panel
