// A small blocking HTTP/1.1 client for tests: plain sockets, one connection
// per HttpConnection (kept alive between requests), raw sends for malformed
// input, and a 10-second receive limit so that a broken server fails a test
// instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fm::test {

// A loopback TCP port that was free a moment ago (bound and released), for
// starting a panel process on.
inline uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }
  // The first value of a header (name compared ignoring case), or "".
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
      if (equalFold(h.first, name)) return true;
    }
    return false;
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The bytes of a request. Host (127.0.0.1) and Content-Length are added
// unless given; pass {"Host", ""} style overrides through headers.
inline std::string BuildRequest(std::string_view method, std::string_view target,
                                const HeaderList& headers = {}, std::string_view body = {}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false, has_length = false;
  for (const auto& [k, v] : headers) {
    has_host |= HttpResponse::equalFold(k, "Host");
    has_length |= HttpResponse::equalFold(k, "Content-Length");
  }
  if (!has_host) out.append("Host: 127.0.0.1\r\n");
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  if (!has_length && (!body.empty() || method == "POST" || method == "PUT")) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

class HttpConnection {
 public:
  HttpConnection() = default;
  explicit HttpConnection(uint16_t port, const char* ip = "127.0.0.1") { Connect(port, ip); }
  ~HttpConnection() { Close(); }
  HttpConnection(HttpConnection&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  HttpConnection& operator=(HttpConnection&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    return *this;
  }

  bool Connect(uint16_t port, const char* ip = "127.0.0.1") {
    Close();
    bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip, &a.sin6_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, ip, &a.sin_addr);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) Close();
    return fd_ >= 0;
  }

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response. For a reply to HEAD pass head = true (no body is
  // read whatever Content-Length says). Nullopt when the connection ends or
  // times out before a whole response arrived.
  std::optional<HttpResponse> ReadResponse(bool head = false) {
    HttpResponse res;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string_view head_text(buf_.data(), end);
    size_t line_end = head_text.find("\r\n");
    std::string_view status_line = head_text.substr(0, line_end);
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return std::nullopt;
    res.status = std::stoi(std::string(status_line.substr(9, 3)));
    res.reason = std::string(status_line.size() > 13 ? status_line.substr(13) : "");
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head_text.substr(line_end + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    buf_.erase(0, end + 4);
    if (res.status == 100) return ReadResponse(head);  // interim reply
    if (head || res.status == 204 || res.status == 304 || res.status < 200) return res;
    if (HttpResponse::equalFold(res.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
        buf_.erase(0, e + 2);
        while (buf_.size() < size + 2) {
          if (!fill()) return std::nullopt;
        }
        res.body.append(buf_, 0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return res;
      }
    }
    if (res.HasHeader("Content-Length")) {
      size_t len = std::stoull(res.Header("Content-Length"));
      while (buf_.size() < len) {
        if (!fill()) return std::nullopt;
      }
      res.body = buf_.substr(0, len);
      buf_.erase(0, len);
      return res;
    }
    while (fill()) {
    }
    res.body = std::move(buf_);
    buf_.clear();
    return res;
  }

  // Sends a request on this connection and reads its response.
  std::optional<HttpResponse> Do(std::string_view method, std::string_view target,
                                 const HeaderList& headers = {}, std::string_view body = {}) {
    if (!Send(BuildRequest(method, target, headers, body))) return std::nullopt;
    return ReadResponse(method == "HEAD");
  }

  // True when the server closes the connection (or resets it) within the
  // timeout, with no further data.
  bool WaitClosed(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n;
    do {
      n = ::recv(fd_, tmp, sizeof tmp, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection. A failed exchange gives status 0.
inline HttpResponse HttpDo(uint16_t port, std::string_view method, std::string_view target,
                           const HeaderList& headers = {}, std::string_view body = {}) {
  HttpConnection c(port);
  if (!c.connected()) return {};
  auto res = c.Do(method, target, headers, body);
  return res ? *res : HttpResponse{};
}

}  // namespace fm::test
