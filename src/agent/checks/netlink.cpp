/*
 * Builds netlink requests into one flat byte buffer, sends them over a raw netlink socket and
 * walks the replies message by message. NetlinkRequest appends a header for each message with
 * Begin and attributes with the Put methods, updating the current message's length after each one;
 * BeginNest and EndNest bracket nested attributes by offset. NetlinkSocket::Exchange numbers the
 * request's messages, sends them, then reads replies through ForEachMessage. It keeps only replies
 * addressed to its port and inside its sequence window, until each message is answered, the
 * handler stops, or the deadline passes. DrainNotifications serves subscribed sockets that only
 * need to know whether anything arrived.
 */
#include "agent/checks/netlink.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace fm::agent::checks {
namespace {

// Large enough for a dump's batched replies (the kernel fills up to a page
// or the buffer size per read).
constexpr size_t kReceiveBuffer = 64 * 1024;

}  // namespace

// Headers are read at four-byte steps. A length below the header size, one running past the end,
// or one larger than scratch ends the walk, so a truncated last message is never handed over.
// Example: 40 bytes holding a message of length 18 give one call; at then becomes 20, and the
// remaining 20 bytes are read as the next header.
size_t ForEachMessage(std::span<const uint8_t> bytes,
                      const std::function<Next(const nlmsghdr*)>& fn) {
  size_t count = 0;
  size_t at = 0;
  // Messages are read from an aligned copy: captured bytes may sit anywhere.
  alignas(nlmsghdr) static thread_local uint8_t scratch[kReceiveBuffer];
  while (bytes.size() - at >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    // Copying the header out first means reading its length never depends on the alignment of the
    // bytes.
    std::memcpy(&h, bytes.data() + at, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > bytes.size() - at ||
        h.nlmsg_len > sizeof scratch) {
      break;
    }
    const nlmsghdr* msg;
    if (reinterpret_cast<uintptr_t>(bytes.data() + at) % alignof(nlmsghdr) == 0) {
      msg = reinterpret_cast<const nlmsghdr*>(bytes.data() + at);
    } else {
      std::memcpy(scratch, bytes.data() + at, h.nlmsg_len);
      msg = reinterpret_cast<const nlmsghdr*>(scratch);
    }
    ++count;
    if (fn(msg) == Next::Stop) break;
    // When the last message lacks its padding, at can step past the end; breaking here keeps
    // bytes.size() - at from wrapping around.
    at += NetlinkAlign(h.nlmsg_len);
    if (at > bytes.size()) break;
  }
  return count;
}

// Each message starts at the buffer's end, and current_ keeps its offset so that later attributes
// update this message's length. resize fills with zeros, so the fixed header starts zeroed.
// Example: header_size 4 gives 16 + 4 = 20 bytes, already aligned. The returned pointer is
// invalidated by the next growth of buf_, so the fixed header must be filled in before any
// attribute is added.
void* NetlinkRequest::Begin(uint16_t type, uint16_t flags, size_t header_size) {
  current_ = buf_.size();
  buf_.resize(buf_.size() + NetlinkAlign(sizeof(nlmsghdr) + header_size), 0);
  nlmsghdr* h = current();
  h->nlmsg_len = static_cast<uint32_t>(NetlinkAlign(sizeof(nlmsghdr) + header_size));
  h->nlmsg_type = type;
  h->nlmsg_flags = flags;
  ++messages_;
  return buf_.data() + current_ + sizeof(nlmsghdr);
}

nlmsghdr* NetlinkRequest::current() { return reinterpret_cast<nlmsghdr*>(buf_.data() + current_); }

// nla_len counts the header and the payload without padding, while the buffer grows by the padded
// size. The message length then spans from its start to the buffer's end. Example: a 5-byte
// payload gives nla_len 9 and appends 12 bytes.
void NetlinkRequest::put(uint16_t type, const void* data, size_t len) {
  size_t at = buf_.size();
  nlattr a{};
  a.nla_type = type;
  a.nla_len = static_cast<uint16_t>(sizeof(nlattr) + len);
  buf_.resize(at + NetlinkAlign(sizeof(nlattr) + len), 0);
  std::memcpy(buf_.data() + at, &a, sizeof a);
  if (len > 0) std::memcpy(buf_.data() + at + sizeof a, data, len);
  current()->nlmsg_len = static_cast<uint32_t>(buf_.size() - current_);
}

void NetlinkRequest::PutU8(uint16_t type, uint8_t v) { put(type, &v, 1); }

// The value is stored big-endian whatever the host's byte order.
void NetlinkRequest::PutU32BE(uint16_t type, uint32_t v) {
  uint32_t be = htobe32(v);
  put(type, &be, 4);
}

void NetlinkRequest::PutBytes(uint16_t type, const void* data, size_t len) { put(type, data, len); }

void NetlinkRequest::PutString(uint16_t type, const std::string& s) {
  // The size includes the terminating NUL that c_str guarantees.
  put(type, s.c_str(), s.size() + 1);
}

// A nest begins as an empty attribute carrying the nested flag; its offset is returned so that
// EndNest can widen it.
size_t NetlinkRequest::BeginNest(uint16_t type) {
  size_t at = buf_.size();
  put(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0);
  return at;
}

// The nest's length is stretched to the buffer's end. It must therefore be called after the nest's
// last attribute and before anything meant to lie outside it; the message length is already
// current from put.
void NetlinkRequest::EndNest(size_t at) {
  nlattr a;
  std::memcpy(&a, buf_.data() + at, sizeof a);
  a.nla_len = static_cast<uint16_t>(buf_.size() - at);
  std::memcpy(buf_.data() + at, &a, sizeof a);
}

// Binding with port 0 lets the kernel choose the port id, which getsockname reads back; Exchange
// uses it to pick out replies meant for this socket. Because the socket is non-blocking, all
// waiting happens in Exchange's poll.
Result<NetlinkSocket> NetlinkSocket::Open(int bus, uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, bus);
  if (fd < 0) return Fail(std::string("netlink socket: ") + std::strerror(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = groups;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(std::string("netlink bind: ") + std::strerror(err));
  }
  // Dumps of tens of thousands of entries arrive faster than one read each.
  int size = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int one = 1;
  // Errors name only the failing request, not its whole payload.
  ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  NetlinkSocket s;
  s.fd_ = fd;
  s.port_id_ = addr.nl_pid;
  s.seq_ = static_cast<uint32_t>(::time(nullptr));
  return s;
}

NetlinkSocket::NetlinkSocket(NetlinkSocket&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), port_id_(o.port_id_), seq_(o.seq_), first_seq_(o.first_seq_) {}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    port_id_ = o.port_id_;
    seq_ = o.seq_;
  }
  return *this;
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// What is read is discarded; only whether something arrived matters. ENOBUFS means notifications
// were lost to overflow, so it counts as a change and reading goes on. EAGAIN or a zero-length
// read ends the loop.
bool NetlinkSocket::DrainNotifications() {
  if (fd_ < 0) return false;
  bool any = false;
  alignas(nlmsghdr) uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      any = true;
      continue;
    }
    return any;
  }
}

Status NetlinkSocket::Exchange(NetlinkRequest& request,
                               const std::function<Next(const nlmsghdr*)>& on_message,
                               SteadyTime deadline) {
  if (fd_ < 0) return Fail("netlink socket not open");
  // Replies left over from an exchange cut short are not ours.
  alignas(nlmsghdr) static thread_local uint8_t buf[kReceiveBuffer];
  // buf is thread_local and shared by every socket on the thread, so handlers must not keep
  // pointers into it after returning.
  while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }

  // Each message of a batch gets its own consecutive number. Example: seq_ 100 and three messages
  // give 101, 102 and 103, and seq_ ends at 103, so the next exchange starts at 104.
  const uint32_t first_seq = ++seq_;
  first_seq_ = first_seq;
  // Stamping is done on a copy, so the caller's request stays unchanged and can be sent again.
  std::vector<uint8_t> out(request.bytes().begin(), request.bytes().end());
  size_t at = 0;
  uint32_t seq = first_seq;
  while (out.size() - at >= sizeof(nlmsghdr)) {
    auto* h = reinterpret_cast<nlmsghdr*>(out.data() + at);
    h->nlmsg_seq = seq++;
    h->nlmsg_pid = 0;
    at += NetlinkAlign(h->nlmsg_len);
  }
  seq_ = seq - 1;
  const size_t expected = request.messages();

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // sendto may take only part of the batch; the loop resumes from the sent offset and retries on
  // EINTR.
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::sendto(fd_, out.data() + sent, out.size() - sent, 0,
                         reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("netlink send: ") + std::strerror(errno));
    }
    sent += static_cast<size_t>(n);
  }

  size_t answered = 0;
  bool stop = false;
  // A reply without the multipart flag finishes its message on its own, while a dump finishes only
  // at its NLMSG_DONE.
  while (answered < expected && !stop) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) return Fail("netlink receive: replies overflowed the socket buffer");
      if (errno != EAGAIN) return Fail(std::string("netlink receive: ") + std::strerror(errno));
      // duration_cast truncates, so poll gets one extra millisecond and waits at most a second;
      // the deadline is checked again on the next EAGAIN.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail("netlink exchange passed its deadline");
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
      continue;
    }
    ForEachMessage({buf, static_cast<size_t>(n)}, [&](const nlmsghdr* h) {
      // Replies for another port or outside this exchange's sequence window are skipped.
      if (h->nlmsg_pid != port_id_ || h->nlmsg_seq < first_seq ||
          h->nlmsg_seq >= first_seq + expected) {
        return Next::Continue;
      }
      if (h->nlmsg_type == NLMSG_DONE) {
        ++answered;
        return Next::Continue;
      }
      const bool multi = (h->nlmsg_flags & NLM_F_MULTI) != 0;
      if (on_message(h) == Next::Stop) {
        stop = true;
        return Next::Stop;
      }
      if (!multi) ++answered;
      return Next::Continue;
    });
    // The deadline is checked after each read too, so a steady stream of replies cannot hold the
    // exchange open past it.
    if (!stop && std::chrono::steady_clock::now() > deadline && answered < expected) {
      return Fail("netlink exchange passed its deadline");
    }
  }
  // After Stop, unread replies stay in the socket until the drain at the start of the next
  // exchange.
  return {};
}

}  // namespace fm::agent::checks
