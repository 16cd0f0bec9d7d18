/*
 * Queues alert deliveries per channel, sends each as a JSON POST and retries failures until a
 * deadline. Enqueue adds one Delivery per enabled channel under mu_. Either the background thread
 * (run) or a caller of RunDue then takes the earliest due delivery with takeDueLocked, copies the
 * settings, releases the lock, sends through attempt and passes the result to finish. finish
 * either requeues the delivery at NextAttempt's time or records the final event. in_flight_ counts
 * deliveries taken but not finished, so Pending covers both. SendNow bypasses the queue.
 */
#include "panel/alerts/dispatcher.h"

#include <algorithm>
#include <future>

#include "common/crypto.h"
#include "common/destination_check.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/records.h"
#include "panel/store/events.h"
#include "panel/store/store.h"

namespace fm::panel::alerts {

std::optional<Time> NextAttempt(const Time& queued_at, const Time& now, int failed_attempts,
                                Duration first_retry, Duration window) {
  const Time deadline = queued_at.Add(window);
  Duration delay = first_retry;
  // The delay is first_retry doubled failed_attempts-1 times: with 5 s, three failures give 20 s.
  // Doubling stops once the delay reaches window, since anything longer already passes the
  // deadline.
  for (int i = 1; i < failed_attempts && delay < window; ++i) delay *= 2;
  const Time next = now.Add(delay);
  if (next <= deadline) return next;
  // An attempt that would fall past the deadline is moved back to it, so one last try happens at
  // queued_at+window. After that, nullopt ends the retries.
  if (now < deadline) return deadline;
  return std::nullopt;
}

namespace {

// The first 64 KiB of an answer are kept; channels answer far less.
constexpr size_t kMaxAnswer = 64 * 1024;

// One POST of a JSON body on one channel: ok for a 2xx answer; otherwise
// the transport error, a redirect (never followed) or the status.
// Unless allow_local, the destination is resolved and checked first and the
// connection pinned to the addresses checked (HttpClientOptions).
void postJSON(const std::string& url, const std::string& body, HttpHeaders headers,
              Duration timeout, bool allow_local, ChannelResult& r) {
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  HttpClientOptions options;
  options.timeout = timeout;
  options.max_body = kMaxAnswer;
  options.user_agent = "FerryMesh-panel/" + std::string(kVersion);
  // Unless local destinations are allowed, the client checks each resolved address with
  // DestinationAddressProblem before connecting.
  if (!allow_local) options.refuse_address = DestinationAddressProblem;
  HttpClient client(std::move(options));
  auto reply = client.Post(url, body, headers);
  if (!reply) {
    r.error = reply.error().message();
    return;
  }
  r.status = static_cast<int>(reply->status);
  // A read error after the status line still counts as failure, but the status is kept for the
  // record.
  if (!reply->read_error.empty()) {
    r.error = reply->read_error;
  } else if (reply->status >= 300 && reply->status < 400) {
    r.error = "redirect not followed (HTTP " + std::to_string(reply->status) + ")";
  } else if (reply->status < 200 || reply->status >= 300) {
    r.error = "HTTP " + std::to_string(reply->status);
  } else {
    r.ok = true;
  }
}

}  // namespace

std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    // An empty secret is skipped because find of "" matches at every position, and inserting "***"
    // there would never end.
    if (s.empty()) continue;
    // The search resumes just past the inserted "***", so replacement text is never rescanned:
    // secret "ab" in "xabab" yields "x******".
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) {
      text.replace(at, s.size(), "***");
    }
  }
  return text;
}

Dispatcher::Dispatcher(Store& store, const Clock& clock, DispatcherOptions options)
    : store_(store), clock_(clock), opts_(std::move(options)) {}

Dispatcher::~Dispatcher() { Stop(); }

void Dispatcher::SetSettings(AlertSettings s) {
  std::lock_guard lock(mu_);
  settings_ = std::move(s);
}

AlertSettings Dispatcher::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Dispatcher::Enqueue(const Alert& a) {
  {
    std::lock_guard lock(mu_);
    const Time now = clock_.Now();
    // Both deliveries share one now as queued_at and next_at, so they are due at once.
    auto add = [&](const char* channel) { pushLocked(Delivery{a, channel, 0, now, now}); };
    if (settings_.webhook_enabled) add("webhook");
    if (settings_.telegram_enabled) add("telegram");
  }
  cv_.notify_all();
}

void Dispatcher::pushLocked(Delivery d) {
  // Evicts from the front, which holds the earliest pushed (requeued retries go to the back). With
  // max_queue 0 the queue is emptied and d is dropped too.
  while (!queue_.empty() && queue_.size() >= opts_.max_queue) {
    const Delivery& old = queue_.front();
    log("alerts: queue full (" + std::to_string(opts_.max_queue) +
        "), dropped the oldest undelivered alert " + old.alert.event + " " + old.alert.id + " (" +
        old.channel + ")");
    queue_.pop_front();
  }
  if (opts_.max_queue > 0) queue_.push_back(std::move(d));
}

bool Dispatcher::takeDueLocked(Time now, Delivery& out) {
  auto best = queue_.end();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    // A linear scan picks the smallest next_at not after now. Because < is strict, a tie keeps the
    // earlier entry in the queue.
    if (it->next_at <= now && (best == queue_.end() || it->next_at < best->next_at)) best = it;
  }
  if (best == queue_.end()) return false;
  out = std::move(*best);
  queue_.erase(best);
  // The delivery is counted as in flight before the lock is released, so Pending never misses it
  // between the queue and finish.
  ++in_flight_;
  return true;
}

ChannelResult Dispatcher::attempt(const Alert& a, const std::string& channel,
                                  const AlertSettings& s) const {
  ChannelResult r;
  r.channel = channel;
  if (channel == "webhook") {
    if (!s.webhook_enabled || s.webhook_url.empty()) {
      r.error = "channel disabled";
      return r;
    }
    const std::string body = WebhookBody(a);
    std::vector<std::pair<std::string, std::string>> headers = {{"X-FerryMesh-Event", a.event},
                                                                {"X-FerryMesh-Delivery", a.id}};
    if (!s.webhook_secret.empty()) {
      // The signature is HMAC-SHA256 over the exact body sent, hex-encoded, so a receiver holding
      // the secret can recompute it.
      headers.emplace_back("X-FerryMesh-Signature",
                           "sha256=" + HMACSHA256Hex(s.webhook_secret, body));
    }
    postJSON(s.webhook_url, body, std::move(headers), opts_.attempt_timeout,
             opts_.allow_local_destinations, r);
  } else {
    if (!s.telegram_enabled || s.telegram_bot_token.empty()) {
      r.error = "channel disabled";
      return r;
    }
    const std::string url = s.telegramBase() + "/bot" + s.telegram_bot_token + "/sendMessage";
    postJSON(url, TelegramBody(a, s.telegram_chat_id), {}, opts_.attempt_timeout,
             opts_.allow_local_destinations, r);
  }
  // Both secrets are replaced in the error text before it reaches log lines or events.
  r.error = Scrub(r.error, {s.webhook_secret, s.telegram_bot_token});
  return r;
}

void Dispatcher::finish(Delivery d, const ChannelResult& r) {
  const Time now = clock_.Now();
  std::string subject = d.alert.event;
  if (!d.alert.node_id.empty()) subject += " node:" + d.alert.node_id;
  if (!d.alert.rule_id.empty()) subject += " rule:" + d.alert.rule_id;
  subject += " (" + d.alert.id + ")";
  const std::string tries =
      std::to_string(d.attempts) + (d.attempts == 1 ? " attempt" : " attempts");
  if (r.ok) {
    (void)RecordEvent(store_, "alert.sent", "alert:" + d.channel,
                      subject + ": delivered, HTTP " + std::to_string(r.status) + ", " + tries);
  } else if (auto next =
                 NextAttempt(d.queued_at, now, d.attempts, opts_.first_retry, opts_.retry_window);
             next && r.error != "channel disabled") {
    // "channel disabled" is never retried: the settings refused the send, not the receiver.
    log("alerts: " + d.channel + " delivery of " + subject + " failed (" + r.error + "), retrying");
    d.next_at = *next;
    // The lock is held only for the requeue; sending and RecordEvent run unlocked.
    std::lock_guard lock(mu_);
    pushLocked(std::move(d));
  } else {
    log("alerts: " + d.channel + " delivery of " + subject + " failed for good: " + r.error);
    (void)RecordEvent(store_, "alert.failed", "alert:" + d.channel,
                      subject + ": not delivered after " + tries + ": " + r.error);
  }
  {
    std::lock_guard lock(mu_);
    // in_flight_ drops only after any requeue, so Pending never reads zero while a retry is
    // pending.
    --in_flight_;
  }
  cv_.notify_all();
}

int Dispatcher::RunDue() {
  int n = 0;
  for (;;) {
    Delivery d;
    AlertSettings s;
    {
      std::lock_guard lock(mu_);
      // The settings are copied under the same lock that takes the delivery, so the attempt sees
      // one snapshot even if SetSettings runs meanwhile.
      if (!takeDueLocked(clock_.Now(), d)) return n;
      s = settings_;
    }
    // The count rises before sending, so finish sees 1 after a first failed try and NextAttempt
    // uses first_retry unchanged.
    ++d.attempts;
    ++n;
    ChannelResult r = attempt(d.alert, d.channel, s);
    finish(std::move(d), r);
  }
}

void Dispatcher::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    Delivery d;
    if (takeDueLocked(clock_.Now(), d)) {
      AlertSettings s = settings_;
      // The lock is released during the send so Enqueue, SetSettings and Pending are not blocked
      // by I/O.
      lock.unlock();
      ++d.attempts;
      ChannelResult r = attempt(d.alert, d.channel, s);
      finish(std::move(d), r);
      lock.lock();
      continue;
    }
    Duration wait = opts_.idle_poll;
    const Time now = clock_.Now();
    // The thread sleeps until the earliest next_at but never longer than idle_poll. An overdue
    // entry gives a negative wait, which is raised to 1 ms below.
    for (const Delivery& q : queue_) wait = std::min(wait, q.next_at.Sub(now));
    // woken_ is cleared before waiting, so only a Wake or Stop after this point ends the wait
    // early.
    woken_ = false;
    cv_.wait_for(lock, std::max(wait, Duration(milliseconds(1))),
                 [this] { return stopping_ || woken_; });
  }
}

void Dispatcher::Start() {
  std::lock_guard lock(mu_);
  // A Start while the thread is already running is ignored.
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
}

void Dispatcher::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  // The join happens outside mu_, because run must reacquire mu_ to see stopping_ and return.
  if (thread_.joinable()) thread_.join();
}

void Dispatcher::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

size_t Dispatcher::Pending() const {
  std::lock_guard lock(mu_);
  return queue_.size() + in_flight_;
}

std::vector<ChannelResult> Dispatcher::SendNow(const Alert& a) {
  const AlertSettings s = Settings();
  std::vector<std::future<ChannelResult>> running;
  if (s.webhook_enabled) {
    // Each task captures a and s by reference. Both futures are drained with get before returning,
    // so the references outlive the tasks.
    running.push_back(std::async(std::launch::async, [&] { return attempt(a, "webhook", s); }));
  }
  if (s.telegram_enabled) {
    running.push_back(std::async(std::launch::async, [&] { return attempt(a, "telegram", s); }));
  }
  std::vector<ChannelResult> out;
  for (auto& f : running) out.push_back(f.get());
  // Events are recorded only after every attempt has finished, in the order the channels were
  // started.
  for (const ChannelResult& r : out) {
    (void)RecordEvent(store_, "alert.test", "alert:" + r.channel,
                      r.ok ? "test message delivered, HTTP " + std::to_string(r.status)
                           : "test message not delivered: " + r.error);
  }
  return out;
}

void Dispatcher::log(const std::string& line) const {
  // A log callback in the options replaces the process logger entirely.
  if (opts_.log) {
    opts_.log(line);
  } else {
    LogLine(line);
  }
}

}  // namespace fm::panel::alerts
