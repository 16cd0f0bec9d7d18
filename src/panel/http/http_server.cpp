#include "panel/http/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/strings.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/http/static_files.h"
#include "panel/http/worker_pool.h"

namespace fm::panel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A response body streamed from a span of an open file with pread, so the
// file's position is never shared and the writer may take the body by const.
struct FileSpanBody {
  using value_type = FileContent;

  static std::uint64_t size(const value_type& v) { return v.length; }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body)
        : body_(body), pos_(body.offset), remain_(body.length) {}

    void init(beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      if (remain_ == 0) {
        ec = {};
        return boost::none;
      }
      size_t amount = remain_ < sizeof buf_ ? static_cast<size_t>(remain_) : sizeof buf_;
      ssize_t n;
      do {
        n = ::pread(body_.file->fd(), buf_, amount, static_cast<off_t>(pos_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        ec = beast::error_code(errno, boost::system::system_category());
        return boost::none;
      }
      if (n == 0) {  // the file shrank under us
        ec = http::error::short_read;
        return boost::none;
      }
      pos_ += static_cast<uint64_t>(n);
      remain_ -= static_cast<uint64_t>(n);
      ec = {};
      return {{const_buffers_type(buf_, static_cast<size_t>(n)), remain_ > 0}};
    }

   private:
    const value_type& body_;
    uint64_t pos_;
    uint64_t remain_;
    char buf_[16384];
  };
};

std::string formatEndpoint(const tcp::endpoint& ep, std::string* ip_out) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  std::string ip = a.to_string();
  if (ip_out) *ip_out = ip;
  if (a.is_v6()) return "[" + ip + "]:" + std::to_string(ep.port());
  return ip + ":" + std::to_string(ep.port());
}

// Splits a request target into its path and raw query. Origin form
// ("/p?q") and absolute form ("http://host/p?q") are accepted.
bool splitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  size_t q = target.find('?');
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  path = target.substr(0, q);
  if (path.starts_with('/')) return true;
  size_t scheme = path.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view s = path.substr(0, scheme);
  if (!EqualFold(s, "http") && !EqualFold(s, "https")) return false;
  size_t slash = path.find('/', scheme + 3);
  path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  return true;
}

bool statusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

class Session;

class HttpServer::Impl {
 public:
  Impl(Handler handler, HttpServerOptions options)
      : handler_(std::move(handler)),
        opts_(std::move(options)),
        acceptor_(net::make_strand(ioc_)),
        accept_backoff_(acceptor_.get_executor()),
        deadline_strand_(net::make_strand(ioc_)),
        deadline_(deadline_strand_),
        pool_(opts_.workers) {}

  ~Impl() { destroying_ = true; }

  Status Listen(std::string_view addr);
  Status Serve();
  void Shutdown(Duration grace);

  void logError(std::string_view text) {
    if (opts_.error_log) opts_.error_log(text);
  }
  void addSession(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard lock(mu_);
    sessions_.emplace(s, std::move(w));
  }
  void removeSession(Session* s);
  size_t sessionCount() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
  }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  Handler handler_;
  HttpServerOptions opts_;
  uint16_t port_ = 0;

 private:
  void doAccept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  std::vector<std::shared_ptr<Session>> liveSessions();

  // Declared before the io_context so that they outlive it: destroying the
  // io_context destroys pending handlers, and with them sessions that
  // unregister themselves here.
  mutable std::mutex mu_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> destroying_{false};
  std::optional<Error> accept_error_;

  net::io_context ioc_;
  tcp::acceptor acceptor_;
  net::steady_timer accept_backoff_;
  Duration backoff_{0};
  net::strand<net::io_context::executor_type> deadline_strand_;
  net::steady_timer deadline_;
  // After the io_context: destroyed (its threads joined, its queued jobs
  // dropped) while the io_context still exists.
  WorkerPool pool_;

  friend class Session;
};

// One connection. Every step runs on the connection's strand; while it waits
// for the next request it holds no thread and no read buffer.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& srv, tcp::socket socket)
      : srv_(srv), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

  ~Session() { srv_.removeSession(this); }

  void start() {
    srv_.addSession(this, weak_from_this());
    beast::error_code ec;
    tcp::endpoint ep = socket_.remote_endpoint(ec);
    if (ec) {
      close();
      return;
    }
    std::string ip;
    remote_ = formatEndpoint(ep, &ip);
    trusted_ = srv_.opts_.trusted_proxies.Contains(ip);
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.set_option(net::socket_base::keep_alive(true), ec);
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
  }

  // Called on the strand when the server begins its graceful stop.
  void onShutdown() {
    if (state_ == State::Idle) close();
  }
  // Called on the strand when the stop deadline has passed.
  void forceClose() { close(); }

  net::any_io_executor executor() { return socket_.get_executor(); }

 private:
  enum class State { Idle, Reading, Busy, Closing, Closed };

  void arm(Duration d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // A wait that completed just before the timer was re-armed is stale.
      if (self->timer_.expiry() > SteadyClock::now()) return;
      self->close();
    });
  }

  void awaitRequest() {
    if (state_ == State::Closed) return;
    if (srv_.stopping()) {
      close();
      return;
    }
    state_ = State::Idle;
    parser_.reset();
    res_.reset();
    if (buffer_.size() > 0) {  // a pipelined request is already here
      beginRead();
      return;
    }
    buffer_.shrink_to_fit();
    // A new connection must start its request within the read timeout; a
    // kept-alive one may wait for the idle timeout.
    arm(first_ ? srv_.opts_.read_timeout : srv_.opts_.idle_timeout);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ != State::Idle) {
        self->close();
        return;
      }
      self->beginRead();
    });
  }

  void beginRead() {
    state_ = State::Reading;
    first_ = false;
    arm(srv_.opts_.read_timeout);
    parser_.emplace();
    parser_->header_limit(srv_.opts_.header_limit);
    parser_->body_limit(srv_.opts_.body_limit);
    http::async_read_header(
        socket_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) {
      onReadError(ec);
      return;
    }
    auto& msg = parser_->get();
    if (!parser_->is_done() && EqualFold(msg[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) {
                           self->close();
                           return;
                         }
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) {
      onRequest();
      return;
    }
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) {
                         self->onReadError(ec);
                         return;
                       }
                       self->onRequest();
                     });
  }

  void onReadError(beast::error_code ec) {
    timer_.cancel();
    if (state_ == State::Closed) return;
    if (ec == http::error::body_limit) {
      replyAndClose(HttpStatus::kPayloadTooLarge, "request body too large");
    } else if (ec == http::error::header_limit) {
      replyAndClose(HttpStatus::kHeaderFieldsTooLarge, "request header fields too large");
    } else if (ec.category() == beast::error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message &&
               ec != http::error::short_read) {
      replyAndClose(HttpStatus::kBadRequest, "bad request");
    } else {
      close();  // the peer went away, timed out or the socket failed
    }
  }

  void replyAndClose(HttpStatus status, std::string_view message) {
    send(errorReply(status, message), false, 11, true);
  }

  void onRequest() {
    timer_.cancel();
    state_ = State::Busy;
    auto& msg = parser_->get();
    const unsigned version = msg.version();

    Request r;
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    std::string_view raw_path, raw_query;
    if (!splitTarget(r.target, raw_path, raw_query)) {
      replyAndClose(HttpStatus::kBadRequest, "bad request");
      return;
    }
    auto path = UnescapePath(raw_path);
    if (!path) {
      replyAndClose(HttpStatus::kBadRequest, "invalid URL escape");
      return;
    }
    r.path = std::move(*path);
    r.raw_query = std::string(raw_query);
    for (const auto& f : msg) r.headers.Add(f.name_string(), f.value());
    if (version >= 11 && !r.headers.Has("Host")) {
      replyAndClose(HttpStatus::kBadRequest, "missing required Host header");
      return;
    }
    r.host = std::string(r.headers.Get("Host"));
    r.body = std::move(msg.body());
    r.remote_addr = remote_;
    r.from_trusted_proxy = trusted_;
    r.trusted_proxies = &srv_.opts_.trusted_proxies;

    const bool client_keeps_alive = msg.keep_alive();
    const bool head = msg.method() == http::verb::head;
    parser_.reset();

    Response w;
    try {
      w = srv_.handler_(r);
    } catch (const std::exception& e) {
      srv_.logError(std::string("http: panic serving ") + remote_ + ": " + e.what());
      w = errorReply(HttpStatus::kInternalServerError, "internal server error");
    }
    if (w.deferred) {
      runDeferred(std::move(w.deferred), head, version, client_keeps_alive);
      return;
    }
    finishRequest(std::move(w), head, version, client_keeps_alive);
  }

  // Whether the peer has closed its side (or the connection failed), seen
  // without reading: a pending end of stream or a socket error. Safe from
  // any thread while the connection waits for deferred work (nothing else
  // touches the socket then). A client that only half-closes after its
  // request counts as gone.
  bool peerClosed() {
    char c;
    ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }

  void finishRequest(Response w, bool head, unsigned version, bool client_keeps_alive) {
    if (state_ == State::Closed) return;
    // Checked after the handler: a stop that began meanwhile ends the
    // connection after this reply.
    const bool keep_alive = client_keeps_alive && !srv_.stopping();
    send(std::move(w), head, version, !keep_alive);
  }

  // Runs a handler's slow part on the worker pool; the connection waits
  // without a thread and the reply is sent from its strand. A full queue is
  // answered 503 at once. The work guard keeps the event loop running while
  // the job is out.
  void runDeferred(std::shared_ptr<DeferredWork> d, bool head, unsigned version,
                   bool client_keeps_alive) {
    auto guard = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(
        srv_.ioc_.get_executor());
    std::function<void()> job = [self = shared_from_this(), d, guard, head, version,
                                 client_keeps_alive] {
      Response out;
      try {
        out = resolve(d->work());
      } catch (const std::exception& e) {
        self->srv_.logError(std::string("http: panic serving ") + self->remote_ + ": " + e.what());
        out = errorReply(HttpStatus::kInternalServerError, "internal server error");
      }
      for (auto& step : d->finish) step(out);
      net::post(self->socket_.get_executor(),
                [self, out = std::move(out), head, version, client_keeps_alive]() mutable {
                  self->finishRequest(std::move(out), head, version, client_keeps_alive);
                });
    };
    // A client that closed its connection waits for nothing: its work is
    // skipped, and it makes room in a full queue.
    auto gone = [self = weak_from_this()] {
      auto s = self.lock();
      return !s || s->peerClosed();
    };
    if (srv_.pool_.TrySubmit(job, gone)) return;
    Response busy = errorReply(HttpStatus::kServiceUnavailable, kServerBusy);
    busy.headers.Set("Retry-After", "1");
    for (auto& step : d->finish) step(busy);
    finishRequest(std::move(busy), head, version, client_keeps_alive);
  }

  template <class Body>
  void fillHeaders(http::response<Body>& res, const Response& w) {
    for (const auto& [name, value] : w.headers.fields()) res.insert(name, value);
    if (!w.headers.Has("Date")) res.set(http::field::date, FormatHTTPDate(std::time(nullptr)));
  }

  void send(Response w, bool head, unsigned version, bool close_after) {
    int status = w.code();
    if (status < 100 || status > 999) status = 500;
    const bool no_body = statusHasNoBody(status);
    if (w.file && !head && !no_body) {
      auto res = std::make_shared<http::response<FileSpanBody>>();
      res->version(version);
      res->result(static_cast<unsigned>(status));
      fillHeaders(*res, w);
      res->set(http::field::content_length, std::to_string(w.file->length));
      res->keep_alive(!close_after);
      res->body() = std::move(*w.file);
      write(std::move(res), close_after);
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version);
    res->result(static_cast<unsigned>(status));
    fillHeaders(*res, w);
    if (no_body) {
      res->erase(http::field::content_length);
    } else {
      uint64_t length = w.file ? w.file->length : w.body.size();
      res->set(http::field::content_length, std::to_string(length));
      if (!head) res->body() = std::move(w.body);
    }
    res->keep_alive(!close_after);
    write(std::move(res), close_after);
  }

  template <class Message>
  void write(std::shared_ptr<Message> res, bool close_after) {
    state_ = State::Busy;
    arm(srv_.opts_.write_timeout);
    auto& ref = *res;
    res_ = res;
    http::async_write(socket_, ref,
                      [self = shared_from_this(), close_after](beast::error_code ec, size_t) {
                        self->timer_.cancel();
                        self->res_.reset();
                        if (ec) {
                          self->close();
                        } else if (close_after) {
                          self->lingerClose();
                        } else {
                          self->awaitRequest();
                        }
                      });
  }

  // Closes the sending side and drains what the client still sends for a
  // moment, so that closing with unread input does not reset the connection
  // before the client has read the reply.
  void lingerClose() {
    if (state_ == State::Closed) return;
    state_ = State::Closing;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    arm(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > 1024 * 1024) {
                                self->close();
                                return;
                              }
                              self->drain();
                            });
  }

  void close() {
    if (state_ == State::Closed) return;
    state_ = State::Closed;
    timer_.cancel();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  HttpServer::Impl& srv_;
  tcp::socket socket_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<void> res_;  // the response being written
  std::string remote_;
  State state_ = State::Idle;
  bool first_ = true;
  bool trusted_ = false;
  size_t drained_ = 0;
};

void HttpServer::Impl::removeSession(Session* s) {
  size_t left;
  {
    std::lock_guard lock(mu_);
    sessions_.erase(s);
    left = sessions_.size();
  }
  if (left == 0 && stopping() && !destroying_) {
    net::post(deadline_strand_, [this] {
      if (sessionCount() == 0) deadline_.cancel();
    });
  }
}

std::vector<std::shared_ptr<Session>> HttpServer::Impl::liveSessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(mu_);
  out.reserve(sessions_.size());
  for (auto& [p, w] : sessions_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

Status HttpServer::Impl::Listen(std::string_view addr) {
  const std::string label = "listen tcp " + std::string(addr) + ": ";
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(label + "missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Fail(label + "too many colons in address");
  }
  auto port = ParseInt64(port_text);
  if (!port || *port < 0 || *port > 65535 || port_text.empty() || port_text[0] == '+' ||
      port_text[0] == '-') {
    return Fail(label + "unknown port");
  }

  beast::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(*port));
  } else {
    auto a = net::ip::make_address(std::string(host), ec);
    if (ec) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
      if (ec || results.empty()) {
        return Fail(label + "lookup " + std::string(host) + ": " +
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
      ep = tcp::endpoint(a, static_cast<uint16_t>(*port));
    }
  }

  acceptor_.open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this host: every IPv4 address
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(*port));
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return Fail(label + "socket: " + ec.message());
  if (ep.protocol() == tcp::v6() && host.empty()) {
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
  port_ = acceptor_.local_endpoint().port();
  return {};
}

void HttpServer::Impl::doAccept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::Impl::onAccept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || stopping()) return;
  if (ec) {
    const int e = ec.value();
    if (ec.category() == boost::system::system_category() &&
        (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)) {
      // Out of descriptors or memory: retry with a growing pause, as the
      // condition usually clears when connections end.
      backoff_ = backoff_.count() == 0 ? Duration(std::chrono::milliseconds(5)) : backoff_ * 2;
      if (backoff_ > std::chrono::seconds(1)) backoff_ = std::chrono::seconds(1);
      logError("http: Accept error: " + ec.message() + "; retrying in " + FormatDuration(backoff_));
      accept_backoff_.expires_after(backoff_);
      accept_backoff_.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && !stopping()) doAccept();
      });
      return;
    }
    if (ec == net::error::connection_aborted || e == EPROTO || e == EPERM || e == ENETDOWN ||
        e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP ||
        e == ENETUNREACH) {
      doAccept();  // the failure concerned that one connection only
      return;
    }
    accept_error_ = Error("accept tcp: " + ec.message());
    Shutdown(Duration::zero());
    return;
  }
  backoff_ = Duration::zero();
  std::make_shared<Session>(*this, std::move(socket))->start();
  doAccept();
}

Status HttpServer::Impl::Serve() {
  if (!acceptor_.is_open() && !stopping()) return Fail("http: Serve called before Listen");
  net::post(acceptor_.get_executor(), [this] {
    if (!stopping()) doAccept();
  });
  int n = opts_.threads > 0 ? opts_.threads : static_cast<int>(std::thread::hardware_concurrency());
  if (n < 1) n = 1;
  std::vector<std::thread> threads;
  for (int i = 1; i < n; ++i) threads.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& t : threads) t.join();
  if (accept_error_) return Fail(*accept_error_);
  return {};
}

void HttpServer::Impl::Shutdown(Duration grace) {
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ec;
    acceptor_.close(ec);
    accept_backoff_.cancel();
  });
  for (auto& s : liveSessions()) {
    net::post(s->executor(), [s] { s->onShutdown(); });
  }
  net::post(deadline_strand_, [this, grace] {
    if (sessionCount() == 0) return;
    deadline_.expires_after(grace);
    deadline_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      pool_.DropQueued();
      for (auto& s : liveSessions()) {
        net::post(s->executor(), [s] { s->forceClose(); });
      }
    });
  });
}

HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen(std::string_view addr) { return impl_->Listen(addr); }
uint16_t HttpServer::port() const { return impl_->port_; }
Status HttpServer::Serve() { return impl_->Serve(); }
void HttpServer::Shutdown(Duration grace) { impl_->Shutdown(grace); }
size_t HttpServer::ConnectionCount() const { return impl_->sessionCount(); }

}  // namespace fm::panel
