// Short-term figures over the history samples that heartbeats deliver: a
// trend per node and traffic rates per rule and protocol. Every figure looks
// at the last five minutes, falls back to the two newest samples when that
// window holds fewer than two, and treats a counter that went backwards (an
// agent or host restart) as reset, so the newer value is the increase.
// Everything here is a pure function over copies; no lock is involved.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/time.h"
#include "panel/store/data.h"

namespace fm::panel {

inline constexpr Duration kRecentWindow = std::chrono::seconds(300);
// Samples the fallback takes when the window holds fewer than two.
inline constexpr size_t kTrendFallbackSamples = 2;

struct NodeTrend {
  int64_t sample_count = 0;
  int64_t window_seconds = 0;
  int64_t conntrack_delta = 0;
  std::string conntrack_direction;  // "rising", "falling", "flat"; empty without a trend
  uint64_t tcp_retrans_delta = 0;
  uint64_t tcp_out_delta = 0;
  double tcp_retrans_ratio = 0;
  double net_in_bytes_per_sec = 0;
  double net_out_bytes_per_sec = 0;
};

struct RuleCounterRate {
  std::string protocol;
  int64_t window_seconds = 0;
  uint64_t packets_delta = 0;
  uint64_t bytes_delta = 0;
  double packets_per_second = 0;
  double bytes_per_second = 0;
};

// Increase of a cumulative counter from first to last; a counter that went
// backwards was reset, so its whole new value is the increase.
uint64_t counterIncrease(uint64_t first, uint64_t last);

// Index of the first sample whose time is not before cutoff, or the newest
// sample's index when all are older; 0 for an empty list.
template <class S>
size_t recentStart(const std::vector<S>& samples, Time cutoff) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (!(samples[i].at < cutoff)) return i;
  }
  return samples.empty() ? 0 : samples.size() - 1;
}

// The samples of the last window (or the newest one alone when every sample
// is older); lists are oldest first.
std::vector<NodeMetricSample> recentMetricSamples(const std::vector<NodeMetricSample>& samples,
                                                  Time now, Duration window);
std::vector<RuleCounterSample> recentCounterSamples(const std::vector<RuleCounterSample>& samples,
                                                    Time now, Duration window);

// The trend of one node's metric samples at now.
NodeTrend buildNodeTrend(const std::vector<NodeMetricSample>& samples, Time now);

// Rates of the rule's "tcp" and "udp" counter histories (keys "<rule>|tcp",
// "<rule>|udp"), tcp first; a protocol without two distinct sample times is
// left out. The result is never null in JSON.
List<RuleCounterRate> buildRuleCounterRates(
    const std::string& rule_id,
    const std::map<std::string, std::vector<RuleCounterSample>>& counter_history, Time now);

}  // namespace fm::panel

namespace fm {

template <>
struct JsonSchema<panel::NodeTrend> {
  using T = panel::NodeTrend;
  static constexpr auto fields = std::make_tuple(
      JsonField("sample_count", &T::sample_count), JsonField("window_seconds", &T::window_seconds),
      JsonField("conntrack_delta", &T::conntrack_delta),
      JsonField("conntrack_direction", &T::conntrack_direction),
      JsonField("tcp_retrans_delta", &T::tcp_retrans_delta),
      JsonField("tcp_out_delta", &T::tcp_out_delta),
      JsonField("tcp_retrans_ratio", &T::tcp_retrans_ratio),
      JsonField("net_in_bytes_per_sec", &T::net_in_bytes_per_sec),
      JsonField("net_out_bytes_per_sec", &T::net_out_bytes_per_sec));
};

template <>
struct JsonSchema<panel::RuleCounterRate> {
  using R = panel::RuleCounterRate;
  static constexpr auto fields = std::make_tuple(
      JsonField("protocol", &R::protocol), JsonField("window_seconds", &R::window_seconds),
      JsonField("packets_delta", &R::packets_delta), JsonField("bytes_delta", &R::bytes_delta),
      JsonField("packets_per_second", &R::packets_per_second),
      JsonField("bytes_per_second", &R::bytes_per_second));
};

}  // namespace fm
