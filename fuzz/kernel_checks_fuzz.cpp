// The parsers of the agent's kernel checks: the first byte picks what the
// rest is read as (netlink replies of chains, rules, conntrack, generation
// and routes; legacy iptables entries with offsets; the conntrack
// statistics table). Nothing may read past the input or crash.
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "agent/checks/kernel_parse.h"
#include "agent/checks/kernel_source.h"
#include "agent/checks/netlink.h"

using namespace fm::agent::checks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 3;
  std::span<const uint8_t> rest(data + 1, size - 1);
  switch (kind) {
    case 0:
      ForEachMessage(rest, [](const nlmsghdr* h) {
        (void)ParseChainMessage(h);
        (void)ParseRuleMessage(h, 0x00052435);
        if (auto e = ParseConntrackMessage(h)) (void)e->reply_src.ToString();
        (void)ParseGenerationMessage(h);
        (void)ParseRouteInfo(h).prefsrc.ToString();
        return Next::Continue;
      });
      break;
    case 1: {
      if (rest.size() < 8) return 0;
      uint32_t hook, underflow;
      std::memcpy(&hook, rest.data(), 4);
      std::memcpy(&underflow, rest.data() + 4, 4);
      (void)ParseLegacyForward(rest.subspan(8), hook % 4096, underflow % 4096, 0x00052435);
      break;
    }
    default:
      (void)ParseConntrackStats(
          std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
      break;
  }
  return 0;
}
