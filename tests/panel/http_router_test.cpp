// The route table on synthetic requests: path cleaning, method and pattern
// matching, 404 against 405 with "Allow", ids with odd characters, the
// subtree redirect and the catch-all.
#include <gtest/gtest.h>

#include <string>

#include "panel/http/handler.h"
#include "panel/http/reply.h"
#include "panel/http/router.h"

namespace fm::panel {
namespace {

// Builds a request the way the router receives it after parsing: target is only the bare path and
// the query lives in raw_query, which a redirect appends to its Location (e.g. "/a/../healthz"
// with "x=1" gives "/healthz?x=1").
Request makeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  r.raw_query = std::move(query);
  return r;
}

// Covers the cleaning rules: runs of slashes collapse, "." segments vanish, ".." removes the
// segment before it but never climbs above the root ("/../../.." gives "/"), a trailing slash
// survives, an empty or relative path gains a leading slash, and "..." is an ordinary segment.
TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/healthz", "/healthz"},
      {"//healthz", "/healthz"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/../../..", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/b//", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/.", "/a"},
      {"/./", "/"},
      {"a/b", "/a/b"},
      {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << "input " << c.in;
}

// The accepted cases use only ASCII letters, digits, '-', '.' and '_', up to 64 bytes; an empty
// text, 65 bytes, whitespace, percent escapes, braces, a colon, a non-ASCII letter or an embedded
// NUL are all refused.
TEST(IsPathID, Cases) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"rul_abcdefghijkl", true},
      {"nod_x", true},
      {"A-b.c_9", true},
      {std::string(64, 'r'), true},
      {std::string(65, 'r'), false},
      {"", false},
      {"a b", false},
      {"a\nb", false},
      {"a%20b", false},
      {"{id}", false},
      {"a:b", false},
      {"ü", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathID(c.text), c.want) << "id " << c.text;
}

// Each handler answers its method, pattern and id, so a case names the
// route that took it.
RouteFn tag(std::string name) {
  // Captures name by value so the returned handler stays valid after tag returns; the id is
  // appended only when the pattern bound one, giving bodies such as "PUT rule id=rul_abc".
  return [name](const Request& r, const PathParams& p) {
    Response w;
    w.body = r.method + " " + name;
    if (!p.Get("id").empty()) w.body += " id=" + std::string(p.Get("id"));
    return w;
  };
}

// The table mixes literal segments, {id} segments, a subtree and a catch-all, so one loop can
// check precedence, 405 against 404 and the canonical redirects against the same router.
TEST(Router, MethodAndPatternTable) {
  Router router;
  // Registered for any method, so DELETE on /healthz is served rather than refused with 405.
  router.Handle(kAnyMethod, "/healthz", tag("health"));
  router.Handle("GET", "/api/rules", tag("rules"));
  router.Handle("POST", "/api/rules", tag("rules"));
  router.Handle("PUT", "/api/rules/{id}", tag("rule"));
  router.Handle("DELETE", "/api/rules/{id}", tag("rule"));
  router.Handle("GET", "/api/rules/{id}/traffic", tag("traffic"));
  router.Handle("POST", "/api/rules/{id}/reset-traffic", tag("reset"));
  router.Handle("GET", "/api/users/me", tag("me"));  // a literal beats {id}
  router.Handle("PUT", "/api/users/{id}", tag("user"));
  router.Handle("GET", "/docs/", tag("docs"));
  // The "/" entry is the catch-all: paths no other pattern fits, such as "/api/rules/a/b/traffic"
  // or the trailing-slash "/api/rules/rul_a/traffic/", land here.
  router.Handle(kAnyMethod, "/", tag("web"));

  struct Case {
    const char* method;
    std::string path;
    const char* query;
    int status;
    const char* want;  // the body; the Location of a 301; the Allow of a 405
  } cases[] = {
      // Method and pattern.
      {"GET", "/healthz", "", 200, "GET health"},
      {"DELETE", "/healthz", "", 200, "DELETE health"},
      {"GET", "/api/rules", "", 200, "GET rules"},
      {"POST", "/api/rules", "", 200, "POST rules"},
      {"PUT", "/api/rules/rul_abc", "", 200, "PUT rule id=rul_abc"},
      {"DELETE", "/api/rules/r-1.x_Y", "", 200, "DELETE rule id=r-1.x_Y"},
      {"GET", "/api/rules/rul_abc/traffic", "range=1h", 200, "GET traffic id=rul_abc"},
      {"POST", "/api/rules/rul_abc/reset-traffic", "", 200, "POST reset id=rul_abc"},
      {"GET", "/api/users/me", "", 200, "GET me"},
      {"PUT", "/api/users/usr_1", "", 200, "PUT user id=usr_1"},
      // A known path with another method: 405 naming the path's methods.
      {"DELETE", "/api/rules", "", 405, "GET, POST"},
      {"HEAD", "/api/rules", "", 405, "GET, POST"},
      {"GET", "/api/rules/rul_abc", "", 405, "DELETE, PUT"},
      {"PATCH", "/api/rules/rul_abc", "", 405, "DELETE, PUT"},
      {"PUT", "/api/rules/rul_abc/traffic", "", 405, "GET"},
      {"GET", "/api/rules/rul_abc/reset-traffic", "", 405, "POST"},
      {"PUT", "/api/users/me", "", 405, "GET"},
      {"GET", "/api/users/usr_1", "", 405, "PUT"},
      // An id segment that is no id: 404, whatever the method.
      {"PUT", "/api/rules/a b", "", 404, ""},
      {"GET", "/api/rules/a b", "", 404, ""},
      {"PUT", "/api/rules/a\nb", "", 404, ""},
      {"PUT", "/api/rules/a%2Fb", "", 404, ""},
      {"PUT", "/api/rules/" + std::string(65, 'r'), "", 404, ""},
      {"GET", "/api/rules/<x>/traffic", "", 404, ""},
      {"PUT", "/api/rules/", "", 404, ""},
      // No pattern fits: the subtrees, then the catch-all.
      {"GET", "/api/rules/a/b/traffic", "", 200, "GET web"},
      {"GET", "/api/rulesx", "", 200, "GET web"},
      {"GET", "/docs/a/b", "", 200, "GET docs"},
      {"POST", "/docs/a", "", 405, "GET"},
      {"GET", "/some/page", "", 200, "GET web"},
      {"GET", "/", "", 200, "GET web"},
      // Paths not in canonical form, and a subtree asked without its slash.
      {"GET", "//healthz", "", 301, "/healthz"},
      {"GET", "/a/../healthz", "x=1", 301, "/healthz?x=1"},
      {"PUT", "/api/./rules/rul_a", "", 301, "/api/rules/rul_a"},
      {"GET", "/api/rules/rul_a/traffic/", "", 200, "GET web"},
      {"GET", "/a b/../c d", "", 301, "/c%20d"},
      {"GET", "/docs", "q=2", 301, "/docs/?q=2"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.method) + " " + c.path;
    Response w = router.Serve(makeRequest(c.method, c.path, c.query));
    EXPECT_EQ(w.code(), c.status) << name;
    // Each status checks its own part of the reply; Allow lists the path's methods sorted by name,
    // not in registration order (PUT was added before DELETE yet Allow reads "DELETE, PUT"), and
    // HEAD gets no implicit GET handler.
    switch (c.status) {
      case 301:
        EXPECT_EQ(w.headers.Get("Location"), c.want) << name;
        break;
      case 405:
        EXPECT_EQ(w.headers.Get("Allow"), c.want) << name;
        EXPECT_EQ(w.body, "{\"error\":\"method not allowed\"}\n") << name;
        EXPECT_EQ(w.outcome, Outcome::kMethodNotAllowed) << name;
        break;
      case 404:
        EXPECT_EQ(w.body, "{\"error\":\"not found\"}\n") << name;
        EXPECT_EQ(w.outcome, Outcome::kNotFound) << name;
        break;
      // Served replies must not carry Allow, so a 405 header cannot leak into a successful match.
      default:
        EXPECT_EQ(w.body, c.want) << name;
        EXPECT_FALSE(w.headers.Has("Allow")) << name;
    }
  }
}

TEST(Router, NoCatchAllAnswers404AndObserversSeeEveryReply) {
  Router router;
  router.Handle("POST", "/api/agent/heartbeat", tag("beat"));
  std::vector<std::string> seen;
  // The observer is keyed by path, so it runs for the handler's 200 and the router's 405 on that
  // path but not for the 404 of /nothing.
  router.Observe("/api/agent/heartbeat",
                 [&](Response& w) { seen.push_back(std::to_string(w.code())); });

  EXPECT_EQ(router.Serve(makeRequest("GET", "/nothing")).code(), 404);
  EXPECT_EQ(router.Serve(makeRequest("POST", "/api/agent/heartbeat")).code(), 200);
  Response wrong = router.Serve(makeRequest("GET", "/api/agent/heartbeat"));
  EXPECT_EQ(wrong.code(), 405);
  EXPECT_EQ(wrong.headers.Get("Allow"), "POST");
  // The observer saw the handler's reply and the router's own 405, not the
  // 404 of another path.
  EXPECT_EQ(seen, (std::vector<std::string>{"200", "405"}));

  // Adding a method and pattern again replaces the handler.
  router.Handle("POST", "/api/agent/heartbeat", tag("beat2"));
  EXPECT_EQ(router.Serve(makeRequest("POST", "/api/agent/heartbeat")).body, "POST beat2");
}

TEST(Routes, PathParamsReachTheCall) {
  Router router;
  // Routes registers through the router given here; Public adds a route whose handler takes a Call
  // rather than a request and path params.
  Routes routes(router, nullptr);
  routes.Public("PUT", "/api/things/{id}/parts/{part}", [](const Call& c) {
    Response w;
    w.body = std::string(c.param("id")) + "|" + std::string(c.param("part")) + "|" +
             std::string(c.param("missing"));
    return w;
  });
  // The second segment "p.2" binds because '.' is allowed in an id, and asking for a parameter the
  // pattern lacks yields an empty string.
  EXPECT_EQ(router.Serve(makeRequest("PUT", "/api/things/t1/parts/p.2")).body, "t1|p.2|");
}

}  // namespace
}  // namespace fm::panel
