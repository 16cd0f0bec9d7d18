// Small helpers shared by the fuzz targets.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fm::fuzz {

// Splits data at NUL bytes (the usual way to feed several texts through one
// input); at most max pieces, the last one takes the rest.
inline std::vector<std::string> SplitNul(std::string_view data, size_t max = 64) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < max) {
    size_t z = data.find('\0', start);
    if (z == std::string_view::npos) break;
    out.emplace_back(data.substr(start, z - start));
    start = z + 1;
  }
  out.emplace_back(data.substr(start));
  return out;
}

// A private directory made once per process, under /dev/shm when it exists so
// targets that read files do not wear the disk.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    tmpl += "/fm-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

inline void WriteFile(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace fm::fuzz
