#include <string>

#include "panel/store/store.h"

namespace fm::panel {
namespace {

constexpr auto kNonceRetention = seconds(900);
constexpr auto kClockWindow = seconds(300);

}  // namespace

bool Store::AcceptNonce(const std::string& node_id, const std::string& nonce,
                        int64_t request_unix) {
  if (nonce.empty() || node_id.empty()) return false;
  std::lock_guard lock(mu_);
  const Time now = clock_.Now();
  std::erase_if(data_.seen_nonces,
                [&](const auto& kv) { return now.Sub(kv.second) > kNonceRetention; });

  std::string key = node_id + "|" + nonce;
  if (data_.seen_nonces.contains(key)) return false;

  // Sub saturates, so any int64 request time compares correctly.
  const Duration skew = now.Sub(Time::FromUnix(request_unix));
  if (skew > kClockWindow || skew < -kClockWindow) return false;

  data_.seen_nonces.emplace(std::move(key), now);
  (void)saveLocked();  // a failed save keeps the nonce in memory; the next save writes it
  return true;
}

}  // namespace fm::panel
