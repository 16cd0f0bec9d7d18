// Pure logic of the HTTP layer: durations, trusted proxies, client address and origin, JSON helpers
// and the wrappers, all on synthetic requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "common/json.h"
#include "panel/http/helpers.h"
#include "panel/http/middleware.h"
#include "panel/http/reply.h"
#include "panel/http/server.h"
#include "panel/http/static_files.h"
#include "panel/http/trusted_proxies.h"

namespace fm::panel {
namespace {

// A small record used to test JSON decoding and encoding through the schema below.
struct Probe {
  std::string name;
  int64_t count = 0;
  double ratio = 0;
};

}  // namespace
}  // namespace fm::panel

// The specialisation has to sit in namespace fm, outside the anonymous namespace. Its field order
// (name, count, ratio) is the key order jsonReply writes.
template <>
struct fm::JsonSchema<fm::panel::Probe> {
  static constexpr auto fields = std::make_tuple(JsonField("name", &fm::panel::Probe::name),
                                                 JsonField("count", &fm::panel::Probe::count),
                                                 JsonField("ratio", &fm::panel::Probe::ratio));
};

namespace fm::panel {
namespace {

// target mirrors path and host is copied from the Host header. The peer defaults to a trusted
// loopback address, so forwarding headers apply unless a case says otherwise.
Request makeRequest(std::string method, std::string path, Headers headers = {},
                    std::string remote = "127.0.0.1:40000", bool trusted = true) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  r.headers = std::move(headers);
  r.host = std::string(r.headers.Get("Host"));
  r.remote_addr = std::move(remote);
  r.from_trusted_proxy = trusted;
  return r;
}

// Add keeps fields with the same name as separate fields, which the repeated X-Forwarded-For case
// needs.
Headers hdrs(std::initializer_list<std::pair<std::string, std::string>> list) {
  Headers h;
  for (const auto& [k, v] : list) h.Add(k, v);
  return h;
}

// Worked forms: 1500ns prints as 1.5µs, 123500ms as 2m3.5s, 3661001ms as 1h1m1.001s. Trailing zero
// fractions are dropped, and a negative value keeps its sign.
TEST(FormatDuration, GoCompactForm) {
  using namespace std::chrono;
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {milliseconds(12), "12ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1000), "1s"},
      {milliseconds(1204), "1.204s"},
      {milliseconds(60000), "1m0s"},
      {milliseconds(123500), "2m3.5s"},
      {seconds(3600), "1h0m0s"},
      {milliseconds(3661001), "1h1m1.001s"},
      {milliseconds(-5), "-5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << "ns " << c.d.count();
}

TEST(TrustedProxies, DefaultListCoversLoopbackOnly) {
  auto tp = TrustedProxies::Parse(kDefaultTrustedProxies);
  ASSERT_TRUE(tp.has_value()) << tp.error().message();
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},  {"127.255.255.254", true}, {"::1", true},  {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false}, {"10.0.0.1", false},       {"::2", false}, {"", false},
      {"localhost", false}, {"203.0.113.5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tp->Contains(c.ip), c.want) << c.ip;
}

TEST(TrustedProxies, ParsesListsAndRejectsMalformedElements) {
  auto tp = TrustedProxies::Parse(" 10.0.0.0/8 , fd00::/8,,192.168.1.7 ");
  ASSERT_TRUE(tp.has_value()) << tp.error().message();
  EXPECT_TRUE(tp->Contains("10.9.8.7"));
  EXPECT_FALSE(tp->Contains("11.0.0.1"));
  EXPECT_TRUE(tp->Contains("fd12::1"));
  // An address with a zone suffix matches no range.
  EXPECT_FALSE(tp->Contains("fe80::1%eth0"));
  EXPECT_TRUE(tp->Contains("192.168.1.7"));
  EXPECT_FALSE(tp->Contains("192.168.1.8"));

  auto all = TrustedProxies::Parse("0.0.0.0/0");
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->Contains("8.8.8.8"));
  EXPECT_FALSE(all->Contains("::1"));

  // An empty list parses to no proxies at all, not to an error.
  auto none = TrustedProxies::Parse("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(none->Contains("127.0.0.1"));

  // A prefix out of range, missing, negative or not a number, a three-part address, and one bad
  // element in an otherwise good list each fail the whole parse.
  for (const char* bad : {"10.0.0.0/33", "::1/129", "abc", "1.2.3.4/", "1.2.3.4/-1", "1.2.3.4/x",
                          "1.2.3/8", "127.0.0.1,nope"}) {
    auto r = TrustedProxies::Parse(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    if (!r) EXPECT_THAT(r.error().message(), testing::HasSubstr("invalid CIDR address")) << bad;
  }
}

// Forwarding headers are believed only from a trusted peer, only as
// addresses, and X-Forwarded-For only from its right end: a client can put
// anything at its left, and rotating X-Real-IP junk must not change the key
// the limiter sees.
TEST(RealIP, ForwardingHeadersCountOnlyFromTrustedPeers) {
  // 60000 digits: too long to be an address, so it must be ignored rather than used as a limiter
  // key.
  const std::string big(60000, '7');
  struct Case {
    const char* name;
    Headers headers;
    const char* remote;
    bool trusted;
    std::string want;
  } cases[] = {
      {"socket v4", {}, "198.51.100.7:5000", false, "198.51.100.7"},
      {"socket v6", {}, "[2001:db8::1]:5000", false, "2001:db8::1"},
      {"socket v4-mapped", {}, "[::ffff:198.51.100.7]:5000", false, "198.51.100.7"},
      {"unsplittable", {}, "weird", false, "weird"},
      {"real ip trusted", hdrs({{"X-Real-IP", " 203.0.113.9 "}}), "127.0.0.1:1", true,
       "203.0.113.9"},
      {"real ip v6 canonical", hdrs({{"X-Real-IP", "2001:DB8:0::1"}}), "127.0.0.1:1", true,
       "2001:db8::1"},
      {"real ip wins", hdrs({{"X-Forwarded-For", "203.0.113.5"}, {"X-Real-IP", "203.0.113.6"}}),
       "127.0.0.1:1", true, "203.0.113.6"},
      {"real ip junk ignored", hdrs({{"X-Real-IP", "not-an-address"}}), "127.0.0.1:1", true,
       "127.0.0.1"},
      {"real ip huge ignored", hdrs({{"X-Real-IP", big}}), "127.0.0.1:1", true, "127.0.0.1"},
      {"real ip with port ignored", hdrs({{"X-Real-IP", "203.0.113.9:80"}}), "127.0.0.1:1", true,
       "127.0.0.1"},
      {"real ip with zone ignored", hdrs({{"X-Real-IP", "fe80::1%eth0"}}), "127.0.0.1:1", true,
       "127.0.0.1"},
      {"real ip junk falls through to forwarded",
       hdrs({{"X-Real-IP", "   "}, {"X-Forwarded-For", "203.0.113.5"}}), "127.0.0.1:1", true,
       "203.0.113.5"},
      {"forwarded: right-most untrusted hop",
       hdrs({{"X-Forwarded-For", "1.1.1.1, 203.0.113.5, 10.0.0.1, 10.0.0.2"}}), "127.0.0.1:1", true,
       "203.0.113.5"},
      {"forwarded: spoofed left part ignored", hdrs({{"X-Forwarded-For", "8.8.8.8, 203.0.113.5"}}),
       "127.0.0.1:1", true, "203.0.113.5"},
      {"forwarded: several fields form one list",
       hdrs({{"X-Forwarded-For", "203.0.113.5"}, {"X-Forwarded-For", "10.0.0.9"}}), "127.0.0.1:1",
       true, "203.0.113.5"},
      {"forwarded: all trusted gives the left-most",
       hdrs({{"X-Forwarded-For", "10.0.0.3, 10.0.0.2"}}), "127.0.0.1:1", true, "10.0.0.3"},
      {"forwarded: junk stops the walk", hdrs({{"X-Forwarded-For", "203.0.113.5, junk, 10.0.0.1"}}),
       "127.0.0.1:1", true, "10.0.0.1"},
      {"forwarded: junk at the right end", hdrs({{"X-Forwarded-For", "203.0.113.5, x"}}),
       "127.0.0.1:1", true, "127.0.0.1"},
      {"untrusted peer ignores headers",
       hdrs({{"X-Real-IP", "203.0.113.9"}, {"X-Forwarded-For", "203.0.113.5"}}),
       "198.51.100.7:5000", false, "198.51.100.7"},
  };
  // This list drives the walk over X-Forwarded-For hops; the peer's own trust comes from the
  // trusted flag of each case.
  auto proxies = TrustedProxies::Parse("127.0.0.0/8, 10.0.0.0/8");
  ASSERT_TRUE(proxies);
  for (const auto& c : cases) {
    Request r = makeRequest("GET", "/", c.headers, c.remote, c.trusted);
    r.trusted_proxies = &*proxies;
    EXPECT_EQ(realIP(r), c.want) << c.name;
  }
}

// The base URL is the scheme plus the Host header. X-Forwarded-Proto is lowercased and used only
// from a trusted peer. A present, non-empty Origin must equal the base exactly, so a trailing
// slash fails.
TEST(OriginCheck, BaseURLAndOrigin) {
  struct Case {
    const char* name;
    Headers headers;
    bool trusted;
    const char* base;
    bool allowed;
  } cases[] = {
      {"no origin", hdrs({{"Host", "panel:8080"}}), true, "http://panel:8080", true},
      {"empty origin", hdrs({{"Host", "panel:8080"}, {"Origin", ""}}), true, "http://panel:8080",
       true},
      {"same origin", hdrs({{"Host", "panel:8080"}, {"Origin", "http://panel:8080"}}), true,
       "http://panel:8080", true},
      {"trailing slash", hdrs({{"Host", "panel:8080"}, {"Origin", "http://panel:8080/"}}), true,
       "http://panel:8080", false},
      {"other scheme", hdrs({{"Host", "panel:8080"}, {"Origin", "https://panel:8080"}}), true,
       "http://panel:8080", false},
      {"proxy says HTTPS",
       hdrs({{"Host", "panel.example"},
             {"X-Forwarded-Proto", "HTTPS"},
             {"Origin", "https://panel.example"}}),
       true, "https://panel.example", true},
      {"untrusted proxy header",
       hdrs({{"Host", "panel.example"},
             {"X-Forwarded-Proto", "https"},
             {"Origin", "https://panel.example"}}),
       false, "http://panel.example", false},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("POST", "/", c.headers, "127.0.0.1:1", c.trusted);
    EXPECT_EQ(requestBaseURL(r), c.base) << c.name;
    EXPECT_EQ(originAllowed(r), c.allowed) << c.name;
  }
  // Methods are matched case-sensitively: "post" does not count as state-changing.
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) EXPECT_TRUE(isStateChangingMethod(m));
  for (const char* m : {"GET", "HEAD", "OPTIONS", "post", "TRACE"}) {
    EXPECT_FALSE(isStateChangingMethod(m)) << m;
  }
}

// Unauthorized and NotFound replies hide their message. BadRequest keeps its message after "bad
// request: ". Context does not change the kind. An error with no kind becomes a 500 carrying its
// message.
TEST(StoreErrorReply, MapsKinds) {
  struct Case {
    Error err;
    int status;
    const char* body;
  } cases[] = {
      {Error::Wrap(ErrorKind::Unauthorized, "session expired"), 401,
       "{\"error\":\"unauthorized\"}\n"},
      {Error::Wrap(ErrorKind::NotFound, "rule rul_x"), 404, "{\"error\":\"not found\"}\n"},
      {Error::Of(ErrorKind::NotFound), 404, "{\"error\":\"not found\"}\n"},
      {Error::Wrap(ErrorKind::BadRequest, "rule name is required"), 400,
       "{\"error\":\"bad request: rule name is required\"}\n"},
      {Error::Wrap(ErrorKind::Unauthorized, "x").Context("login"), 401,
       "{\"error\":\"unauthorized\"}\n"},
      {Error("sqlite put: disk I/O error"), 500, "{\"error\":\"sqlite put: disk I/O error\"}\n"},
  };
  for (const auto& c : cases) {
    Response w = storeErrorReply(c.err);
    EXPECT_EQ(w.code(), c.status) << c.err.message();
    EXPECT_EQ(w.body, c.body) << c.err.message();
    EXPECT_EQ(w.headers.Get("content-type"), "application/json; charset=utf-8");
  }
}

// Only the first JSON value is read: anything after it is ignored, even a second value of the
// wrong type. A value that runs past kMaxJSONBody fails, while padding after a complete value
// inside the cap does not.
TEST(DecodeJSON, FirstValueOfAtMostTwoMiB) {
  const std::string big(kMaxJSONBody, 'a');
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  } cases[] = {
      {"object", R"({"name":"a","count":2})", true},
      {"trailing garbage ignored", R"({"name":"a"} trailing)", true},
      {"second value ignored", "  {\"name\":\"a\"}{\"count\":\"x\"}", true},
      {"case-insensitive keys", R"({"NAME":"a"})", true},
      {"empty", "", false},
      {"not json", "not json", false},
      {"wrong type", R"({"count":"x"})", false},
      {"fraction for integer", R"({"count":1.5})", false},
      {"unterminated", R"({"name":"a")", false},
      {"value runs past the cap", "{\"name\":\"" + big + "\"}", false},
      {"value inside the cap, padding after", "{\"name\":\"a\"}" + std::string(kMaxJSONBody, ' '),
       true},
  };
  for (const auto& c : cases) {
    Request r = makeRequest("POST", "/");
    r.body = c.body;
    auto p = decodeJSON<Probe>(r);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    // Every case that succeeds carries name "a", so this checks the decoded value, not just that
    // decoding succeeded.
    if (c.ok) EXPECT_EQ(p->name, "a") << c.name;
  }
  Response w = invalidJSON();
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body, "{\"error\":\"invalid json\"}\n");
}

TEST(JsonReply, WritesValueAndLineFeedOrNothing) {
  Response w = jsonReply(Probe{"x<y", 3, 0.5});
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"name\":\"x\\u003cy\",\"count\":3,\"ratio\":0.5}\n");

  Response bad = jsonReply(Probe{"x", 1, std::nan("")});
  EXPECT_EQ(bad.code(), 200);
  EXPECT_EQ(bad.body, "");

  Response e = errorReply(HttpStatus::kForbidden, "来源校验失败");
  EXPECT_EQ(e.code(), 403);
  EXPECT_EQ(e.body, "{\"error\":\"来源校验失败\"}\n");
}

// A state-changing method with a foreign Origin is refused with 403 before the inner handler runs,
// and that refusal carries none of the security headers. GET and OPTIONS pass whatever their
// origin.
TEST(SecurityHeaders, OriginCheckAndHeaders) {
  Handler inner = [](const Request&) {
    Response w;
    w.body = "inner";
    w.headers.Set("X-Frame-Options", "SAMEORIGIN");  // the handler's own value stays
    return w;
  };
  Handler h = securityHeaders(inner);
  struct Case {
    const char* method;
    const char* origin;
    bool refused;
  } cases[] = {
      {"POST", "https://evil.example", true},  {"PUT", "https://evil.example", true},
      {"PATCH", "https://evil.example", true}, {"DELETE", "https://evil.example", true},
      {"GET", "https://evil.example", false},  {"OPTIONS", "https://evil.example", false},
      {"POST", "http://panel.local", false},   {"POST", "", false},
  };
  for (const auto& c : cases) {
    Request r = makeRequest(c.method, "/x", hdrs({{"Host", "panel.local"}}));
    // An empty origin in the table means the request carries no Origin header at all.
    if (*c.origin) r.headers.Set("Origin", c.origin);
    Response w = h(r);
    std::string name = std::string(c.method) + " " + c.origin;
    if (c.refused) {
      EXPECT_EQ(w.code(), 403) << name;
      EXPECT_EQ(w.body, "{\"error\":\"来源校验失败\"}\n") << name;
      EXPECT_FALSE(w.headers.Has("Content-Security-Policy")) << name;
      EXPECT_FALSE(w.headers.Has("X-Content-Type-Options")) << name;
    } else {
      EXPECT_EQ(w.body, "inner") << name;
      EXPECT_EQ(w.headers.Get("Content-Security-Policy"),
                "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
                "connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'")
          << name;
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff") << name;
      EXPECT_EQ(w.headers.Get("X-Frame-Options"), "SAMEORIGIN") << name;
      EXPECT_EQ(w.headers.Get("Referrer-Policy"), "no-referrer") << name;
      EXPECT_EQ(w.headers.Get("Permissions-Policy"), "camera=(), microphone=(), geolocation=()")
          << name;
    }
  }
}

// A decoded "%0A" or other control byte in the path must not split or forge
// a log line.
TEST(RequestLog, EscapesControlBytes) {
  // Worked escape: newline becomes \x0a, CR \x0d, ESC \x1b, DEL \x7f, and a literal backslash is
  // doubled. UTF-8 bytes of 0x80 and above pass unchanged.
  std::vector<std::string> lines;
  Handler h = requestLog([](const Request&) { return Response(); },
                         [&](std::string_view l) { lines.emplace_back(l); });
  h(makeRequest("GET", "/x\n10.0.0.1 POST /api/users 1ms\r\x1b[2J\x7f\\n\xe4\xb8\xad"));
  ASSERT_EQ(lines.size(), 1u);
  // Cutting at the last space drops the elapsed time, which varies from run to run.
  std::string line = lines[0].substr(0, lines[0].rfind(' '));  // without the duration
  EXPECT_EQ(line,
            "127.0.0.1 GET /x\\x0a10.0.0.1 POST /api/users 1ms\\x0d\\x1b[2J\\x7f\\\\n"
            "\xe4\xb8\xad");
  EXPECT_EQ(lines[0].find('\n'), std::string::npos);
  // An explicit length keeps the embedded NUL, which is escaped as \x00.
  EXPECT_EQ(escapeLogText(std::string_view("a\0b", 3)), "a\\x00b");
}

// The client is the X-Real-IP value, believed because the default peer is trusted, and the query
// string is left out. GET /assets/app.js is not logged, while POST /assets is.
TEST(RequestLog, LogsClientMethodPathAndElapsedExceptAssets) {
  std::vector<std::string> lines;
  Handler h = requestLog([](const Request&) { return Response(); },
                         [&](std::string_view l) { lines.emplace_back(l); });
  Request r = makeRequest("GET", "/api/nodes/a b", hdrs({{"X-Real-IP", "203.0.113.9"}}));
  r.raw_query = "q=1";
  h(r);
  h(makeRequest("GET", "/assets/app.js"));
  h(makeRequest("POST", "/assets"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::MatchesRegex(R"(203\.0\.113\.9 GET /api/nodes/a b [0-9.]+m?s)"));
  EXPECT_THAT(lines[1], testing::MatchesRegex(R"(127\.0\.0\.1 POST /assets [0-9.]+m?s)"));
}

// Health answers any method, DELETE here, and needs neither store nor server.
TEST(HealthReply, OkAndVersion) {
  Request r = makeRequest("DELETE", "/healthz");
  Response w = handleHealth(Call(r, nullptr, nullptr));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body, "{\"ok\":true,\"version\":\"0.1.0-dev\"}\n");
}

// All three date forms (RFC 1123, RFC 850 with a two-digit year, and asctime) parse to the same
// instant, 784111777. Trailing text after a valid date is rejected.
TEST(HttpDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, 784111777) << text;
  }
  for (const char* text : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 GMT junk"}) {
    EXPECT_FALSE(ParseHTTPDate(text).has_value()) << text;
  }
}

TEST(RequestModel, HeadersQueryAndCookies) {
  Request r;
  r.headers.Add("Cookie", "a=1; ferrymesh_session=tok123 ;b=\"q\"");
  r.headers.Add("X-Thing", "one");
  r.headers.Add("x-thing", "two");
  r.raw_query = "limit=5&name=a+b%21&bad=%zz&flag";
  // Header lookup ignores case and returns the first field. Cookie values are trimmed and lose
  // their surrounding quotes.
  EXPECT_EQ(r.Header("x-THING"), "one");
  EXPECT_EQ(r.headers.Values("X-Thing").size(), 2u);
  EXPECT_EQ(r.Cookie("ferrymesh_session").value_or(""), "tok123");
  EXPECT_EQ(r.Cookie("b").value_or(""), "q");
  EXPECT_FALSE(r.Cookie("missing").has_value());
  EXPECT_EQ(r.Query("limit"), "5");
  // Query values decode '+' as a space and %XX escapes. A bad escape or a key with no '=' yields
  // "".
  EXPECT_EQ(r.Query("name"), "a b!");
  EXPECT_EQ(r.Query("bad"), "");
  EXPECT_EQ(r.Query("flag"), "");
  // Set replaces every field of that name, whatever its case, leaving one.
  r.headers.Set("X-THING", "three");
  EXPECT_EQ(r.headers.Values("x-thing").size(), 1u);

  // Path unescaping keeps '+' as itself, unlike query decoding, and rejects an escape that is cut
  // short or not hex.
  EXPECT_EQ(UnescapePath("/a%20b+c").value_or("?"), "/a b+c");
  EXPECT_FALSE(UnescapePath("/a%2").has_value());
  EXPECT_FALSE(UnescapePath("/a%g0").has_value());
  // Escaping writes bytes in uppercase hex and also encodes '?' and '#', so the result reads back
  // as a path only.
  EXPECT_EQ(EscapePath("/a b/\xe4\xb8\xad?#"), "/a%20b/%E4%B8%AD%3F%23");
}

}  // namespace
}  // namespace fm::panel
