// The /proc readers of the agent: the input is split into the files they
// read, written under a scratch /proc root, and collected twice (so the CPU
// share between two samples is computed too).
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/runtime/metrics.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* kFiles[] = {"stat",
                                 "meminfo",
                                 "loadavg",
                                 "uptime",
                                 "net/dev",
                                 "net/snmp",
                                 "sys/net/netfilter/nf_conntrack_count",
                                 "sys/net/netfilter/nf_conntrack_max",
                                 "stat",
                                 "self/status"};
  const std::string& root = fm::fuzz::ScratchDir();
  static bool made = [&] {
    mkdir((root + "/net").c_str(), 0700);
    mkdir((root + "/self").c_str(), 0700);
    mkdir((root + "/sys").c_str(), 0700);
    mkdir((root + "/sys/net").c_str(), 0700);
    mkdir((root + "/sys/net/netfilter").c_str(), 0700);
    return true;
  }();
  (void)made;
  auto parts = fm::fuzz::SplitNul(std::string_view(reinterpret_cast<const char*>(data), size),
                                  std::size(kFiles));
  fm::agent::MetricsCollector collector({root, root});
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    fm::fuzz::WriteFile(root + "/" + kFiles[i], i < parts.size() ? parts[i] : "");
    if (i == 7) {
      auto m = collector.CollectMetrics(3);
      if (!std::isfinite(m.cpu_percent) || !std::isfinite(m.load1)) std::abort();
    }
  }
  auto m = collector.CollectMetrics(3);
  if (m.cpu_percent < 0 || m.cpu_percent > 100) std::abort();
  return 0;
}
