// Delivers alerts to the configured channels from one thread of its own, so
// that no heartbeat or HTTP request ever waits for a receiver. The queue is
// bounded: when it is full the oldest undelivered alert is dropped with a
// log line. A failed attempt is retried with doubling delays (5 s, 10 s,
// 20 s, ...) until 10 minutes after the alert was queued; each delivery's
// final outcome is recorded as an audit event ("alert.sent" or
// "alert.failed"). Secrets never appear in events or log lines.
//
// Thread-safe: Enqueue and SetSettings may be called from any thread; the
// store lock is never held while calling in, and the dispatcher never holds
// its own lock while it sends or records.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/time.h"
#include "panel/alerts/message.h"
#include "panel/alerts/settings.h"

namespace fm::panel {
class Store;
}

namespace fm::panel::alerts {

struct DispatcherOptions {
  size_t max_queue = 256;                     // undelivered deliveries kept
  Duration attempt_timeout = seconds(10);     // one attempt, connect included
  Duration first_retry = seconds(5);          // doubled after every failure
  Duration retry_window = minutes(10);        // no attempt later than this after queueing
  Duration idle_poll = milliseconds(1000);    // longest sleep between checks of the clock
  std::function<void(std::string_view)> log;  // nullptr: the process logger
  // Deliveries to loopback and link-local addresses (and saving URLs that
  // name them) are refused unless this is set: for tests whose receivers
  // listen on loopback.
  bool allow_local_destinations = false;
};

// The outcome of one attempt on one channel.
struct ChannelResult {
  std::string channel;  // "webhook" or "telegram"
  bool ok = false;
  int status = 0;
  std::string error;
};

class Dispatcher {
 public:
  Dispatcher(Store& store, const Clock& clock, DispatcherOptions options = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void SetSettings(AlertSettings s);
  AlertSettings Settings() const;
  bool AllowsLocalDestinations() const { return opts_.allow_local_destinations; }

  // Queues one delivery of a per enabled channel. Never blocks on I/O.
  void Enqueue(const Alert& a);

  // Starts and stops the delivery thread. Deliveries still queued at Stop
  // are dropped (they live in memory only).
  void Start();
  void Stop();
  // Makes the thread look at the clock again (tests that move a FakeClock).
  void Wake();

  // Without the thread: makes every attempt that is due now on the caller's
  // thread. Returns the number of attempts made.
  int RunDue();
  // Deliveries queued and not finished (in flight ones included).
  size_t Pending() const;

  // Sends a to every enabled channel at once, on the caller's thread, one
  // attempt each (both channels side by side), records "alert.test" and
  // returns the results; empty when no channel is enabled.
  std::vector<ChannelResult> SendNow(const Alert& a);

 private:
  struct Delivery {
    Alert alert;
    std::string channel;
    int attempts = 0;
    Time queued_at;
    Time next_at;
  };

  void run();
  // Takes the earliest due delivery out of the queue; false when none.
  bool takeDueLocked(Time now, Delivery& out);
  void pushLocked(Delivery d);
  ChannelResult attempt(const Alert& a, const std::string& channel, const AlertSettings& s) const;
  void finish(Delivery d, const ChannelResult& r);
  void log(const std::string& line) const;

  Store& store_;
  const Clock& clock_;
  DispatcherOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  AlertSettings settings_;
  std::deque<Delivery> queue_;  // in queueing order, oldest first
  size_t in_flight_ = 0;
  bool stopping_ = false;
  bool woken_ = false;
  std::thread thread_;
};

// When to make the next attempt after failed_attempts failed ones, or nullopt
// when it would come later than window after queueing (the last attempt is
// then moved to the window's end if that is still ahead).
std::optional<Time> NextAttempt(const Time& queued_at, const Time& now, int failed_attempts,
                                Duration first_retry, Duration window);

// Replaces every occurrence of each non-empty secret in text by "***".
std::string Scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace fm::panel::alerts
