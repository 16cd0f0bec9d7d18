// Helpers shared by the diagnosis rules: severities, building findings and
// the severity order of a report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/time.h"

namespace fm::panel {

inline constexpr std::string_view kSeverityCritical = "critical";
inline constexpr std::string_view kSeverityWarn = "warn";
inline constexpr std::string_view kSeverityInfo = "info";

// "critical" 3, "warn" 2, "info" 1, any other text 0.
int severityRank(std::string_view severity);

// Orders findings most severe first; findings of equal rank keep their order.
void sortFindingsBySeverity(std::vector<Finding>& findings);

Finding makeFinding(std::string_view severity, std::string_view code, std::string_view title,
                    std::string detail, Time created_at);

// v in fixed notation with the given number of decimals, rounded to the
// nearest (as "%.0f", "%.2f").
std::string formatFixed(double v, int decimals);

// Node findings that stop every rule of the node from forwarding: while one
// is present no rule of the node counts as healthy.
inline constexpr std::string_view kForwardingOffCode = "node.forwarding_off";
inline constexpr std::string_view kForwardBlockedCode = "node.forward_blocked";
// The first such finding, or nullptr.
const Finding* blockingFinding(const std::vector<Finding>& findings);

// Whether some finding carries one of the codes.
bool hasFindingCode(const std::vector<Finding>& findings,
                    std::initializer_list<std::string_view> codes);

}  // namespace fm::panel
