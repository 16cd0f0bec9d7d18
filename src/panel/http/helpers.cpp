#include "panel/http/helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "common/json.h"
#include "common/strings.h"
#include "panel/http/trusted_proxies.h"

namespace fm::panel {

std::optional<std::string_view> firstJSONValue(std::string_view body) {
  if (body.size() > kMaxJSONBody) body = body.substr(0, kMaxJSONBody);
  size_t n = json::FirstValueLength(body);
  if (n == 0) return std::nullopt;
  return body.substr(0, n);
}

std::string_view cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Back up over continuation bytes to the start of the last sequence, and
  // drop that sequence when it does not fit whole.
  size_t start = n;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return s.substr(0, start);
}

bool isStateChangingMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

std::string_view hostOfAddr(std::string_view addr) {
  // Split at the last colon; an IPv6 host must then be bracketed.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addr;
  std::string_view host = addr.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return addr;
    return host.substr(1, host.size() - 2);
  }
  if (host.find(':') != std::string_view::npos) return addr;  // "too many colons"
  return host;
}

std::optional<std::string> canonicalIP(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string z(text);
  char out[INET6_ADDRSTRLEN];
  in_addr v4;
  if (::inet_pton(AF_INET, z.c_str(), &v4) == 1) {
    if (::inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, z.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    if (::inet_ntop(AF_INET, &v4, out, sizeof out) == nullptr) return std::nullopt;
  } else if (::inet_ntop(AF_INET6, &v6, out, sizeof out) == nullptr) {
    return std::nullopt;
  }
  return std::string(out);
}

namespace {

// The client named by X-Forwarded-For: the right-most hop that is not a
// trusted proxy. Hops are "client, proxy1, proxy2", each appended by the
// proxy that received the request from the one before; only the part the
// trusted proxies appended can be believed.
std::optional<std::string> forwardedClient(const Request& r, std::string_view header) {
  std::optional<std::string> last;
  while (!header.empty()) {
    size_t comma = header.rfind(',');
    std::string_view hop =
        TrimSpace(comma == std::string_view::npos ? header : header.substr(comma + 1));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(0, comma);
    auto ip = canonicalIP(hop);
    if (!ip) break;  // what lies left of junk cannot be believed
    last = std::move(ip);
    if (r.trusted_proxies == nullptr || !r.trusted_proxies->Contains(*last)) break;
  }
  return last;
}

}  // namespace

std::string realIP(const Request& r) {
  if (r.from_trusted_proxy) {
    if (auto real = canonicalIP(TrimSpace(r.Header("X-Real-IP")))) return std::move(*real);
    // Several X-Forwarded-For fields form one list, in order.
    std::string joined;
    for (std::string_view v : r.headers.Values("X-Forwarded-For")) {
      if (!joined.empty()) joined.push_back(',');
      joined.append(v);
    }
    if (auto fwd = forwardedClient(r, joined)) return std::move(*fwd);
  }
  std::string_view host = hostOfAddr(r.remote_addr);
  if (auto ip = canonicalIP(host)) return std::move(*ip);
  return std::string(host.substr(0, 64));
}

bool requestIsHTTPS(const Request& r) {
  return r.from_trusted_proxy && EqualFold(r.Header("X-Forwarded-Proto"), "https");
}

std::string requestBaseURL(const Request& r) {
  return (requestIsHTTPS(r) ? "https://" : "http://") + r.host;
}

std::string clientKey(std::string_view ip) {
  ip = ip.substr(0, 64);
  if (ip.find(':') == std::string_view::npos) return std::string(ip);
  const std::string text(ip);
  in6_addr a;
  if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) return text;
  char out[INET6_ADDRSTRLEN];
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    if (::inet_ntop(AF_INET, &a.s6_addr[12], out, sizeof out) == nullptr) return text;
    return out;
  }
  std::memset(&a.s6_addr[8], 0, 8);
  if (::inet_ntop(AF_INET6, &a, out, sizeof out) == nullptr) return text;
  return std::string(out) + "/64";
}

bool originAllowed(const Request& r) {
  std::string_view origin = r.Header("Origin");
  return origin.empty() || origin == requestBaseURL(r);
}

}  // namespace fm::panel
