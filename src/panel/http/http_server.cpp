/*
 * Runs the panel's HTTP server on one Boost.Asio io_context. The Listener turns each accepted
 * socket into a Session, and sessions call back through the SessionHost methods to register, to
 * count connections per client and to hand slow work to the worker pool. Serve runs the loop on
 * several threads until no work is left. Shutdown sets the stopping flag, closes the listener,
 * asks every live session to finish and arms a deadline on its own strand. The deadline is
 * cancelled when the last session leaves, so the loop runs dry and Serve returns.
 */
#include "panel/http/http_server.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "panel/http/helpers.h"
#include "panel/http/listener.h"
#include "panel/http/session.h"
#include "panel/http/worker_pool.h"

namespace fm::panel {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The server's shared parts: the event loop and its threads, the listener,
// the registry of open connections that a stop walks, the stop's deadline
// and the worker pool. Connections are Sessions (session.h).
class HttpServer::Impl : public SessionHost {
 public:
  Impl(Handler handler, HttpServerOptions options)
      : handler_(std::move(handler)),
        opts_(std::move(options)),
        listener_(
            ioc_, opts_.error_log,
            [this](tcp::socket socket) {
              // Each accepted socket, already bound to its own strand by the listener, becomes a
              // Session that talks back to this object as its host.
              std::make_shared<Session>(*this, std::move(socket))->start();
            },
            [this](Error e) {
              // Serve returns this error once the loop has ended; zero grace makes the deadline
              // fire at once, so remaining sessions are cut immediately.
              accept_error_ = std::move(e);
              Shutdown(Duration::zero());
            },
            [this] { return stopping(); }),
        deadline_strand_(net::make_strand(ioc_)),
        deadline_(deadline_strand_),
        pool_(opts_.workers) {}

  // Destroying the io_context destroys pending handlers and the sessions they hold, which then
  // call removeSession; this flag stops those calls from posting to the strand of a dying
  // io_context.
  ~Impl() override { destroying_ = true; }

  Status Listen(std::string_view addr) { return listener_.Open(addr); }
  uint16_t port() const { return listener_.port(); }
  Status Serve();
  void Shutdown(Duration grace);
  size_t sessionCount() const {
    MutexLock lock(mu_);
    return sessions_.size();
  }

  // SessionHost.
  const Handler& handler() const override { return handler_; }
  const HttpServerOptions& options() const override { return opts_; }
  bool stopping() const override { return stopping_.load(std::memory_order_acquire); }
  void logError(std::string_view text) override {
    if (opts_.error_log) opts_.error_log(text);
  }
  // The raw pointer is only a key; the weak_ptr lets a stop reach a session without keeping it
  // alive.
  void addSession(Session* s, std::weak_ptr<Session> w) override {
    MutexLock lock(mu_);
    sessions_.emplace(s, std::move(w));
  }
  void removeSession(Session* s) override;
  bool admitClient(std::string_view ip) override;
  void releaseClient(std::string_view ip) override;
  // The result is TrySubmit's. The guard is copied into the job, so the loop keeps running until
  // the job's function object is destroyed, whether it ran or was dropped.
  bool submit(std::function<void()> job, std::function<bool()> abandoned) override {
    // The work guard keeps the event loop running while the job is out.
    auto guard = std::make_shared<net::executor_work_guard<net::io_context::executor_type>>(
        ioc_.get_executor());
    std::function<void()> guarded = [job = std::move(job), guard] { job(); };
    return pool_.TrySubmit(guarded, std::move(abandoned));
  }

 private:
  std::vector<std::shared_ptr<Session>> liveSessions();

  Handler handler_;
  HttpServerOptions opts_;

  // Declared before the io_context so that they outlive it: destroying the
  // io_context destroys pending handlers, and with them sessions that
  // unregister themselves here.
  mutable Mutex mu_;
  // Entries are removed by removeSession; liveSessions skips any whose Session is already gone.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_ GUARDED_BY(mu_);
  // Open connections per client (clientKey) of untrusted peers.
  std::unordered_map<std::string, uint32_t> per_client_ GUARDED_BY(mu_);
  // Refusals by the per-client cap: logged at most once a minute, the
  // number since the last line with it.
  std::optional<std::chrono::steady_clock::time_point> refusal_logged_at_ GUARDED_BY(mu_);
  // Refusals counted while the log line was held back; reset to 0 each time a line reports them.
  uint64_t refusals_unlogged_ GUARDED_BY(mu_) = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> destroying_{false};
  // Written only from the listener's fatal callback, read by Serve after every loop thread has
  // joined.
  std::optional<Error> accept_error_;

  net::io_context ioc_;
  Listener listener_;
  // Every deadline_ operation runs on this strand, so arming, cancelling and the expiry handler
  // never run at once.
  net::strand<net::io_context::executor_type> deadline_strand_;
  net::steady_timer deadline_;
  // After the io_context: destroyed (its threads joined, its queued jobs
  // dropped) while the io_context still exists.
  WorkerPool pool_;
};

// During a stop, the last session to leave cancels the deadline, since a waiting timer alone would
// keep the loop running. The count is checked again on the strand because a new session may have
// registered meanwhile. If this runs before Shutdown's arming step, that step sees zero sessions
// and arms nothing.
void HttpServer::Impl::removeSession(Session* s) {
  size_t left;
  {
    MutexLock lock(mu_);
    sessions_.erase(s);
    left = sessions_.size();
  }
  if (left == 0 && stopping() && !destroying_) {
    net::post(deadline_strand_, [this] {
      if (sessionCount() == 0) deadline_.cancel();
    });
  }
}

// Example with cap 256: the client's 257th open connection is refused. A key is always created at
// 0 before the check, so with any cap above 0 a refused client already has an entry.
bool HttpServer::Impl::admitClient(std::string_view ip) {
  const uint32_t cap = opts_.max_connections_per_client;
  if (cap == 0) return true;
  std::string key = clientKey(ip);
  std::string line;
  {
    MutexLock lock(mu_);
    auto [it, fresh] = per_client_.try_emplace(std::move(key), 0);
    if (it->second < cap) {
      ++it->second;
      return true;
    }
    ++refusals_unlogged_;
    const auto now = std::chrono::steady_clock::now();
    // Within a minute of the last line, refusals are only counted. The line is built under the
    // lock but logged after it is released.
    if (refusal_logged_at_ && now - *refusal_logged_at_ < std::chrono::minutes(1)) return false;
    refusal_logged_at_ = now;
    line = "http: refused a connection from " + escapeLogText(it->first) + ": it holds " +
           std::to_string(cap) + " connections, the cap per client (" +
           std::to_string(refusals_unlogged_) +
           " refused since the last such line; the next is logged a minute from now at the "
           "earliest)";
    refusals_unlogged_ = 0;
  }
  logError(line);
  return false;
}

// An unknown key (for example, none was counted because the cap is 0) is ignored. An entry is
// erased at zero, so the map holds only clients with open connections.
void HttpServer::Impl::releaseClient(std::string_view ip) {
  const std::string key = clientKey(ip);
  MutexLock lock(mu_);
  auto it = per_client_.find(key);
  if (it == per_client_.end()) return;
  if (--it->second == 0) per_client_.erase(it);
}

// Strong references are taken under the lock, so callers post work to the sessions after it is
// released.
std::vector<std::shared_ptr<Session>> HttpServer::Impl::liveSessions() {
  std::vector<std::shared_ptr<Session>> out;
  MutexLock lock(mu_);
  out.reserve(sessions_.size());
  for (auto& [p, w] : sessions_) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

Status HttpServer::Impl::Serve() {
  // Serve may still run after a Shutdown that came first. Start then accepts nothing and the loop
  // ends as soon as its work is done.
  if (!listener_.isOpen() && !stopping()) return Fail("http: Serve called before Listen");
  listener_.Start();
  // hardware_concurrency may report 0, hence the floor of 1. The calling thread is one of the n
  // threads, so n - 1 more are started.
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
  // Only the first call proceeds; exchange makes the check and the set one step.
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
  listener_.Close();
  for (auto& s : liveSessions()) {
    net::post(s->executor(), [s] { s->onShutdown(); });
  }
  // With no sessions left, no timer is armed and the loop can end as soon as the listener closes.
  net::post(deadline_strand_, [this, grace] {
    if (sessionCount() == 0) return;
    deadline_.expires_after(grace);
    deadline_.async_wait([this](boost::system::error_code ec) {
      // A cancel, made by removeSession once every session has left, shows up as an error code,
      // and nothing is forced then.
      if (ec) return;
      // Queued pool jobs are dropped before sessions are cut, so no handler starts work for a
      // connection about to close.
      pool_.DropQueued();
      for (auto& s : liveSessions()) {
        net::post(s->executor(), [s] { s->forceClose(); });
      }
    });
  });
}

// The public class only forwards to Impl, which keeps the Asio and Beast types out of the header.
HttpServer::HttpServer(Handler handler, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen(std::string_view addr) { return impl_->Listen(addr); }
uint16_t HttpServer::port() const { return impl_->port(); }
Status HttpServer::Serve() { return impl_->Serve(); }
void HttpServer::Shutdown(Duration grace) { impl_->Shutdown(grace); }
size_t HttpServer::ConnectionCount() const { return impl_->sessionCount(); }

}  // namespace fm::panel
