// Request routing: one table of method + path pattern. A pattern is a path
// of literal segments and {name} segments ("/api/rules/{id}/traffic"); a
// {name} segment matches one segment that reads as an id (IsPathID). A
// pattern ending in "/" is a subtree that matches every path under it, and
// "/" therefore matches whatever no other route takes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "panel/http/request.h"

namespace fm::panel {

// Lexically cleans a URL path: one leading "/", repeated slashes collapsed,
// "." elements removed, ".." elements resolved and never above the root. A
// trailing slash is kept (except that the root stays "/").
std::string CleanPath(std::string_view path);

// Whether a path segment may stand for an id: 1 to 64 letters, digits, '_',
// '-' or '.', the characters of every id the panel makes or accepts.
bool IsPathID(std::string_view segment);

// The values of a matched route's {name} segments.
class PathParams {
 public:
  // The value of {name}, or "" when the route has no such segment.
  std::string_view Get(std::string_view name) const;
  void Add(std::string name, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// A route's handler: the request and its path parameters.
using RouteFn = std::function<Response(const Request&, const PathParams&)>;

// The method of a route that takes every method.
inline constexpr std::string_view kAnyMethod = "*";

// Not safe to change while serving; build it first, then share it read-only.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route for one method ("GET", ... or kAnyMethod) and a pattern.
  // Adding the same method and pattern twice replaces the handler. Subtree
  // patterns take no {name} segments.
  void Handle(std::string_view method, std::string pattern, RouteFn handler);

  // Runs step on every reply given on pattern (an added one): its handlers'
  // replies and its 405s, after deferred work (then() in reply.h).
  void Observe(std::string_view pattern, std::function<void(Response&)> step);

  // Routes a request, in this order:
  //  - a path not in canonical form: 301 to its cleaned form (query kept);
  //  - a path matching a pattern with ids in every {name} segment: the
  //    handler of the request's method, else 405 "method not allowed" with
  //    "Allow" listing the pattern's methods;
  //  - a path matching a pattern's literal segments but with a segment that
  //    is no id (odd characters, empty, too long): 404 "not found";
  //  - a path whose only match would be its own subtree pattern: 301 to the
  //    path with "/" added; else the longest subtree that holds the path;
  //  - otherwise 404 "not found".
  Response Serve(const Request& r) const;

  // Every method and pattern added, patterns in the order they were first
  // added and each one's methods sorted ("*" for kAnyMethod): the route
  // table as data (the API description is checked against it).
  std::vector<std::pair<std::string, std::string>> List() const;

  struct Route;

 private:
  Route* find(std::string_view pattern) const;

  std::vector<std::unique_ptr<Route>> patterns_;
  // Longest pattern first, so the first prefix match is the most specific.
  std::vector<Route*> subtrees_;
};

// A 301 reply to location (an already escaped URL path, possibly with query).
Response redirectTo(std::string location);

}  // namespace fm::panel
