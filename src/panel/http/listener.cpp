/*
 * Opens the server's listening socket and runs its accept loop on the acceptor's strand, where
 * Start, Close and every accept completion run. Each accepted socket, on a strand of its own, goes
 * to on_accept. Errors for a single connection re-accept at once. Running out of descriptors or
 * memory pauses with a growing backoff. Any other error goes to on_fatal and ends the loop.
 */
#include "panel/http/listener.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "panel/http/listen_address.h"

namespace fm::panel {

namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(net::io_context& ioc, LogSink error_log, AcceptFn on_accept,
                   std::function<void(Error)> on_fatal, std::function<bool()> stopping)
    : ioc_(ioc),
      error_log_(std::move(error_log)),
      on_accept_(std::move(on_accept)),
      on_fatal_(std::move(on_fatal)),
      stopping_(std::move(stopping)),
      acceptor_(net::make_strand(ioc)),
      backoff_timer_(acceptor_.get_executor()) {}

// A literal address is used as is; a name is resolved, taking the first IPv4 result when there is
// one and the first result otherwise.
Status Listener::Open(std::string_view addr) {
  const std::string label = "listen tcp " + std::string(addr) + ": ";
  auto parsed = ParseListenAddress(addr);
  if (!parsed) return Fail(label + parsed.error().message());
  const std::string& host = parsed->host;

  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), parsed->port);
  } else {
    auto a = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, parsed->port_text, ec);
      if (ec || results.empty()) {
        return Fail(label + "lookup " + host + ": " +
                    (ec ? ec.message() : std::string("no such host")));
      }
      ep = results.begin()->endpoint();
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) {
          ep = entry.endpoint();
          break;
        }
      }
    } else {
      ep = tcp::endpoint(a, parsed->port);
    }
  }

  acceptor_.open(ep.protocol(), ec);
  // An empty host first tries an IPv6 socket, accepting IPv4 too once v6_only is off below. If
  // IPv6 cannot be opened, it falls back to every IPv4 address.
  if (ec && host.empty()) {  // no IPv6 on this host: every IPv4 address
    ep = tcp::endpoint(tcp::v4(), parsed->port);
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return Fail(label + "socket: " + ec.message());
  if (ep.protocol() == tcp::v6() && host.empty()) {
    // Failures of either socket option are not reported: ec is overwritten by the bind that
    // follows.
    acceptor_.set_option(net::ip::v6_only(false), ec);
  }
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return Fail(label + "bind: " + ec.message());
  }
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return Fail(label + "listen: " + ec.message());
  }
  // Read from the bound socket, so a request for port 0 reports the port actually picked.
  port_ = acceptor_.local_endpoint().port();
  return {};
}

void Listener::Start() {
  net::post(acceptor_.get_executor(), [this] {
    // A Shutdown before Serve leaves the loop unstarted.
    if (!stopping_()) doAccept();
  });
}

// Closing aborts a pending accept with operation_aborted. Cancelling the timer keeps a pending
// backoff retry from starting the loop again.
void Listener::Close() {
  net::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    backoff_timer_.cancel();
  });
}

void Listener::doAccept() {
  acceptor_.async_accept(net::make_strand(ioc_),
                         [this](boost::system::error_code ec, tcp::socket socket) {
                           onAccept(ec, std::move(socket));
                         });
}

void Listener::onAccept(boost::system::error_code ec, tcp::socket socket) {
  // Aborted accepts and any completion after a stop end the loop without starting another accept.
  if (ec == net::error::operation_aborted || stopping_()) return;
  if (ec) {
    const int e = ec.value();
    if (ec.category() == boost::system::system_category() &&
        (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)) {
      // Out of descriptors or memory: retry with a growing pause, as the
      // condition usually clears when connections end.
      backoff_ = backoff_.count() == 0 ? Duration(std::chrono::milliseconds(5)) : backoff_ * 2;
      if (backoff_ > std::chrono::seconds(1)) backoff_ = std::chrono::seconds(1);
      if (error_log_) {
        error_log_("http: Accept error: " + ec.message() + "; retrying in " +
                   FormatDuration(backoff_));
      }
      backoff_timer_.expires_after(backoff_);
      backoff_timer_.async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec && !stopping_()) doAccept();
      });
      return;
    }
    if (ec == net::error::connection_aborted || e == EPROTO || e == EPERM || e == ENETDOWN ||
        e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP ||
        e == ENETUNREACH) {
      doAccept();  // the failure concerned that one connection only
      return;
    }
    on_fatal_(Error("accept tcp: " + ec.message()));
    return;
  }
  // A success resets the backoff, so the next shortage starts again at 5 ms.
  backoff_ = Duration::zero();
  on_accept_(std::move(socket));
  doAccept();
}

}  // namespace fm::panel
