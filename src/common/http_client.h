// The one HTTP client of both programs: POSTs over HTTP/1.1 on plain sockets
// or OpenSSL, with the connection kept alive between calls. http and https
// only; TLS 1.2 or later, peers verified against the system trust store and
// host names (or address literals) against the certificate; redirects never
// followed; the proxies of the environment (http_proxy, https_proxy,
// all_proxy, no_proxy) used, except for loopback hosts; one time limit for
// the whole exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"

namespace fm {

struct HttpReply {
  long status = 0;
  std::string body;  // the first max_body bytes
  // More body followed max_body; it was left unread.
  bool truncated = false;
  // Why the body ended early (a reset, the time limit); "" when it did not.
  std::string read_error;
};

struct HttpClientOptions {
  // Limit for a whole exchange: connect, send, receive the reply.
  Duration timeout = std::chrono::seconds(20);
  // Bytes of a reply body that are read; the rest is left unread.
  size_t max_body = 4 * 1024 * 1024;
  // The User-Agent header; none when empty.
  std::string user_agent;
  // When set, the destination is checked before anything is sent: the URL's
  // host is resolved here, every address is handed to this function (a
  // non-empty answer is the reason the request is refused), the connection
  // is pinned to the addresses checked, no proxy is used (a proxy would
  // resolve the name itself), and the address of every socket is checked
  // again just before it connects.
  std::function<std::string(std::string_view address)> refuse_address;
  // A PEM file whose certificates are the only ones trusted, in place of the
  // system trust store; "" for the system store.
  std::string ca_file;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Not thread-safe: one exchange at a time per client.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body to url with the given headers. A failure before the reply's
  // status line (refused connection, TLS failure, the time limit, a header
  // with a line break, a destination refused by refuse_address) is an error
  // with the reason alone: the URL is never in it, as its path may hold a
  // secret (a bot token); a refused destination names its host and address. Once the status is
  // known the reply is returned, with what was read of the body.
  Result<HttpReply> Post(const std::string& url, std::string_view body, const HttpHeaders& headers);

  const HttpClientOptions& options() const { return options_; }

  struct Connection;
  struct Tls;

 private:
  HttpClientOptions options_;
  std::unique_ptr<Connection> conn_;  // kept alive between calls
  std::shared_ptr<Tls> tls_;          // made at the first https exchange
};

}  // namespace fm
