/*
 * Saves a RuleCache as indented JSON through the nft state-file helpers. Loads it back through the
 * same helpers and decodes it. A cache written for another node, or with a negative rule version,
 * is rejected.
 */
#include "agent/runtime/rule_cache.h"

#include "agent/nft/state_file.h"

namespace fm::agent {
namespace {

// A few thousand rules are well below this.
constexpr size_t kMaxCacheBytes = 32 << 20;

}  // namespace

Status SaveRuleCache(const std::string& dir, const RuleCache& cache) {
  auto text = json::Encode(cache, /*indent=*/true);
  if (!text) return Fail(text.error());
  return nft::WriteStateFile(dir, kRuleCacheName, *text);
}

Result<RuleCache> LoadRuleCache(const std::string& dir, const std::string& node_id) {
  auto text = nft::ReadStateFile(dir, kRuleCacheName, kMaxCacheBytes);
  if (!text) return Fail(text.error());
  RuleCache cache;
  const std::string path = nft::StateFilePath(dir, kRuleCacheName);
  if (Status s = json::Decode(*text, cache); !s) return Fail(s.error().Context("decode " + path));
  // A cache with an empty node id is rejected even when the caller also passes an empty id.
  if (cache.node_id.empty() || cache.node_id != node_id) {
    return Fail(path + ": written for node \"" + cache.node_id + "\", not " + node_id);
  }
  if (cache.rule_version < 0) return Fail(path + ": negative rule version");
  return cache;
}

}  // namespace fm::agent
