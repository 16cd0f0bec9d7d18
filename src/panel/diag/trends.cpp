/*
 * Computes a short-term trend per node and rates per rule protocol from oldest-first sample
 * histories. selectionStart picks where the span begins, and the first and last samples of that
 * span give deltas through counterIncrease. elapsedSeconds turns the span into seconds for the
 * rates. A span needs two samples and a positive duration; otherwise the node trend stays mostly
 * zeroed, or the protocol is left out.
 */
#include "panel/diag/trends.h"

#include <array>
#include <string_view>

namespace fm::panel {
namespace {

constexpr std::array<std::string_view, 2> kRateProtocols = {"tcp", "udp"};

// The index of the first selected sample: the recent tail, or the two newest
// samples when the tail holds fewer than two and the list has more than one.
template <class S>
size_t selectionStart(const std::vector<S>& samples, Time now) {
  // Example: samples at 0, 100 and 400 s with now at 410 give a cutoff at 110, so recentStart
  // returns 2 and n is 1. The fallback then sets start to 1, and the span runs from 100 to 400 s.
  size_t start = recentStart(samples, now.Add(-kRecentWindow));
  size_t n = samples.size() - start;
  if (n < kTrendFallbackSamples && samples.size() > 1) {
    // The size check keeps the subtraction from wrapping. With two or more samples the start is
    // always size minus two.
    start = samples.size() >= kTrendFallbackSamples ? samples.size() - kTrendFallbackSamples : 0;
  }
  return start;
}

double elapsedSeconds(Time first, Time last) {
  // The duration's count is divided by 1e9 to give seconds.
  return static_cast<double>(last.Sub(first).count()) / 1e9;
}

template <class S>
std::vector<S> recentTail(const std::vector<S>& samples, Time now, Duration window) {
  // Otherwise recentStart always keeps at least the newest sample.
  if (samples.empty()) return {};
  size_t start = recentStart(samples, now.Add(-window));
  return std::vector<S>(samples.begin() + static_cast<long>(start), samples.end());
}

}  // namespace

uint64_t counterIncrease(uint64_t first, uint64_t last) {
  // Example: first 500 and last 120 reads as a reset, so the increase is 120, not a wrap near
  // 2^64.
  return last >= first ? last - first : last;
}

std::vector<NodeMetricSample> recentMetricSamples(const std::vector<NodeMetricSample>& samples,
                                                  Time now, Duration window) {
  return recentTail(samples, now, window);
}

std::vector<RuleCounterSample> recentCounterSamples(const std::vector<RuleCounterSample>& samples,
                                                    Time now, Duration window) {
  return recentTail(samples, now, window);
}

NodeTrend buildNodeTrend(const std::vector<NodeMetricSample>& samples, Time now) {
  NodeTrend t;
  if (samples.empty()) return t;
  size_t start = selectionStart(samples, now);
  t.sample_count = static_cast<int64_t>(samples.size() - start);
  // With fewer than two samples only sample_count is set, and conntrack_direction stays empty.
  if (t.sample_count < 2) return t;
  const NodeMetrics& first = samples[start].metrics;
  const NodeMetrics& last = samples.back().metrics;
  double e = elapsedSeconds(samples[start].at, samples.back().at);
  // The negated comparison also rejects NaN; equal timestamps would otherwise divide by zero
  // below.
  if (!(e > 0)) return t;

  t.window_seconds = static_cast<int64_t>(e);
  // Two's-complement wrap of the unsigned difference gives the signed delta.
  t.conntrack_delta = static_cast<int64_t>(last.conntrack_count - first.conntrack_count);
  t.conntrack_direction = t.conntrack_delta > 0   ? "rising"
                          : t.conntrack_delta < 0 ? "falling"
                                                  : "flat";
  t.tcp_retrans_delta = counterIncrease(first.tcp_retrans_segments, last.tcp_retrans_segments);
  t.tcp_out_delta = counterIncrease(first.tcp_out_segments, last.tcp_out_segments);
  // The ratio is 0 when no outgoing segments were counted.
  t.tcp_retrans_ratio = t.tcp_out_delta > 0 ? static_cast<double>(t.tcp_retrans_delta) /
                                                  static_cast<double>(t.tcp_out_delta)
                                            : 0;
  t.net_in_bytes_per_sec = static_cast<double>(counterIncrease(first.net_in, last.net_in)) / e;
  t.net_out_bytes_per_sec = static_cast<double>(counterIncrease(first.net_out, last.net_out)) / e;
  return t;
}

List<RuleCounterRate> buildRuleCounterRates(
    const std::string& rule_id,
    const std::map<std::string, std::vector<RuleCounterSample>>& counter_history, Time now) {
  // It starts as Empty rather than default, so a rule with no rates still serialises as a list.
  List<RuleCounterRate> rates = List<RuleCounterRate>::Empty();
  for (std::string_view proto : kRateProtocols) {
    std::string key = rule_id;
    key += '|';
    key += proto;
    auto it = counter_history.find(key);
    if (it == counter_history.end() || it->second.empty()) continue;
    const auto& samples = it->second;
    size_t start = selectionStart(samples, now);
    // A protocol whose selected span holds one sample is skipped.
    if (samples.size() - start < 2) continue;
    const RuleCounterSample& first = samples[start];
    const RuleCounterSample& last = samples.back();
    double e = elapsedSeconds(first.at, last.at);
    if (!(e > 0)) continue;
    RuleCounterRate r;
    r.protocol = std::string(proto);
    r.window_seconds = static_cast<int64_t>(e);
    r.packets_delta = counterIncrease(first.packets, last.packets);
    r.bytes_delta = counterIncrease(first.bytes, last.bytes);
    r.packets_per_second = static_cast<double>(r.packets_delta) / e;
    r.bytes_per_second = static_cast<double>(r.bytes_delta) / e;
    rates.push_back(std::move(r));
  }
  return rates;
}

}  // namespace fm::panel
