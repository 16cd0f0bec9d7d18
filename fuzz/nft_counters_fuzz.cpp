// The reader of `nft list counters` output: any text the program prints.
#include <cstdint>
#include <string_view>

#include "agent/nft/counters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto out =
      fm::nft::parseNFTCounterOutput(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, c] : out) (void)name.size(), (void)c.bytes;
  return 0;
}
