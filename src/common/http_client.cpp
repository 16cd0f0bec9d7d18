#include "common/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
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

// The address text of a socket address curl is about to connect to.
std::string addressText(const struct sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) return text;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) return text;
  }
  return "";
}

struct SocketGuard {
  const std::function<std::string(std::string_view)>* refuse;
  std::string refused;  // why the last socket was not opened
};

// Every socket curl opens passes here: the last check of the destination,
// whatever curl resolved or reused.
curl_socket_t openCheckedSocket(void* user, curlsocktype, struct curl_sockaddr* addr) {
  auto* guard = static_cast<SocketGuard*>(user);
  std::string why = (*guard->refuse)(addressText(&addr->addr));
  if (!why.empty()) {
    guard->refused = std::move(why);
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Resolves url's host and checks every address. Returns the CURLOPT_RESOLVE
// entry ("host:port:addr,[addr6]") that pins the connection to them, or ""
// for an address literal (curl connects to it as written).
Result<std::string> pinDestination(const std::string& url,
                                   const std::function<std::string(std::string_view)>& refuse) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Fail("malformed URL");
  }
  char* host_part = nullptr;
  char* port_part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host_part, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port_part, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host_part);
    return Fail("malformed URL");
  }
  const std::string host = host_part;
  const std::string port = port_part;
  curl_free(host_part);
  curl_free(port_part);

  std::string name = host;
  const bool literal6 = name.starts_with('[');
  if (literal6) name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) {
    return Fail("lookup " + name + ": " + gai_strerror(rc));
  }
  std::vector<std::string> addrs;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::string text = addressText(ai->ai_addr);
    if (!text.empty() && std::find(addrs.begin(), addrs.end(), text) == addrs.end()) {
      addrs.push_back(std::move(text));
    }
  }
  freeaddrinfo(res);
  if (addrs.empty()) return Fail("lookup " + name + ": no address");
  for (const std::string& a : addrs) {
    if (std::string why = refuse(a); !why.empty()) return Fail(name + ": " + why);
  }
  unsigned char buf[16];
  if (literal6 || inet_pton(AF_INET, name.c_str(), buf) == 1) return std::string();
  std::string entry = host + ":" + port + ":";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) entry += ',';
    entry += addrs[i].find(':') != std::string::npos ? "[" + addrs[i] + "]" : addrs[i];
  }
  return entry;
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

  // Checked and pinned before anything else is set up.
  std::string pinned;
  if (options_.refuse_address) {
    auto pin = pinDestination(url, options_.refuse_address);
    if (!pin) return Fail(pin.error());
    pinned = std::move(*pin);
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
  SocketGuard guard{&options_.refuse_address, ""};
  struct curl_slist* resolve = nullptr;
  if (options_.refuse_address) {
    if (!pinned.empty()) resolve = curl_slist_append(resolve, pinned.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openCheckedSocket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &guard);
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_slist_free_all(list);
  if (options_.refuse_address) {
    curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, nullptr);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_slist_free_all(resolve);
    if (!guard.refused.empty() && status == 0) return Fail(guard.refused);
  }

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
