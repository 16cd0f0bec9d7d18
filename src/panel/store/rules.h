// Rule checks that need no stored data, run before the store lock is taken.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/records.h"

namespace fm::panel {

// Checks a rule in a fixed order and returns the first failure as bad
// request: "rule name is required", "protocol must be tcp, udp, or both",
// "port out of range", "target host is required", "invalid source cidr X".
Status validateRule(const ForwardRule& rule);

// Whether text is an IPv4 or IPv6 address (no zone) followed by "/" and a
// decimal prefix length within the address's size. Nothing is trimmed.
bool isCIDR(std::string_view text);

}  // namespace fm::panel
