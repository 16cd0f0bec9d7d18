#include "panel/http/session.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <ctime>

#include "common/strings.h"
#include "panel/http/file_body.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/http/static_files.h"

namespace fm::panel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The peer as "ip:port" ("[v6]:port"), an IPv4-mapped address as IPv4; its
// ip alone goes to ip_out.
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

bool statusHasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

template <class Body>
void fillHeaders(http::response<Body>& res, const Response& w) {
  for (const auto& [name, value] : w.headers.fields()) res.insert(name, value);
  if (!w.headers.Has("Date")) res.set(http::field::date, FormatHTTPDate(std::time(nullptr)));
}

}  // namespace

void HeaderFoldWatch::consume(std::size_t n) {
  const auto bytes = buffer_.data();
  const char* p = static_cast<const char*>(bytes.data());
  const std::size_t take = std::min(n, bytes.size());
  for (std::size_t i = 0; i < take && !ended_; ++i) {
    const char c = p[i];
    if (line_start_ && (c == ' ' || c == '\t')) folded_ = true;
    if (c == '\n') {
      ended_ = line_blank_;
      line_start_ = true;
      line_blank_ = true;
    } else {
      line_start_ = false;
      if (c != '\r') line_blank_ = false;
    }
  }
  buffer_.consume(n);
}

namespace {

// Why the header's message framing cannot be trusted, or "" when it can.
// The only transfer coding the panel reads is a lone "chunked"; any other
// ("xchunked", "chunked, identity", "gzip") would leave the body unread and
// its bytes taken for the next request. A folded line may hide one, so it
// is refused whole (RFC 9112 lets a server answer 400 to either).
std::string_view framingProblem(const http::request<http::string_body>& msg, bool folded) {
  if (folded) return "obsolete line folding";
  size_t codings = 0;
  bool chunked_only = true;
  for (const auto& f : msg) {
    if (f.name() != http::field::transfer_encoding) continue;
    ++codings;
    if (!EqualFold(TrimSpace(f.value()), "chunked")) chunked_only = false;
  }
  if (codings == 0) return {};
  if (codings > 1 || !chunked_only) return "unsupported Transfer-Encoding";
  return {};
}

}  // namespace

Session::Session(SessionHost& host, tcp::socket socket)
    : host_(host), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

Session::~Session() {
  if (counted_) host_.releaseClient(hostOfAddr(remote_));
  host_.removeSession(this);
}

void Session::start() {
  host_.addSession(this, weak_from_this());
  beast::error_code ec;
  tcp::endpoint ep = socket_.remote_endpoint(ec);
  if (ec) {
    close();
    return;
  }
  std::string ip;
  remote_ = formatEndpoint(ep, &ip);
  trusted_ = host_.options().trusted_proxies.Contains(ip);
  if (!trusted_) {
    if (!host_.admitClient(ip)) {
      close();
      return;
    }
    counted_ = true;
  }
  socket_.set_option(tcp::no_delay(true), ec);
  socket_.set_option(net::socket_base::keep_alive(true), ec);
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
}

void Session::onShutdown() {
  if (state_ == State::Idle) close();
}

void Session::arm(Duration d) {
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    // A wait that completed just before the timer was re-armed is stale.
    if (self->timer_.expiry() > SteadyClock::now()) return;
    self->close();
  });
}

void Session::awaitRequest() {
  if (state_ == State::Closed) return;
  if (host_.stopping()) {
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
  // A new connection must start its request soon; a kept-alive one may
  // wait for the idle timeout.
  arm(first_ ? host_.options().first_request_timeout : host_.options().idle_timeout);
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->state_ != State::Idle) {
      self->close();
      return;
    }
    self->beginRead();
  });
}

void Session::beginRead() {
  state_ = State::Reading;
  first_ = false;
  arm(host_.options().read_timeout);
  parser_.emplace();
  parser_->header_limit(host_.options().header_limit);
  parser_->body_limit(host_.options().body_limit);
  header_buffer_.Reset();
  http::async_read_header(
      socket_, header_buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
  if (ec) {
    onReadError(ec);
    return;
  }
  auto& msg = parser_->get();
  if (std::string_view problem = framingProblem(msg, header_buffer_.folded()); !problem.empty()) {
    timer_.cancel();
    replyAndClose(HttpStatus::kBadRequest, problem);
    return;
  }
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

void Session::readBody() {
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

void Session::onReadError(beast::error_code ec) {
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

void Session::replyAndClose(HttpStatus status, std::string_view message) {
  send(errorReply(status, message), false, 11, true);
}

void Session::onRequest() {
  timer_.cancel();
  state_ = State::Busy;
  auto& msg = parser_->get();
  const unsigned version = msg.version();

  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  std::string_view raw_path, raw_query;
  if (!SplitTarget(r.target, raw_path, raw_query)) {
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
  r.trusted_proxies = &host_.options().trusted_proxies;

  const bool client_keeps_alive = msg.keep_alive();
  const bool head = msg.method() == http::verb::head;
  parser_.reset();

  Response w;
  try {
    w = host_.handler()(r);
  } catch (const std::exception& e) {
    host_.logError(std::string("http: panic serving ") + remote_ + ": " + e.what());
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
bool Session::peerClosed() {
  char c;
  ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void Session::finishRequest(Response w, bool head, unsigned version, bool client_keeps_alive) {
  if (state_ == State::Closed) return;
  // Checked after the handler: a stop that began meanwhile ends the
  // connection after this reply.
  const bool keep_alive = client_keeps_alive && !host_.stopping();
  send(std::move(w), head, version, !keep_alive);
}

// Runs a handler's slow part on the worker pool; the connection waits
// without a thread and the reply is sent from its strand. A full queue is
// answered 503 at once. The work guard keeps the event loop running while
// the job is out.
void Session::runDeferred(std::shared_ptr<DeferredWork> d, bool head, unsigned version,
                          bool client_keeps_alive) {
  std::function<void()> job = [self = shared_from_this(), d, head, version, client_keeps_alive] {
    Response out;
    try {
      out = resolve(d->work());
    } catch (const std::exception& e) {
      self->host_.logError(std::string("http: panic serving ") + self->remote_ + ": " + e.what());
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
  if (host_.submit(std::move(job), std::move(gone))) return;
  Response busy = errorReply(HttpStatus::kServiceUnavailable, kServerBusy);
  busy.headers.Set("Retry-After", "1");
  for (auto& step : d->finish) step(busy);
  finishRequest(std::move(busy), head, version, client_keeps_alive);
}

void Session::send(Response w, bool head, unsigned version, bool close_after) {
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
void Session::write(std::shared_ptr<Message> res, bool close_after) {
  state_ = State::Busy;
  arm(host_.options().write_timeout);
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
void Session::lingerClose() {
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

void Session::drain() {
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

void Session::close() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  timer_.cancel();
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace fm::panel
