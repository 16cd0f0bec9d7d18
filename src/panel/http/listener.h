// The listening socket of the panel's server and its accept loop. Internal
// to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "panel/http/middleware.h"

namespace fm::panel {

// Accepts connections on its own strand and hands each socket (bound to a
// strand of its own) to on_accept. Open once, then Start; Close from any
// thread ends the loop.
class Listener {
 public:
  using AcceptFn = std::function<void(boost::asio::ip::tcp::socket)>;
  // on_fatal is told when accepting fails for good (the server then stops);
  // stopping says whether the server is stopping, which ends the loop.
  Listener(boost::asio::io_context& ioc, LogSink error_log, AcceptFn on_accept,
           std::function<void(Error)> on_fatal, std::function<bool()> stopping);

  // Binds and listens on "host:port" (port 0 picks a free port; an empty
  // host listens on every address, IPv6 and IPv4). The error reads like
  // "listen tcp 127.0.0.1:80: bind: Permission denied".
  Status Open(std::string_view addr);
  bool isOpen() const { return acceptor_.is_open(); }
  uint16_t port() const { return port_; }

  // Starts accepting (posted to the listener's strand).
  void Start();
  // Closes the socket and stops retrying (posted to the strand).
  void Close();

 private:
  void doAccept();
  void onAccept(boost::system::error_code ec, boost::asio::ip::tcp::socket socket);

  boost::asio::io_context& ioc_;
  LogSink error_log_;
  AcceptFn on_accept_;
  std::function<void(Error)> on_fatal_;
  std::function<bool()> stopping_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Out of descriptors or memory, accepting pauses a growing while.
  boost::asio::steady_timer backoff_timer_;
  Duration backoff_{0};
  uint16_t port_ = 0;
};

}  // namespace fm::panel
