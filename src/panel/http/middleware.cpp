#include "panel/http/middleware.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "panel/http/helpers.h"
#include "panel/http/reply.h"

namespace fm::panel {

namespace {

// v / 10^prec as decimal text with the fraction's trailing zeros dropped.
std::string fixedPoint(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string escapeLogText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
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
    if (isStateChangingMethod(r.method) && !originAllowed(r)) {
      return errorReply(HttpStatus::kForbidden, "来源校验失败");
    }
    Response w = next(r);
    then(w, [](Response& done) {
      for (const auto& [name, value] : kHeaders) {
        if (!done.headers.Has(name)) done.headers.Set(name, value);
      }
    });
    return w;
  };
}

}  // namespace fm::panel
