// The static web directory over real HTTP: content types, the start-page
// fallback, conditional and range requests, and traversal attempts.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "http_test_fixture.h"
#include "panel/http/static_files.h"

namespace fm::panel {
namespace {

using test::HttpConnection;
using test::HttpDo;

constexpr std::time_t kMTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kMTimeText = "Sun, 06 Nov 1994 08:49:37 GMT";

class StaticFilesTest : public testing::Test {
 protected:
  // Builds the served root as a web subdirectory of base_, so secret.txt sits one level above it
  // and any reply containing its text shows a request escaped the root; every file exists before
  // the panel starts.
  void SetUp() override {
    root_ = std::filesystem::path(base_.path()) / "web";
    secret_ = "TOP-SECRET-CONTENT";
    base_.Write("secret.txt", secret_);
    base_.Write("web/index.html", index_);
    base_.Write("web/assets/app.js", "console.log('app');\n");
    base_.Write("web/assets/style.css", "body{}\n");
    base_.Write("web/assets/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "pixels");
    base_.Write("web/assets/blob", std::string("\x00\x01\x02\x03", 4));
    base_.Write("web/assets/notes", "plain words\n");
    base_.Write("web/digits.txt", "0123456789");
    base_.Write("web/sub/index.html", "sub index");
    // Gives index.html and digits.txt the same access and modification time, so Last-Modified,
    // If-Modified-Since and If-Range compare against kMTime rather than the time of the write; a
    // failed ASSERT here ends SetUp.
    for (const char* f : {"web/index.html", "web/digits.txt"}) {
      std::string p = (std::filesystem::path(base_.path()) / f).string();
      timespec ts[2] = {{kMTime, 0}, {kMTime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    // Created last, after all files are written; the panel listens on an ephemeral loopback port
    // that the tests read through port().
    panel_ = std::make_unique<RunningPanel>(root_.string());
  }

  // Follows up to three redirects on fresh connections.
  test::HttpResponse getFollowing(std::string target, test::HeaderList headers = {}) {
    // Makes at most four requests, the original plus three redirects, each on a fresh connection;
    // Location is used as the next target unchanged, and a fourth 301 is returned as it is.
    test::HttpResponse res;
    for (int i = 0; i < 4; ++i) {
      res = HttpDo(panel_->port(), "GET", target, headers);
      if (res.status != 301) return res;
      target = res.Header("Location");
    }
    return res;
  }

  // Members are destroyed in reverse order, so panel_ stops its server before base_ removes the
  // directory it serves.
  TempDir base_;
  std::filesystem::path root_;
  std::string index_ = "<!doctype html><title>FerryMesh panel</title>";
  std::string secret_;
  std::unique_ptr<RunningPanel> panel_;
};

// Binary files have a null body and only their headers are checked; Content-Length must equal the
// bytes actually received. Both notes and blob lack an extension, yet notes is expected as
// text/plain and the four raw bytes of blob as octet-stream.
TEST_F(StaticFilesTest, ContentTypesAndLengths) {
  struct Case {
    const char* target;
    const char* type;
    const char* body;
  } cases[] = {
      {"/assets/app.js", "text/javascript; charset=utf-8", "console.log('app');\n"},
      {"/assets/style.css", "text/css; charset=utf-8", "body{}\n"},
      {"/assets/notes", "text/plain; charset=utf-8", "plain words\n"},
      {"/assets/blob", "application/octet-stream", nullptr},
      {"/assets/logo.png", "image/png", nullptr},
      {"/digits.txt", "text/plain; charset=utf-8", "0123456789"},
  };
  for (const auto& c : cases) {
    auto res = HttpDo(panel_->port(), "GET", c.target);
    EXPECT_EQ(res.status, 200) << c.target;
    EXPECT_EQ(res.Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size())) << c.target;
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff") << c.target;
    if (c.body) EXPECT_EQ(res.body, c.body) << c.target;
  }
  // Of these files, only digits.txt has the pinned time, so its Last-Modified can be compared with
  // kMTimeText.
  auto digits = HttpDo(panel_->port(), "GET", "/digits.txt");
  EXPECT_EQ(digits.Header("Last-Modified"), kMTimeText);
  EXPECT_EQ(digits.Header("Accept-Ranges"), "bytes");
}

// Even /sub, which has its own index.html, gets the root start page (index_), not "sub index". So
// do /api without a slash and /apis/x, which only share a prefix with /api/, and /missing.js at
// the top level.
TEST_F(StaticFilesTest, UnknownPathsAndDirectoriesGetTheStartPage) {
  for (const char* target : {"/", "/assets/", "/assets", "/sub", "/sub/", "/api", "/apis/x",
                             "/deep/link/page", "/missing.js"}) {
    auto res = HttpDo(panel_->port(), "GET", target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.body, index_) << target;
    EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8") << target;
  }
}

// A browser asking for a script, stylesheet or image under assets/ that is
// not there must get a 404, never the start page as its script: hashed
// names or not, deeper paths, and names of files elsewhere.
TEST_F(StaticFilesTest, MissingAssetsAre404) {
  // Unlike /missing.js at the root, which falls back to the start page, a miss under /assets/ is a
  // 404; it also carries no Cache-Control header.
  for (const char* target : {"/assets/missing.js", "/assets/index-short.js", "/assets/logo",
                             "/assets/app.js.map", "/assets/sub/app.js"}) {
    auto res = HttpDo(panel_->port(), "GET", target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_NE(res.body, index_) << target;
    EXPECT_EQ(res.Header("Cache-Control"), "") << target;
  }
}

// Unknown API paths are JSON errors, never the start page; the start page is
// revalidated on every load, hashed build files are cached for good.
TEST_F(StaticFilesTest, ApiMissesAndCacheHeaders) {
  // Written after the panel has started, yet the request below gets 200, so files are looked up at
  // request time.
  base_.Write("web/assets/index-3f9a1c2bz.js", "export{};\n");
  // Goes through getFollowing, because /x/../api/nope may first be redirected to a normalised
  // path; whatever the final reply is, it must be the JSON 404.
  for (const char* target : {"/api/unknown", "/api/", "/api/agent/nope", "/x/../api/nope"}) {
    auto res = getFollowing(target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "{\"error\":\"not found\"}\n") << target;
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8") << target;
  }
  // /rules and /sub are start-page fallbacks, and each of them carries no-cache, the same as /.
  for (const char* target : {"/", "/rules", "/sub"}) {
    auto res = HttpDo(panel_->port(), "GET", target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.Header("Cache-Control"), "no-cache") << target;
  }
  auto hashed = HttpDo(panel_->port(), "GET", "/assets/index-3f9a1c2bz.js");
  EXPECT_EQ(hashed.status, 200);
  EXPECT_EQ(hashed.Header("Cache-Control"), "public, max-age=31536000, immutable");
  // Files without a content hash in their name, and a hashed one that is
  // gone (an old page asking after an upgrade), are not cached for good.
  auto plain = HttpDo(panel_->port(), "GET", "/assets/app.js");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Cache-Control"), "");
  // The name has the hashed shape, but the file does not exist, so the 404 must not carry the
  // immutable header.
  auto gone = HttpDo(panel_->port(), "GET", "/assets/index-00000000.js");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Header("Cache-Control"), "");

  // In these cases, hashes of eight or nine characters made of letters, digits or underscore pass;
  // "short" (five characters) fails, as does a hash containing a dot. A hashed name also fails
  // below a subdirectory of assets, outside /assets/, or without an extension.
  struct Case {
    const char* path;
    bool hashed;
  } cases[] = {
      {"/assets/index-Ds_qVQGO.js", true},
      {"/assets/style-0a1b2c3d.css", true},
      {"/assets/app.js", false},
      {"/assets/index-short.js", false},
      {"/assets/a/index-Ds_qVQGO.js", false},
      {"/index-Ds_qVQGO.js", false},
      {"/assets/index-Ds_qVQGO", false},
      {"/assets/index-Ds.qVQGO.js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHashedAssetPath(c.path), c.hashed) << c.path;
}

// The query string and the directory part are kept, even for a directory that does not exist
// (/nothing/ is not on disk).
TEST_F(StaticFilesTest, IndexHtmlSuffixRedirects) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/index.html", "/"},
      {"/sub/index.html?x=1", "/sub/?x=1"},
      {"/nothing/index.html", "/nothing/"},
  };
  for (const auto& c : cases) {
    auto res = HttpDo(panel_->port(), "GET", c.target);
    EXPECT_EQ(res.status, 301) << c.target;
    EXPECT_EQ(res.Header("Location"), c.location) << c.target;
  }
}

// Against the pinned time, an If-Modified-Since at or after it gives 304, one before it gives 200,
// and an unparsable one is ignored. An If-Unmodified-Since before it gives 412, while one equal to
// it passes with 200.
TEST_F(StaticFilesTest, ConditionalRequests) {
  struct Case {
    const char* name;
    test::HeaderList headers;
    int status;
  } cases[] = {
      {"same time", {{"If-Modified-Since", kMTimeText}}, 304},
      {"later", {{"If-Modified-Since", "Mon, 07 Nov 1994 08:49:37 GMT"}}, 304},
      {"earlier", {{"If-Modified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 200},
      {"unparsable", {{"If-Modified-Since", "yesterday"}}, 200},
      {"unmodified since earlier", {{"If-Unmodified-Since", "Sat, 05 Nov 1994 08:49:37 GMT"}}, 412},
      {"unmodified since same", {{"If-Unmodified-Since", kMTimeText}}, 200},
  };
  for (const auto& c : cases) {
    auto res = HttpDo(panel_->port(), "GET", "/digits.txt", c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(res.body, "") << c.name;
      EXPECT_FALSE(res.HasHeader("Content-Length")) << c.name;
      EXPECT_EQ(res.Header("Last-Modified"), kMTimeText) << c.name;
    }
    if (c.status == 200) EXPECT_EQ(res.body, "0123456789") << c.name;
  }
  // A 304 on a kept-alive connection leaves it usable.
  HttpConnection conn(panel_->port());
  // The second request on the same connection parses only if the 304 left no body bytes in the
  // stream.
  auto not_modified = conn.Do("GET", "/digits.txt", {{"If-Modified-Since", kMTimeText}});
  ASSERT_TRUE(not_modified.has_value());
  EXPECT_EQ(not_modified->status, 304);
  auto again = conn.Do("GET", "/digits.txt");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "0123456789");
}

TEST_F(StaticFilesTest, SingleByteRanges) {
  struct Case {
    const char* range;
    const char* if_range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-3", nullptr, 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", nullptr, 206, "789", "bytes 7-9/10"},
      {"bytes=-3", nullptr, 206, "789", "bytes 7-9/10"},
      {"bytes=-30", nullptr, 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", nullptr, 206, "89", "bytes 8-9/10"},
      {"bytes=10-", nullptr, 416, nullptr, "bytes */10"},
      {"bytes=-0", nullptr, 416, nullptr, "bytes */10"},
      {"bytes=0-1,4-5", nullptr, 200, "0123456789", nullptr},
      {"bytes=x-y", nullptr, 200, "0123456789", nullptr},
      {"items=0-3", nullptr, 200, "0123456789", nullptr},
      {"bytes=5-2", nullptr, 200, "0123456789", nullptr},
      {"bytes=0-3", kMTimeText, 206, "0123", "bytes 0-3/10"},
      {"bytes=0-3", "Sat, 05 Nov 1994 08:49:37 GMT", 200, "0123456789", nullptr},
  };
  for (const auto& c : cases) {
    test::HeaderList h = {{"Range", c.range}};
    if (c.if_range) h.emplace_back("If-Range", c.if_range);
    auto res = HttpDo(panel_->port(), "GET", "/digits.txt", h);
    // Labels each failure with its range, plus a mark when If-Range was sent, since the same range
    // appears in several cases.
    std::string name = std::string(c.range) + (c.if_range ? " if-range" : "");
    EXPECT_EQ(res.status, c.status) << name;
    if (c.body) EXPECT_EQ(res.body, c.body) << name;
    if (c.content_range) {
      EXPECT_EQ(res.Header("Content-Range"), c.content_range) << name;
    } else {
      EXPECT_FALSE(res.HasHeader("Content-Range")) << name;
    }
  }
}

TEST_F(StaticFilesTest, HeadSendsHeadersOnly) {
  HttpConnection conn(panel_->port());
  // Content-Length is the full size, 10, though no body follows.
  auto head = conn.Do("HEAD", "/digits.txt");
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"), "10");
  EXPECT_EQ(head->Header("Content-Type"), "text/plain; charset=utf-8");
  // The connection carries no stray body: the next reply parses cleanly.
  auto get = conn.Do("GET", "/digits.txt", {{"Range", "bytes=1-2"}});
  // A body sent after HEAD would be read as the start of this reply, so getting exactly "12" shows
  // HEAD sent none.
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->body, "12");
}

TEST_F(StaticFilesTest, LargeFileStreamsWhole) {
  // The a..z pattern makes a chunk that is misplaced or repeated show up in the comparison, which
  // a constant fill would not.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  base_.Write("web/assets/big.txt", big);
  auto res = HttpDo(panel_->port(), "GET", "/assets/big.txt");
  EXPECT_EQ(res.status, 200);
  // Compared with == inside EXPECT_TRUE, so a failure prints only true or false instead of both 3
  // MiB strings.
  EXPECT_TRUE(res.body == big);
  // Offsets 2097150..2097153 lie on both sides of 2*1024*1024, well inside a file larger than
  // that.
  auto part =
      HttpDo(panel_->port(), "GET", "/assets/big.txt", {{"Range", "bytes=2097150-2097153"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big.substr(2097150, 4));
}

TEST_F(StaticFilesTest, TraversalNeverLeavesTheRoot) {
  // A link inside the root that points at the secret is the operator's
  // choice; what matters is that request paths alone cannot reach it.
  const char* targets[] = {
      "/../secret.txt",
      "/assets/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/assets/%2e%2e/%2e%2e/secret.txt",
      "/..%2fsecret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/assets/..\\..\\secret.txt",
      "/....//secret.txt",
      "/.%2e/.%2e/secret.txt",
      "/%00/../secret.txt",
      "/assets/app.js%00.png",
      "/secret.txt%00",
      "http://127.0.0.1/../secret.txt",
      "/./../secret.txt",
  };
  // Each target passes only if the secret's text is absent and the status is 200, 400 or 404. A
  // 200 must be exactly the start page, and redirects from normalised paths are followed first.
  for (const char* target : targets) {
    auto res = getFollowing(target);
    EXPECT_THAT(res.body, testing::Not(testing::HasSubstr(secret_))) << target;
    EXPECT_TRUE(res.status == 200 || res.status == 400 || res.status == 404)
        << target << " status " << res.status;
    if (res.status == 200) EXPECT_EQ(res.body, index_) << target;
  }
}

}  // namespace
}  // namespace fm::panel
