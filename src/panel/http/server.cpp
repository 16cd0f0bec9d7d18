#include "panel/http/server.h"

#include <thread>

#include "common/log.h"
#include "common/records.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/metrics/panel_metrics.h"
#include "panel/store/store.h"

namespace fm::panel {

Server::Server(Store* store, ServerOptions options)
    : store_(store),
      addr_(options.addr),
      webDir_(options.web_dir),
      options_(std::move(options)),
      log_(options_.log ? options_.log : LogSink([](std::string_view line) { LogLine(line); })) {
  if (store_) store_->SetCommitObserver(&metrics::StoreCommits());
  Routes routes(router_, store_, options_.public_origin);
  registerRoutes(routes);
  handler_ =
      requestLog(securityHeaders([this](const Request& r) { return router_.Serve(r); }), log_);
  HttpServerOptions http = options_.http;
  http.trusted_proxies = options_.trusted_proxies;
  http.threads = options_.threads;
  http.error_log = log_;
  http_ = std::make_unique<HttpServer>(handler_, std::move(http));
}

Server::~Server() = default;

void Server::Stop() {
  {
    MutexLock lock(stop_mu_);
    if (stopCh_) return;
    stopCh_ = true;
  }
  stop_cv_.notify_all();
}

Status Server::Listen() { return http_->Listen(addr_); }

uint16_t Server::Port() const { return http_->port(); }

Status Server::Serve() {
  // The shutdown task: waits for the stop signal, then stops the HTTP server
  // gracefully. It also ends when serving ends on its own (an error).
  std::thread shutdown([this] {
    MutexLock lock(stop_mu_);
    stop_cv_.wait(lock, [this] {
      stop_mu_.AssertHeld();  // the wait calls this with the lock taken back
      return stopCh_ || serving_done_;
    });
    const bool stop = stopCh_;
    lock.Unlock();  // a later Stop() need not wait for the shutdown
    if (stop) http_->Shutdown(options_.shutdown_grace);
  });
  Status st = http_->Serve();
  {
    MutexLock lock(stop_mu_);
    serving_done_ = true;
  }
  stop_cv_.notify_all();
  shutdown.join();
  return st;
}

Status Server::ListenAndServe() {
  if (auto st = Listen(); !st) return st;
  log_(std::string(kProductName) + " panel listening on " + addr_);
  return Serve();
}

Response handleHealth(const Call&) {
  return ReplyObject().Add("ok", true).Add("version", kVersion).Done();
}

}  // namespace fm::panel
