/*
 * Sends one HTTP/1.1 POST per call, over TCP or TLS and optionally through an HTTP proxy named by
 * the environment, and returns the reply's status and body. Post parses the URL, chooses the route
 * (checked and pinned addresses when refuse_address is set, else the environment's proxy) and
 * builds the whole request. It then reuses the client's single kept Connection when its key
 * matches, or opens a new one: threaded lookup, non-blocking connect, an optional CONNECT tunnel
 * and a TLS handshake. Connection owns the socket, the SSL object and a buffer of unread bytes,
 * which readLine, readHead, copyBody and readBody consume in that order; readBody reports whether
 * the connection may carry another exchange. Lookup, connect, TLS and every read and write are
 * bounded by one deadline fixed at the start of Post.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/crypto.h"
#include "common/strings.h"

namespace fm {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Bytes of a reply's status line and headers together.
constexpr size_t kMaxHead = 64 * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII case folding through tolower; the cast to unsigned char keeps bytes above 127 from being
// passed as negative values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs from both ends but a carriage return only from the end, so the '\r' left
// on a header line is dropped.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Turns a '%' followed by two hex digits into the byte they spell, so "p%40ss" becomes "p@ss"; a
// '%' not handled that way is copied unchanged.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Builds the HTTP Basic value: user and password are percent-decoded and joined by one colon even
// when no password was written, then Base64-encoded and padded with '=' to a multiple of four.
// Example: "bob:p%40ss" encodes "bob:p@ss".
std::string basicCredentials(const std::string& userinfo) {
  std::string plain;
  size_t colon = userinfo.find(':');
  plain += percentDecode(userinfo.substr(0, colon));
  plain += ':';
  if (colon != std::string::npos) plain += percentDecode(userinfo.substr(colon + 1));
  std::string b64 = Base64RawEncode(plain);
  while (b64.size() % 4 != 0) b64 += '=';
  std::string out = "Basic ";
  out += b64;
  return out;
}

// The parts of an http or https URL that a request needs.
struct Url {
  std::string scheme;    // "http" or "https"
  std::string host;      // without the brackets of an IPv6 literal
  std::string port;      // always set, the scheme's default when absent
  std::string target;    // path and query, "/" at least
  std::string userinfo;  // "user:password" as written, percent-encoded
  bool ipv6 = false;

  // The Host header's value and the authority of a CONNECT request.
  std::string authority(bool with_default_port) const {
    std::string a = ipv6 ? "[" + host + "]" : host;
    // Example: http on "80" is the default, so with_default_port false gives "host" and true gives
    // "host:80"; the connection key and CONNECT use true, the Host header false.
    bool default_port = (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
    if (with_default_port || !default_port) {
      a += ':';
      a += port;
    }
    return a;
  }
};

// With proxy set, text without "://" is taken as a plain http host:port.
Result<Url> parseUrl(std::string_view text, bool proxy = false) {
  for (char c : text) {
    // Any byte at or below space, or DEL, rejects the whole text, so no whitespace or control byte
    // can reach the request line or the Host header.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return Fail("malformed URL");
  }
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    if (!proxy) return Fail("malformed URL");
    u.scheme = "http";  // a proxy named as host:port
  } else {
    u.scheme = lower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  if (u.scheme != "http" && u.scheme != "https") {
    return Fail(proxy ? "unsupported proxy protocol " + u.scheme
                      : "unsupported protocol " + u.scheme);
  }
  size_t end = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, end);
  std::string_view rest = end == std::string_view::npos ? "" : text.substr(end);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  u.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  // The last '@' splits off the userinfo, so an unencoded '@' in a password stays in the userinfo.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  // Bracketed IPv6: only ":port" may follow the ']', and the text inside must parse as an IPv6
  // address.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("malformed URL");
    u.host = std::string(authority.substr(1, close - 1));
    u.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return Fail("malformed URL");
      port = after.substr(1);
    }
    in6_addr a6{};
    if (inet_pton(AF_INET6, u.host.c_str(), &a6) != 1) return Fail("malformed URL");
  } else {
    // For names and IPv4 the last colon starts the port; "h:" leaves an empty port, which takes
    // the default below.
    size_t colon = authority.rfind(':');
    u.host = lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Fail("malformed URL");
  if (port.empty()) {
    u.port = u.scheme == "https" ? "443" : "80";
  } else {
    // Up to five digits, then 1 to 65535; writing the number back as text turns "0080" into "80",
    // so authority() still recognises a default port.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), IsDigit)) {
      return Fail("malformed URL");
    }
    int p = std::atoi(std::string(port).c_str());
    if (p < 1 || p > 65535) return Fail("malformed URL");
    u.port = std::to_string(p);
  }
  return u;
}

// Names that refer to this host; proxyFor never sends them through a proxy.
bool isLoopbackName(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "127.0.0.1" ||
         host.ends_with(".localhost");
}

// no_proxy: names separated by commas, each matching itself and the names
// under it (a leading dot is allowed); "*" matches every host.
bool excludedFromProxy(const std::string& host, std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
    if (entry.starts_with('.')) entry.erase(0, 1);
    // Brackets are stripped because Url keeps IPv6 hosts without them.
    if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
    // Empty entries, from ",," or a trailing comma, are skipped.
    if (entry.empty()) continue;
    if (entry == "*" || host == entry) return true;
    // Example: entry ".example.com" becomes "example.com" and matches "api.example.com", but not
    // "badexample.com", whose byte before the match is not a dot.
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// An empty variable counts as unset, so an empty https_proxy falls through to HTTPS_PROXY and then
// to all_proxy.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The proxy the environment names for u, "" for none. http_proxy is read in
// lower case only: HTTP_PROXY can be set by a client of a CGI program.
std::string proxyFor(const Url& u) {
  if (isLoopbackName(u.host)) return "";
  // The lower-case spelling wins when both are set.
  const char* no = env("no_proxy");
  if (no == nullptr) no = env("NO_PROXY");
  if (no != nullptr && excludedFromProxy(u.host, no)) return "";
  const char* p = nullptr;
  if (u.scheme == "https") {
    p = env("https_proxy");
    if (p == nullptr) p = env("HTTPS_PROXY");
  } else {
    p = env("http_proxy");
  }
  // all_proxy is the fallback for both schemes.
  if (p == nullptr) p = env("all_proxy");
  if (p == nullptr) p = env("ALL_PROXY");
  return p == nullptr ? "" : p;
}

// Numeric text of an IPv4 or IPv6 socket address; "" for any other family or a failed conversion,
// which addressesOf treats as unusable.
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

// A resolved address in the form connect() takes, with its text for messages and for
// refuse_address checks.
struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string text;
};

// Keeps getaddrinfo's order, skipping entries that are not IPv4 or IPv6, entries too large for
// sockaddr_storage, and any address whose text was already taken.
std::vector<Address> addressesOf(const addrinfo* res) {
  std::vector<Address> out;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Address a;
    a.text = addressText(ai->ai_addr);
    if (a.text.empty() || ai->ai_addrlen > sizeof a.sa) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Address& b) { return b.text == a.text; })) {
      continue;
    }
    std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = static_cast<socklen_t>(ai->ai_addrlen);
    out.push_back(std::move(a));
  }
  return out;
}

// A name lookup that runs on its own thread so that the request's time
// limit also bounds it (getaddrinfo has none of its own, and a dead name
// server holds it for tens of seconds). A lookup that outlives the limit is
// left to finish alone; the state it writes is shared with it.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  // done is set under mu only after rc and addrs are written, so a waiter that sees done also sees
  // both.
  bool done = false;
  int rc = 0;
  std::vector<Address> addrs;
};

// Returns the host's addresses, or a failure that starts "lookup <host>: "; the deadline bounds
// the wait for a name server.
Result<std::vector<Address>> resolve(const std::string& host, const std::string& port,
                                     SteadyClock::time_point deadline,
                                     const std::string& timeout_text) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST makes this first call succeed only for address literals, without asking a name
  // server.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string failure = "lookup ";
  failure += host;
  failure += ": ";
  // Address literals need no name server and no thread.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
    auto out = addressesOf(res);
    freeaddrinfo(res);
    if (out.empty()) return Fail(failure + "no address");
    return out;
  }
  // The Lookup is shared: if the wait below times out, the detached thread still holds its own
  // reference and writes into it after resolve has returned.
  auto lookup = std::make_shared<Lookup>();
  try {
    // host and port are captured by copy because the caller's strings may be gone when a slow
    // lookup finishes.
    std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* res = nullptr;
      int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
      std::vector<Address> out;
      if (rc == 0) {
        out = addressesOf(res);
        freeaddrinfo(res);
      }
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->addrs = std::move(out);
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws std::system_error when a thread cannot be started; that is reported as a
    // lookup failure.
    return Fail(failure + e.what());
  }
  std::unique_lock lock(lookup->mu);
  // The predicate covers spurious wakeups and a lookup that finished before the wait began.
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return Fail(failure + timeout_text);
  }
  if (lookup->rc != 0) return Fail(failure + gai_strerror(lookup->rc));
  if (lookup->addrs.empty()) return Fail(failure + "no address");
  return std::move(lookup->addrs);
}

// A socket BIO that never raises SIGPIPE: a peer that went away is an error
// of the write, not a signal that ends the program.
int bioWrite(BIO* b, const char* data, int n) {
  // Clearing and then setting retry flags makes OpenSSL report EAGAIN or EINTR as
  // SSL_ERROR_WANT_WRITE, which sslCall answers by polling; any other result is passed through.
  BIO_clear_retry_flags(b);
  ssize_t r =
      ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(r);
}

// Mirrors bioWrite, so a would-block read becomes SSL_ERROR_WANT_READ; 0 from recv is the peer's
// end of stream.
int bioRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  ssize_t r = ::recv(static_cast<int>(BIO_get_fd(b, nullptr)), data, static_cast<size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(b);
  }
  return static_cast<int>(r);
}

BIO_METHOD* socketMethod() {
  // Built once, on first use, by a thread-safe static initialiser and kept for the life of the
  // process.
  static BIO_METHOD* method = [] {
    // The plain socket BIO's ctrl (fd, EOF, flush) with our own I/O.
    const BIO_METHOD* base = BIO_s_socket();
    // A fresh type index keeps this method distinct from the library's socket BIO, while the flags
    // still mark it as a descriptor-backed source/sink.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "ferrymesh socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    // The socket BIO's ctrl is what makes BIO_set_fd and BIO_get_fd work on this BIO.
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    return m;
  }();
  return method;
}

// Drains OpenSSL's per-thread error queue, oldest first, into one message joined by "; "; gives ""
// when the queue is empty.
std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

// The system's certificate directory when it is hashed (update-ca-certificates
// and c_rehash name each certificate by its subject hash, "1a2b3c4d.0"), and
// no single trust file is named in the environment; "" otherwise. Looked up
// in the directory, certificates are read one by one when a chain needs
// them: the whole bundle read into memory costs about 1.5 MB.
std::string hashedTrustDir() {
  // A trust file named in the environment takes precedence, so the directory is not used then.
  if (env(X509_get_default_cert_file_env()) != nullptr) return "";
  const char* d = env(X509_get_default_cert_dir_env());
  std::string dir = d != nullptr ? d : X509_get_default_cert_dir();
  // A value holding ':' is a list of directories, which this scan does not handle, so the default
  // paths are used instead.
  if (dir.find(':') != std::string::npos) return "";
  DIR* h = ::opendir(dir.c_str());
  if (h == nullptr) return "";
  bool hashed = false;
  // One entry named as eight hex digits plus ".0" is taken as proof that the directory is hashed.
  while (dirent* e = ::readdir(h)) {
    std::string_view n = e->d_name;
    if (n.size() == 10 && n.ends_with(".0") && std::all_of(n.begin(), n.begin() + 8, [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      hashed = true;
      break;
    }
  }
  ::closedir(h);
  return hashed ? dir : "";
}

}  // namespace

// The TLS settings shared by every connection of a client: TLS 1.2 or later,
// the peer's chain verified against the trust anchors.
struct HttpClient::Tls {
  // Owned by this object and freed with it, when the last shared_ptr holding it goes away.
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }

  // Returns the process-wide context when ca_file is empty, creating it if none is alive;
  // otherwise returns a new context that trusts only ca_file.
  static Result<std::shared_ptr<Tls>> Make(const std::string& ca_file) {
    // One context with the system trust store serves every client of the
    // process; a client with its own anchors has its own.
    static std::mutex mu;
    // A weak_ptr does not keep the context alive: once every client using it is destroyed, the
    // next call builds a new one.
    static std::weak_ptr<Tls> shared;
    // The mutex is taken only in the shared case and held through creation, so two clients
    // starting together build one context; per-file contexts need no lock.
    std::unique_lock lock(mu, std::defer_lock);
    if (ca_file.empty()) {
      lock.lock();
      if (auto t = shared.lock()) return t;
    }
    auto t = std::make_shared<Tls>();
    t->ctx = SSL_CTX_new(TLS_client_method());
    if (t->ctx == nullptr) return Fail("TLS setup: " + sslErrors());
    SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
    // SSL_VERIFY_PEER with no callback makes a chain failure end the handshake; startTls still
    // reads the verify result to give the reason.
    SSL_CTX_set_verify(t->ctx, SSL_VERIFY_PEER, nullptr);
    // Partial writes let SSL_write return after part of a large buffer, which sendAll then steps
    // past; released buffers keep an idle kept connection small.
    SSL_CTX_set_mode(t->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 SSL_MODE_RELEASE_BUFFERS);
    int ok = 0;
    if (!ca_file.empty()) {
      ok = SSL_CTX_load_verify_locations(t->ctx, ca_file.c_str(), nullptr);
    } else if (std::string dir = hashedTrustDir(); !dir.empty()) {
      ok = SSL_CTX_load_verify_dir(t->ctx, dir.c_str());
    } else {
      // Fallback: the library's default trust file and directory.
      ok = SSL_CTX_set_default_verify_paths(t->ctx);
    }
    if (ok != 1) return Fail("TLS trust store: " + sslErrors());
    // Published only after the trust store has loaded, so a failed setup is tried again by the
    // next client instead of being shared.
    if (ca_file.empty()) shared = t;
    return t;
  }
};

struct HttpClient::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string key;  // where it leads: scheme, host, port and the proxy
  std::string in;   // bytes read and not yet used
  // deadline and timeout_text are set again by Post for each exchange, on new and reused
  // connections alike.
  SteadyClock::time_point deadline;
  std::string timeout_text;
  // Set once the connection has carried an earlier exchange; Post retries only on such
  // connections.
  bool reused = false;
  size_t received = 0;  // bytes read in the current exchange

  // Frees the SSL object, and with it the BIO set on it, before closing the socket; the BIO was
  // told not to close it.
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Polls until the socket is ready or the deadline passes. The remaining time is cut down to
  // whole milliseconds, so one is added to avoid waking just before the deadline and spinning; the
  // cap keeps it within poll's int. A poll timeout or EINTR loops, and the next pass reports the
  // timeout.
  Status wait(short events) {
    while (true) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Fail(timeout_text);
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30)));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return Fail(std::string("poll: ") + std::strerror(errno));
    }
  }

  // Runs one OpenSSL call until it completes, waiting on the socket as asked.
  template <class F>
  Result<int> sslCall(F&& f, const char* what) {
    while (true) {
      // Clearing the error queue and errno first makes SSL_get_error and errno describe this call
      // alone.
      ERR_clear_error();
      errno = 0;
      int r = f();
      if (r > 0) return r;
      int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (auto st = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st)
          return Fail(st.error());
        continue;
      }
      // 0 means a clean end of stream: a close_notify, or an EOF with errno still 0.
      if (e == SSL_ERROR_ZERO_RETURN) return 0;
      if (e == SSL_ERROR_SYSCALL) {
        if (errno == 0) return 0;  // closed without close_notify
        return Fail(std::string(what) + ": " + std::strerror(errno));
      }
      return Fail(std::string(what) + ": " + sslErrors());
    }
  }

  Status sendAll(std::string_view data) {
    while (!data.empty()) {
      // TLS writes go in slices of at most 1 MiB, which fits SSL_write's int length.
      if (ssl != nullptr) {
        auto n = sslCall(
            [&] {
              return SSL_write(ssl, data.data(),
                               static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
            },
            "TLS write");
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail("connection closed while sending");
        data.remove_prefix(static_cast<size_t>(*n));
        continue;
      }
      // MSG_NOSIGNAL for the same reason as in bioWrite; EAGAIN waits for the socket to drain.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (auto st = wait(POLLOUT); !st) return st;
      } else {
        return Fail(std::string("send: ") + std::strerror(errno));
      }
    }
    return {};
  }

  // Appends what arrives to in; false at the end of the stream.
  Result<bool> readMore() {
    char buf[16 * 1024];
    if (ssl != nullptr) {
      auto n = sslCall([&] { return SSL_read(ssl, buf, sizeof buf); }, "TLS read");
      if (!n) return Fail(n.error());
      in.append(buf, static_cast<size_t>(*n));
      received += static_cast<size_t>(*n);
      // sslCall returns 0 only at a clean end of stream, which becomes false here.
      return *n > 0;
    }
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 0) {
        in.append(buf, static_cast<size_t>(n));
        received += static_cast<size_t>(n);
        return n > 0;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (auto st = wait(POLLIN); !st) return Fail(st.error());
        continue;
      }
      return Fail(std::string("recv: ") + std::strerror(errno));
    }
  }

  // The next line without its line break.
  Result<std::string> readLine(size_t max) {
    while (true) {
      if (size_t nl = in.find('\n'); nl != std::string::npos) {
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      // With no newline buffered, the whole buffer is the unfinished line, so its size is the
      // line's length so far.
      if (in.size() > max) return Fail("reply line too long");
      auto more = readMore();
      if (!more) return Fail(more.error());
      if (!*more) return Fail("connection closed before the reply was complete");
    }
  }

  // TCP to one of addrs, each checked by refuse just before it connects.
  Status connectTo(const std::vector<Address>& addrs, const std::string& port,
                   const std::function<std::string(std::string_view)>& refuse) {
    std::string last;
    for (const Address& a : addrs) {
      // refuse gets the address text; a non-empty answer skips the address and becomes the message
      // if no later address connects.
      if (refuse) {
        if (std::string why = refuse(a.text); !why.empty()) {
          last = std::move(why);
          continue;
        }
      }
      // Non-blocking from the start, so connect, TLS and reads are all bounded by wait().
      int s = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (s < 0) {
        last = std::string("socket: ") + std::strerror(errno);
        continue;
      }
      // The socket left by a failed earlier address is closed before the new one is kept.
      if (fd >= 0) ::close(fd);
      fd = s;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len);
      // A non-blocking connect reports EINPROGRESS; writability then marks completion, and
      // SO_ERROR holds the outcome, copied into errno for the message below.
      if (rc != 0 && errno == EINPROGRESS) {
        // A timeout ends the attempt at once instead of trying the next address, since the
        // deadline is shared.
        if (auto st = wait(POLLOUT); !st) return st;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      if (rc == 0) return {};
      last = "connect to " + a.text + " port " + port + ": " + std::strerror(errno);
    }
    return Fail(last);
  }

  // Wraps the connected socket in TLS and completes the handshake for u's host.
  Status startTls(SSL_CTX* ctx, const Url& u) {
    ssl = SSL_new(ctx);
    BIO* bio = ssl == nullptr ? nullptr : BIO_new(socketMethod());
    if (bio == nullptr) return Fail("TLS setup: " + sslErrors());
    // BIO_NOCLOSE leaves the descriptor to the Connection destructor.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    unsigned char raw[16];
    // An IPv4 literal is recognised by inet_pton; IPv6 literals were flagged while parsing.
    const bool literal = u.ipv6 || inet_pton(AF_INET, u.host.c_str(), raw) == 1;
    // The certificate must name the host: its DNS name, or the address for
    // an address literal. Names are sent as SNI; literals never are.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, u.host.c_str());
    } else {
      // A wildcard must be a whole label: "*.example.com" can match, "w*.example.com" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, u.host.c_str());
      SSL_set_tlsext_host_name(ssl, u.host.c_str());
    }
    auto done = sslCall([&] { return SSL_connect(ssl); }, "TLS handshake");
    // The verify result is checked before the handshake's outcome, so a rejected certificate is
    // reported with its reason instead of a generic handshake error.
    if (long v = SSL_get_verify_result(ssl); v != X509_V_OK) {
      std::string why = "TLS certificate of " + u.authority(true) + " not accepted: ";
      why += X509_verify_cert_error_string(v);
      return Fail(why);
    }
    if (!done) return Fail(done.error());
    if (*done == 0) return Fail("TLS handshake: connection closed");
    return {};
  }
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

// Defined here, where Tls and Connection are complete types, so their destructors can run.
HttpClient::~HttpClient() = default;

namespace {

// The parts of a reply head that decide how its body is read and whether the connection stays
// open; length is empty when no Content-Length came.
struct Head {
  long status = 0;
  bool keep_alive = false;
  bool chunked = false;
  std::optional<uint64_t> length;
};

// Reads the status line and the header fields up to the empty line, skipping interim replies.
Result<Head> readHead(HttpClient::Connection& c) {
  while (true) {
    auto line = c.readLine(kMaxHead);
    if (!line) return Fail(line.error());
    // "HTTP/1.1 200 OK"
    if (line->size() < 12 || !line->starts_with("HTTP/1.") || (*line)[8] != ' ' ||
        !std::all_of(line->begin() + 9, line->begin() + 12, IsDigit) ||
        (line->size() > 12 && (*line)[12] != ' ')) {
      return Fail("malformed reply status line");
    }
    Head h;
    h.status = std::atol(line->substr(9, 3).c_str());
    // HTTP/1.1 stays open by default and HTTP/1.0 does not; a Connection header containing "close"
    // can only turn it off.
    h.keep_alive = (*line)[7] == '1';
    size_t total = line->size();
    while (true) {
      auto field = c.readLine(kMaxHead);
      if (!field) return Fail(field.error());
      // The limit counts the status line and every field without their line breaks, so a head
      // split into many short lines is bounded too.
      total += field->size();
      if (total > kMaxHead) return Fail("reply headers too long");
      if (field->empty()) break;
      size_t colon = field->find(':');
      if (colon == std::string::npos) return Fail("malformed reply header");
      std::string name = lower(trim(field->substr(0, colon)));
      std::string value = lower(trim(std::string_view(*field).substr(colon + 1)));
      if (name == "content-length") {
        // At most 18 digits keeps the value below 10^18, well within uint64_t, so stoull cannot
        // overflow.
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), IsDigit)) {
          return Fail("malformed reply Content-Length");
        }
        uint64_t n = std::stoull(value);
        // Repeated Content-Length fields must agree; differing values would leave the end of the
        // body unclear.
        if (h.length && *h.length != n) return Fail("conflicting reply Content-Length");
        h.length = n;
      } else if (name == "transfer-encoding") {
        // Only a last coding of chunked counts, as in "gzip, chunked"; the body is kept as
        // received.
        h.chunked = value.ends_with("chunked");
      } else if (name == "connection") {
        if (value.find("close") != std::string::npos) h.keep_alive = false;
      }
    }
    // Interim replies (100 Continue and the like) come before the real one.
    if (h.status >= 100 && h.status < 200 && h.status != 101) continue;
    return h;
  }
}

// Collects body bytes up to the cap; more than the cap marks the body as
// truncated and ends the reading.
struct Sink {
  HttpReply& reply;
  size_t cap;
  bool Add(std::string_view data) {
    // Add never lets body grow past cap, so this cannot wrap. Example: cap 10, body 8, 5 new
    // bytes: 2 are kept, truncated is set and false ends the reading.
    size_t room = cap - reply.body.size();
    if (data.size() > room) {
      reply.body.append(data.substr(0, room));
      reply.truncated = true;
      return false;
    }
    reply.body.append(data);
    return true;
  }
};

// Moves the next `left` bytes of the body into the sink. Returns false when
// the sink is full first (the rest stays unread).
Result<bool> copyBody(HttpClient::Connection& c, uint64_t left, Sink& sink) {
  while (left > 0) {
    if (c.in.empty()) {
      auto more = c.readMore();
      if (!more) return Fail(more.error());
      if (!*more) return Fail("connection closed before the end of the body");
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, c.in.size()));
    bool room = sink.Add(std::string_view(c.in).substr(0, n));
    c.in.erase(0, n);
    left -= n;
    if (!room) return false;
  }
  return true;
}

// Reads the body the head announces. Returns whether the connection can carry
// another exchange.
Result<bool> readBody(HttpClient::Connection& c, const Head& h, Sink& sink) {
  // 204 and 304 replies carry no body, whatever their headers say.
  if (h.status == 204 || h.status == 304) return h.keep_alive;
  if (h.chunked) {
    while (true) {
      // A chunk-size line is hex digits, optionally followed by ';' and extensions, which are
      // ignored.
      auto line = c.readLine(4096);
      if (!line) return Fail(line.error());
      std::string size_text = trim(line->substr(0, line->find(';')));
      // At most 15 hex digits keeps the size below 2^60, so stoull cannot overflow.
      if (size_text.empty() || size_text.size() > 15 ||
          !std::all_of(size_text.begin(), size_text.end(),
                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); })) {
        return Fail("malformed chunk size");
      }
      uint64_t left = std::stoull(size_text, nullptr, 16);
      if (left == 0) break;
      auto copied = copyBody(c, left, sink);
      if (!copied) return Fail(copied.error());
      // A full sink leaves the rest of the body unread, so the connection cannot be reused.
      if (!*copied) return false;
      // The CRLF after a chunk's data must read as an empty line; anything else means the size did
      // not match the data.
      auto end = c.readLine(2);
      if (!end) return Fail(end.error());
      if (!end->empty()) return Fail("malformed chunk end");
    }
    // Trailer fields after the last chunk are read and discarded up to the empty line.
    while (true) {  // trailers
      auto line = c.readLine(kMaxHead);
      if (!line) return Fail(line.error());
      if (line->empty()) return h.keep_alive;
    }
  }
  if (h.length) {
    auto copied = copyBody(c, *h.length, sink);
    if (!copied) return Fail(copied.error());
    if (!*copied) return false;
    // Bytes left over after the body belong to no request, so such a connection is not kept.
    return h.keep_alive && c.in.empty();
  }
  // No length: the body runs to the end of the stream.
  while (true) {
    // The first pass hands over bytes already buffered while the head was read.
    if (!sink.Add(c.in)) return false;
    c.in.clear();
    auto more = c.readMore();
    if (!more) return Fail(more.error());
    // A body that ends with the stream leaves nothing to reuse, so both a full sink and a closed
    // peer give false.
    if (!*more) return false;
  }
}

}  // namespace

// Sends one POST and returns the final reply; a failure while reading the body still returns the
// status and the partial body, with read_error set.
Result<HttpReply> HttpClient::Post(const std::string& url, std::string_view body,
                                   const HttpHeaders& headers) {
  // A line break in a header would let a value smuggle in headers of its own.
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return Fail("invalid header " + name);
    }
  }
  auto parsed = parseUrl(url);
  if (!parsed) return Fail(parsed.error());
  const Url& u = *parsed;

  // A zero or negative timeout is raised to 1 ms, so the deadline lies ahead when the work starts.
  const auto limit = std::max<Duration>(options_.timeout, std::chrono::milliseconds(1));
  const auto deadline = SteadyClock::now() + limit;
  std::string timeout_text = "timed out after ";
  timeout_text +=
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  timeout_text += " ms";

  // Where the connection goes: the host itself, checked and pinned, or
  // the environment's proxy.
  std::optional<Url> proxy;
  std::vector<Address> pinned;
  // With refuse_address set, the host is resolved here and every address must pass, not just one;
  // no proxy is used then, so the checked addresses are the ones connected to.
  if (options_.refuse_address) {
    std::string name = u.host;
    auto addrs = resolve(name, u.port, deadline, timeout_text);
    if (!addrs) return Fail(addrs.error());
    for (const Address& a : *addrs) {
      if (std::string why = options_.refuse_address(a.text); !why.empty()) {
        return Fail(name + ": " + why);
      }
    }
    pinned = std::move(*addrs);
  } else if (std::string p = proxyFor(u); !p.empty()) {
    auto pu = parseUrl(p, true);
    if (!pu) return Fail(pu.error());
    // Only plain http proxies are spoken to.
    if (pu->scheme != "http") return Fail("unsupported proxy protocol " + pu->scheme);
    proxy = std::move(*pu);
  }
  // https through a proxy uses a CONNECT tunnel; plain http is sent to the proxy with an absolute
  // URL.
  const bool tunnel = proxy && u.scheme == "https";
  std::string key = u.scheme + "://" + u.authority(true);
  if (proxy) key += " via " + proxy->authority(true);

  std::string request = "POST ";
  request += proxy && !tunnel ? u.scheme + "://" + u.authority(false) + u.target : u.target;
  request += " HTTP/1.1\r\nHost: ";
  request += u.authority(false);
  request += "\r\n";
  if (!options_.user_agent.empty()) {
    request += "User-Agent: ";
    request += options_.user_agent;
    request += "\r\n";
  }
  request += "Accept: */*\r\n";
  if (!u.userinfo.empty()) {
    request += "Authorization: ";
    request += basicCredentials(u.userinfo);
    request += "\r\n";
  }
  // For a tunnel the proxy's credentials go in the CONNECT request instead, so they are not sent
  // through TLS to the origin.
  if (proxy && !tunnel && !proxy->userinfo.empty()) {
    request += "Proxy-Authorization: ";
    request += basicCredentials(proxy->userinfo);
    request += "\r\n";
  }
  for (const auto& [name, value] : headers) {
    request += name;
    request += ": ";
    request += value;
    request += "\r\n";
  }
  // The length is always sent, so the server knows where the body ends without chunking.
  request += "Content-Length: ";
  request += std::to_string(body.size());
  request += "\r\n\r\n";
  request += body;

  // A connection kept from the previous exchange is used when it leads to
  // the same place; a server may have closed it meanwhile, which shows as
  // a failure before any reply byte, and then a new connection is made once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A kept connection that leads elsewhere is dropped before a new one is made.
    if (conn_ && conn_->key != key) conn_.reset();
    if (!conn_) {
      auto c = std::make_unique<Connection>();
      c->deadline = deadline;
      c->timeout_text = timeout_text;
      c->key = key;
      if (proxy) {
        auto addrs = resolve(proxy->host, proxy->port, deadline, timeout_text);
        if (!addrs) return Fail("proxy " + addrs.error().message());
        if (auto st = c->connectTo(*addrs, proxy->port, nullptr); !st) return Fail(st.error());
        if (tunnel) {
          std::string connect = "CONNECT " + u.authority(true) + " HTTP/1.1\r\nHost: ";
          connect += u.authority(true);
          connect += "\r\n";
          if (!proxy->userinfo.empty()) {
            connect += "Proxy-Authorization: ";
            connect += basicCredentials(proxy->userinfo);
            connect += "\r\n";
          }
          connect += "\r\n";
          if (auto st = c->sendAll(connect); !st) return Fail(st.error());
          auto h = readHead(*c);
          if (!h) return Fail("proxy: " + h.error().message());
          if (h->status < 200 || h->status >= 300) {
            return Fail("proxy refused the tunnel (HTTP " + std::to_string(h->status) + ")");
          }
          // Bytes buffered after the CONNECT reply's head are discarded before TLS starts on the
          // raw socket.
          c->in.clear();
        }
      } else {
        // Pinned addresses are used as they are and pass through refuse_address again in
        // connectTo.
        std::vector<Address> addrs = pinned;
        if (addrs.empty()) {
          auto found = resolve(u.host, u.port, deadline, timeout_text);
          if (!found) return Fail(found.error());
          addrs = std::move(*found);
        }
        if (auto st = c->connectTo(addrs, u.port, options_.refuse_address); !st) {
          return Fail(st.error());
        }
      }
      if (u.scheme == "https") {
        // The TLS context is made on the first https request and kept for the life of the client.
        if (!tls_) {
          auto t = Tls::Make(options_.ca_file);
          if (!t) return Fail(t.error());
          tls_ = std::move(*t);
        }
        if (auto st = c->startTls(tls_->ctx, u); !st) return Fail(st.error());
      }
      conn_ = std::move(c);
    } else {
      // A reused connection gets this call's deadline, an empty buffer and a zero byte count.
      conn_->deadline = deadline;
      conn_->timeout_text = timeout_text;
      conn_->reused = true;
      conn_->received = 0;
      conn_->in.clear();
    }

    Connection& c = *conn_;
    const bool reused = c.reused;
    if (auto st = c.sendAll(request); !st) {
      conn_.reset();
      // A send failing on a reused connection is taken as the server having closed it; the loop
      // then makes one new connection.
      if (reused) continue;
      return Fail(st.error());
    }
    auto head = readHead(c);
    if (!head) {
      // Only a reply that failed before any byte arrived is retried, and only while time remains;
      // once the server has begun to answer, its failure is returned.
      const bool nothing = c.received == 0;
      conn_.reset();
      if (reused && nothing && SteadyClock::now() < deadline) continue;
      return Fail(head.error());
    }
    HttpReply reply;
    reply.status = head->status;
    Sink sink{reply, options_.max_body};
    auto more = readBody(c, *head, sink);
    if (!more) {
      // A body error does not fail the call: the status and the bytes that arrived are still
      // returned.
      reply.read_error = more.error().message();
    }
    // The connection is kept only when readBody says it can carry another exchange.
    if (!more || !*more) conn_.reset();
    return reply;
  }
  return Fail("connection closed before the reply");
}

}  // namespace fm
