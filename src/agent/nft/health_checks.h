// Health checks of the targets of rules with several targets: each target
// on its rule's own schedule, on one thread of their own, many checks in
// flight at once over non-blocking sockets.
//
// A target is healthy until `fall` checks in a row fail, then down until
// `rise` checks in a row pass. A new target starts healthy, so that a new
// rule forwards at once instead of waiting `rise` intervals; a dead one
// leaves within `fall` intervals.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/records.h"
#include "common/time.h"

namespace fm::nft {

// The check settings with each zero (or negative) field read as its
// default (kHealthCheckDefault).
HealthCheck effectiveHealthCheck(const HealthCheck& check);

// The health of one target as its checks found it.
struct TargetHealth {
  bool healthy = true;
  int64_t passes = 0;  // passes in a row (while down)
  int64_t fails = 0;   // failures in a row (while healthy)
  Time since;          // when it last changed, or when checks began
  std::string error;   // the last failure's text; cleared when it comes back
};

// Takes one check's outcome: returns true when the target changed between
// healthy and down (since is then at).
bool observeCheck(TargetHealth& health, bool pass, std::string_view error, int64_t rise,
                  int64_t fall, Time at);

// One check to make: a TCP connect, or for udp an empty datagram on a
// connected socket (an ICMP port unreachable is a failure, silence within
// the timeout a pass).
struct CheckRequest {
  std::string ip;  // IPv4 or IPv6 text
  int64_t port = 0;
  bool udp = false;
  Duration timeout = std::chrono::seconds(1);
};

struct CheckOutcome {
  uint64_t id = 0;
  bool pass = false;
  std::string error;
};

// Makes checks without waiting on any one: Start begins one, Collect hands
// back those that ended. Every started check ends in exactly one outcome,
// at its timeout at the latest. Used from one thread.
class CheckProber {
 public:
  virtual ~CheckProber() = default;
  virtual void Start(uint64_t id, const CheckRequest& request) = 0;
  // Waits at most wait for at least one outcome when checks are in flight;
  // returns at once with what ended.
  virtual std::vector<CheckOutcome> Collect(Duration wait) = 0;
};

// The real prober: non-blocking sockets and one epoll set.
class SocketProber : public CheckProber {
 public:
  SocketProber();
  ~SocketProber() override;
  SocketProber(const SocketProber&) = delete;
  SocketProber& operator=(const SocketProber&) = delete;
  void Start(uint64_t id, const CheckRequest& request) override;
  std::vector<CheckOutcome> Collect(Duration wait) override;

 private:
  struct inFlight {
    uint64_t id;
    int fd;
    bool udp;
    std::chrono::steady_clock::time_point deadline;
    int64_t timeout_ms;
  };
  void finish(int fd, bool pass, std::string error, std::vector<CheckOutcome>& out);
  int epoll_ = -1;
  std::map<int, inFlight> flights_;  // by socket
  std::vector<CheckOutcome> ready_;  // ended at Start (a refused socket)
};

// One target to check: a target of a rule with several targets and how.
struct CheckedTarget {
  std::string rule_id;
  size_t index = 0;  // in the rule's targets
  std::string host;
  int64_t port = 0;
  std::string ip;  // "" when the host did not resolve: always down
  bool udp = false;
  HealthCheck check;  // as the rule gives it; zero fields read as defaults
};

// Schedules the checks and keeps each target's health.
class HealthChecker {
 public:
  // on_change runs on the checker's thread, with no lock of the checker
  // held, after a round in which some target changed.
  HealthChecker(const Clock& clock, std::shared_ptr<CheckProber> prober,
                std::function<void()> on_change, size_t max_in_flight = 512);
  // Stops the thread.
  ~HealthChecker();
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // Replaces the targets. A target kept (same rule, index, host, port,
  // address, protocol and settings) keeps its health and schedule; a new
  // one starts healthy, with its first check due at once.
  void SetTargets(std::vector<CheckedTarget> targets);
  // The health of a rule's target; nullopt when it is not checked.
  std::optional<TargetHealth> Health(const std::string& rule_id, size_t index) const;
  size_t TargetCount() const;

  // One round: starts the checks that are due (up to the bound in flight)
  // and takes the outcomes that end within wait. Returns true when a
  // target changed. The thread calls it in a loop; tests call it by hand.
  bool Step(Duration wait);

  // Runs Step on a thread of its own until destruction.
  void Start();

 private:
  struct entry {
    CheckedTarget target;
    TargetHealth health;
    Time due;
    bool in_flight = false;
    uint64_t flight = 0;
  };
  using key = std::pair<std::string, size_t>;
  static bool sameTarget(const CheckedTarget& a, const CheckedTarget& b);
  void run();

  const Clock& clock_;
  std::shared_ptr<CheckProber> prober_;
  std::function<void()> on_change_;
  const size_t max_in_flight_;

  mutable Mutex mu_;
  std::map<key, entry> entries_ GUARDED_BY(mu_);
  std::map<uint64_t, key> flights_ GUARDED_BY(mu_);
  uint64_t next_flight_ GUARDED_BY(mu_) = 1;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace fm::nft
