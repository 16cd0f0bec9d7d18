// A three-namespace lab for the nftables engine: client <-> node <-> target,
// joined by veth pairs, with addresses that exist only inside the lab. The
// lab deletes its namespaces when it goes away.
//
//   client 10.201.1.2 (+ 10.201.1.3)  --  10.201.1.1 node 10.201.2.1  --  10.201.2.2 target
//
// and beside them the same in IPv6 (unique local addresses, no duplicate
// address detection so that they work at once):
//
//   client fd00:201:1::2 (+ ::3)  --  fd00:201:1::1 node fd00:201:2::1  --  fd00:201:2::2 target
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/nft/process_runner.h"

namespace fm::nft::lab {

// The lab gives each family its own addresses: IPv4 with /24 prefixes and IPv6 with /64 prefixes,
// assigned in Lab(). kClientIP2 and kClientIP6b are second source addresses on the same client
// link, for tests that admit one source and refuse another.
inline constexpr const char* kClientIP = "10.201.1.2";
inline constexpr const char* kClientIP2 = "10.201.1.3";
inline constexpr const char* kNodeClientSide = "10.201.1.1";
inline constexpr const char* kNodeTargetSide = "10.201.2.1";
inline constexpr const char* kTargetIP = "10.201.2.2";
inline constexpr const char* kClientIP6 = "fd00:201:1::2";
inline constexpr const char* kClientIP6b = "fd00:201:1::3";
inline constexpr const char* kNodeClientSide6 = "fd00:201:1::1";
inline constexpr const char* kNodeTargetSide6 = "fd00:201:2::1";
inline constexpr const char* kTargetIP6 = "fd00:201:2::2";

// A socket address of either family from address text and a port.
struct SockAddr {
  // storage fits either family. len is the size of the family's own struct, which bind and connect
  // need. family stays AF_INET unless the text is IPv6.
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_INET;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};
inline SockAddr MakeSockAddr(const std::string& addr, int port) {
  SockAddr out;
  if (addr.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
    out.len = sizeof(sockaddr_in6);
    out.family = AF_INET6;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
    out.len = sizeof(sockaddr_in);
  }
  return out;
}

// Why the lab cannot run here, or "" when it can.
inline std::string SkipReason() {
  // Creating namespaces and loading nftables needs root. Both programs are looked up on the path
  // because the lab runs ip and the tests run nft.
  if (geteuid() != 0) return "network namespace tests need root";
  PosixProcessRunner r;
  if (!r.LookPath("nft")) return "the nft program is not installed";
  if (!r.LookPath("ip")) return "the ip program is not installed";
  return "";
}

// The do/while(0) makes the macro one statement. GTEST_SKIP returns from the enclosing function,
// so the macro belongs directly in a test body. The reason is also printed to stderr so skips show
// in plain output.
#define FM_SKIP_WITHOUT_LAB()                                                    \
  do {                                                                           \
    if (std::string why = ::fm::nft::lab::SkipReason(); !why.empty()) {          \
      std::fprintf(stderr, "SKIPPED network namespace test: %s\n", why.c_str()); \
      GTEST_SKIP() << why;                                                       \
    }                                                                            \
  } while (0)

// Runs fn on a fresh thread that has entered the named network namespace;
// threads it starts inherit the namespace.
template <class F>
auto InNetns(const std::string& ns, F&& fn) -> decltype(fn()) {
  // setns changes only the calling thread's namespace, so fn runs on a throwaway thread and the
  // caller keeps its own namespace. The packaged_task carries fn's result or exception back
  // through the future. Capturing fn by reference is sound because the thread is joined before
  // returning. Failure to open or enter the namespace aborts the whole process.
  std::packaged_task<decltype(fn())()> task([&]() -> decltype(fn()) {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      std::perror("setns");
      std::abort();
    }
    close(fd);
    return fn();
  });
  auto fut = task.get_future();
  std::thread t(std::move(task));
  t.join();
  return fut.get();
}

class Lab {
 public:
  Lab() {
    // The pid and a process-wide counter keep names distinct across concurrent test processes and
    // across labs in one process. For example, pid 123456 building its third lab gets counter
    // value 2 (post-increment), so the tag is "23456x2" and the client is "fmc23456x2".
    std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(counter()++);
    client = "fmc" + tag;
    node = "fmn" + tag;
    target = "fmt" + tag;
    for (const auto& ns : {client, node, target}) ip({"netns", "add", ns});
    // Each veth pair is created with its two ends already placed in the two namespaces it joins.
    ip({"link", "add", "cn0", "netns", client, "type", "veth", "peer", "name", "nc0", "netns",
        node});
    ip({"link", "add", "nt0", "netns", node, "type", "veth", "peer", "name", "tn0", "netns",
        target});
    nsip(client, {"addr", "add", std::string(kClientIP) + "/24", "dev", "cn0"});
    nsip(client, {"addr", "add", std::string(kClientIP2) + "/24", "dev", "cn0"});
    nsip(node, {"addr", "add", std::string(kNodeClientSide) + "/24", "dev", "nc0"});
    nsip(node, {"addr", "add", std::string(kNodeTargetSide) + "/24", "dev", "nt0"});
    nsip(target, {"addr", "add", std::string(kTargetIP) + "/24", "dev", "tn0"});
    // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
    // staying tentative.
    nsip(client, {"addr", "add", std::string(kClientIP6) + "/64", "dev", "cn0", "nodad"});
    nsip(client, {"addr", "add", std::string(kClientIP6b) + "/64", "dev", "cn0", "nodad"});
    nsip(node, {"addr", "add", std::string(kNodeClientSide6) + "/64", "dev", "nc0", "nodad"});
    nsip(node, {"addr", "add", std::string(kNodeTargetSide6) + "/64", "dev", "nt0", "nodad"});
    nsip(target, {"addr", "add", std::string(kTargetIP6) + "/64", "dev", "tn0", "nodad"});
    for (const auto& [ns, dev] : std::vector<std::pair<std::string, std::string>>{
             {client, "cn0"}, {node, "nc0"}, {node, "nt0"}, {target, "tn0"}}) {
      nsip(ns, {"link", "set", dev, "up"});
      nsip(ns, {"link", "set", "lo", "up"});
    }
    // Only the client gets default routes. The target knows only its connected prefixes, so it can
    // answer a forwarded client only if the node masquerades the traffic or a test adds a route
    // back.
    nsip(client, {"route", "add", "default", "via", kNodeClientSide});
    nsip(client, {"-6", "route", "add", "default", "via", kNodeClientSide6});
    // Forwarding sysctls are per network namespace, so they are set inside the node through ip
    // netns exec.
    run("ip", {"netns", "exec", node, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    run("ip", {"netns", "exec", node, "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"});
  }
  ~Lab() {
    for (const auto& ns : {client, node, target}) {
      runner.Run("ip", {"netns", "del", ns}, Capture::None);
    }
  }

  // Runs a program inside a namespace and returns its combined output.
  std::string Exec(const std::string& ns, std::vector<std::string> args) {
    // Both helpers prepend "netns exec ns" so the program runs through ip inside that namespace.
    // Exec ignores the exit status and keeps the output; ExecOk discards the output and keeps only
    // success.
    args.insert(args.begin(), {"netns", "exec", ns});
    return runner.Run("ip", args, Capture::Combined).output;
  }
  bool ExecOk(const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", ns});
    return static_cast<bool>(runner.Run("ip", args, Capture::None).status);
  }

  std::string client, node, target;
  PosixProcessRunner runner;

 private:
  // A function-local static avoids an out-of-class definition in this header.
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
  // A failing step is reported with ADD_FAILURE and construction continues. The test is marked
  // failed without stopping at the first setup command.
  void run(const std::string& prog, const std::vector<std::string>& args) {
    auto r = runner.Run(prog, args, Capture::Combined);
    if (!r.status) {
      ADD_FAILURE() << prog << " failed: " << r.status.error().message() << ": " << r.output;
    }
  }
  void ip(const std::vector<std::string>& args) { run("ip", args); }
  void nsip(const std::string& ns, std::vector<std::string> args) {
    // "ip -n ns" runs the ip command against that namespace directly.
    args.insert(args.begin(), {"-n", ns});
    run("ip", args);
  }
};

// A TCP and UDP responder bound inside a namespace: every TCP connection and
// every datagram is answered with "<tag>" and the TCP connection closed.
class Responder {
 public:
  Responder(const std::string& ns, const std::string& addr, int port, bool tcp, bool udp,
            std::string tag)
      : tag_(std::move(tag)) {
    // Sockets are created on a thread inside the namespace. A socket stays in the namespace it was
    // created in, so the serving thread, which runs in the test's own namespace, can still use
    // them.
    InNetns(ns, [&] {
      if (tcp) tcp_ = bindSocket(SOCK_STREAM, addr, port);
      if (udp) udp_ = bindSocket(SOCK_DGRAM, addr, port);
      return 0;
    });
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks stop_ between polls of at most 50 ms, so the join waits at most about one poll
  // timeout plus any reply in progress.
  ~Responder() {
    stop_ = true;
    thread_.join();
    if (tcp_ >= 0) close(tcp_);
    if (udp_ >= 0) close(udp_);
  }

 private:
  static int bindSocket(int type, const std::string& addr, int port) {
    SockAddr a = MakeSockAddr(addr, port);
    int fd = socket(a.family, type | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a.get(), a.len) != 0) std::perror("bind");
    if (type == SOCK_STREAM) listen(fd, 64);
    return fd;
  }
  void serve() {
    while (!stop_) {
      // A protocol that was not requested keeps fd -1. poll ignores negative descriptors, so one
      // loop serves TCP, UDP or both.
      pollfd p[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (tcp_ >= 0 && (p[0].revents & POLLIN)) {
        // Closing right after writing the tag is the end-of-reply signal that TcpAsk reads until.
        int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          (void)!write(c, tag_.data(), tag_.size());
          close(c);
        }
      }
      if (udp_ >= 0 && (p[1].revents & POLLIN)) {
        char buf[512];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0) {
          // The reply goes to whatever address the datagram came from, which is the node when the
          // rule masquerades.
          sendto(udp_, tag_.data(), tag_.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    }
  }

  std::string tag_;
  int tcp_ = -1, udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Answers every TCP connection with the address it came from, then closes.
class PeerEcho {
 public:
  // Only IPv4 peers are reported: the peer address is read as sockaddr_in and formatted with
  // AF_INET.
  PeerEcho(const std::string& ns, const std::string& addr, int port) {
    fd_ = InNetns(ns, [&] {
      SockAddr a = MakeSockAddr(addr, port);
      int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, a.get(), a.len) != 0) std::perror("bind");
      listen(fd, 16);
      return fd;
    });
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        int c = accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c < 0) continue;
        // INET_ADDRSTRLEN holds the longest dotted quad plus its terminator.
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        (void)!write(c, text, strlen(text));
        close(c);
      }
    });
  }
  ~PeerEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One TCP exchange from the client namespace: connect (optionally from a
// given source address), read until close. Returns the reply, or "ERR:..".
inline std::string TcpAsk(const std::string& ns, const std::string& addr, int port,
                          const std::string& source = "", int timeout_ms = 1500) {
  // The socket is non-blocking, so connect returns at once and the poll loop bounds both
  // connecting and reading. A refused connection makes poll report an error and read fail, giving
  // for example "ERR:Connection refused". Silently dropped traffic gives "ERR:timeout". Tests
  // compare only the "ERR:" prefix.
  return InNetns(ns, [&]() -> std::string {
    SockAddr a = MakeSockAddr(addr, port);
    int fd = socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
      // Port 0 lets the kernel pick the port, so only the source address is fixed. This is how
      // source prefix tests choose which client address connects.
      SockAddr s = MakeSockAddr(source, 0);
      bind(fd, s.get(), s.len);
    }
    connect(fd, a.get(), a.len);
    std::string out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // timeout_ms applies to each wait, not to the whole exchange.
      if (poll(&p, 1, timeout_ms) <= 0) {
        close(fd);
        return "ERR:timeout";
      }
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0) {
        std::string e = std::string("ERR:") + strerror(errno);
        close(fd);
        return e;
      }
      if (n == 0) break;
      out.append(buf, n);
    }
    close(fd);
    return out;
  });
}

// One UDP request/reply from the client namespace; "ERR:.." on no reply.
inline std::string UdpAsk(const std::string& ns, const std::string& addr, int port,
                          int timeout_ms = 1500) {
  return InNetns(ns, [&]() -> std::string {
    SockAddr a = MakeSockAddr(addr, port);
    int fd = socket(a.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // A connected UDP socket accepts replies only from that address and port. On Linux, an ICMP
    // port-unreachable answer surfaces as a recv error instead of a timeout.
    connect(fd, a.get(), a.len);
    (void)!send(fd, "q", 1, 0);
    pollfd p{fd, POLLIN, 0};
    // The reply stays "ERR:timeout" unless a datagram or an error arrives within timeout_ms.
    std::string out = "ERR:timeout";
    if (poll(&p, 1, timeout_ms) > 0) {
      char buf[256];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      out = n >= 0 ? std::string(buf, n) : std::string("ERR:") + strerror(errno);
    }
    close(fd);
    return out;
  });
}

}  // namespace fm::nft::lab
