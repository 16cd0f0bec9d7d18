#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace fm {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects the reply body up to a cap; returning short makes libcurl stop
// reading, which is how the rest is left unread.
struct BodySink {
  std::string* body;
  size_t cap;
  bool capped = false;
};

size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * nmemb;
  size_t room = sink->cap - sink->body->size();
  if (n > room) {
    sink->body->append(data, room);
    sink->capped = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {
  globalInit();
  curl_ = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

Result<HttpReply> HttpClient::Post(const std::string& url, std::string_view body,
                                   const HttpHeaders& headers) {
  if (curl_ == nullptr) return Fail("cannot create an HTTP client handle");

  // A line break in a header would let a value smuggle in headers of its own.
  for (const auto& [name, value] : headers) {
    if ((name + value).find_first_of("\r\n") != std::string::npos) {
      return Fail("invalid header " + name);
    }
  }

  HttpReply reply;
  BodySink sink{&reply.body, options_.max_body};
  char errbuf[CURL_ERROR_SIZE] = {};

  struct curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  list = curl_slist_append(list, "Expect:");

  const long ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<milliseconds>(options_.timeout).count()));
  CURL* c = curl_;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A server on this host is reached directly, whatever proxy the
  // environment names for the rest.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(c, CURLOPT_USERAGENT,
                   options_.user_agent.empty() ? nullptr : options_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_slist_free_all(list);

  // curl's own texts name the host and port at most, never the path.
  const std::string reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  // Without a status line there is no reply at all. With one, a failure while
  // reading the body (the cap, a reset, the time limit) keeps what was read.
  if (rc != CURLE_OK && status == 0) return Fail(reason);
  reply.status = status;
  reply.truncated = sink.capped;
  if (rc != CURLE_OK && !sink.capped) reply.read_error = reason;
  return reply;
}

}  // namespace fm
