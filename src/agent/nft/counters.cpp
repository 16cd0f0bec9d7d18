/*
 * Turns the text printed by `nft list counters` into packet and byte values per counter name, and
 * derives per-rule figures from them. parseNFTCounterOutput reads line by line: a "counter NAME"
 * line names the current counter, and later lines holding "packets N" or "bytes N" pairs fill that
 * counter's entry. connectionsOf reads one such entry, and zeroCounters builds the all-zero list
 * used when there is nothing to read.
 */
#include "agent/nft/counters.h"

#include <charconv>
#include <limits>

#include "agent/nft/ruleset_render.h"
#include "common/strings.h"

namespace fm::nft {

namespace {

// Splits a line into its runs of non-space characters; an empty or all-space line gives no fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Unsigned decimal; not a number -> 0; beyond 64 bits -> the largest value.
uint64_t parseCount(std::string_view s) {
  // The digit check also rejects signs and trailing text, so "+5" and "5," both read 0.
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

std::map<std::string, parsedCounter> parseNFTCounterOutput(std::string_view text) {
  std::map<std::string, parsedCounter> out;
  std::string current;
  size_t pos = 0;
  // The bound is <= so that a last line without a newline is still read; text ending in '\n' adds
  // one empty line, which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    auto f = fields(TrimSpace(text.substr(pos, nl - pos)));
    pos = nl + 1;
    if (f.size() >= 2 && f[0] == "counter") {
      current = std::string(f[1]);
      continue;
    }
    // Lines before the first counter line are ignored, as are lines too short to hold both pairs,
    // such as "packets 5" alone.
    if (current.empty() || f.size() < 4) continue;
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "packets") {
        out[current].packets = parseCount(f[i + 1]);
      } else if (f[i] == "bytes") {
        out[current].bytes = parseCount(f[i + 1]);
      }
    }
  }
  return out;
}

uint64_t connectionsOf(const std::map<std::string, parsedCounter>& parsed, std::string_view rule_id,
                       std::string_view protocol) {
  // A counter absent from the output reads 0 connections.
  auto it = parsed.find(connCounterName(rule_id, protocol));
  return it == parsed.end() ? 0 : it->second.packets;
}

List<RuleCounter> zeroCounters(const std::vector<ForwardRule>& rules, Time at) {
  List<RuleCounter> out = List<RuleCounter>::Empty();
  for (const auto& r : rules) {
    for (auto p : protocolsOf(r.protocol)) {
      RuleCounter c;
      c.rule_id = r.id;
      c.protocol = std::string(p);
      c.updated_at = at;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace fm::nft
