/*
 * Helpers the diagnosis code shares: ranking findings by severity and ordering them stably,
 * building a Finding from its parts, writing numbers in fixed notation, and looking up finding
 * codes.
 */
#include "panel/diag/findings.h"

#include <algorithm>
#include <cstdio>

namespace fm::panel {

int severityRank(std::string_view severity) {
  if (severity == kSeverityCritical) return 3;
  if (severity == kSeverityWarn) return 2;
  if (severity == kSeverityInfo) return 1;
  return 0;
}

void sortFindingsBySeverity(std::vector<Finding>& findings) {
  // The > comparison puts higher ranks first. stable_sort keeps findings of equal rank in their
  // input order, and that includes every unknown severity at rank 0.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return severityRank(a.severity) > severityRank(b.severity);
  });
}

Finding makeFinding(std::string_view severity, std::string_view code, std::string_view title,
                    std::string detail, Time created_at) {
  Finding f;
  f.severity = std::string(severity);
  f.code = std::string(code);
  f.title = std::string(title);
  f.detail = std::move(detail);
  f.created_at = created_at;
  return f;
}

std::string formatFixed(double v, int decimals) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  if (n < 0) return "";
  // Text of up to 511 characters fits the stack buffer. Longer text is written a second time into
  // a string one byte longer for the terminator, which resize then drops.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, v);
  out.resize(static_cast<size_t>(n));
  return out;
}

const Finding* blockingFinding(const std::vector<Finding>& findings) {
  // Because the outer loop runs over the codes, a forwarding_off finding is returned before any
  // forward_blocked one, wherever each sits in the list.
  for (std::string_view code : {kForwardingOffCode, kForwardBlockedCode}) {
    for (const auto& f : findings) {
      if (f.code == code) return &f;
    }
  }
  return nullptr;
}

bool hasFindingCode(const std::vector<Finding>& findings,
                    std::initializer_list<std::string_view> codes) {
  for (const auto& f : findings) {
    for (std::string_view c : codes) {
      if (f.code == c) return true;
    }
  }
  return false;
}

}  // namespace fm::panel
