#include <string>

#include "panel/store/schema.h"
#include "panel/store/store.h"

namespace fm::panel {
namespace {

constexpr auto kNonceRetention = seconds(900);
constexpr auto kClockWindow = seconds(300);

}  // namespace

bool Store::AcceptNonce(const std::string& node_id, const std::string& nonce,
                        int64_t request_unix) {
  if (nonce.empty() || node_id.empty()) return false;
  MutexLock lock(mu_);
  const Time now = clock_.Now();
  // The rows wait in pending_ and are committed with the heartbeat that
  // follows, in its transaction; memory refuses a replay at once.
  DocTx tx(doc_);
  // Pruning runs at most once a second (and whenever the clock went back);
  // an entry past retention counts as absent meanwhile. It reads the
  // entries oldest first and stops at the first one still kept.
  if (now.Sub(nonces_pruned_at_) >= seconds(1) || now < nonces_pruned_at_) {
    std::vector<std::string> old;
    for (const auto& [at, keys] : doc_.nonces_by_time.groups()) {
      if (now.Sub(at) <= kNonceRetention) break;
      old.insert(old.end(), keys.begin(), keys.end());
    }
    for (const auto& k : old) tx.Erase(data_.seen_nonces, schema::kSeenNonces, k);
    nonces_pruned_at_ = now;
  }

  std::string key = node_id + "|" + nonce;
  auto seen = data_.seen_nonces.find(key);
  bool ok = seen == data_.seen_nonces.end() || now.Sub(seen->second) > kNonceRetention;
  // Sub saturates, so any int64 request time compares correctly.
  const Duration skew = now.Sub(Time::FromUnix(request_unix));
  if (skew > kClockWindow || skew < -kClockWindow) ok = false;
  if (ok) tx.Put(data_.seen_nonces, schema::kSeenNonces, key, now);
  pending_.Append(std::move(tx.changes()));
  tx.Done();
  return ok;
}

}  // namespace fm::panel
