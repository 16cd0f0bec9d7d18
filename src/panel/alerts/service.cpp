/*
 * Wires the alert dispatcher to the store and runs the periodic check. The constructor loads the
 * stored channel settings into the dispatcher and installs a notice sink that turns every batch of
 * store notices into enqueued alerts. Start runs the dispatcher and a checker thread that calls
 * Check, then waits check_interval or until stopped. Stop wakes and joins that thread before
 * stopping the dispatcher, and the destructor stops everything before removing the sink.
 */
#include "panel/alerts/service.h"

#include "common/log.h"
#include "panel/store/quotas.h"
#include "panel/store/settings.h"
#include "panel/store/store.h"
#include "panel/store/user_limits.h"

namespace fm::panel::alerts {

// watch_start_ records when watching began and is handed to every liveness check.
AlertService::AlertService(Store& store, const Clock& clock, ServiceOptions options)
    : store_(store),
      clock_(clock),
      opts_(std::move(options)),
      dispatcher_(store, clock, opts_.dispatcher),
      watch_start_(clock.Now()) {
  // With no stored setting the dispatcher keeps its defaults; an unreadable one decodes to default
  // settings.
  if (auto text = Setting(store_, std::string(kSettingsKey))) {
    dispatcher_.SetSettings(DecodeSettings(*text));
  }
  store_.SetNoticeSink([this](std::vector<StoreNotice> notices) {
    for (const StoreNotice& n : notices) dispatcher_.Enqueue(FromNotice(n));
  });
}

// Stopping first ends the checker; the sink is cleared afterwards so the store no longer calls
// into this object.
AlertService::~AlertService() {
  Stop();
  store_.SetNoticeSink(nullptr);
}

void AlertService::Check() {
  (void)CheckNodeLiveness(store_, watch_start_, opts_.offline_after);
  if (auto st = ResetDueQuotas(store_); !st) {
    Logf("alerts: quota period check: %s", st.error().message().c_str());
  }
  if (auto st = SweepUserLimits(store_); !st) {
    Logf("alerts: user limits check: %s", st.error().message().c_str());
  }
}

void AlertService::Start() {
  dispatcher_.Start();
  std::lock_guard lock(mu_);
  // A second Start while the checker runs returns here, after the dispatcher's Start has already
  // been called again.
  if (checker_.joinable()) return;
  stopping_ = false;
  checker_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      // The lock is released around Check so Stop can set the flag without waiting for a slow
      // check.
      lock.unlock();
      Check();
      lock.lock();
      // The predicate covers spurious wakeups and a stop that came before the wait began.
      cv_.wait_for(lock, opts_.check_interval, [this] { return stopping_; });
    }
  });
}

void AlertService::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // joinable lets Stop run twice, or without a Start, as from the destructor.
  if (checker_.joinable()) checker_.join();
  dispatcher_.Stop();
}

}  // namespace fm::panel::alerts
