/*
 * Sends one JSON POST through libcurl and turns the outcome into a PostResult. The library is
 * initialised once per process, then each call builds its own easy handle and header list, sets
 * the options, performs the exchange and reads the status. The handle and list are freed before
 * the outcome is judged. onBody keeps at most kMaxAnswer bytes of the answer in the result's body.
 * A transport failure reports curl's error text; a finished exchange is judged by its status
 * alone.
 */
#include "panel/alerts/http_post.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "common/records.h"

namespace fm::panel::alerts {
namespace {

// 64 * 1024 = 65536 bytes of answer kept at most; the rest is read and discarded.
constexpr size_t kMaxAnswer = 64 * 1024;

// libcurl's write callback: returning fewer bytes than it was handed makes curl abort with a write
// error, so it always reports the whole chunk as taken.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t len = size * n;
  // Appends only what still fits: with 60000 bytes held and a 10000-byte chunk, 5536 are kept and
  // later chunks add nothing.
  if (out->size() < kMaxAnswer) out->append(data, std::min(len, kMaxAnswer - out->size()));
  return len;  // read and drop the rest, so a long answer is not an error
}

}  // namespace

PostResult PostJSON(const std::string& url, const std::string& body,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    Duration timeout) {
  static std::once_flag once;
  // curl_global_init is not safe to run concurrently, so call_once runs it exactly once even when
  // several threads post at the same time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  PostResult out;
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    out.error = "cannot create an HTTP client handle";
    return out;
  }
  struct curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // An empty Expect header stops curl from adding "Expect: 100-continue" to larger bodies, which
  // would cost a round trip waiting for the server's go-ahead.
  list = curl_slist_append(list, "Expect:");
  // The timeout is clamped to at least 1 ms because 0 means no timeout to curl; 500 microseconds
  // truncates to 0 and becomes 1.
  const long ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<milliseconds>(timeout).count()));
  // Zeroed so that an empty first byte means curl left no message; the buffer must outlive
  // curl_easy_perform.
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A receiver on this host is reached directly, whatever proxy the
  // environment names for the rest.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Keeps curl from using signals for its timeouts, which is needed when it runs outside the main
  // thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  // The same bound is used for connecting and for the whole exchange, so connecting never gets
  // more time than the total.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "FerryMesh-panel/0.1.0-dev");
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // The explicit size stops curl from measuring the body with strlen, and curl reads the body from
  // the caller's string during perform without copying it.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // Left at 0 when no answer was received, as on a failed connect.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // The header list is freed only after perform and cleanup, since curl reads it during the
  // exchange.
  curl_slist_free_all(list);

  out.status = static_cast<int>(status);
  if (rc != CURLE_OK) {
    // curl's own texts name the host and port at most, never the path
    // (where a bot token lives).
    out.error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return out;
  }
  // Redirects are never followed, so a 3xx ends the call with its own message.
  if (status >= 300 && status < 400) {
    out.error = "redirect not followed (HTTP " + std::to_string(status) + ")";
  } else if (status < 200 || status >= 300) {
    out.error = "HTTP " + std::to_string(status);
  } else {
    out.ok = true;
  }
  return out;
}

}  // namespace fm::panel::alerts
