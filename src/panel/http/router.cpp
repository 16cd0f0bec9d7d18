#include "panel/http/router.h"

#include <algorithm>

#include "panel/http/helpers.h"
#include "panel/http/reply.h"
#include "panel/metrics/panel_metrics.h"

namespace fm::panel {

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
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
  if (path.ends_with('/') && out != "/") out.push_back('/');
  return out;
}

void Router::Handle(std::string pattern, Handler handler) {
  handler = metrics::InstrumentRoute(pattern, std::move(handler));
  auto& list = pattern.ends_with('/') ? subtrees_ : exact_;
  for (auto& [p, h] : list) {
    if (p == pattern) {
      h = std::move(handler);
      return;
    }
  }
  list.emplace_back(std::move(pattern), std::move(handler));
  std::stable_sort(subtrees_.begin(), subtrees_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

const Handler* Router::Match(std::string_view path) const {
  for (const auto& [p, h] : exact_) {
    if (p == path) return &h;
  }
  for (const auto& [p, h] : subtrees_) {
    if (path.starts_with(p)) return &h;
  }
  return nullptr;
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
  if (clean != r.path) return redirectTo(withQuery(clean));

  bool exact =
      std::any_of(exact_.begin(), exact_.end(), [&](const auto& e) { return e.first == clean; });
  if (!exact) {
    std::string slashed = clean + "/";
    for (const auto& [p, h] : subtrees_) {
      if (p == slashed) return redirectTo(withQuery(slashed));
    }
  }
  if (const Handler* h = Match(clean)) return (*h)(r);
  return errorReply(HttpStatus::kNotFound, "not found");
}

}  // namespace fm::panel
