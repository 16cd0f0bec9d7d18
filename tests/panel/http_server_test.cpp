// The panel's HTTP service over real loopback connections: health reply,
// wrappers, routing redirects, keep-alive, malformed input, timeouts and the
// graceful stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "http_test_fixture.h"

namespace fm::panel {
namespace {

using test::HttpConnection;
using test::HttpDo;
using testing::HasSubstr;

// Serves a temporary web root holding index.html and one asset, so catch-all and asset requests
// have known bodies to compare.
class PanelHttpTest : public testing::Test {
 protected:
  void SetUp() override {
    index_ = "<!doctype html><title>FerryMesh</title>";
    web_.Write("index.html", index_);
    web_.Write("assets/app.js", "console.log(1);\n");
  }
  TempDir web_;
  std::string index_;
};

TEST_F(PanelHttpTest, HealthzAnswersWithSecurityHeaders) {
  RunningPanel p(web_.path());
  auto res = HttpDo(p.port(), "GET", "/healthz");
  EXPECT_EQ(res.status, 200);
  // The reply body is JSON ending in a newline, and Content-Length must match its exact byte
  // count.
  EXPECT_EQ(res.body, "{\"ok\":true,\"version\":\"0.1.0-dev\"}\n");
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
  EXPECT_EQ(res.Header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
            "connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.Header("Permissions-Policy"), "camera=(), microphone=(), geolocation=()");
  EXPECT_TRUE(res.HasHeader("Date"));

  // HEAD reports the Content-Length the GET body would have but sends no body bytes.
  auto head = HttpDo(p.port(), "HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(res.body.size()));
  EXPECT_EQ(head.body, "");
}

// Only unsafe methods are checked: POST and DELETE with a foreign or mismatching Origin get 403,
// while GET from a foreign origin and a request with no Origin pass. The match is exact, so a
// trailing slash or another scheme fails.
TEST_F(PanelHttpTest, OriginCheckOverHTTP) {
  RunningPanel p(web_.path());
  const std::string host = p.host();
  // In the last case X-Forwarded-Proto from the loopback peer, trusted by default, makes the
  // expected scheme https; the value matches even in capitals.
  struct Case {
    std::string name;
    std::string method;
    test::HeaderList headers;
    int status;
  } cases[] = {
      {"same origin", "POST", {{"Origin", "http://" + host}}, 200},
      {"no origin", "POST", {}, 200},
      {"trailing slash", "POST", {{"Origin", "http://" + host + "/"}}, 403},
      {"other scheme", "POST", {{"Origin", "https://" + host}}, 403},
      {"foreign delete", "DELETE", {{"Origin", "http://evil.example"}}, 403},
      {"foreign get", "GET", {{"Origin", "http://evil.example"}}, 200},
      {"proxy says HTTPS",
       "POST",
       {{"X-Forwarded-Proto", "HTTPS"}, {"Origin", "https://" + host}},
       200},
  };
  for (const auto& c : cases) {
    test::HeaderList h = c.headers;
    h.emplace_back("Host", host);
    auto res = HttpDo(p.port(), c.method, "/healthz", h, "{}");
    EXPECT_EQ(res.status, c.status) << c.name;
    // The 403 reply carries none of the security headers that the served replies carry.
    if (c.status == 403) {
      EXPECT_EQ(res.body, "{\"error\":\"来源校验失败\"}\n") << c.name;
      EXPECT_FALSE(res.HasHeader("Content-Security-Policy")) << c.name;
      EXPECT_FALSE(res.HasHeader("X-Frame-Options")) << c.name;
    } else {
      EXPECT_EQ(res.Header("X-Frame-Options"), "DENY") << c.name;
    }
  }
}

TEST_F(PanelHttpTest, ForwardingHeadersIgnoredFromUntrustedPeers) {
  const test::HeaderList forged = {{"X-Real-IP", "203.0.113.9"},
                                   {"X-Forwarded-For", "198.51.100.1"},
                                   {"X-Forwarded-Proto", "https"}};
  {
    RunningPanel p(web_.path(), "10.0.0.0/8");
    test::HeaderList h = forged;
    h.emplace_back("Host", p.host());
    h.emplace_back("Origin", "https://" + p.host());
    EXPECT_EQ(HttpDo(p.port(), "POST", "/healthz", h).status, 403);
    EXPECT_EQ(HttpDo(p.port(), "GET", "/healthz", forged).status, 200);
    // Both requests, the 403 included, are logged, and the log names the socket peer rather than
    // the forged address.
    auto lines = p.log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], testing::StartsWith("127.0.0.1 GET /healthz "));
  }
  {
    RunningPanel p(web_.path());  // loopback is trusted by default
    EXPECT_EQ(HttpDo(p.port(), "GET", "/healthz", forged).status, 200);
    auto lines = p.log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // With loopback trusted, the client address is taken from X-Real-IP, not from X-Forwarded-For.
    EXPECT_THAT(lines[0], testing::StartsWith("203.0.113.9 GET /healthz "));
  }
}

// Percent escapes are decoded before the path is cleaned, so "/%2e%2e/healthz" redirects like
// "/../healthz"; paths no route knows are answered with index.html.
TEST_F(PanelHttpTest, CanonicalRedirectsAndCatchAll) {
  RunningPanel p(web_.path());
  struct Case {
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"//healthz", 301, "/healthz"},       {"/x/../healthz?a=b", 301, "/healthz?a=b"},
      {"/%2e%2e/healthz", 301, "/healthz"}, {"/./healthz", 301, "/healthz"},
      {"/deep/link", 200, nullptr},         {"/some/page", 200, nullptr},
  };
  for (const auto& c : cases) {
    auto res = HttpDo(p.port(), "GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (c.location) {
      EXPECT_EQ(res.Header("Location"), c.location) << c.target;
    } else {
      EXPECT_EQ(res.body, index_) << c.target;
      EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8") << c.target;
    }
  }
}

// Requests under /assets/ leave no log line. Logged lines show the decoded path without its query,
// then a duration ending in "ms" or "s".
TEST_F(PanelHttpTest, RequestLogSkipsAssets) {
  RunningPanel p(web_.path());
  EXPECT_EQ(HttpDo(p.port(), "GET", "/assets/app.js").body, "console.log(1);\n");
  EXPECT_EQ(HttpDo(p.port(), "GET", "/healthz?verbose=1").status, 200);
  EXPECT_EQ(HttpDo(p.port(), "GET", "/some%20page").status, 200);
  auto lines = p.log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::MatchesRegex(R"(127\.0\.0\.1 GET /healthz [0-9.]+m?s)"));
  EXPECT_THAT(lines[1], testing::MatchesRegex(R"(127\.0\.0\.1 GET /some page [0-9.]+m?s)"));
}

TEST_F(PanelHttpTest, KeepAliveAndPipelining) {
  RunningPanel p(web_.path());
  HttpConnection c(p.port());
  for (int i = 0; i < 3; ++i) {
    auto res = c.Do("GET", "/healthz");
    ASSERT_TRUE(res.has_value()) << i;
    EXPECT_EQ(res->status, 200);
  }
  // Two requests in one write get two replies in order.
  ASSERT_TRUE(c.Send(test::BuildRequest("GET", "/healthz") + test::BuildRequest("GET", "/")));
  // Both replies come back on the same connection in request order, the JSON health reply before
  // the HTML index.
  auto first = c.ReadResponse();
  auto second = c.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(second->body, index_);

  // Connection: close is echoed in the reply and the server then closes its side.
  auto closing = c.Do("GET", "/healthz", {{"Connection", "close"}});
  ASSERT_TRUE(closing.has_value());
  EXPECT_EQ(closing->Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());

  HttpConnection old(p.port());
  // An HTTP/1.0 request with neither Host nor Connection is served and then closed, as HTTP/1.0
  // does not keep connections alive by default.
  ASSERT_TRUE(old.Send("GET /healthz HTTP/1.0\r\n\r\n"));
  auto res10 = old.ReadResponse();
  ASSERT_TRUE(res10.has_value());
  EXPECT_EQ(res10->status, 200);
  EXPECT_TRUE(old.WaitClosed());
}

TEST_F(PanelHttpTest, MalformedRequestsGetCleanReplies) {
  RunningPanel p(web_.path());
  // The 413 case declares 9437184 bytes but sends only 1000, so the server refuses on the declared
  // length without waiting for the body; the 70000-byte header brings 431.
  struct Case {
    std::string name;
    std::string raw;
    int status;
  } cases[] = {
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET / HTTP/9.9x\r\nHost: a\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"relative target", "GET healthz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", 400},
      {"header too large",
       "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"body too large",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 9437184\r\n\r\n" + std::string(1000, '{'),
       413},
  };
  // Every malformed case still gets a JSON reply with its status, and the connection is closed
  // after it rather than kept for another request.
  for (const auto& c : cases) {
    HttpConnection conn(p.port());
    ASSERT_TRUE(conn.Send(c.raw)) << c.name;
    auto res = conn.ReadResponse();
    ASSERT_TRUE(res.has_value()) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }
  // A chunked body over the limit is cut off as well.
  HttpConnection chunked(p.port());
  ASSERT_TRUE(chunked.Send("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // Each chunk declares 0x100000 bytes in hex and carries exactly that many spaces; the loop stops
  // early once a send fails, which happens when the server has already cut the connection.
  std::string chunk = "100000\r\n" + std::string(0x100000, ' ') + "\r\n";
  std::optional<test::HttpResponse> res;
  for (int i = 0; i < 9 && chunked.Send(chunk); ++i) {
  }
  res = chunked.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 413);

  // The server is still serving.
  EXPECT_EQ(HttpDo(p.port(), "GET", "/healthz").status, 200);
}

// A request whose body framing the panel cannot read is refused itself, and
// the connection closed: read as bodiless, its body bytes would be taken
// for a second request (smuggled past whatever proxy sits in front).
TEST_F(PanelHttpTest, UnreadableFramingIsRefusedAndCloses) {
  RunningPanel p(web_.path());
  // A valid chunked body whose single 5-byte chunk is "GET /"; a server that ignored the framing
  // would read those bytes as a second request line.
  const std::string body = "5\r\nGET /\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string headers;
    const char* error;  // "" when served
  } cases[] = {
      {"xchunked", "Transfer-Encoding: xchunked\r\n", "unsupported Transfer-Encoding"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n",
       "unsupported Transfer-Encoding"},
      {"identity", "Transfer-Encoding: identity\r\n", "unsupported Transfer-Encoding"},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "unsupported Transfer-Encoding"},
      {"folded coding", "Transfer-Encoding:\r\n chunked\r\n", "obsolete line folding"},
      {"folded other field", "X-Note: a\r\n\tb\r\nTransfer-Encoding: chunked\r\n",
       "obsolete line folding"},
      {"chunked", "Transfer-Encoding: chunked\r\n", ""},
      {"chunked in capitals", "Transfer-Encoding:  CHUNKED \r\n", ""},
  };
  for (const auto& c : cases) {
    HttpConnection conn(p.port());
    ASSERT_TRUE(conn.Send("POST /healthz HTTP/1.1\r\nHost: a\r\n" + c.headers + "\r\n" + body))
        << c.name;
    auto res = conn.ReadResponse();
    ASSERT_TRUE(res.has_value()) << c.name;
    // An empty error text marks a case that must be served; the capitalised, space-padded CHUNKED
    // shows the coding is matched without case and after trimming.
    if (*c.error == '\0') {
      EXPECT_EQ(res->status, 200) << c.name << ": " << res->body;
      continue;
    }
    EXPECT_EQ(res->status, 400) << c.name;
    // The body names the reason, so the two kinds of refusal, unsupported coding and line folding,
    // are told apart.
    EXPECT_NE(res->body.find(c.error), std::string::npos) << c.name << ": " << res->body;
    EXPECT_EQ(res->Header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.WaitClosed()) << c.name;  // and no second reply first
  }
  // A folded line in a request without a body is refused too.
  HttpConnection folded(p.port());
  // The folded X-Note line continues with a space here, where the earlier case used a tab.
  ASSERT_TRUE(folded.Send("GET /healthz HTTP/1.1\r\nHost: a\r\nX-Note: a\r\n b\r\n\r\n"));
  auto res = folded.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(folded.WaitClosed());
}

TEST_F(PanelHttpTest, ExpectContinueGetsInterimReply) {
  RunningPanel p(web_.path());
  HttpConnection c(p.port());
  ASSERT_TRUE(
      c.Send("POST /healthz HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
             "Content-Length: 2\r\n\r\n"));
  // Read with a raw recv so the interim reply is seen by itself, before the body is sent and
  // before ReadResponse would parse a final reply.
  char buf[64] = {};
  ssize_t n = ::recv(c.fd(), buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  // Exactly the two bytes that Content-Length announced, which lets the final 200 follow.
  ASSERT_TRUE(c.Send("{}"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
}

TEST(HttpServer, ListenErrors) {
  RunningHttp busy([](const Request&) { return Response(); });
  // A second server binding the same port must fail at Listen with the bind error in its message.
  HttpServer other([](const Request&) { return Response(); }, {});
  std::string addr = "127.0.0.1:" + std::to_string(busy.port());
  auto st = other.Listen(addr);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), testing::StartsWith("listen tcp " + addr + ": bind: "));

  // Refused addresses: no port, a named port, a port above 65535 and an IPv6 address without
  // brackets.
  for (const char* bad : {"nonsense", "127.0.0.1:http", "127.0.0.1:70000", "::1:80"}) {
    HttpServer s([](const Request&) { return Response(); }, {});
    auto r = s.Listen(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) EXPECT_THAT(r.error().message(), testing::StartsWith("listen tcp ")) << bad;
  }
}

TEST(HttpServer, HandlerExceptionBecomes500) {
  RunningHttp s([](const Request& r) -> Response {
    if (r.path == "/boom") throw std::runtime_error("boom");
    return Response();
  });
  EXPECT_EQ(HttpDo(s.port(), "GET", "/boom").status, 500);
  // The throwing request does not stop the server; the next request on a new connection is served.
  EXPECT_EQ(HttpDo(s.port(), "GET", "/fine").status, 200);
}

TEST(HttpServer, RequestFieldsReachTheHandler) {
  std::promise<Request> seen;
  RunningHttp s([&](const Request& r) {
    seen.set_value(r);
    return Response();
  });
  // The target is sent raw with a space and a letter percent-encoded, so each field below shows
  // whether it is decoded.
  auto res = HttpDo(s.port(), "PATCH", "/a%20b/c?x=1&y=%41", {{"X-Test", "v"}}, "payload");
  EXPECT_EQ(res.status, 200);
  Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/a%20b/c?x=1&y=%41");
  // path is decoded while target and raw_query keep the bytes as sent; Query decodes %41 to "A",
  // and the header lookup ignores case.
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.raw_query, "x=1&y=%41");
  EXPECT_EQ(r.Query("y"), "A");
  EXPECT_EQ(r.Header("x-test"), "v");
  EXPECT_EQ(r.host, "127.0.0.1");
  EXPECT_EQ(r.body, "payload");
  EXPECT_THAT(r.remote_addr, testing::StartsWith("127.0.0.1:"));
  EXPECT_FALSE(r.from_trusted_proxy);  // the bare server trusts nobody by default
}

TEST(HttpServer, IdleAndReadTimeoutsCloseConnections) {
  HttpServerOptions o;
  o.idle_timeout = std::chrono::milliseconds(200);
  o.read_timeout = std::chrono::milliseconds(200);
  o.first_request_timeout = std::chrono::milliseconds(200);
  RunningHttp s([](const Request&) { return Response(); }, o);

  // Each timeout is 200 ms and each connection hits a different one: idle after a complete
  // request, read while a header is unfinished, first-request when nothing is sent.
  HttpConnection idle(s.port());
  ASSERT_TRUE(idle.Do("GET", "/").has_value());
  EXPECT_TRUE(idle.WaitClosed());

  HttpConnection slow(s.port());
  ASSERT_TRUE(slow.Send("GET / HTTP/1.1\r\nHost: a\r\n"));  // never finishes its header
  EXPECT_TRUE(slow.WaitClosed());

  HttpConnection silent(s.port());  // connects and never sends
  EXPECT_TRUE(silent.WaitClosed());
}

// A connection that has sent nothing goes after the short first-request
// timeout, while one kept alive after a request may wait its idle timeout.
TEST(HttpServer, SilentNewConnectionsGoSoonerThanIdleOnes) {
  HttpServerOptions o;
  o.first_request_timeout = std::chrono::milliseconds(200);
  o.idle_timeout = std::chrono::seconds(60);
  o.read_timeout = std::chrono::seconds(60);
  RunningHttp s([](const Request&) { return Response(); }, o);
  // The kept connection has finished a request, so only the 60 s idle timeout applies to it, while
  // the silent one falls under the 200 ms first-request timeout.
  HttpConnection kept(s.port());
  ASSERT_TRUE(kept.Do("GET", "/").has_value());
  HttpConnection silent(s.port());
  EXPECT_TRUE(silent.WaitClosed());
  auto again = kept.Do("GET", "/");
  ASSERT_TRUE(again.has_value()) << "the kept-alive connection is still open";
  EXPECT_EQ(again->status, 200);
}

// Open connections per client address are capped: one more is closed at
// once (logged once a minute, however many), and a slot is free again when
// a connection ends. Peers in the trusted proxies are not counted.
TEST(HttpServer, ConnectionsPerClientAreCapped) {
  LogCapture log;
  HttpServerOptions o;
  o.max_connections_per_client = 3;
  o.error_log = log.Sink();
  {
    RunningHttp s([](const Request&) { return Response(); }, o);
    std::vector<HttpConnection> held;
    for (int i = 0; i < 3; ++i) {
      held.emplace_back(s.port());
      auto res = held.back().Do("GET", "/");
      ASSERT_TRUE(res.has_value()) << i;
      EXPECT_EQ(res->status, 200) << i;
    }
    // Each refused connection is accepted and closed at once rather than left pending; all three
    // together produce one log line.
    for (int i = 0; i < 3; ++i) {
      HttpConnection refused(s.port());
      EXPECT_TRUE(refused.WaitClosed()) << i;
    }
    auto lines = log.Lines();
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                              return l.find("refused a connection from 127.0.0.1") !=
                                     std::string::npos;
                            }),
              1)
        << testing::PrintToString(lines);
    for (auto& c : held) EXPECT_TRUE(c.Do("GET", "/").has_value()) << "admitted ones stay";

    held.pop_back();  // its slot comes free once the server has seen it go
    bool admitted = false;
    // Polls up to 100 times at 20 ms, about 2 s, because the slot is freed only once the server
    // has seen the close.
    for (int i = 0; i < 100 && !admitted; ++i) {
      HttpConnection next(s.port());
      auto res = next.Do("GET", "/");
      admitted = res.has_value() && res->status == 200;
      if (!admitted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(admitted);
  }
  auto trusted = TrustedProxies::Parse("127.0.0.0/8");
  ASSERT_TRUE(trusted);
  o.trusted_proxies = *trusted;
  RunningHttp behind_proxy([](const Request&) { return Response(); }, o);
  std::vector<HttpConnection> many;
  for (int i = 0; i < 20; ++i) {
    many.emplace_back(behind_proxy.port());
    auto res = many.back().Do("GET", "/");
    ASSERT_TRUE(res.has_value()) << i;
    EXPECT_EQ(res->status, 200) << i;
  }
}

// A handler that blocks until released, to hold a request in progress.
class Gate {
 public:
  // Flags entry and notifies before waiting, so WaitEntered returns only once a request is inside
  // the handler; the reply is built only after Open.
  Response Enter() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    Response w;
    w.body = "done";
    return w;
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

TEST(HttpServer, GracefulStopFinishesRequestsInProgress) {
  Gate gate;
  RunningHttp s([&](const Request& r) {
    if (r.path == "/slow") return gate.Enter();
    return Response();
  });
  // This connection has finished its request, so Stop can close it at once, unlike busy, which is
  // still inside the handler.
  HttpConnection idle(s.port());
  ASSERT_TRUE(idle.Do("GET", "/").has_value());

  HttpConnection busy(s.port());
  ASSERT_TRUE(busy.Send(test::BuildRequest("GET", "/slow")));
  gate.WaitEntered();

  // Stop is called from another thread so this thread can keep observing the connections and later
  // open the gate before joining it.
  std::thread stopper([&] { s.Stop(); });
  EXPECT_TRUE(idle.WaitClosed());  // idle connections close at once
  // New connections are no longer accepted.
  HttpConnection late;
  // Either the connect fails or the connection is closed without a reply; both count as refused.
  bool refused = !late.Connect(s.port()) || late.WaitClosed();
  EXPECT_TRUE(refused);

  gate.Open();
  auto res = busy.ReadResponse();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "done");
  // The finished request's reply carries Connection: close, since the server is stopping.
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  stopper.join();
  // Serve has returned with a value once the stop completes.
  EXPECT_TRUE(s.serve_status.has_value());
}

TEST(HttpServer, StopDeadlineCutsUnfinishedRequests) {
  RunningHttp s([](const Request&) { return Response(); });
  HttpConnection partial(s.port());
  // Declares 10 body bytes but sends 3, leaving the request unfinished so the connection is busy,
  // not idle.
  ASSERT_TRUE(partial.Send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc"));
  // Give the server the chance to start reading, so the connection is busy.
  ASSERT_FALSE(partial.WaitClosed(100));
  // With a 100 ms deadline the unfinished request is cut off rather than awaited, and afterwards
  // the server holds no connection.
  std::thread stopper([&] { s.Stop(std::chrono::milliseconds(100)); });
  EXPECT_TRUE(partial.WaitClosed());
  stopper.join();
  EXPECT_TRUE(s.serve_status.has_value());
  EXPECT_EQ(s.server->ConnectionCount(), 0u);
}

TEST(HttpServer, StopBeforeServeEndsServeAtOnce) {
  HttpServer s([](const Request&) { return Response(); }, {});
  ASSERT_TRUE(s.Listen("127.0.0.1:0").has_value());
  // Shutdown before Serve means Serve must return at once with a value instead of waiting for
  // connections.
  s.Shutdown(std::chrono::seconds(10));
  EXPECT_TRUE(s.Serve().has_value());
}

}  // namespace
}  // namespace fm::panel
