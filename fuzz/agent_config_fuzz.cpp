// agent.json as found on disk: any bytes, loaded the way the agent starts.
#include <cstdint>
#include <string_view>

#include "agent/runtime/config.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fm::fuzz::ScratchDir();
  fm::fuzz::WriteFile(fm::agent::ConfigPath(dir),
                      std::string_view(reinterpret_cast<const char*>(data), size));
  auto cfg = fm::agent::LoadConfig(dir);
  if (cfg) (void)cfg->node_id.size();
  return 0;
}
