// The panel's request path without a socket: the target split and
// percent-decoded as the server does, then the whole handler chain (request
// log, security headers, router, static web directory) of a panel without a
// store, plus the helpers handlers use on the same request (client address
// behind trusted proxies, cookies, query, HTTP dates, Range).
//
// Input, one item per line:
//   trusted proxy list ("127.0.0.0/8,::1")
//   peer address ("127.0.0.1:4000", "[::1]:5")
//   method and target ("GET /assets/app.css?x=1")
//   header lines ("Range: bytes=0-9") up to an empty line
//   the body (the rest)
//
// Checked on every reply: a redirect stays on this site (a Location of one
// "/" and no control bytes), a 405 names the allowed methods, a served file
// lies inside the web directory and its span inside the file, a 206 names
// that span, and the helpers keep their documented bounds. The same request
// also goes through a route table with {id} patterns: a handler only ever
// sees ids, and a refusal is 301, 404 or 405.
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/strings.h"
#include "fuzz_util.h"
#include "panel/http/auth_api.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/http/request.h"
#include "panel/http/router.h"
#include "panel/http/server.h"
#include "panel/http/static_files.h"
#include "panel/http/trusted_proxies.h"

namespace {

using namespace fm::panel;

void check(bool ok) {
  if (!ok) std::abort();
}

// The web directory (and one file beside it that must never be served),
// and the inodes of the files inside it.
struct Site {
  std::string root;
  std::set<ino_t> inodes;
};

void setMtime(const std::string& path, std::time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  check(::utimes(path.c_str(), tv) == 0);
}

const Site& site() {
  static const Site s = [] {
    Site out;
    const std::string base = fm::fuzz::ScratchDir();
    out.root = base + "/web";
    check(::mkdir(out.root.c_str(), 0755) == 0);
    check(::mkdir((out.root + "/assets").c_str(), 0755) == 0);
    check(::mkdir((out.root + "/sub").c_str(), 0755) == 0);
    const std::pair<std::string, std::string> files[] = {
        {"index.html", "<!doctype html><title>panel</title>"},
        {"assets/index-3f9a1c2b.js", "console.log(1);\n"},
        {"assets/app.css", "body{}\n"},
        {"a.txt", std::string(100, 'a')},
        {"empty.bin", ""},
        {"noext", std::string("\x89PNG\r\n\x1a\n", 8) + "data"},
        {"sub/page.html", "<html>page</html>"},
        {"sub/index.html", "<html>sub</html>"},
    };
    for (const auto& [name, text] : files) {
      const std::string path = out.root + "/" + name;
      fm::fuzz::WriteFile(path, text);
      struct stat st;
      check(::stat(path.c_str(), &st) == 0);
      out.inodes.insert(st.st_ino);
    }
    setMtime(out.root + "/a.txt", 1700000000);
    setMtime(out.root + "/empty.bin", 0);  // no usable modification time
    fm::fuzz::WriteFile(base + "/secret.txt", "outside the web directory");
    return out;
  }();
  return s;
}

Server& server() {
  static Server* srv = [] {
    ServerOptions o;
    o.web_dir = site().root;
    o.log = [](std::string_view) {};
    o.threads = 1;
    o.http.workers.threads = 1;
    return new Server(nullptr, std::move(o));  // lives as long as the process
  }();
  return *srv;
}

// A route table shaped like the panel's API whose handlers check what they
// are handed.
const Router& idRouter() {
  static const Router* router = [] {
    auto* r = new Router;  // lives as long as the process
    auto check_ids = [](const Request& req, const PathParams& p) {
      check(IsPathID(p.Get("id")));
      check(req.path.find(p.Get("id")) != std::string::npos);
      return Response();
    };
    r->Handle("GET", "/api/rules", [](const Request&, const PathParams& p) {
      check(p.Get("id").empty());
      return Response();
    });
    for (const char* method : {"PUT", "DELETE"}) r->Handle(method, "/api/rules/{id}", check_ids);
    r->Handle("GET", "/api/rules/{id}/traffic", check_ids);
    r->Handle("POST", "/api/users/{id}/reset-password", check_ids);
    return r;
  }();
  return *router;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Cuts the next line ("\n" or "\r\n") off text.
std::string_view nextLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

void checkPaths(const Request& r) {
  const std::string clean = CleanPath(r.path);
  check(clean.starts_with('/'));
  check(clean.find("//") == std::string::npos);
  check(CleanPath(clean) == clean);
  check(!clean.ends_with("/.") && !clean.ends_with("/.."));
  check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  auto back = UnescapePath(EscapePath(r.path));
  check(back && *back == r.path);
  if (isHashedAssetPath(clean)) check(clean.starts_with("/assets/"));
}

void checkHelpers(const Request& r, const TrustedProxies& proxies) {
  const std::string ip = realIP(r);
  check(ip.size() <= 64);
  // A real peer is always an address; then so is the answer.
  if (canonicalIP(hostOfAddr(r.remote_addr))) check(canonicalIP(ip) == ip);
  if (!r.from_trusted_proxy) check(!requestIsHTTPS(r));
  (void)originAllowed(r);
  (void)proxies.Contains(ip);

  if (auto session = r.Cookie(kSessionCookie)) check(session->find(';') == std::string::npos);
  for (const auto& [k, v] : ParseQuery(r.raw_query)) (void)k, (void)v;
  (void)r.Query("limit");

  for (const char* name : {"If-Modified-Since", "If-Unmodified-Since", "If-Range"}) {
    auto t = ParseHTTPDate(r.Header(name));
    // Dates the three forms can write (years 0..9999) read back unchanged.
    if (t && *t >= -62167219200 && *t <= 253402300799) {
      check(ParseHTTPDate(FormatHTTPDate(*t)) == t);
    }
  }
}

void checkReply(const Response& w) {
  const int code = w.code();
  check(code >= 200 && code <= 599);
  check(!w.deferred);  // nothing without a store runs on the worker pool
  for (const auto& [name, value] : w.headers.fields()) check(!hasControl(name));
  if (code == 405) check(!w.headers.Get("Allow").empty());
  if (code == 301) {
    std::string_view loc = w.headers.Get("Location");
    check(loc.starts_with('/') && !hasControl(loc));
    // "//host" and "/\host" would send the browser to another site.
    check(!loc.starts_with("//") && !loc.starts_with("/\\"));
  }
  if (!w.file) return;
  check(code == 200 || code == 206);
  struct stat st;
  check(::fstat(w.file->file->fd(), &st) == 0);
  check(site().inodes.contains(st.st_ino));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  check(w.file->offset <= size && w.file->length <= size - w.file->offset);
  if (code == 206) {
    check(w.file->length > 0);
    const std::string want = "bytes " + std::to_string(w.file->offset) + "-" +
                             std::to_string(w.file->offset + w.file->length - 1) + "/" +
                             std::to_string(size);
    check(w.headers.Get("Content-Range") == want);
  } else {
    check(w.file->offset == 0 && w.file->length == size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto proxies = TrustedProxies::Parse(nextLine(text));
  if (!proxies) proxies = TrustedProxies();
  const std::string peer(nextLine(text));
  std::string_view request_line = nextLine(text);

  Request r;
  size_t sp = request_line.find(' ');
  if (sp == std::string_view::npos) return 0;
  r.method = std::string(request_line.substr(0, sp));
  r.target = std::string(request_line.substr(sp + 1));
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    r.headers.Add(line.substr(0, colon), fm::TrimSpace(line.substr(colon + 1)));
  }
  r.body = std::string(text);
  r.host = std::string(r.headers.Get("Host"));
  r.remote_addr = peer;
  r.from_trusted_proxy = proxies->Contains(hostOfAddr(peer));
  r.trusted_proxies = &*proxies;

  // What the server refuses before any handler (400) goes no further; a
  // parser never hands over a method or target with blanks or control
  // bytes.
  std::string_view raw_path, raw_query;
  if (r.method.empty() || hasControl(r.method) || hasControl(r.target) ||
      r.target.find(' ') != std::string::npos || !SplitTarget(r.target, raw_path, raw_query)) {
    return 0;
  }
  auto path = UnescapePath(raw_path);
  if (!path) return 0;
  r.path = std::move(*path);
  r.raw_query = std::string(raw_query);

  checkPaths(r);
  checkHelpers(r, *proxies);
  checkReply(resolve(server().handler()(r)));
  const int routed = idRouter().Serve(r).code();
  check(routed == 200 || routed == 301 || routed == 404 || routed == 405);
  return 0;
}
