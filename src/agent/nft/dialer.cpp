/*
 * Opens TCP and UDP connections for target probes, with all of one dial's waiting bounded by a
 * single deadline taken from the timeout. dial splits "host:port", resolves the host through
 * boundedGetaddrinfo and then tries each resolved address with a non-blocking connect waited on
 * with poll. The first address that connects is wrapped in a SocketConn, which owns the descriptor
 * and sends with its own deadline per Write. Errors are prefixed "dial <net> ..." or "write <net>
 * <address>: ...".
 */
#include "agent/nft/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace fm::nft {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

class SocketConn : public Conn {
 public:
  SocketConn(int fd, std::string label) : fd_(fd), label_(std::move(label)) {}
  ~SocketConn() override { Close(); }

  Status Write(std::string_view data, Time deadline) override {
    if (fd_ < 0) return Fail("write " + label_ + ": use of closed network connection");
    auto left = deadline.Sub(Now());
    if (left <= Duration::zero()) return Fail("write " + label_ + ": i/o timeout");
    pollfd p{fd_, POLLOUT, 0};
    // Whole milliseconds truncate, so 0.4 ms left becomes 0; the floor of 1 keeps that a short
    // wait instead of a non-blocking check.
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    int rc = poll(&p, 1, ms < 1 ? 1 : ms);
    if (rc == 0) return Fail("write " + label_ + ": i/o timeout");
    if (rc < 0) return Fail("write " + label_ + ": " + std::strerror(errno));
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return Fail("write " + label_ + ": " + std::strerror(errno));
    return {};
  }

  void Close() override {
    // Resetting fd_ makes Close idempotent, so the destructor after an explicit Close does not
    // close the descriptor again.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string label_;
};

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> splitHostPort(const std::string& address) {
  // The last colon separates the port: "[::1]:80" gives host "::1", while "::1:80" is refused for
  // its extra colons.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("address " + address + ": missing port in address");
  HostPort hp{address.substr(0, colon), address.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  } else if (hp.host.find(':') != std::string::npos) {
    return Fail("address " + address + ": too many colons in address");
  }
  return hp;
}

// getaddrinfo bounded by a deadline. A name lookup that outlives it is left
// to finish on a thread of its own, which then frees its result; the caller
// gets EAI_AGAIN at once. Numeric hosts never start a thread.
struct lookupState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* res = nullptr;
};

int boundedGetaddrinfo(const std::string& host, const std::string& port, const addrinfo& hints,
                       SteadyTime deadline, addrinfo** out) {
  // An empty host, as in ":80", resolves with no name.
  if (host.empty()) return getaddrinfo(nullptr, port.c_str(), &hints, out);
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  // A literal address resolves here without any thread.
  if (getaddrinfo(host.c_str(), port.c_str(), &numeric, out) == 0) return 0;
  auto state = std::make_shared<lookupState>();
  std::thread([state, host, port, hints] {
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    std::lock_guard lock(state->mu);
    // The flag is read and set under the mutex, so exactly one side frees a successful result: the
    // caller through res, or this thread after abandonment.
    if (state->abandoned) {
      if (rc == 0) freeaddrinfo(res);
      return;
    }
    state->rc = rc;
    state->res = res;
    state->done = true;
    state->cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mu);
  // The predicate guards against spurious wakeups; a timeout marks the lookup abandoned before the
  // lock is released.
  if (!state->cv.wait_until(lock, deadline, [&] { return state->done; })) {
    state->abandoned = true;
    return EAI_AGAIN;
  }
  *out = state->res;
  return state->rc;
}

int remainingMs(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

Result<std::unique_ptr<Conn>> dial(const char* net, int socktype, const std::string& address,
                                   Duration timeout) {
  std::string prefix = std::string("dial ") + net + " " + address + ": ";
  auto hp = splitHostPort(address);
  if (!hp) return Fail(std::string("dial ") + net + " " + hp.error().message());
  SteadyTime deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  // c_str() would cut the name at an embedded NUL, so such a host is refused here.
  if (hp->host.find('\0') != std::string::npos) {
    return Fail(std::string("dial ") + net + ": lookup " + hp->host + ": no such host");
  }
  // The lookup counts against the probe's own limit.
  int rc = boundedGetaddrinfo(hp->host, hp->port, hints, deadline, &res);
  // EAI_AGAIN with time still left is the resolver's own temporary failure and is reported with
  // its message, not as a timeout.
  if (rc == EAI_AGAIN && remainingMs(deadline) == 0) {
    return Fail(std::string("dial ") + net + ": lookup " + hp->host + ": i/o timeout");
  }
  if (rc != 0) {
    return Fail(std::string("dial ") + net + ": lookup " + hp->host + ": " + gai_strerror(rc));
  }
  std::string last = "no suitable address found";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking sockets make connect return EINPROGRESS instead of waiting past the deadline.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      freeaddrinfo(res);
      return std::unique_ptr<Conn>(new SocketConn(fd, std::string(net) + " " + address));
    }
    if (errno != EINPROGRESS) {
      last = std::string("connect: ") + std::strerror(errno);
      close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int prc;
    do {
      // An interrupted poll is retried with the time left recomputed.
      prc = poll(&p, 1, remainingMs(deadline));
    } while (prc < 0 && errno == EINTR);
    // The deadline is shared, so a timeout here ends the dial without trying the remaining
    // addresses.
    if (prc == 0) {
      close(fd);
      last = "i/o timeout";
      break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the outcome of the pending connect once poll reports the socket.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (prc > 0 && err == 0) {
      freeaddrinfo(res);
      return std::unique_ptr<Conn>(new SocketConn(fd, std::string(net) + " " + address));
    }
    last = std::string("connect: ") + std::strerror(err ? err : errno);
    close(fd);
    // A failure that used up the remaining time is reported as a timeout.
    if (remainingMs(deadline) == 0) {
      last = "i/o timeout";
      break;
    }
  }
  freeaddrinfo(res);
  return Fail(prefix + last);
}

}  // namespace

// The net name passed here appears in every error message and in the connection's label.
Result<std::unique_ptr<Conn>> SystemDialer::DialTCP(const std::string& address, Duration timeout) {
  return dial("tcp", SOCK_STREAM, address, timeout);
}

Result<std::unique_ptr<Conn>> SystemDialer::DialUDP(const std::string& address, Duration timeout) {
  return dial("udp", SOCK_DGRAM, address, timeout);
}

}  // namespace fm::nft
