/*
 * Implements the header list, outcome naming, percent coding and request-target splitting behind
 * the request model. Headers keeps fields as a vector of pairs, and every lookup is a linear
 * EqualFold scan, so arrival order is kept and names may repeat. The URL helpers work on raw
 * bytes: SplitTarget yields still-escaped pieces, UnescapePath and UnescapeQuery decode them, and
 * ParseQuery and Request::Query build on UnescapeQuery.
 */
#include "panel/http/request.h"

#include <unistd.h>

#include "common/strings.h"

namespace fm::panel {

// With a repeated name the earliest field wins; an absent name and an empty value both give "",
// which Has tells apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first removes every field of that name in any letter case, so afterwards the name
  // appears once, at the end of the list, spelled as given here.
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kOk:
      return "ok";
    case Outcome::kBadRequest:
      return "bad_request";
    case Outcome::kInvalidJSON:
      return "invalid_json";
    case Outcome::kUnauthorized:
      return "unauthorized";
    case Outcome::kForbidden:
      return "forbidden";
    case Outcome::kNotFound:
      return "not_found";
    case Outcome::kMethodNotAllowed:
      return "method_not_allowed";
    case Outcome::kConflict:
      return "conflict";
    case Outcome::kBodyTooLarge:
      return "body_too_large";
    case Outcome::kHeaderTooLarge:
      return "header_too_large";
    case Outcome::kRateLimited:
      return "rate_limited";
    case Outcome::kServerBusy:
      return "server_busy";
    case Outcome::kInternalError:
      return "internal_error";
    case Outcome::kUnknownNode:
      return "unknown_node";
    case Outcome::kInvalidTimestamp:
      return "invalid_timestamp";
    case Outcome::kInvalidSignature:
      return "invalid_signature";
    case Outcome::kInvalidNonce:
      return "invalid_nonce";
    case Outcome::kTooManyHeartbeats:
      return "too_many_heartbeats";
    case Outcome::kReplayedOrExpired:
      return "replayed_or_expired";
    case Outcome::kNodeIDMismatch:
      return "node_id_mismatch";
    case Outcome::kWrongCredentials:
      return "wrong_credentials";
    case Outcome::kWrongCode:
      return "wrong_code";
    case Outcome::kLocked:
      return "locked";
    case Outcome::kTooManyChecks:
      return "too_many_checks";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from a raw number.
  return "internal_error";
}

Outcome OutcomeOfStatus(HttpStatus s) {
  switch (s) {
    case HttpStatus::kBadRequest:
      return Outcome::kBadRequest;
    case HttpStatus::kUnauthorized:
      return Outcome::kUnauthorized;
    case HttpStatus::kForbidden:
      return Outcome::kForbidden;
    case HttpStatus::kNotFound:
      return Outcome::kNotFound;
    case HttpStatus::kMethodNotAllowed:
      return Outcome::kMethodNotAllowed;
    case HttpStatus::kConflict:
      return Outcome::kConflict;
    case HttpStatus::kPayloadTooLarge:
      return Outcome::kBodyTooLarge;
    case HttpStatus::kTooManyRequests:
      return Outcome::kRateLimited;
    case HttpStatus::kHeaderFieldsTooLarge:
      return Outcome::kHeaderTooLarge;
    case HttpStatus::kServiceUnavailable:
      return Outcome::kServerBusy;
    default:
      break;
  }
  // Statuses without their own case fall back by range: 412 or 415 give kBadRequest, 500 gives
  // kInternalError, and 200, 206 or 304 give kOk.
  const int code = static_cast<int>(s);
  if (code >= 500) return Outcome::kInternalError;
  if (code >= 400) return Outcome::kBadRequest;
  return Outcome::kOk;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A "%" needs two more bytes, so "%4" at the end or a lone "%" fails the whole string
      // instead of passing through.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The decoded byte may be anything, including "/", "%" or a zero byte, and it is not
      // re-escaped. Example: "a%2Fb+c" gives "a/b+c" as a path and "a/b c" as a query.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> UnescapePath(std::string_view s) { return unescape(s, false); }

std::optional<std::string> UnescapeQuery(std::string_view s) { return unescape(s, true); }

std::string EscapePath(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // unsigned char keeps bytes from 0x80 up nonnegative, so c >> 4 and c & 15 index the digit
  // table: byte 0xC3 becomes "%C3", and a blank becomes "%20".
  for (unsigned char c : s) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  size_t q = target.find('?');
  // The query is taken from the first "?" before the path is judged, so it is filled even when
  // false is returned.
  query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  path = target.substr(0, q);
  if (path.starts_with('/')) return true;
  size_t scheme = path.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view s = path.substr(0, scheme);
  if (!EqualFold(s, "http") && !EqualFold(s, "https")) return false;
  size_t slash = path.find('/', scheme + 3);
  path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Empty pieces from "&&" or a trailing "&" are dropped, and a piece without "=" is a key with
    // an empty value. Example: "a=1&&b&c=%zz" gives (a, "1") and (b, ""), and c is skipped.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = UnescapeQuery(part.substr(0, eq));
    auto value =
        UnescapeQuery(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string Request::Query(std::string_view key) const {
  // Keys match exactly after decoding and the first pair wins; the whole query is parsed again on
  // every call.
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == key) return v;
  }
  return {};
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : headers.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      // Names compare case-sensitively after trimming, and the first match across the Cookie
      // lines, in order, is returned.
      if (TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      // One pair of enclosing double quotes is stripped, so sid="abc" gives abc.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace fm::panel
