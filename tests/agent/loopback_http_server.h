// A small HTTP/1.1 server on 127.0.0.1 for tests: every request is recorded
// and answered by a handler, which can also take over the socket to send
// anything at all (garbage, an endless body, a stalled body).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fm::testing {

// One parsed request as serve records it: the method, the path, header names in lower case, and
// exactly Content-Length bytes of body.
struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The lookup needs a name that is already lower case, because readRequest lowers names before
  // storing them; an absent header reads as "".
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

class LoopbackHttpServer;

// What the handler answers. With raw set, raw writes the whole reply itself
// and the connection is closed afterwards.
struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Receives the connection's descriptor and the server, so it can poll stopping() or call
  // WaitForPeerClose while it stalls; serve reads nothing more from that connection afterwards.
  std::function<void(int fd, const LoopbackHttpServer& server)> raw;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back; the
  // acceptor starts last, once port_ is set.
  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Order matters: setting stopping_ and shutting the listener makes accept4 fail, so the acceptor
  // can be joined; only after that does conn_threads_ stop growing. Shutting each connection then
  // wakes any serve blocked in recv, and descriptors are closed only after every thread has
  // joined.
  ~LoopbackHttpServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
    for (int fd : conn_fds_) ::close(fd);
    ::close(listen_fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  bool stopping() const { return stopping_; }

  std::vector<HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Blocks until at least n requests have been recorded.
  void WaitForRequests(size_t n) const {
    std::unique_lock lock(mu_);
    // serve notifies after each recorded request; this blocks forever if fewer than n ever arrive.
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }
  // Blocks until a recorded request satisfies pred.
  HttpRequest WaitFor(const std::function<bool(const HttpRequest&)>& pred) const {
    std::unique_lock lock(mu_);
    HttpRequest found;
    // Each wake rescans every recorded request and copies out the first match, so a request that
    // arrived earlier also satisfies the wait.
    cv_.wait(lock, [&] {
      for (const auto& r : requests_) {
        if (pred(r)) {
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Writes all of data; false when the peer is gone.
  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Waits until the peer closes the connection or the server stops.
  void WaitForPeerClose(int fd) const {
    char buf[256];
    // Polls in 50 ms steps so the loop notices stopping_; recv returning 0 means end of stream,
    // and anything the peer sends is discarded.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) return;
    }
  }

  static std::string StatusLine(int status) {
    // Any status below 300 gets "OK" and every other gets "Status"; for example, 404 gives
    // "HTTP/1.1 404 Status\r\n".
    return "HTTP/1.1 " + std::to_string(status) + " " + (status < 300 ? "OK" : "Status") + "\r\n";
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Pushing under mu_ keeps both lists in step with the destructor, which reads conn_fds_
      // under the same lock.
      std::lock_guard lock(mu_);
      conn_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // buf carries leftover bytes from one request to the next, so a second request that arrived in
    // the same read is parsed without another recv.
    std::string buf;
    while (!stopping_) {
      HttpRequest req;
      if (!readRequest(fd, buf, req)) break;
      {
        std::lock_guard lock(mu_);
        // The request is recorded before the handler runs, so waiters see it even when the handler
        // blocks or takes over the socket.
        requests_.push_back(req);
      }
      cv_.notify_all();
      HttpResponse resp = handler_(req);
      if (resp.raw) {
        resp.raw(fd, *this);
        break;
      }
      // Every plain reply carries Content-Length, so the client can reuse the connection for its
      // next request.
      std::string out = StatusLine(resp.status) + "Content-Type: " + resp.content_type +
                        "\r\nContent-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n" +
                        resp.body;
      if (!SendAll(fd, out)) break;
    }
    // The descriptor stays open until the server is destroyed, so the
    // destructor's shutdown never touches a reused number.
    ::shutdown(fd, SHUT_RDWR);
  }

  bool readMore(int fd, std::string& buf) {
    char chunk[65536];
    ssize_t n;
    do {
      n = ::recv(fd, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  bool readRequest(int fd, std::string& buf, HttpRequest& req) {
    size_t end;
    // The header block may arrive in several pieces, so reading goes on until the blank line.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buf)) return false;
    }
    std::string head = buf.substr(0, end);
    // Drops the head and its four-byte terminator, which leaves any body bytes at the front of
    // buf.
    buf.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // Repeated header names keep the last value, and only spaces after the colon are skipped, so
      // "Host:  a" stores "a".
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      req.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    // Without Content-Length the body is taken as empty.
    size_t length =
        std::stoul(req.Header("content-length").empty() ? "0" : req.Header("content-length"));
    while (buf.size() < length) {
      if (!readMore(fd, buf)) return false;
    }
    // Excess bytes stay in buf for the next request on this connection.
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    return true;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the acceptor, every connection thread and raw handlers all read it while the
  // destructor sets it.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards requests_, conn_fds_ and conn_threads_; it is mutable so the const waiting methods can
  // lock it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> conn_threads_;
};

}  // namespace fm::testing
