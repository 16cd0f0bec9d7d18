/*
 * Judges a rule's target host: TargetHostProblem returns an error message, or "" when the host is
 * usable. It first asks UnusableTargetKind whether the text is an IPv4 or IPv6 literal in a
 * loopback, unspecified, multicast, broadcast or link-local range, then refuses localhost names,
 * then non-addresses whose last label looks numeric (EndsInNumber), and last, names that fail the
 * label syntax of isHostName.
 */
#include "common/target_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "common/strings.h"

namespace fm {
namespace {

// Labels of letters, digits, '-' or '_', at most 63 bytes each; one trailing dot is allowed, but
// empty labels from leading or doubled dots are not.
bool isHostName(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  if (s.empty()) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // A second trailing dot leaves the last label empty, so "a.." fails here.
  return label > 0;
}

bool isLocalhostName(std::string_view host) {
  std::string h = ToLower(host);
  if (h.ends_with('.')) h.pop_back();
  return h == "localhost" || h.ends_with(".localhost");
}

}  // namespace

bool EndsInNumber(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole host is the last label.
  std::string_view last = host.substr(host.rfind('.') + 1);
  auto all = [](std::string_view s, auto pred) {
    return std::all_of(s.begin(), s.end(),
                       [&](char c) { return pred(static_cast<unsigned char>(c)); });
  };
  // A "0x" label counts as numeric with any hex digits after it, even none, so "a.0x" ends in a
  // number.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return all(last.substr(2), [](unsigned char c) { return std::isxdigit(c) != 0; });
  }
  return !last.empty() && all(last, [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string_view UnusableTargetKind(std::string_view host) {
  // The address parser reads a C string: a NUL inside would end it early.
  if (host.find('\0') != std::string_view::npos) return "";
  const std::string text(host);
  unsigned char a[16];
  if (inet_pton(AF_INET, text.c_str(), a) == 1) {
    if (a[0] == 127) return "a loopback address";
    if (a[0] == 0) return "an unspecified address";
    if (a[0] >= 224 && a[0] <= 239) return "a multicast address";
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return "a broadcast address";
    if (a[0] == 169 && a[1] == 254) return "a link-local address";
    return "";
  }
  if (inet_pton(AF_INET6, text.c_str(), a) != 1) return "";
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(a, a + 12, kMapped)) {
    char v4[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, a + 12, v4, sizeof v4) == nullptr) return "";
    return UnusableTargetKind(v4);
  }
  // Only the first 15 bytes are tested, so the last byte tells :: (0) from ::1 (1).
  bool zero_prefix = std::all_of(a, a + 15, [](unsigned char b) { return b == 0; });
  if (zero_prefix && a[15] == 1) return "a loopback address";
  if (zero_prefix && a[15] == 0) return "an unspecified address";
  if (a[0] == 0xff) return "a multicast address";
  // fe80::/10: first byte 0xfe and the top two bits of the second byte equal to 10.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return "a link-local address";
  return "";
}

std::string TargetHostProblem(std::string_view host) {
  if (std::string_view kind = UnusableTargetKind(host); !kind.empty()) {
    return "target host must not be " + std::string(kind);
  }
  if (isLocalhostName(host)) return "target host must not be localhost";
  const std::string h(host);
  unsigned char buf[16];
  // Worked out again because UnusableTargetKind returns "" both for usable literals and for text
  // that is no address.
  bool is_address = h.find('\0') == std::string::npos && (inet_pton(AF_INET, h.c_str(), buf) == 1 ||
                                                          inet_pton(AF_INET6, h.c_str(), buf) == 1);
  if (!is_address && EndsInNumber(host)) {
    return "target host " + h + " is not a dotted-quad IPv4 address";
  }
  if (!is_address && !isHostName(host)) return "invalid target host " + h;
  return "";
}

}  // namespace fm
