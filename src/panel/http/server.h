// The panel's HTTP service: the route table behind the request log and the
// security headers, served until Stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/mutex.h"
#include "common/time.h"
#include "panel/http/agent_api.h"
#include "panel/http/handler.h"
#include "panel/http/http_server.h"
#include "panel/http/middleware.h"
#include "panel/http/request.h"
#include "panel/http/router.h"
#include "panel/http/trusted_proxies.h"

namespace fm::panel {

class Store;
namespace alerts {
class AlertService;
}

struct ServerOptions {
  std::string addr = "127.0.0.1:10028";  // listen address, host:port
  std::string web_dir = "web";           // root of the static web directory
  TrustedProxies trusted_proxies;        // peers whose forwarding headers count
  LogSink log;                           // request and error lines; nullptr: the process logger
  std::string metrics_token;             // bearer token of GET /metrics; empty: disabled (404)
  bool metrics_rule_series = true;       // per-rule series in GET /metrics
  int threads = 0;                       // event-loop threads; 0: one per core
  Duration shutdown_grace = std::chrono::seconds(10);
  HttpServerOptions http;  // timeouts and limits (trusted_proxies/threads/error_log are filled in)
  alerts::AlertService* alerts = nullptr;  // not owned; null: no alert settings routes
  HeartbeatLimit heartbeat_limit;          // per node
  // "https://panel.example.com" (ParsePublicOrigin's form): cookie-signed
  // state changes must name it in Host (and Origin); empty: not checked.
  std::string public_origin;
};

// Made once at start. Stop may be called from any thread, also before
// ListenAndServe; everything else from the thread that owns the Server.
class Server {
 public:
  // store is not owned and must outlive the Server; it may be null in tests
  // that only exercise routes which do not touch it.
  Server(Store* store, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Asks the service to stop: closes the stop signal once; later calls do
  // nothing.
  void Stop();

  // Listen, log "FerryMesh panel listening on <addr>", then Serve. Returns the
  // listen or serve error; after a Stop it returns success.
  Status ListenAndServe();

  // The two halves of ListenAndServe, for tests that need the bound port.
  Status Listen();
  uint16_t Port() const;
  // Serves until Stop, then shuts down gracefully within the grace period.
  Status Serve();

  // The whole request path: requestLog, then securityHeaders, then the route
  // table.
  const Handler& handler() const { return handler_; }
  Store* store() const { return store_; }
  // The route table (read-only once built).
  const Router& router() const { return router_; }
  const std::string& addr() const { return addr_; }

 private:
  // Fills the route table; one line per route (routes.cpp).
  void registerRoutes(Routes& routes);

  Store* store_;
  std::string addr_;
  std::string webDir_;
  ServerOptions options_;
  LogSink log_;

  // The one-shot stop signal.
  Mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  bool stopCh_ GUARDED_BY(stop_mu_) = false;  // closed
  bool serving_done_ GUARDED_BY(stop_mu_) = false;

  Router router_;
  Handler handler_;
  std::unique_ptr<HttpServer> http_;
};

// The health reply: 200 {"ok":true,"version":"0.1.0-dev"}.
Response handleHealth(const Call& c);

}  // namespace fm::panel
