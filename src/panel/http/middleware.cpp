/*
 * Collects the HTTP helpers and wrappers around handlers: parsing the configured public origin,
 * refusing cookie-authenticated state changes that fail the origin or Content-Type checks,
 * escaping text for the log, formatting durations, the request log and the security headers.
 * requestLog and securityHeaders each wrap a next handler and use then() to finish their work when
 * the reply is ready, so replies produced by offloaded work are logged and get headers too.
 */
#include "panel/http/middleware.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/strings.h"
#include "panel/http/auth_api.h"
#include "panel/http/helpers.h"
#include "panel/http/reply.h"

namespace fm::panel {

namespace {

// v / 10^prec as decimal text with the fraction's trailing zeros dropped.
std::string fixedPoint(uint64_t v, int prec) {
  // Callers use prec 3, 6 and 9, well below the 19 at which scale would overflow.
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // Leading zeros the number lost are restored: fixedPoint(1005, 3) gives frac 5, digits "005",
  // result "1.005"; fixedPoint(1500, 3) trims "500" to "5", giving "1.5".
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// The media type of a Content-Type value: before any ";", trimmed.
std::string_view mediaType(std::string_view content_type) {
  // "application/json; charset=utf-8" yields "application/json".
  return TrimSpace(content_type.substr(0, content_type.find(';')));
}

constexpr std::string_view kOriginRefused = "来源校验失败";

}  // namespace

Result<std::string> ParsePublicOrigin(std::string_view text) {
  std::string o = ToLower(TrimSpace(text));
  while (o.ends_with('/')) o.pop_back();
  size_t scheme_end = o.find("://");
  if (scheme_end == std::string::npos) return Fail("want scheme://host[:port]");
  const std::string_view scheme = std::string_view(o).substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return Fail("scheme must be http or https");
  const std::string_view host = std::string_view(o).substr(scheme_end + 3);
  if (host.empty()) return Fail("no host");
  // Only host and port characters pass, so a path, a query or user info ("@") is refused; the port
  // is not checked to be a number.
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                    c == ':' || c == '[' || c == ']';
    if (!ok) return Fail("host may hold no path, user or odd characters");
  }
  return o;
}

std::optional<Response> cookieStateChangeRefusal(const Request& r, std::string_view public_origin) {
  // Only state changes authenticated by the session cookie are checked; a request with an
  // Authorization header or without the cookie passes.
  if (!isStateChangingMethod(r.method) || r.headers.Has("Authorization") || !sessionCookie(r)) {
    return std::nullopt;
  }
  if (!public_origin.empty()) {
    // The host part of the origin must equal the request's host; an Origin header is optional, but
    // when present it must equal the whole origin.
    const std::string_view host = public_origin.substr(public_origin.find("//") + 2);
    const std::string_view origin = r.Header("Origin");
    if (!EqualFold(r.host, host) || (!origin.empty() && !EqualFold(origin, public_origin))) {
      return errorReply(HttpStatus::kForbidden, kOriginRefused);
    }
  }
  // A plain HTML form cannot send application/json, so requiring it keeps such forms out.
  if (!EqualFold(mediaType(r.Header("Content-Type")), "application/json")) {
    return errorReply(HttpStatus::kUnsupportedMediaType,
                      "state-changing requests must carry Content-Type: application/json");
  }
  return std::nullopt;
}

std::string escapeLogText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Backslashes are doubled so that a literal "\x" in the input cannot pass for an escape made
    // here.
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also handles the most negative count without overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = fixedPoint(u, 3) + "\u00b5s";
    } else {
      out = fixedPoint(u, 6) + "ms";
    }
  } else {
    // Above a second: 90 s gives "1m30s", 3661 s gives "1h1m1s", and 1.5 s gives "1.5s".
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t nanos = u % 1'000'000'000ULL;
    std::string s = fixedPoint((secs % 60) * 1'000'000'000ULL + nanos, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins == 0) {
      out = s;
    } else if (mins < 60) {
      out = std::to_string(mins) + "m" + s;
    } else {
      out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + s;
    }
  }
  return neg ? "-" + out : out;
}

Handler requestLog(Handler next, LogSink log) {
  auto sink = std::make_shared<LogSink>(std::move(log));
  return [next = std::move(next), sink](const Request& r) {
    auto start = std::chrono::steady_clock::now();
    Response w = next(r);
    // Asset requests still run the handler but are left out of the log.
    if (r.path.starts_with("/assets/")) return w;
    // The path is percent-decoded: a "%0A" in it must not start a forged
    // line of its own.
    std::string line = escapeLogText(realIP(r));
    line += ' ';
    line += escapeLogText(r.method);
    line += ' ';
    line += escapeLogText(r.path);
    line += ' ';
    // Logged when the reply is ready, so work run off the event loop counts.
    then(w, [sink, start, line = std::move(line)](Response&) mutable {
      auto elapsed = std::chrono::steady_clock::now() - start;
      // Round half away from zero to the millisecond.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          elapsed + std::chrono::microseconds(500));
      line += FormatDuration(ms);
      (*sink)(line);
    });
    return w;
  };
}

Handler securityHeaders(Handler next) {
  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy", "camera=(), microphone=(), geolocation=()"},
  };
  return [next = std::move(next)](const Request& r) {
    // The origin check runs before the handler, for every state-changing method.
    if (isStateChangingMethod(r.method) && !originAllowed(r)) {
      return errorReply(HttpStatus::kForbidden, kOriginRefused);
    }
    Response w = next(r);
    then(w, [](Response& done) {
      for (const auto& [name, value] : kHeaders) {
        // A header the handler already set is kept, so only missing ones are added.
        if (!done.headers.Has(name)) done.headers.Set(name, value);
      }
    });
    return w;
  };
}

}  // namespace fm::panel
