// Host metrics read from the /proc file system and one file-system query.
// Every reader is best-effort: a source that cannot be read or parsed gives
// zeros and never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/records.h"

namespace fm::agent {

// Where the readers look: the /proc root and the path whose file system is
// measured. Tests point these at fixture trees.
struct MetricsPaths {
  std::string proc_root = "/proc";
  std::string disk_path = "/";
};

// Cumulative CPU time from the first "cpu" line of /proc/stat, in clock ticks.
struct CPUTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// Collects one NodeMetrics snapshot per call. Keeps the previous CPU sample so
// that cpu_percent is the busy share of all CPU time since the previous call
// (0 on the first). Not thread-safe: one caller at a time.
class MetricsCollector {
 public:
  explicit MetricsCollector(MetricsPaths paths = {}) : paths_(std::move(paths)) {}

  NodeMetrics CollectMetrics(int64_t forwarding_rule_count);

 private:
  MetricsPaths paths_;
  std::optional<CPUTimes> prev_cpu_;
};

// The readers; each takes the /proc root (or a full path) and returns zeros
// when its source cannot be read.
double readLoad(const std::string& proc_root);
std::pair<uint64_t, uint64_t> readMem(const std::string& proc_root);  // total, used
std::pair<uint64_t, uint64_t> readDisk(const std::string& path);      // total, used
// Total and used bytes from file-system block counts; blocks reserved for the
// superuser count as used.
std::pair<uint64_t, uint64_t> diskUsage(uint64_t blocks, uint64_t available, uint64_t block_size);
std::pair<uint64_t, uint64_t> readNet(const std::string& proc_root);  // received, sent
uint64_t readUptime(const std::string& proc_root);
uint64_t readUintFile(const std::string& path);
// This process's resident memory in bytes, from the VmRSS line of
// self/status; 0 when missing or not in kB.
uint64_t readSelfRSS(const std::string& proc_root);
std::pair<uint64_t, uint64_t> readTCPSegments(const std::string& proc_root);  // retrans, sent
// The CPU times of /proc/stat; nullopt when the file or its "cpu" line is
// missing or malformed.
std::optional<CPUTimes> readCPUTimes(const std::string& proc_root);
// Busy share of the CPU time between two samples, 0..100; 0 when no time
// passed or the counters went backwards.
double cpuPercent(const CPUTimes& prev, const CPUTimes& cur);

// Reads a whole file (also /proc files, whose size reads as 0), at most
// max_bytes; nullopt when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path,
                                         size_t max_bytes = 4 * 1024 * 1024);

}  // namespace fm::agent
