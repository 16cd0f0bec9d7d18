// Small helpers every handler uses: the client's address and origin, and
// where a JSON body starts and ends. Replies are built with reply.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "panel/http/request.h"

namespace fm::panel {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";
// decodeJSON reads no more than this many bytes of a body.
inline constexpr size_t kMaxJSONBody = 2 * 1024 * 1024;

// The first JSON value of at most kMaxJSONBody bytes of body, or nullopt.
std::optional<std::string_view> firstJSONValue(std::string_view body);

// Bounds on client-supplied texts that end up in the event log, a session
// or a limiter key. Names longer than kMaxNameBytes are refused (400); a
// user agent is cut to kMaxUserAgentBytes; other free texts that reach an
// event are cut to kMaxDetailBytes.
inline constexpr size_t kMaxNameBytes = 256;
// kMaxUserAgentBytes lives with the store, which cuts what it keeps.
inline constexpr size_t kMaxDetailBytes = 512;

// At most max bytes of s, cut before a partial UTF-8 sequence at the end.
std::string_view cutUTF8(std::string_view s, size_t max);

// True for exactly "POST", "PUT", "PATCH" and "DELETE".
bool isStateChangingMethod(std::string_view method);

// The client's address as canonical text. Forwarding headers are believed
// only when the peer is a trusted proxy: X-Real-IP when it parses as an IP
// address; else X-Forwarded-For walked from the right, skipping hops that
// are trusted proxies themselves, up to the first untrusted one (an element
// that is not an address ends the walk at the hop before it). Otherwise the
// peer's host. The result is an address, so at most 45 bytes (a peer that
// is no address at all, possible only in tests, is cut to 64).
std::string realIP(const Request& r);

// Whether the client reached the panel over HTTPS, as a trusted proxy reports
// with X-Forwarded-Proto ("https", any letter case). Decides cookie Secure.
bool requestIsHTTPS(const Request& r);

// "https" or "http", "://" and the Host header as received.
std::string requestBaseURL(const Request& r);

// True when the Origin header is absent or empty, or equals
// requestBaseURL(r) byte for byte.
bool originAllowed(const Request& r);

// The canonical text of an IP address ("::ffff:1.2.3.4" gives "1.2.3.4"),
// or nullopt when text is not one (zones, ports and brackets are refused).
std::optional<std::string> canonicalIP(std::string_view text);

// The host part of "host:port" / "[v6]:port", or the whole text when it does
// not split that way.
std::string_view hostOfAddr(std::string_view addr);

// The client an address stands for, as limits count clients: an IPv4
// address (also when written IPv4-mapped) as it is, an IPv6 address as its
// /64 ("2001:db8:1:2::/64"; one subscriber commonly holds a whole /64),
// anything else cut to 64 bytes.
std::string clientKey(std::string_view ip);

}  // namespace fm::panel
