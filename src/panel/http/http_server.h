// The HTTP/1.1 server under the panel: an event-driven Boost.Beast server
// whose connections cost no thread while they wait, with per-phase timeouts,
// request size limits and a graceful stop bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "panel/http/middleware.h"
#include "panel/http/request.h"
#include "panel/http/trusted_proxies.h"
#include "panel/http/worker_pool.h"

namespace fm::panel {

// Well below the descriptors the service unit allows (LimitNOFILE=65536)
// and well above what a browser (six or so) or an agent (one or two)
// keeps open, also for a few dozen of them behind one NAT address.
inline constexpr uint32_t kDefaultMaxConnectionsPerClient = 256;

struct HttpServerOptions {
  // How long a new connection may wait before its first request begins:
  // short, so that connections opened and left silent cost little.
  Duration first_request_timeout = std::chrono::seconds(10);
  // From the first byte of a request to its last body byte.
  Duration read_timeout = std::chrono::seconds(30);
  // For writing one response.
  Duration write_timeout = std::chrono::seconds(30);
  // How long a keep-alive connection may wait for its next request.
  Duration idle_timeout = std::chrono::seconds(120);
  // Larger bodies are refused with 413 and the connection closed. JSON
  // handlers read only the first 2 MiB; this bounds the memory one request
  // can hold without refusing bodies a little over that.
  uint64_t body_limit = 8 * 1024 * 1024;
  // Request line plus header fields; larger ones get 431.
  uint32_t header_limit = 64 * 1024;
  // Threads running the event loop; 0 means one per core.
  int threads = 0;
  // The pool that runs handlers' slow work (offload() in reply.h).
  WorkerPoolOptions workers;
  // Peers whose forwarding headers handlers may believe. Their connections
  // are not counted per client: behind a proxy all come from it.
  TrustedProxies trusted_proxies;
  // Open connections allowed per client (an IPv6 client by its /64; see
  // clientKey); one more is closed at once. 0: no cap.
  uint32_t max_connections_per_client = kDefaultMaxConnectionsPerClient;
  // Where server-level problems (accept failures, handler exceptions) are
  // logged; nullptr drops them.
  LogSink error_log;
};

// Thread-safe: Shutdown may be called from any thread at any time, also
// before Serve. Listen and Serve are called once each, in that order.
class HttpServer {
 public:
  HttpServer(Handler handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port" (port 0 picks a free port; an empty host
  // listens on every address). The error reads like
  // "listen tcp 127.0.0.1:80: bind: Permission denied".
  Status Listen(std::string_view addr);
  // The bound port, after a successful Listen.
  uint16_t port() const;

  // Serves until a Shutdown has finished: the listener closed, idle
  // connections closed and busy ones done (or cut at the deadline). Returns
  // an error when accepting failed for a reason other than a shutdown.
  Status Serve();

  // Starts the graceful stop: no new connections; idle ones close at once;
  // requests in progress finish and their connections then close; whatever
  // is left when grace runs out is closed. Later calls do nothing.
  void Shutdown(Duration grace);

  // The number of open connections (for tests and diagnostics).
  size_t ConnectionCount() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fm::panel
