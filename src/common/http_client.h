// The one HTTP client of both programs: POSTs over a reusable libcurl handle
// (its connection is kept alive between calls), http and https only, TLS
// peers and host names verified against the system trust store, redirects
// never followed, loopback hosts reached without a proxy, and one time limit
// for the whole exchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"

typedef void CURL;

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

 private:
  HttpClientOptions options_;
  CURL* curl_ = nullptr;
};

}  // namespace fm
