/*
 * Turns the query parameters of the paged lists into a ListQuery, or a single filter or id list
 * into its value, checking each value against its range or allowed set. A bad value yields the 400
 * reply made by badParam, whose text names the parameter and what to use instead.
 */
#include "panel/http/list_query.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace fm::panel {
namespace {

// The text reads like "invalid limit: use a whole number from 1 to 500".
Response badParam(std::string_view key, std::string_view what) {
  std::string text = "invalid ";
  text += key;
  text += ": ";
  text += what;
  return errorReply(HttpStatus::kBadRequest, text);
}

// A whole number of only digits, at most max; nullopt otherwise.
std::optional<size_t> wholeNumber(std::string_view s, size_t max) {
  // At most 12 digits keeps the value far below uint64 overflow. from_chars on an unsigned type
  // takes no sign or leading space, so "+5", "-1" and " 5" fail.
  if (s.empty() || s.size() > 12) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return static_cast<size_t>(v);
}

// The characters allowed in free filter values and in ParseIdList ids.
bool filterChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '|';
}

// For fields {"name", "id"} with descending set, this gives "name, -name, id, -id".
std::string joined(std::span<const std::string_view> words, bool with_descending) {
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ", ";
    out += w;
    if (with_descending) {
      out += ", -";
      out += w;
    }
  }
  return out;
}

}  // namespace

// The first occurrence of key wins; later repeats are ignored.
std::optional<std::string> QueryParam(const Request& r, std::string_view key) {
  for (auto& [k, v] : ParseQuery(r.raw_query)) {
    if (k == key) return std::move(v);
  }
  return std::nullopt;
}

std::expected<ListQuery, Response> ParseListQuery(const Request& r,
                                                  std::span<const std::string_view> fields,
                                                  ListSort default_sort) {
  ListQuery out;
  out.sort = std::move(default_sort);
  auto limit = QueryParam(r, "limit");
  // Without limit, the list is not paged and offset, q and sort stay unread, so out keeps the
  // default sort.
  if (!limit) return out;
  auto n = wholeNumber(*limit, kMaxListLimit);
  // "0", "501", "abc" and "" all give the same 400.
  if (!n || *n == 0) return std::unexpected(badParam("limit", "use a whole number from 1 to 500"));
  out.paged = true;
  out.window.limit = *n;
  if (auto offset = QueryParam(r, "offset")) {
    auto o = wholeNumber(*offset, 999'999'999);
    if (!o) return std::unexpected(badParam("offset", "use a whole number from 0"));
    out.window.offset = *o;
  }
  if (auto q = QueryParam(r, "q")) {
    if (q->size() > 256) return std::unexpected(badParam("q", "at most 256 bytes"));
    // Folded here, so callers match q against text folded the same way.
    out.q = FoldCase(*q);
  }
  // An empty sort keeps the default. A lone "-" leaves an empty field, which fails the lookup
  // unless fields holds an empty name.
  if (auto sort = QueryParam(r, "sort"); sort && !sort->empty()) {
    std::string_view field = *sort;
    const bool descending = field.starts_with('-');
    if (descending) field.remove_prefix(1);
    if (std::find(fields.begin(), fields.end(), field) == fields.end()) {
      std::string what = "use one of ";
      what += joined(fields, true);
      return std::unexpected(badParam("sort", what));
    }
    out.sort = ListSort{std::string(field), descending};
  }
  return out;
}

std::expected<std::string, Response> ParseListFilter(const Request& r, std::string_view key,
                                                     std::span<const std::string_view> allowed) {
  auto v = QueryParam(r, key);
  // An empty value counts as absent and gives "".
  if (!v || v->empty()) return std::string();
  if (!allowed.empty()) {
    // Allowed values match exactly, with no folding of case.
    if (std::find(allowed.begin(), allowed.end(), *v) == allowed.end()) {
      std::string what = "use one of ";
      what += joined(allowed, false);
      return std::unexpected(badParam(key, what));
    }
    return std::move(*v);
  }
  if (v->size() > 64 || !std::all_of(v->begin(), v->end(), filterChar)) {
    return std::unexpected(badParam(key, "not an id or name"));
  }
  return std::move(*v);
}

// Empty items are skipped, so "a,,b," gives {a, b} and "" gives an empty set. A repeated id
// collapses in the set but still counts toward the limit of kMaxListLimit.
std::optional<std::set<std::string>> ParseIdList(std::string_view text) {
  std::set<std::string> out;
  size_t count = 0;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view id = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (id.empty()) continue;
    if (++count > kMaxListLimit || id.size() > 64 ||
        !std::all_of(id.begin(), id.end(), filterChar)) {
      return std::nullopt;
    }
    out.emplace(id);
  }
  return out;
}

}  // namespace fm::panel
