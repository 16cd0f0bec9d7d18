// The client's TLS checks against a real TLS server on loopback, with
// certificates made here: which certificates are accepted, for which names,
// which protocol versions, how long it waits, and the way through a proxy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"

namespace fm {
namespace {

// Owns an OpenSSL key and certificate and the PEM file written from them, all released on
// destruction. X509_free and EVP_PKEY_free do nothing on null, so a partly filled Cert can still
// be destroyed.
struct Cert {
  EVP_PKEY* key = nullptr;
  X509* x509 = nullptr;
  std::string pem_file;
  ~Cert() {
    X509_free(x509);
    EVP_PKEY_free(key);
    if (!pem_file.empty()) std::filesystem::remove(pem_file);
  }
};

// A self-signed certificate for the given subjectAltName ("DNS:a,IP:b"),
// valid from days_from..days_to relative to now, saved as PEM.
std::unique_ptr<Cert> makeCert(const std::string& san, long days_from = -1, long days_to = 30) {
  auto c = std::make_unique<Cert>();
  c->key = EVP_EC_gen("P-256");
  c->x509 = X509_new();
  // The value 2 means X.509 v3, the version that carries extensions such as subjectAltName.
  X509_set_version(c->x509, 2);
  // Each certificate made in this process gets the next serial number.
  static int serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c->x509), serial++);
  // Offsets are in seconds from now, so the default days_from of -1 starts validity a day ago.
  // (-30, -1) gives an expired certificate and (2, 30) one that is not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(c->x509), days_from * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c->x509), days_to * 86400);
  X509_NAME* name = X509_get_subject_name(c->x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ferrymesh test"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, so it is self-signed and
  // verifies only when its own PEM is the trusted CA.
  X509_set_issuer_name(c->x509, name);
  X509_set_pubkey(c->x509, c->key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, c->x509, c->x509, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(c->x509, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(c->x509, c->key, EVP_sha256());
  static std::atomic<int> n{0};
  // The pid and an atomic counter keep the file name distinct across test processes and across
  // certificates within one.
  c->pem_file = (std::filesystem::temp_directory_path() /
                 ("fm-tls-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".pem"))
                    .string();
  FILE* f = std::fopen(c->pem_file.c_str(), "w");
  PEM_write_X509(f, c->x509);
  std::fclose(f);
  return c;
}

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Waits for a connection on fd until stop is set; -1 when stopping.
int acceptUntil(int fd, const std::atomic<bool>& stop) {
  // Polls in 20 ms slices, so a set stop flag is noticed within about that time even when no
  // client arrives.
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

// A TLS server on 127.0.0.1 answering every request on a connection with
// 200 "ok", one connection at a time. With handshake off it accepts and
// then says nothing.
class TlsServer {
 public:
  // max_version 0 keeps OpenSSL's defaults. Any other value opens the server down to TLS 1.0 with
  // security level 0, so the old versions can actually be offered to the client.
  struct Options {
    int max_version = 0;
    bool handshake = true;
  };
  TlsServer(const Cert& cert, Options o) : options_(o) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.x509);
    SSL_CTX_use_PrivateKey(ctx_, cert.key);
    if (o.max_version != 0) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, o.max_version);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
    }
    listen_ = listenLoopback(port_);
    // The thread starts last, once ctx_ and listen_ are set, because run reads them.
    thread_ = std::thread([this] { run(); });
  }
  explicit TlsServer(const Cert& cert) : TlsServer(cert, Options{}) {}
  // stop_ is set first so that run and serve leave their loops. The join comes before closing the
  // socket and freeing the context that the thread still uses.
  ~TlsServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // Counts accepted connections, whether or not they handshook; it shows whether the client reused
  // one connection.
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  // Serves one connection to its end before accepting the next. With handshake off, the connection
  // stays open and silent until the server stops, so the client sees nothing arrive.
  void run() {
    while (true) {
      int fd = acceptUntil(listen_, stop_);
      if (fd < 0) return;
      ++connections_;
      if (options_.handshake) serve(fd);
      while (!options_.handshake && !stop_)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::close(fd);
    }
  }
  void serve(int fd) {
    // A 2-second receive timeout keeps SSL_accept and SSL_read from waiting forever on a quiet
    // client, which would otherwise also hold up the destructor's join.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string in;
      char buf[4096];
      while (!stop_) {
        // A request is the header block plus Content-Length bytes. Bytes beyond it stay in `in`
        // for the next request, which lets several requests share one connection.
        size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          continue;
        }
        size_t cl = in.find("Content-Length: ");
        // "Content-Length: " is 16 characters, and stoul stops at the CR. Without the header the
        // body length is 0.
        size_t len = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() < end + 4 + len) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
          continue;
        }
        {
          std::lock_guard l(mu_);
          // A request is recorded only once it has fully arrived, so a connection whose handshake
          // failed leaves requests_ empty.
          requests_.push_back(in.substr(0, end + 4 + len));
        }
        in.erase(0, end + 4 + len);
        // A fixed reply with a length, so the client can keep the connection for the next request.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      }
    }
    SSL_free(ssl);
  }

  Options options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// An HTTP proxy on 127.0.0.1: CONNECT opens a tunnel to the TLS server's
// port whatever host it names; any other request is answered directly.
class Proxy {
 public:
  // Listens on a free loopback port and serves on its own thread.
  explicit Proxy(int tunnel_port) : tunnel_port_(tunnel_port) {
    listen_ = listenLoopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Proxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::lock_guard l(mu_);
    return heads_;
  }

 private:
  void run() {
    while (true) {
      int fd = acceptUntil(listen_, stop_);
      if (fd < 0) return;
      std::string in;
      char buf[4096];
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        heads_.push_back(in.substr(0, in.find("\r\n\r\n")));
      }
      if (in.starts_with("CONNECT ")) {
        int up;
        int fdup = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(tunnel_port_));
        up = ::connect(fdup, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The 200 goes out only when the upstream connect succeeded.
        std::string ok = up == 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                 : "HTTP/1.1 502 Bad Gateway\r\n\r\n";
        ::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
        pipe(fd, fdup);
        ::close(fdup);
      } else {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied";
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }
  // Copies bytes in both directions until either side closes or fails, or stop_ is set; the 20 ms
  // polls keep the stop flag responsive.
  void pipe(int a, int b) {
    char buf[4096];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  int tunnel_port_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Sets environment variables for one test and restores them after.
class ScopedEnv {
 public:
  // Every proxy and trust-store variable is saved and cleared first, and only the given ones are
  // then set. The destructor restores the saved values and unsets those that were absent before.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY", "SSL_CERT_DIR", "SSL_CERT_FILE"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v == nullptr ? std::nullopt : std::optional<std::string>(v));
      ::unsetenv(name);
    }
    for (const auto& [name, value] : vars) ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Each variable's name and earlier value; nullopt means it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpsClientTest, CertificateAndNameChecks) {
  // An empty list clears the proxy and trust-store variables, so connections go direct and only
  // the case's ca_file decides trust.
  ScopedEnv env({});
  auto good = makeCert("DNS:localhost,IP:127.0.0.1");
  auto other = makeCert("DNS:other.test,IP:10.9.9.9");
  auto expired = makeCert("DNS:localhost,IP:127.0.0.1", -30, -1);
  auto later = makeCert("DNS:localhost,IP:127.0.0.1", 2, 30);
  auto wildcard = makeCert("DNS:*.localhost");
  struct Case {
    const char* name;
    const Cert& served;
    std::string trusted;  // the client's ca_file; "" for the system store
    std::string host;
    std::string error;  // "" when accepted; else a part of the error
  } cases[] = {
      {"address literal in the certificate", *good, good->pem_file, "127.0.0.1", ""},
      {"host name in the certificate", *good, good->pem_file, "localhost", ""},
      {"not in the system store", *good, "", "127.0.0.1", "self-signed certificate"},
      {"trusted, but for other names", *other, other->pem_file, "127.0.0.1", "IP address mismatch"},
      {"trusted, but for other names", *other, other->pem_file, "localhost", "hostname mismatch"},
      {"another certificate trusted", *good, other->pem_file, "localhost",
       "self-signed certificate"},
      {"expired", *expired, expired->pem_file, "localhost", "certificate has expired"},
      {"not yet valid", *later, later->pem_file, "localhost", "certificate is not yet valid"},
      {"a wildcard covers one label, never a bare parent", *wildcard, wildcard->pem_file,
       "localhost", "hostname mismatch"},
  };
  // A fresh server per case, so its request count starts at zero. A failure must carry OpenSSL's
  // verification reason but not the URL's path, and no request may reach the server.
  for (const auto& c : cases) {
    TlsServer server(c.served);
    HttpClient client(HttpClientOptions{.ca_file = c.trusted});
    const std::string url =
        "https://" + c.host + ":" + std::to_string(server.port()) + "/botSECRET/x";
    auto reply = client.Post(url, "{}", {});
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply->status, 200) << c.name;
      EXPECT_EQ(reply->body, "ok") << c.name;
      ASSERT_EQ(server.requests().size(), 1u) << c.name;
      // The request line keeps the full path, so the URL reached the server unchanged.
      EXPECT_TRUE(server.requests()[0].starts_with("POST /botSECRET/x HTTP/1.1\r\n")) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_NE(reply.error().message().find(c.error), std::string::npos)
          << c.name << ": " << reply.error().message();
      EXPECT_EQ(reply.error().message().find("SECRET"), std::string::npos) << c.name;
      EXPECT_TRUE(server.requests().empty()) << c.name << ": nothing is sent to a refused peer";
    }
  }
}

// Without a CA file the system store is used: its hashed directory when
// there is one (certificates read as needed), else its bundle file. Pointed
// here at directories and files of the test's own.
TEST(HttpsClientTest, SystemTrustStore) {
  auto cert = makeCert("IP:127.0.0.1");
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("fm-trust-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "hashed");
  fs::create_directories(base / "unhashed");
  char hash[16];
  // OpenSSL finds certificates in a directory by subject-name hash, eight hex digits and a .0
  // suffix, so only the copy under that name can be found.
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(cert->x509));
  fs::copy_file(cert->pem_file, base / "hashed" / hash);
  fs::copy_file(cert->pem_file, base / "unhashed" / "test.pem");
  struct Case {
    const char* name;
    const char* var;
    std::string value;
    bool accepted;
  } cases[] = {
      {"a hashed directory", "SSL_CERT_DIR", (base / "hashed").string(), true},
      {"a directory without hash names", "SSL_CERT_DIR", (base / "unhashed").string(), false},
      {"a bundle file", "SSL_CERT_FILE", cert->pem_file, true},
      {"a bundle file beside a hashed directory without it", "SSL_CERT_FILE",
       (base / "unhashed" / "test.pem").string(), true},
      {"the system's own store", "SSL_CERT_DIR", "", false},
  };
  // One server serves every case, and each case sets just one variable with the others cleared.
  TlsServer server(*cert);
  for (const auto& c : cases) {
    ScopedEnv env({{c.var, c.value.c_str()}});
    HttpClient client;
    auto reply = client.Post("https://127.0.0.1:" + std::to_string(server.port()), "", {});
    EXPECT_EQ(static_cast<bool>(reply), c.accepted)
        << c.name << ": " << (reply ? "accepted" : reply.error().message());
  }
  fs::remove_all(base);
}

// The server is capped at TLS 1.0, then at 1.1, and the client must fail in the handshake before
// sending anything. At a 1.2 cap the same weakened server is accepted, so the refusal comes from
// the version alone.
TEST(HttpsClientTest, VersionsBelowTLS12AreRefused) {
  ScopedEnv env({});
  auto cert = makeCert("IP:127.0.0.1");
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    TlsServer server(*cert, {.max_version = version});
    HttpClient client(HttpClientOptions{.ca_file = cert->pem_file});
    auto reply = client.Post("https://127.0.0.1:" + std::to_string(server.port()), "", {});
    ASSERT_FALSE(reply) << version;
    EXPECT_NE(reply.error().message().find("TLS handshake"), std::string::npos)
        << reply.error().message();
    EXPECT_TRUE(server.requests().empty());
  }
  TlsServer server(*cert, {.max_version = TLS1_2_VERSION});
  HttpClient client(HttpClientOptions{.ca_file = cert->pem_file});
  auto reply = client.Post("https://127.0.0.1:" + std::to_string(server.port()), "", {});
  EXPECT_TRUE(reply) << reply.error().message();
}

TEST(HttpsClientTest, KeepsTheConnectionBetweenExchanges) {
  ScopedEnv env({});
  auto cert = makeCert("IP:127.0.0.1");
  TlsServer server(*cert);
  HttpClient client(HttpClientOptions{.ca_file = cert->pem_file});
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/p";
  for (int i = 0; i < 3; ++i) {
    // Bodies of 0, 1000 and 2000 bytes with different headers, which the server splits by
    // Content-Length on one stream.
    auto reply = client.Post(url, std::string(i * 1000, 'x'), {{"X-N", std::to_string(i)}});
    ASSERT_TRUE(reply) << i << ": " << reply.error().message();
    EXPECT_EQ(reply->body, "ok");
  }
  EXPECT_EQ(server.requests().size(), 3u);
  // One accepted connection for three requests shows that the client kept its TLS connection
  // between posts.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpsClientTest, ASilentServerEndsAtTheTimeLimit) {
  ScopedEnv env({});
  auto cert = makeCert("IP:127.0.0.1");
  // The server accepts but never handshakes, so the client spends its whole wait in the TLS
  // handshake.
  TlsServer server(*cert, {.handshake = false});
  HttpClient client(
      HttpClientOptions{.timeout = std::chrono::milliseconds(200), .ca_file = cert->pem_file});
  auto t0 = std::chrono::steady_clock::now();
  auto reply = client.Post("https://127.0.0.1:" + std::to_string(server.port()), "", {});
  ASSERT_FALSE(reply);
  // The time limit covers the handshake, and the message gives the limit in milliseconds.
  EXPECT_EQ(reply.error().message(), "timed out after 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(HttpsClientTest, ThroughTheEnvironmentsProxy) {
  // panel.ferry.test is reachable only through the proxy, which tunnels every CONNECT to the local
  // TLS server.
  auto cert = makeCert("DNS:panel.ferry.test");
  TlsServer server(*cert);
  Proxy proxy(server.port());
  const std::string port = std::to_string(server.port());
  {
    // https: a tunnel; the certificate is still checked against the URL's name.
    ScopedEnv env({{"https_proxy", proxy.url().c_str()}});
    HttpClient client(HttpClientOptions{.ca_file = cert->pem_file});
    auto reply = client.Post("https://panel.ferry.test:" + port + "/api", "{}", {});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "ok");
    ASSERT_EQ(proxy.heads().size(), 1u);
    // The CONNECT target is the URL's host and port, not the address the proxy actually tunnels
    // to.
    EXPECT_TRUE(proxy.heads()[0].starts_with("CONNECT panel.ferry.test:" + port + " HTTP/1.1"))
        << proxy.heads()[0];
  }
  {
    // http: the whole URL goes to the proxy.
    ScopedEnv env({{"http_proxy", proxy.url().c_str()}});
    HttpClient client;
    auto reply = client.Post("http://panel.ferry.test/hook?a=1", "", {});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->body, "proxied");
    EXPECT_TRUE(proxy.heads().back().starts_with("POST http://panel.ferry.test/hook?a=1 HTTP/1.1"))
        << proxy.heads().back();
  }
  // The head count so far; in each direct case no new head may reach the proxy.
  const size_t seen = proxy.heads().size();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
  } direct[] = {
      {"no_proxy names the domain",
       {{"https_proxy", proxy.url()}, {"no_proxy", "x.org, .ferry.test"}},
       "https://panel.ferry.test:" + port},
      {"no_proxy is *",
       {{"https_proxy", proxy.url()}, {"NO_PROXY", "*"}},
       "https://panel.ferry.test:" + port},
      {"HTTP_PROXY in capitals is not read",
       {{"HTTP_PROXY", proxy.url()}},
       "http://panel.ferry.test/"},
      {"a loopback host is reached directly",
       {{"https_proxy", proxy.url()}},
       "https://127.0.0.1:" + port},
      {"a checked destination never goes through a proxy",
       {{"http_proxy", proxy.url()}},
       "http://panel.ferry.test/"},
  };
  // A direct attempt at panel.ferry.test may fail to connect, so the reply is ignored and only the
  // proxy's head count is checked.
  for (const auto& c : direct) {
    ScopedEnv env({});
    for (const auto& [name, value] : c.env) ::setenv(name, value.c_str(), 1);
    HttpClientOptions o{.ca_file = cert->pem_file};
    // The case picked by its name gets a refuse_address that allows every address; having a
    // destination check alone keeps the client from using http_proxy.
    if (std::string(c.name).starts_with("a checked")) {
      o.refuse_address = [](std::string_view) { return std::string(); };
    }
    HttpClient client(o);
    (void)client.Post(c.url, "", {});
    EXPECT_EQ(proxy.heads().size(), seen) << c.name;
  }
}

// Each URL fails while being parsed, with a message naming at most its scheme. The cases are an
// unknown scheme, no scheme, a port above 65535 or with letters, an empty host, an unclosed IPv6
// bracket and a space in the host.
TEST(HttpsClientTest, URLsRefusedBeforeAnyConnection) {
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"ftp://127.0.0.1/x", "unsupported protocol ftp"},
      {"file:///etc/passwd", "unsupported protocol file"},
      {"127.0.0.1/x", "malformed URL"},
      {"http://127.0.0.1:99999/", "malformed URL"},
      {"http://127.0.0.1:8a/", "malformed URL"},
      {"http:///x", "malformed URL"},
      {"http://[::1/", "malformed URL"},
      {"http://a b/", "malformed URL"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    auto reply = client.Post(c.url, "", {});
    ASSERT_FALSE(reply) << c.url;
    EXPECT_EQ(reply.error().message(), c.error) << c.url;
  }
}

}  // namespace
}  // namespace fm
