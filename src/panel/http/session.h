// One HTTP connection of the panel's server: reads requests, hands each to
// the request handler (or its slow part to the worker pool) and writes the
// replies, with the server's per-phase timeouts. Internal to the server.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/time.h"
#include "panel/http/http_server.h"
#include "panel/http/request.h"

namespace fm::panel {

class Session;

// The connection's read buffer as the header reader sees it: each byte the
// header parser takes is looked at, up to the blank line that ends the
// header, for obsolete line folding (a line break followed by a space or a
// tab), which the parser would quietly join into the line before. Every
// other call goes straight to the buffer.
class HeaderFoldWatch {
 public:
  using const_buffers_type = boost::beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = boost::beast::flat_buffer::mutable_buffers_type;

  explicit HeaderFoldWatch(boost::beast::flat_buffer& buffer) : buffer_(buffer) {}

  std::size_t size() const { return buffer_.size(); }
  std::size_t max_size() const { return buffer_.max_size(); }
  std::size_t capacity() const { return buffer_.capacity(); }
  const_buffers_type data() const { return buffer_.data(); }
  mutable_buffers_type prepare(std::size_t n) { return buffer_.prepare(n); }
  void commit(std::size_t n) { buffer_.commit(n); }
  void consume(std::size_t n);

  // Starts watching a new request's header.
  void Reset() { line_start_ = line_blank_ = ended_ = folded_ = false; }
  // Whether the header read since Reset had a folded line.
  bool folded() const { return folded_; }

 private:
  boost::beast::flat_buffer& buffer_;
  bool line_start_ = false;  // the last byte taken ended a line
  bool line_blank_ = false;  // the current line has held nothing but CR
  bool ended_ = false;       // the blank line was taken
  bool folded_ = false;
};

// What a session needs from its server. Thread-safe.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual const Handler& handler() const = 0;
  virtual const HttpServerOptions& options() const = 0;
  // Whether the graceful stop has begun.
  virtual bool stopping() const = 0;
  virtual void logError(std::string_view text) = 0;
  // Registration, so that a stop can reach every open connection.
  virtual void addSession(Session* s, std::weak_ptr<Session> w) = 0;
  virtual void removeSession(Session* s) = 0;
  // Counts one more connection of the client at ip, or answers false (and
  // counts nothing) when it already holds its cap; releaseClient undoes
  // one admitClient that answered true.
  virtual bool admitClient(std::string_view ip) = 0;
  virtual void releaseClient(std::string_view ip) = 0;
  // Runs job on the worker pool while the event loop is kept running;
  // abandoned tells whether the job is still wanted. False when the
  // pool's queue is full (job never runs).
  virtual bool submit(std::function<void()> job, std::function<bool()> abandoned) = 0;
};

// Every step runs on the connection's strand; while it waits for the next
// request it holds no thread and no read buffer. One steady_timer bounds
// each phase (before the first request: first-request timeout; reading: read timeout; between
// requests: idle timeout; writing: write timeout), re-armed as the phase changes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(SessionHost& host, boost::asio::ip::tcp::socket socket);
  ~Session();

  void start();
  // On the strand, when the server begins its graceful stop: an idle
  // connection closes at once, a busy one after its reply.
  void onShutdown();
  // On the strand, when the stop's deadline has passed.
  void forceClose() { close(); }

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }

 private:
  enum class State { Idle, Reading, Busy, Closing, Closed };

  // Bounds the current phase to d from now: when it passes the connection
  // closes. A later arm or a cancel supersedes it.
  void arm(Duration d);
  void awaitRequest();
  void beginRead();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onReadError(boost::beast::error_code ec);
  void replyAndClose(HttpStatus status, std::string_view message);
  void onRequest();
  bool peerClosed();
  void finishRequest(Response w, bool head, unsigned version, bool client_keeps_alive);
  void runDeferred(std::shared_ptr<DeferredWork> d, bool head, unsigned version,
                   bool client_keeps_alive);
  void send(Response w, bool head, unsigned version, bool close_after);
  template <class Message>
  void write(std::shared_ptr<Message> res, bool close_after);
  void lingerClose();
  void drain();
  void close();

  SessionHost& host_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  HeaderFoldWatch header_buffer_{buffer_};  // buffer_ for the header reader
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::shared_ptr<void> res_;  // the response being written
  std::string remote_;
  State state_ = State::Idle;
  bool first_ = true;
  bool trusted_ = false;
  bool counted_ = false;  // admitted under the per-client cap (released when gone)
  size_t drained_ = 0;
};

}  // namespace fm::panel
