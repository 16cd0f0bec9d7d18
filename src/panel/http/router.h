// Path routing: exact patterns, subtree patterns ending in "/", and "/" for
// everything no other pattern takes.
#pragma once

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

// Not safe to change while serving; build it first, then share it read-only.
class Router {
 public:
  // Adds a route. A pattern ending in "/" matches every path under it; "/"
  // therefore matches every path no other pattern matches. Adding a pattern
  // twice replaces its handler.
  void Handle(std::string pattern, Handler handler);

  // Routes a request. A path not in canonical form is answered 301 to its
  // cleaned form (query kept); a path whose only match would be its own
  // subtree pattern is answered 301 to the path with "/" added; a path with
  // no match gets 404 {"error":"not found"}.
  Response Serve(const Request& r) const;

  // The handler for a canonical path, or nullptr.
  const Handler* Match(std::string_view path) const;

 private:
  std::vector<std::pair<std::string, Handler>> exact_;
  // Longest pattern first, so the first prefix match is the most specific.
  std::vector<std::pair<std::string, Handler>> subtrees_;
};

// A 301 reply to location (an already escaped URL path, possibly with query).
Response redirectTo(std::string location);

}  // namespace fm::panel
