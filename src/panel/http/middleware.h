// The wrappers every request passes: the request log (outermost) and the
// security headers with the origin check.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"
#include "panel/http/request.h"

namespace fm::panel {

// Writes one log line (without the time prefix, which the logger adds).
using LogSink = std::function<void(std::string_view line)>;

// A duration in Go's compact form: "0s", "1.5µs", "12ms", "1.204s", "2m3.5s",
// "1h0m0s"; negative durations start with "-".
std::string FormatDuration(Duration d);

// s with every control byte (below 0x20, and 0x7f) written as "\xNN" and
// each backslash doubled, so a logged value can never break or forge a line.
std::string escapeLogText(std::string_view s);

// Times the request and logs "<client> <method> <path> <elapsed>" with the
// elapsed time rounded to the millisecond (control bytes in the values
// escaped); requests under "/assets/" leave no line.
Handler requestLog(Handler next, LogSink log);

// "scheme://host[:port]" (http or https, no path, no user) in lower case
// without a final "/"; an error names what is wrong.
Result<std::string> ParsePublicOrigin(std::string_view text);

// The refusal of a state-changing request that the session cookie
// authenticates (it carries the cookie and no Authorization header: agents
// sign theirs, tokens name themselves), or nullopt when it may go on. Such
// a request must say Content-Type: application/json, which no form or
// plain-text post from another site can, else 415; and when public_origin
// is set (ParsePublicOrigin's form), its Host must be the public origin's
// host and its Origin, when present, the public origin, else 403
// "来源校验失败". Other requests pass.
std::optional<Response> cookieStateChangeRefusal(const Request& r, std::string_view public_origin);

// The origin check and the security headers. A state-changing request whose
// Origin is foreign is answered 403 "来源校验失败" without the headers;
// every other reply carries the five security headers (a value the handler
// set itself is kept).
Handler securityHeaders(Handler next);

}  // namespace fm::panel
