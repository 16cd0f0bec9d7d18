/*
 * Maps cleaned request paths to handlers by pattern and method. Handle registers each pattern once
 * as a Route and counts its literal segments. It keeps patterns ending in "/" as subtrees sorted
 * longest first, and wraps dispatch in a metrics-instrumented handler; later calls add or replace
 * a method. Serve redirects to the cleaned path, then prefers the exact pattern with the most
 * literals, then subtree redirects and prefixes, else 404.
 */
#include "panel/http/router.h"

#include <algorithm>
#include <cassert>

#include "panel/http/reply.h"
#include "panel/metrics/panel_metrics.h"

namespace fm::panel {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // "<=" lets the text after the last slash count as an element. Example: "/a/./b/../c//" keeps a
  // and c and gives "/a/c/"; ".." at the root is dropped.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(i, slash - i);
    i = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = "/";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // A trailing slash survives only when something besides the root remains, so "/" and "/../" both
  // give "/".
  if (path.ends_with('/') && out != "/") out.push_back('/');
  return out;
}

bool IsPathID(std::string_view s) {
  constexpr size_t kMaxIDBytes = 64;
  // Parameters are 1 to 64 bytes of ASCII letters, digits, "_", "-" or ".".
  if (s.empty() || s.size() > kMaxIDBytes) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

std::string_view PathParams::Get(std::string_view name) const {
  for (const auto& [k, v] : values_) {
    if (k == name) return v;
  }
  return {};
}

void PathParams::Add(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

namespace {

// The segments of a path after its leading "/": "/a/b/" gives a, b, "".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{name}" gives name; anything else "".
std::string_view paramName(std::string_view segment) {
  if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
    return segment.substr(1, segment.size() - 2);
  }
  return {};
}

enum class Fit { kNone, kBadID, kMatch };

}  // namespace

// One pattern with its handler per method. Served through one instrumented
// handler, so the request metrics count every reply under the pattern.
struct Router::Route {
  std::string pattern;
  bool subtree = false;
  std::vector<std::string> segments;  // of a non-subtree pattern
  size_t literals = 0;                // segments that are no {name}
  std::vector<std::pair<std::string, RouteFn>> methods;
  std::string allow;  // the methods, sorted, joined by ", "
  std::vector<std::function<void(Response&)>> observers;
  Handler serve;

  // How path (split) fits the pattern; the {name} values go to params.
  Fit fit(const std::vector<std::string_view>& path, PathParams* params) const {
    // A literal mismatch ends the check at once, while a malformed id only marks the result, so
    // Serve can tell a missing route from a bad id.
    if (path.size() != segments.size()) return Fit::kNone;
    bool bad = false;
    for (size_t i = 0; i < segments.size(); ++i) {
      std::string_view name = paramName(segments[i]);
      if (name.empty()) {
        if (segments[i] != path[i]) return Fit::kNone;
        continue;
      }
      if (!IsPathID(path[i])) {
        bad = true;
      } else if (params) {
        params->Add(std::string(name), std::string(path[i]));
      }
    }
    return bad ? Fit::kBadID : Fit::kMatch;
  }

  Response dispatch(const Request& r) const {
    PathParams params;
    // Serve matched without collecting parameters, so the fit is repeated here only to fill the
    // {name} values; subtree routes have none.
    if (!subtree) fit(splitPath(r.path), &params);
    const RouteFn* handler = nullptr;
    for (const auto& [m, h] : methods) {
      // The first registered entry that is kAnyMethod or equals the method exactly, with letter
      // case, wins.
      if (m == kAnyMethod || m == r.method) {
        handler = &h;
        break;
      }
    }
    Response w;
    if (handler) {
      w = (*handler)(r, params);
    } else {
      w = methodNotAllowed();
      w.headers.Set("Allow", allow);
    }
    // Going through then, observers run on the final reply even when the handler deferred its
    // work.
    for (const auto& step : observers) then(w, step);
    return w;
  }
};

Router::Router() = default;
Router::~Router() = default;

Router::Route* Router::find(std::string_view pattern) const {
  for (const auto& p : patterns_) {
    if (p->pattern == pattern) return p.get();
  }
  return nullptr;
}

void Router::Handle(std::string_view method, std::string pattern, RouteFn handler) {
  Route* route = find(pattern);
  if (!route) {
    auto fresh = std::make_unique<Route>();
    route = fresh.get();
    route->pattern = pattern;
    route->subtree = pattern.ends_with('/');
    if (!route->subtree) {
      for (std::string_view s : splitPath(pattern)) {
        route->segments.emplace_back(s);
        if (paramName(s).empty()) ++route->literals;
      }
    }
    assert(!route->subtree || pattern.find('{') == std::string::npos);
    // The lambda keeps a raw Route pointer, which stays valid because patterns_ owns each Route
    // through a unique_ptr and growth moves only the pointers.
    route->serve =
        metrics::InstrumentRoute(pattern, [route](const Request& r) { return route->dispatch(r); });
    patterns_.push_back(std::move(fresh));
    if (route->subtree) {
      subtrees_.push_back(route);
      // Longest first so that Serve's prefix loop picks the deepest subtree; stable_sort keeps
      // registration order among equal lengths.
      std::stable_sort(subtrees_.begin(), subtrees_.end(), [](const Route* a, const Route* b) {
        return a->pattern.size() > b->pattern.size();
      });
    }
  }
  auto same = std::find_if(route->methods.begin(), route->methods.end(),
                           [&](const auto& m) { return m.first == method; });
  if (same != route->methods.end()) {
    same->second = std::move(handler);
  } else {
    route->methods.emplace_back(std::string(method), std::move(handler));
  }
  // Allow is rebuilt on every registration, so POST then GET gives "GET, POST".
  std::vector<std::string> names;
  for (const auto& m : route->methods) names.push_back(m.first);
  std::sort(names.begin(), names.end());
  route->allow.clear();
  for (const auto& n : names) {
    if (!route->allow.empty()) route->allow += ", ";
    route->allow += n;
  }
}

void Router::Observe(std::string_view pattern, std::function<void(Response&)> step) {
  Route* route = find(pattern);
  assert(route != nullptr);
  if (route) route->observers.push_back(std::move(step));
}

Response redirectTo(std::string location) {
  Response w;
  w.status = HttpStatus::kMovedPermanently;
  w.headers.Set("Location", location);
  return w;
}

Response Router::Serve(const Request& r) const {
  std::string clean = CleanPath(r.path);
  auto withQuery = [&](std::string p) {
    std::string loc = EscapePath(p);
    if (!r.raw_query.empty()) loc += "?" + r.raw_query;
    return loc;
  };
  // Paths with ".", "..", doubled or missing slashes get a 301 to the cleaned, re-escaped path
  // with the raw query kept.
  if (clean != r.path) return redirectTo(withQuery(clean));

  // The most specific pattern that fits: the one with the most literal
  // segments.
  const std::vector<std::string_view> segments = splitPath(clean);
  const Route* best = nullptr;
  bool bad_id = false;
  for (const auto& p : patterns_) {
    if (p->subtree) continue;
    Fit f = p->fit(segments, nullptr);
    if (f == Fit::kBadID) bad_id = true;
    // Strict ">" keeps the earliest pattern on a tie; "/a/b" fits both "/a/b" and "/a/{id}" and
    // goes to "/a/b".
    if (f == Fit::kMatch && (!best || p->literals > best->literals)) best = p.get();
  }
  if (best) return best->serve(r);
  // A pattern fitted by literals but with a malformed id ends the request as 404 before subtrees
  // are tried.
  if (bad_id) return errorReply(HttpStatus::kNotFound, "not found");

  const std::string slashed = clean + "/";
  for (const Route* s : subtrees_) {
    // With a subtree "/assets/" registered, "/assets" is redirected to "/assets/".
    if (s->pattern == slashed) return redirectTo(withQuery(slashed));
  }
  for (const Route* s : subtrees_) {
    if (clean.starts_with(s->pattern)) return s->serve(r);
  }
  return errorReply(HttpStatus::kNotFound, "not found");
}

std::vector<std::pair<std::string, std::string>> Router::List() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& route : patterns_) {
    std::vector<std::string> methods;
    for (const auto& [method, fn] : route->methods) methods.push_back(method);
    std::sort(methods.begin(), methods.end());
    for (auto& m : methods) out.emplace_back(std::move(m), route->pattern);
  }
  return out;
}

}  // namespace fm::panel
