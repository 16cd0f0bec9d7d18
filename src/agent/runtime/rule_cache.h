// The local rule cache: the rules of the last successful apply and their rule
// version, kept beside agent.json so that a rebooted node forwards again
// before (or without) reaching its panel. The node secret is never in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/records.h"
#include "common/time.h"

namespace fm::agent {

inline constexpr std::string_view kRuleCacheName = "rules-cache.json";

struct RuleCache {
  std::string node_id;
  int64_t rule_version = 0;
  // The loaded table's structure (nft::countTableObjects); -1 when unknown.
  int64_t fingerprint = -1;
  Time saved_at;
  List<ForwardRule> rules;
};

// Writes <dir>/rules-cache.json atomically with mode 0600.
Status SaveRuleCache(const std::string& dir, const RuleCache& cache);

// Reads the cache for node_id. Fails (and the caller ignores the cache) when
// the file is missing, not owner-only, not valid JSON, written for another
// node, or carries a negative rule version. The rules are not otherwise
// trusted: they take the same path into the renderer as rules from the panel.
Result<RuleCache> LoadRuleCache(const std::string& dir, const std::string& node_id);

}  // namespace fm::agent

namespace fm {
template <>
struct JsonSchema<agent::RuleCache> {
  using C = agent::RuleCache;
  static constexpr auto fields = std::make_tuple(
      JsonField("node_id", &C::node_id), JsonField("rule_version", &C::rule_version),
      JsonField("fingerprint", &C::fingerprint), JsonField("saved_at", &C::saved_at),
      JsonField("rules", &C::rules));
};
}  // namespace fm
