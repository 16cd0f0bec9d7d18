// Small helpers every handler uses: JSON bodies in and out, error replies,
// store-error mapping and the client's address and origin.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "panel/http/request.h"

namespace fm::panel {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
// decodeJSON reads no more than this many bytes of a body.
inline constexpr size_t kMaxJSONBody = 2 * 1024 * 1024;

// Writes 400 "invalid json" into w; decodeJSON's failure reply.
void writeInvalidJSON(Response& w);
// The first JSON value of at most kMaxJSONBody bytes of body, or nullopt.
std::optional<std::string_view> firstJSONValue(std::string_view body);

// Decodes the first JSON value of the request body (at most 2 MiB of it; what
// follows the value is ignored) into target. On failure writes 400
// "invalid json" into w and returns false.
template <class T>
bool decodeJSON(Response& w, const Request& r, T& target) {
  auto text = firstJSONValue(r.body);
  if (!text || !json::Decode(*text, target)) {
    writeInvalidJSON(w);
    return false;
  }
  return true;
}

// Sets the JSON content type and status 200 and writes already encoded JSON
// text followed by a line feed.
void writeJSONText(Response& w, std::string_view text);

// Writes v as JSON with status 200 and a final line feed. When v cannot be
// encoded the reply stays 200 with an empty body.
template <class T>
void writeJSON(Response& w, const T& v) {
  auto text = json::Encode(v);
  if (!text) {
    w.status = 200;
    w.headers.Set("Content-Type", kJSONContentType);
    w.body.clear();
    return;
  }
  writeJSONText(w, *text);
}

// Writes {"error": message} with the given status.
void writeError(Response& w, int status, std::string_view message);

// Maps a store error to a reply: unauthorized 401 "unauthorized", not found
// 404 "not found", bad request 400 with the full text, anything else 500
// with the full text.
void writeStoreError(Response& w, const Error& err);

// True for exactly "POST", "PUT", "PATCH" and "DELETE".
bool isStateChangingMethod(std::string_view method);

// The client's address. X-Real-IP, then the first element of
// X-Forwarded-For, are believed only when the peer is a trusted proxy;
// otherwise, and when they are blank, the peer's host.
std::string realIP(const Request& r);

// Whether the client reached the panel over HTTPS, as a trusted proxy reports
// with X-Forwarded-Proto ("https", any letter case). Decides cookie Secure.
bool requestIsHTTPS(const Request& r);

// "https" or "http", "://" and the Host header as received.
std::string requestBaseURL(const Request& r);

// True when the Origin header is absent or empty, or equals
// requestBaseURL(r) byte for byte.
bool originAllowed(const Request& r);

// The host part of "host:port" / "[v6]:port", or the whole text when it does
// not split that way.
std::string_view hostOfAddr(std::string_view addr);

}  // namespace fm::panel
