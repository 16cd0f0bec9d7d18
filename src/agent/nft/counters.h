// Reading named counters back from `nft list counters` output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/time.h"

namespace fm::nft {

struct parsedCounter {
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// Counter name -> values. Tolerates any text: unknown lines are skipped,
// non-numbers read 0, numbers beyond 64 bits read UINT64_MAX.
std::map<std::string, parsedCounter> parseNFTCounterOutput(std::string_view text);

// The new connections of one rule and protocol: the packets of its "_conn"
// counter (the nat chains see one packet per connection); 0 when missing.
uint64_t connectionsOf(const std::map<std::string, parsedCounter>& parsed, std::string_view rule_id,
                       std::string_view protocol);

// One zero counter per rule and protocol, stamped at.
List<RuleCounter> zeroCounters(const std::vector<ForwardRule>& rules, Time at);

}  // namespace fm::nft
