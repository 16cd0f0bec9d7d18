// The query parameters of the paged lists (GET /api/nodes, /api/rules,
// /api/events and the diagnosis): limit (1..500), offset (0 and up), q (a
// case-insensitive substring) and sort (a field of the list's documented
// set, "-" before it for descending). Without limit a list answers whole as
// it always has, and the other list parameters are not read.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "panel/http/reply.h"
#include "panel/http/request.h"
#include "panel/store/listing.h"

namespace fm::panel {

inline constexpr size_t kMaxListLimit = 500;

struct ListQuery {
  bool paged = false;  // limit was given
  ListWindow window;
  std::string q;  // lower case
  ListSort sort;
};

// The value of a query parameter when the query carries it (decoded),
// nullopt when it does not.
std::optional<std::string> QueryParam(const Request& r, std::string_view key);

// Reads limit, offset, q and sort; sort must name one of fields (default
// when absent). A bad value gives the 400 reply naming the parameter.
std::expected<ListQuery, Response> ParseListQuery(const Request& r,
                                                  std::span<const std::string_view> fields,
                                                  ListSort default_sort);

// Reads the filter key: "" when absent, else one of allowed (or, when
// allowed is empty, any text of 1 to 64 letters, digits, '-', '_', '.', ':'
// or '|'). A bad value gives the 400 reply naming it.
std::expected<std::string, Response> ParseListFilter(const Request& r, std::string_view key,
                                                     std::span<const std::string_view> allowed);

// Comma-separated ids (at most kMaxListLimit, each as ParseListFilter
// takes a free value); nullopt when one is not.
std::optional<std::set<std::string>> ParseIdList(std::string_view text);

// A page's reply fields: {"items": [...], "total": n} for lists of T.
template <class T>
Response PageReply(const ListPage<T>& page) {
  return ReplyObject().Add("items", page.items).Add("total", page.total).Done();
}

}  // namespace fm::panel
