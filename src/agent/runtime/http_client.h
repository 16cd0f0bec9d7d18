// A small HTTPS client for the agent's calls to the panel, over one reusable
// libcurl handle (its connection is kept alive between calls).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/time.h"

typedef void CURL;

namespace fm::agent {

struct HttpReply {
  long status = 0;
  std::string body;  // at most the configured cap
};

struct HttpClientOptions {
  // Limit for a whole exchange: connect, send, receive the reply.
  Duration timeout = std::chrono::seconds(20);
  // Bytes of a reply body that are read; the rest is left unread.
  size_t max_body = 4 * 1024 * 1024;
};

// Not thread-safe: one exchange at a time.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs body to url with the given headers. TLS peers are verified against
  // the system trust store; redirects are not followed. A failure before the
  // reply's status line (refused connection, TLS failure, the time limit) is
  // an error "Post \"URL\": reason". Once the status is known, a failure while
  // reading the body (including the time limit) ends the body there and the
  // reply is returned with what was read.
  Result<HttpReply> Post(const std::string& url, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers);

 private:
  HttpClientOptions options_;
  CURL* curl_ = nullptr;
};

}  // namespace fm::agent
