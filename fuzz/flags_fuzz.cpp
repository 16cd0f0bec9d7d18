// The command-line flag parser: NUL-separated arguments against a set of
// string, boolean and integer flags like the programs define.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/flags.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto args = fm::fuzz::SplitNul(std::string_view(reinterpret_cast<const char*>(data), size));
  fm::FlagSet fs("fuzz");
  std::string addr, data_dir;
  bool dry = false, version = false;
  int64_t seconds = 0;
  fs.String("addr", &addr, "127.0.0.1:10028", "listen `address`");
  fs.String("data", &data_dir, "./data", "data directory");
  fs.Bool("dry-run", &dry, false, "render only");
  fs.Bool("version", &version, false, "print the version");
  fs.Int("rollback-seconds", &seconds, 60, "rollback delay");
  auto r = fs.TryParse(args);
  if (r.ok()) {
    (void)fs.Args();
    (void)fs.IsSet("addr");
  }
  (void)fs.Usage();
  return 0;
}
