#include "panel/http/helpers.h"

#include "common/records.h"
#include "common/strings.h"

namespace fm::panel {

void writeInvalidJSON(Response& w) { writeError(w, 400, "invalid json"); }

std::optional<std::string_view> firstJSONValue(std::string_view body) {
  if (body.size() > kMaxJSONBody) body = body.substr(0, kMaxJSONBody);
  size_t n = json::FirstValueLength(body);
  if (n == 0) return std::nullopt;
  return body.substr(0, n);
}

void writeJSONText(Response& w, std::string_view text) {
  w.status = 200;
  w.headers.Set("Content-Type", kJSONContentType);
  w.body.assign(text);
  w.body.push_back('\n');
}

void writeError(Response& w, int status, std::string_view message) {
  w.headers.Set("Content-Type", kJSONContentType);
  w.status = status;
  APIError e{std::string(message)};
  auto text = json::Encode(e);
  w.body = text ? std::move(*text) : std::string();
  w.body.push_back('\n');
}

void writeStoreError(Response& w, const Error& err) {
  switch (err.kind()) {
    case ErrorKind::Unauthorized:
      writeError(w, 401, "unauthorized");
      return;
    case ErrorKind::NotFound:
      writeError(w, 404, "not found");
      return;
    case ErrorKind::BadRequest:
      writeError(w, 400, err.message());
      return;
    default:
      writeError(w, 500, err.message());
  }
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

std::string realIP(const Request& r) {
  if (r.from_trusted_proxy) {
    std::string_view real = TrimSpace(r.Header("X-Real-IP"));
    if (!real.empty()) return std::string(real);
    std::string_view fwd = TrimSpace(r.Header("X-Forwarded-For"));
    if (!fwd.empty()) return std::string(TrimSpace(fwd.substr(0, fwd.find(','))));
  }
  return std::string(hostOfAddr(r.remote_addr));
}

bool requestIsHTTPS(const Request& r) {
  return r.from_trusted_proxy && EqualFold(r.Header("X-Forwarded-Proto"), "https");
}

std::string requestBaseURL(const Request& r) {
  return (requestIsHTTPS(r) ? "https://" : "http://") + r.host;
}

bool originAllowed(const Request& r) {
  std::string_view origin = r.Header("Origin");
  return origin.empty() || origin == requestBaseURL(r);
}

}  // namespace fm::panel
