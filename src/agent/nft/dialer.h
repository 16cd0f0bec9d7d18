// Connection seam for the target probes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"

namespace fm::nft {

class Conn {
 public:
  virtual ~Conn() = default;
  // Sends data, failing when the deadline passes first.
  virtual Status Write(std::string_view data, Time deadline) = 0;
  virtual void Close() = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // address is "host:port"; host is resolved first. Errors read like
  // "dial tcp 10.0.0.5:80: connect: connection refused".
  virtual Result<std::unique_ptr<Conn>> DialTCP(const std::string& address, Duration timeout) = 0;
  virtual Result<std::unique_ptr<Conn>> DialUDP(const std::string& address, Duration timeout) = 0;
};

// Real sockets: non-blocking connect bounded by poll.
class SystemDialer : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> DialTCP(const std::string& address, Duration timeout) override;
  Result<std::unique_ptr<Conn>> DialUDP(const std::string& address, Duration timeout) override;
};

}  // namespace fm::nft
