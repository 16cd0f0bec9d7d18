/*
 * Checks whether targets answer and keeps a healthy-or-down state for each. observeCheck is the
 * pure state machine, SocketProber runs TCP connects and UDP probes over non-blocking sockets
 * watched by one epoll set, and HealthChecker schedules them. A Step picks due entries under mu_
 * and gives each a fresh flight id mapped in flights_. It then runs the prober without the lock
 * and retakes the lock to feed each outcome back to its entry through observeCheck. run repeats
 * Step and calls on_change after a round that changed something.
 */
#include "agent/nft/health_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fm::nft {

// Each field is defaulted on its own: {interval 0, timeout 500, rise -1, fall 3} keeps timeout and
// fall and takes interval and rise from kHealthCheckDefault.
HealthCheck effectiveHealthCheck(const HealthCheck& check) {
  HealthCheck out = check;
  if (out.interval_s <= 0) out.interval_s = kHealthCheckDefault.interval_s;
  if (out.timeout_ms <= 0) out.timeout_ms = kHealthCheckDefault.timeout_ms;
  if (out.rise <= 0) out.rise = kHealthCheckDefault.rise;
  if (out.fall <= 0) out.fall = kHealthCheckDefault.fall;
  return out;
}

bool observeCheck(TargetHealth& health, bool pass, std::string_view error, int64_t rise,
                  int64_t fall, Time at) {
  // With rise 2 a down target needs two passes in a row: the first leaves passes at 1 and returns
  // false, the second flips it to healthy and returns true. Any pass clears fails, any failure
  // clears passes.
  if (pass) {
    health.fails = 0;
    if (health.healthy) return false;
    if (++health.passes < rise) return false;
    health.healthy = true;
    health.passes = 0;
    health.error.clear();
    health.since = at;
    return true;
  }
  health.passes = 0;
  // Already down: the failure only refreshes the error text.
  if (!health.healthy) {
    health.error = std::string(error);
    return false;
  }
  // With fall 3 the third failure in a row marks the target down.
  if (++health.fails < fall) return false;
  health.healthy = false;
  health.fails = 0;
  health.error = std::string(error);
  health.since = at;
  return true;
}

namespace {

// strerror's text with its first letter in lower case, as other messages.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string failureText(bool udp, int err) {
  // On a connected UDP socket an ICMP port unreachable comes back as ECONNREFUSED.
  if (udp && err == ECONNREFUSED) return "udp port unreachable";
  std::string out = udp ? "udp check failed: " : "tcp connect failed: ";
  out += errnoText(err);
  return out;
}

}  // namespace

// If epoll_create1 fails, epoll_ stays negative, and a Start that reaches the epoll add then ends
// in an "epoll:" failure outcome.
SocketProber::SocketProber() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {}

SocketProber::~SocketProber() {
  for (const auto& [fd, _] : flights_) close(fd);
  if (epoll_ >= 0) close(epoll_);
}

void SocketProber::Start(uint64_t id, const CheckRequest& request) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
  // IPv4 text is tried first, then IPv6; sockaddr_storage holds either. Text that is neither ends
  // the check at once, queued in ready_ for the next Collect.
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      inet_pton(AF_INET, request.ip.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(request.port));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
             inet_pton(AF_INET6, request.ip.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(request.port));
    len = sizeof(sockaddr_in6);
    family = AF_INET6;
  } else {
    ready_.push_back({id, false, "target address " + request.ip + " is not an IP address"});
    return;
  }
  int type = (request.udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  int fd = socket(family, type, 0);
  if (fd < 0) {
    ready_.push_back({id, false, "socket: " + errnoText(errno)});
    return;
  }
  int64_t ms = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout).count());
  inFlight f{id, fd, request.udp, std::chrono::steady_clock::now() + request.timeout, ms};
  uint32_t events = EPOLLERR;
  // A non-blocking TCP connect normally returns EINPROGRESS and is finished by EPOLLOUT; any other
  // error, and any UDP connect error, ends the check at once. A TCP connect that completes at once
  // passes immediately.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (request.udp || errno != EINPROGRESS) {
      int err = errno;
      close(fd);
      ready_.push_back({id, false, failureText(request.udp, err)});
      return;
    }
    events |= EPOLLOUT;
  } else if (!request.udp) {
    close(fd);
    ready_.push_back({id, true, ""});
    return;
  }
  if (request.udp) {
    // An empty datagram: a closed port answers with an ICMP error, seen as EPOLLERR, while EPOLLIN
    // catches a reply.
    if (send(fd, "", 0, 0) < 0) {
      int err = errno;
      close(fd);
      ready_.push_back({id, false, failureText(true, err)});
      return;
    }
    events |= EPOLLIN;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    close(fd);
    ready_.push_back({id, false, "epoll: " + errnoText(err)});
    return;
  }
  flights_.emplace(fd, f);
}

// An fd not in flights_ is ignored, so a check cannot report twice.
void SocketProber::finish(int fd, bool pass, std::string error, std::vector<CheckOutcome>& out) {
  auto it = flights_.find(fd);
  if (it == flights_.end()) return;
  out.push_back({it->second.id, pass, std::move(error)});
  epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  flights_.erase(it);
}

std::vector<CheckOutcome> SocketProber::Collect(Duration wait) {
  std::vector<CheckOutcome> out = std::move(ready_);
  ready_.clear();
  auto now = std::chrono::steady_clock::now();
  auto until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
  // The wait is cut to the earliest deadline, and to zero when outcomes are already queued. With a
  // wait of 100 ms and a deadline 30 ms away, epoll waits at most 30 ms; ceil keeps it from waking
  // just before the deadline.
  for (const auto& [_, f] : flights_) until = std::min(until, f.deadline);
  if (!out.empty()) until = now;
  int timeout_ms = 0;
  if (until > now) {
    timeout_ms =
        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - now).count());
  }
  epoll_event events[256];
  // At most 256 events per call; the rest stay for the next Collect. On failure n is -1 and only
  // the deadlines below are checked.
  int n = epoll_wait(epoll_, events, 256, timeout_ms);
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    auto it = flights_.find(fd);
    if (it == flights_.end()) continue;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (it->second.udp) {
      if (err != 0) {
        finish(fd, false, failureText(true, err), out);
        continue;
      }
      // An answer: the port is served.
      char buf[1];
      // A datagram back passes; EAGAIN means no data yet, and the check stays in flight until an
      // error or its deadline.
      ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        finish(fd, false, failureText(true, errno), out);
      } else if (got >= 0) {
        finish(fd, true, "", out);
      }
      continue;
    }
    if (err != 0) {
      finish(fd, false, failureText(false, err), out);
    } else if (events[i].events & EPOLLOUT) {
      finish(fd, true, "", out);
    }
  }
  // Deadlines: a TCP connect not made in time failed; a UDP datagram
  // without an ICMP error in time passed.
  now = std::chrono::steady_clock::now();
  // The fds are gathered first because finish erases from flights_.
  std::vector<int> expired;
  for (const auto& [fd, f] : flights_) {
    if (f.deadline <= now) expired.push_back(fd);
  }
  for (int fd : expired) {
    const inFlight& f = flights_.at(fd);
    if (f.udp) {
      finish(fd, true, "", out);
    } else {
      finish(fd, false, "tcp connect timed out after " + std::to_string(f.timeout_ms) + " ms", out);
    }
  }
  return out;
}

HealthChecker::HealthChecker(const Clock& clock, std::shared_ptr<CheckProber> prober,
                             std::function<void()> on_change, size_t max_in_flight)
    : clock_(clock),
      prober_(std::move(prober)),
      on_change_(std::move(on_change)),
      max_in_flight_(std::max<size_t>(1, max_in_flight)) {}

HealthChecker::~HealthChecker() {
  {
    MutexLock lock(mu_);
    // The thread sees stop_ at the top of its loop, so the join waits for the Step in progress.
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

bool HealthChecker::sameTarget(const CheckedTarget& a, const CheckedTarget& b) {
  return a.host == b.host && a.port == b.port && a.ip == b.ip && a.udp == b.udp &&
         a.check.interval_s == b.check.interval_s && a.check.timeout_ms == b.check.timeout_ms &&
         a.check.rise == b.check.rise && a.check.fall == b.check.fall;
}

// Targets left out are dropped, and an outcome still in flight for them is discarded in Step. A
// kept entry keeps in_flight and its flight id, so its outcome still applies. Of two targets with
// the same key, emplace keeps the first.
void HealthChecker::SetTargets(std::vector<CheckedTarget> targets) {
  Time now = clock_.Now();
  MutexLock lock(mu_);
  std::map<key, entry> next;
  for (auto& t : targets) {
    key k{t.rule_id, t.index};
    auto old = entries_.find(k);
    if (old != entries_.end() && sameTarget(old->second.target, t)) {
      next.emplace(k, std::move(old->second));
      continue;
    }
    entry e;
    e.target = std::move(t);
    e.health.since = now;
    e.due = now;
    next.emplace(std::move(k), std::move(e));
  }
  entries_ = std::move(next);
}

std::optional<TargetHealth> HealthChecker::Health(const std::string& rule_id, size_t index) const {
  MutexLock lock(mu_);
  auto it = entries_.find(key{rule_id, index});
  if (it == entries_.end()) return std::nullopt;
  return it->second.health;
}

size_t HealthChecker::TargetCount() const {
  MutexLock lock(mu_);
  return entries_.size();
}

bool HealthChecker::Step(Duration wait) {
  std::vector<std::pair<uint64_t, CheckRequest>> starts;
  bool changed = false;
  {
    MutexLock lock(mu_);
    Time now = clock_.Now();
    // Counts checks still out from earlier rounds, so the bound holds across Steps.
    size_t in_flight = flights_.size();
    Time next_due;
    bool any_idle = false;
    for (auto& [k, e] : entries_) {
      if (e.in_flight) continue;
      HealthCheck hc = effectiveHealthCheck(e.target.check);
      // Entries not yet due, or held back by the bound, set the earliest due time used to size the
      // wait.
      if (now.Before(e.due) || in_flight >= max_in_flight_) {
        if (!any_idle || e.due.Before(next_due)) next_due = e.due;
        any_idle = true;
        continue;
      }
      // Due is set when a check starts, so checks run start to start: with a 10 s interval, a
      // check started at t is due again at t + 10 s however long it takes.
      e.due = now.Add(std::chrono::seconds(hc.interval_s));
      // An unresolved target fails at once without the prober and counts towards fall like any
      // other failure.
      if (e.target.ip.empty()) {
        changed |= observeCheck(e.health, false, "target cannot resolve to an IPv4 or IPv6 address",
                                hc.rise, hc.fall, now);
        continue;
      }
      e.in_flight = true;
      // Flight ids come from a counter that starts at 1 and only grows, so an old outcome never
      // matches a newer flight.
      e.flight = next_flight_++;
      flights_.emplace(e.flight, k);
      ++in_flight;
      starts.push_back({e.flight, CheckRequest{e.target.ip, e.target.port, e.target.udp,
                                            std::chrono::milliseconds(hc.timeout_ms)}});
    }
    // This applies only when nothing is out: with a wait of 100 ms and the next check due in 40
    // ms, Collect waits 40 ms; an overdue entry makes it 0.
    if (any_idle && starts.empty() && in_flight == 0) {
      Duration until = next_due.Sub(now);
      if (until < wait) wait = std::max(until, Duration::zero());
    }
  }
  // The prober runs without mu_, so Health and SetTargets are not held up by the wait.
  for (const auto& [id, request] : starts) prober_->Start(id, request);
  auto outcomes = prober_->Collect(wait);
  MutexLock lock(mu_);
  Time now = clock_.Now();
  for (const auto& o : outcomes) {
    auto f = flights_.find(o.id);
    if (f == flights_.end()) continue;
    key k = f->second;
    flights_.erase(f);
    auto it = entries_.find(k);
    // Replaced by SetTargets while in flight: the outcome is not its own.
    if (it == entries_.end() || !it->second.in_flight || it->second.flight != o.id) continue;
    entry& e = it->second;
    e.in_flight = false;
    HealthCheck hc = effectiveHealthCheck(e.target.check);
    changed |= observeCheck(e.health, o.pass, o.error, hc.rise, hc.fall, now);
  }
  return changed;
}

void HealthChecker::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { run(); });
}

void HealthChecker::run() {
  for (;;) {
    {
      MutexLock lock(mu_);
      if (stop_) return;
    }
    // on_change_ runs after Step has released mu_.
    if (Step(std::chrono::milliseconds(100)) && on_change_) on_change_();
  }
}

}  // namespace fm::nft
