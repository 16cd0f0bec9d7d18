// A small netlink client for the node checks: one request (or a batch of
// them) sent, the replies handed over message by message, the whole exchange
// bounded by a deadline; and walks over captured reply bytes, so that the
// parsers can be tested and fuzzed on bytes alone.
//
// Thread-safety: a NetlinkSocket is used by one thread at a time.
#pragma once

#include <linux/netlink.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace fm::agent::checks {

// Netlink messages and attributes are padded to four bytes.
constexpr size_t NetlinkAlign(size_t n) { return (n + 3) & ~size_t{3}; }

using SteadyTime = std::chrono::steady_clock::time_point;

// What a message handler answers: go on, or stop the exchange early (the
// rest of the replies is dropped with the socket's next use).
enum class Next { Continue, Stop };

// Calls fn on each whole netlink message in bytes, in order; stops at the
// first truncated or malformed header. Returns how many were handed over.
size_t ForEachMessage(std::span<const uint8_t> bytes,
                      const std::function<Next(const nlmsghdr*)>& fn);

// A request under construction: nlmsghdr, a fixed header and attributes,
// several messages back to back for a batch.
class NetlinkRequest {
 public:
  // Starts a message; returns a pointer to its zeroed fixed header of
  // header_size bytes (nfgenmsg, rtmsg).
  void* Begin(uint16_t type, uint16_t flags, size_t header_size);
  void PutU8(uint16_t type, uint8_t v);
  void PutU32BE(uint16_t type, uint32_t v);
  void PutBytes(uint16_t type, const void* data, size_t len);
  void PutString(uint16_t type, const std::string& s);  // with its final NUL
  // Opens and closes a nested attribute.
  size_t BeginNest(uint16_t type);
  void EndNest(size_t at);
  std::span<const uint8_t> bytes() const { return {buf_.data(), buf_.size()}; }
  size_t messages() const { return messages_; }
  void Clear() {
    buf_.clear();
    messages_ = 0;
  }

 private:
  void put(uint16_t type, const void* data, size_t len);
  nlmsghdr* current();
  std::vector<uint8_t> buf_;
  size_t current_ = 0;
  size_t messages_ = 0;
};

class NetlinkSocket {
 public:
  // A socket of the bus (NETLINK_ROUTE, NETLINK_NETFILTER), bound to the
  // given multicast groups (0: none).
  static Result<NetlinkSocket> Open(int bus, uint32_t groups = 0);
  NetlinkSocket() = default;
  NetlinkSocket(NetlinkSocket&& o) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&& o) noexcept;
  NetlinkSocket(const NetlinkSocket&) = delete;
  NetlinkSocket& operator=(const NetlinkSocket&) = delete;
  ~NetlinkSocket();

  bool valid() const { return fd_ >= 0; }

  // Sends the request's messages (numbered from a fresh sequence number)
  // and hands every reply message to on_message until each message of the
  // request is answered (NLMSG_DONE of a dump, the reply or error of a
  // plain request), on_message says Stop, or the deadline passes (an
  // error naming it). NLMSG_ERROR replies are handed over too. An error
  // when the socket fails.
  Status Exchange(NetlinkRequest& request, const std::function<Next(const nlmsghdr*)>& on_message,
                  SteadyTime deadline);

  // Reads every pending notification without waiting; true when at least
  // one arrived (or the socket overflowed, which also means change).
  bool DrainNotifications();

  // The sequence number of the first message of the latest Exchange; the
  // i-th message of the request carried first_seq() + i.
  uint32_t first_seq() const { return first_seq_; }

 private:
  int fd_ = -1;
  uint32_t port_id_ = 0;
  uint32_t seq_ = 0;
  uint32_t first_seq_ = 0;
};

}  // namespace fm::agent::checks
