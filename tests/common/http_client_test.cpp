/*
 * Tests HttpClient over plain HTTP against LoopbackHttpServer, which records each request and
 * answers with a handler's reply or with raw bytes. Post sends a body with extra headers and
 * returns the status and body. It sets a truncated flag when max_body cut the body and read_error
 * when the body ended early. A failure to connect or to parse a reply comes back as an error whose
 * text leaves out the URL, and an optional refuse_address callback vets addresses before any
 * connection.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/loopback_http_server.h"

namespace fm {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;

// Writes these exact bytes to the socket, so the client can be fed framings that an ordinary
// handler reply would not produce.
HttpResponse rawReply(std::string bytes) {
  HttpResponse r;
  r.raw = [bytes](int fd, const LoopbackHttpServer&) { LoopbackHttpServer::SendAll(fd, bytes); };
  return r;
}

// Headers are looked up in lower case, and the user agent comes from the options. No Expect header
// is sent, so the client does not wait for a 100 Continue before the body.
TEST(HttpClientTest, PostsBodyAndHeadersAndReadsTheReply) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse{201, "{\"ok\":1}"}; });
  HttpClient client(HttpClientOptions{.user_agent = "FerryMesh-test/1"});
  auto reply = client.Post(server.url() + "/p", "{\"a\":1}",
                           {{"Content-Type", "application/json"}, {"X-One", "1"}});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "{\"ok\":1}");
  EXPECT_FALSE(reply->truncated);
  EXPECT_EQ(reply->read_error, "");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/p");
  EXPECT_EQ(req.body, "{\"a\":1}");
  EXPECT_EQ(req.Header("x-one"), "1");
  EXPECT_EQ(req.Header("user-agent"), "FerryMesh-test/1");
  EXPECT_EQ(req.Header("expect"), "");
}

// max_body is 8 here. A body over the cap is cut at 8 bytes and flagged truncated, with the rest
// left unread. A body that ends before its Content-Length or its last chunk keeps what arrived and
// sets read_error without failing the call. Chunk extensions such as ;x=1 are ignored, and a
// redirect is returned as it is. A reply without a length runs to the close, and an interim 100
// reply is skipped.
TEST(HttpClientTest, BodyEndings) {
  struct Case {
    const char* name;
    std::string raw;
    long status;
    std::string body;
    bool truncated;
    bool read_error;
  } cases[] = {
      {"over the cap: the rest is left unread",
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij", 200, "01234567", true,
       false},
      {"closed before the announced length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123",
       200, "0123", false, true},
      {"redirect is not followed",
       "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nno", 302, "no", false,
       false},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=1\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n",
       200, "abcdef", false, false},
      {"chunked over the cap",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
       200, "abcdefgh", true, false},
      {"chunked and cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabc", 200,
       "abc", false, true},
      {"no length: up to the close", "HTTP/1.1 200 OK\r\n\r\nabc", 200, "abc", false, false},
      {"an interim reply first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
       204, "", false, false},
  };
  for (const auto& c : cases) {
    LoopbackHttpServer server([&](const HttpRequest&) { return rawReply(c.raw); });
    HttpClient client(HttpClientOptions{.max_body = 8});
    auto reply = client.Post(server.url(), "", {});
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    EXPECT_EQ(reply->truncated, c.truncated) << c.name;
    EXPECT_EQ(!reply->read_error.empty(), c.read_error) << c.name << ": " << reply->read_error;
  }
}

// The port of a server already destroyed gives a refused connection. Neither that nor an
// unparsable reply may put the path into the message. A header value containing CR LF is refused
// before sending, with a message naming only the header.
TEST(HttpClientTest, FailuresNeverNameTheURL) {
  int port;
  {
    LoopbackHttpServer gone([](const HttpRequest&) { return HttpResponse{}; });
    port = gone.port();
  }
  HttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/botSECRET/sendMessage";
  auto refused = client.Post(url, "", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("SECRET"), std::string::npos)
      << refused.error().message();

  LoopbackHttpServer server([](const HttpRequest&) { return rawReply("garbage\r\n\r\n"); });
  auto garbage = client.Post(server.url() + "/botSECRET", "", {});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message().find("SECRET"), std::string::npos);

  auto smuggled = client.Post(server.url(), "", {{"X-A", "1\r\nX-B: 2"}});
  ASSERT_FALSE(smuggled);
  EXPECT_EQ(smuggled.error().message(), "invalid header X-A");
}

TEST(HttpClientTest, CredentialsOfTheURLAndAKeptConnectionTheServerClosed) {
  // A kept connection the server has closed meanwhile: the request is sent
  // again on a new one.
  LoopbackHttpServer server([](const HttpRequest&) {
    return rawReply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  HttpClient client;
  // Percent escapes in the user part are decoded before the Basic credentials are built, and only
  // the first colon separates user from password.
  const std::string url = "http://us%40er:pa:ss@127.0.0.1:" + std::to_string(server.port()) + "/p";
  for (int i = 0; i < 3; ++i) {
    auto reply = client.Post(url, "x", {});
    ASSERT_TRUE(reply) << i << ": " << reply.error().message();
    EXPECT_EQ(reply->body, "ok");
  }
  ASSERT_EQ(server.requests().size(), 3u);
  // "us@er:pa:ss" in Base64.
  EXPECT_EQ(server.requests()[0].Header("authorization"), "Basic dXNAZXI6cGE6c3M=");
  // Host carries the port but not the credentials.
  EXPECT_EQ(server.requests()[0].Header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

// With a destination check, every address the host resolves to is checked
// before anything is sent, and the socket's address again before it
// connects; one refused address refuses the request.
TEST(HttpClientTest, CheckedDestinations) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse{200, "ok"}; });
  const std::string port = std::to_string(server.port());
  std::vector<std::string> seen;
  // record(x) builds a refuse_address callback that logs every address it is asked about and
  // refuses only x, with the text "refused x".
  auto record = [&](std::string_view refused) {
    return [&seen, refused](std::string_view a) -> std::string {
      seen.emplace_back(a);
      return a == refused ? "refused " + std::string(a) : "";
    };
  };

  HttpClient allowing(HttpClientOptions{.refuse_address = record("")});
  auto ok = allowing.Post("http://127.0.0.1:" + port + "/hook", "", {});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}))
      << "once resolved, once connecting";

  seen.clear();
  HttpClient refusing(HttpClientOptions{.refuse_address = record("127.0.0.1")});
  auto refused = refusing.Post("http://127.0.0.1:" + port + "/botSECRET", "", {});
  ASSERT_FALSE(refused);
  // The error is the URL's host, a colon and the callback's text. The request count stays at 1,
  // the request from the allowed post.
  EXPECT_EQ(refused.error().message(), "127.0.0.1: refused 127.0.0.1");
  EXPECT_EQ(server.requests().size(), 1u) << "nothing sent";

  // A name: resolved here, each of its addresses checked.
  seen.clear();
  // The client resolves localhost itself and checks each address it gets; the refused address
  // appears in the message after the name.
  auto named = refusing.Post("http://localhost:" + port + "/", "", {});
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().message().find("localhost: refused 127.0.0.1"), std::string::npos)
      << named.error().message();
  EXPECT_NE(std::find(seen.begin(), seen.end(), "127.0.0.1"), seen.end());
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace fm
