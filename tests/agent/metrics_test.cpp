/*
 * Tests the agent's metrics readers against fixture trees laid out like /proc. MetricsCollector is
 * built from a proc root and a disk path, and each CollectMetrics call passes its argument through
 * as forwarding_rule_count. ProcCopy copies a fixture into a fresh temporary directory so a test
 * can rewrite single files between calls. The free reader functions are also called directly on
 * such copies. Missing or unparsable sources are expected to read as zero, never as an error.
 */
#include "agent/runtime/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fm::agent {
namespace {

namespace fs = std::filesystem;

// FM_TESTDATA_DIR comes from the build as a string literal; the second test expects every figure
// read from proc_malformed to be zero.
const std::string kBasic = std::string(FM_TESTDATA_DIR) + "/proc_basic";
const std::string kMalformed = std::string(FM_TESTDATA_DIR) + "/proc_malformed";

// A writable copy of a fixture tree in a fresh temporary directory.
class ProcCopy {
 public:
  // The name joins the process id with a per-process counter, so copies made in one run, or by
  // parallel runs, never share a directory; remove_all first clears leftovers from an earlier run
  // with the same pid.
  explicit ProcCopy(const std::string& from) {
    root_ = fs::temp_directory_path() /
            ("fm-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(root_);
    fs::copy(from, root_, fs::copy_options::recursive);
  }
  ~ProcCopy() { fs::remove_all(root_); }
  std::string root() const { return root_.string(); }
  void Write(const std::string& rel, const std::string& text) {
    // Truncates, so each case replaces the whole file; the temporary stream flushes and closes at
    // the end of the statement, before the next read.
    std::ofstream(root_ / rel, std::ios::trunc) << text;
  }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

TEST(MetricsTest, FixtureTreeGivesEveryFigure) {
  // The second option is the path whose filesystem gives the disk figures; 7 must come back
  // unchanged as forwarding_rule_count.
  MetricsCollector collector({kBasic, "/"});
  NodeMetrics m = collector.CollectMetrics(7);
  EXPECT_DOUBLE_EQ(m.load1, 0.52);
  EXPECT_EQ(m.cpu_percent, 0) << "no previous sample on the first collection";
  EXPECT_EQ(m.memory_total, 1024000u);
  EXPECT_EQ(m.memory_used, 409600u) << "SwapCached must not count as Cached";
  EXPECT_GT(m.disk_total, 0u);
  EXPECT_EQ(m.net_in, 1300u) << "eth0 and wg0 only; lo and the short line are skipped";
  EXPECT_EQ(m.net_out, 2400u);
  EXPECT_EQ(m.uptime, 12345u);
  EXPECT_EQ(m.conntrack_count, 42u);
  EXPECT_EQ(m.conntrack_max, 262144u);
  EXPECT_EQ(m.tcp_retrans_segments, 35u);
  EXPECT_EQ(m.tcp_out_segments, 7000u);
  EXPECT_EQ(m.forwarding_rule_count, 7);
  // VmRSS is given in kB, so 5120 kB becomes 5120 * 1024 = 5242880 bytes.
  EXPECT_EQ(m.agent_rss, 5120u * 1024) << "VmRSS, not VmHWM";
}

TEST(MetricsTest, MissingAndMalformedSourcesGiveZeros) {
  for (const std::string& root : {kMalformed, std::string("/nonexistent/proc")}) {
    MetricsCollector collector({root, "/nonexistent/disk"});
    // This first call sets the CPU baseline, so the second call could measure a change if the stat
    // file parsed; the rule count 3 must still pass through.
    collector.CollectMetrics(0);
    NodeMetrics m = collector.CollectMetrics(3);
    EXPECT_EQ(m.load1, 0) << root;
    EXPECT_EQ(m.cpu_percent, 0) << root;
    EXPECT_EQ(m.memory_total, 0u) << root;
    EXPECT_EQ(m.memory_used, 0u) << root;
    EXPECT_EQ(m.disk_total, 0u) << root;
    EXPECT_EQ(m.disk_used, 0u) << root;
    EXPECT_EQ(m.net_in, 0u) << root;
    EXPECT_EQ(m.net_out, 0u) << root;
    EXPECT_EQ(m.uptime, 0u) << root;
    EXPECT_EQ(m.conntrack_count, 0u) << root;
    EXPECT_EQ(m.conntrack_max, 0u) << root;
    EXPECT_EQ(m.tcp_retrans_segments, 0u) << root;
    EXPECT_EQ(m.tcp_out_segments, 0u) << root;
    EXPECT_EQ(m.forwarding_rule_count, 3) << root;
    EXPECT_EQ(m.agent_rss, 0u) << root;
  }
}

TEST(MetricsTest, SelfRSSLines) {
  // Only a VmRSS line in kB whose byte value fits in 64 bits counts; 18014398509481984 kB is 2^54
  // kB, and times 1024 it reaches 2^64, one past the largest uint64_t.
  struct Case {
    const char* status;
    uint64_t bytes;
  } cases[] = {
      {"Name:\tx\nVmHWM:\t 9000 kB\nVmRSS:\t 4096 kB\n", 4096u * 1024},
      {"VmRSS:\t4096 kB", 4096u * 1024},  // no final line break
      {"VmRSS:\t 4096 MB\n", 0},          // not the kernel's unit
      {"VmRSS:\t 4096\n", 0},
      {"VmRSS:\t -1 kB\n", 0},
      {"VmRSS:\t 99999999999999999999 kB\n", 0},
      {"VmRSS:\t 18014398509481984 kB\n", 0},  // bytes would overflow
      {"Name:\tx\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    ProcCopy proc(kBasic);
    proc.Write("self/status", c.status);
    EXPECT_EQ(readSelfRSS(proc.root()), c.bytes) << c.status;
  }
  // Reads the real /proc, so this line holds only where the kernel provides it.
  EXPECT_GT(readSelfRSS("/proc"), 0u) << "this test program's own figure";
}

TEST(MetricsTest, CPUPercentIsBusyShareSincePreviousCollection) {
  ProcCopy proc(kBasic);
  MetricsCollector collector({proc.root(), "/"});
  EXPECT_EQ(collector.CollectMetrics(0).cpu_percent, 0);
  // +100 busy (user 60, system 40) and +300 idle (idle 250, iowait 50).
  proc.Write("stat", "cpu  160 0 90 1050 100 0 0 0 0 0\n");
  // The baseline is user 100, system 50, idle 800, iowait 50, so 100 busy ticks out of 400 total
  // gives 25%.
  EXPECT_DOUBLE_EQ(collector.CollectMetrics(0).cpu_percent, 25.0);
  // No time passed: nothing to measure.
  EXPECT_EQ(collector.CollectMetrics(0).cpu_percent, 0);
  // Counters that went backwards (a reset) give 0, then measuring resumes.
  proc.Write("stat", "cpu  10 0 0 10 0 0 0 0 0 0\n");
  // Going from 160/90/1050/100 down to 10/0/10/0 is treated as a reset, and the new line becomes
  // the baseline.
  EXPECT_EQ(collector.CollectMetrics(0).cpu_percent, 0);
  proc.Write("stat", "cpu  20 0 0 10 0 0 0 0 0 0\n");
  // From the reset baseline, +10 busy and +0 idle gives 10 / 10 = 100%.
  EXPECT_DOUBLE_EQ(collector.CollectMetrics(0).cpu_percent, 100.0);
}

TEST(MetricsTest, MemoryUsedIsZeroWhenReclaimableCoversTotal) {
  ProcCopy proc(kBasic);
  // Figures are in kB and come back in bytes: "later line overwrites" gives (1000 - 200) * 1024 =
  // 819200, and a MemFree of 500 with no unit still reads as 500 kB.
  struct Case {
    const char* name;
    const char* meminfo;
    uint64_t total, used;
  } cases[] = {
      {"equal", "MemTotal: 1000 kB\nMemFree: 600 kB\nBuffers: 100 kB\nCached: 300 kB\n", 1024000,
       0},
      {"above", "MemTotal: 1000 kB\nMemFree: 900 kB\nCached: 300 kB\n", 1024000, 0},
      {"later line overwrites", "MemTotal: 1 kB\nMemTotal: 1000 kB\nMemFree: 200 kB\n", 1024000,
       819200},
      {"no colon on key", "MemTotal 1000 kB\nMemFree 500\n", 1024000, 512000},
      {"missing total", "MemFree: 200 kB\n", 0, 0},
  };
  for (const auto& c : cases) {
    proc.Write("meminfo", c.meminfo);
    auto [total, used] = readMem(proc.root());
    EXPECT_EQ(total, c.total) << c.name;
    EXPECT_EQ(used, c.used) << c.name;
  }
}

TEST(MetricsTest, TCPSegmentsNeedHeaderAndValueLines) {
  ProcCopy proc(kBasic);
  // The first Tcp line names the columns and the next Tcp line gives values by position; in
  // "values line shorter", OutSegs is at index 1 and reads 2, while RetransSegs at index 2 has no
  // value and reads 0.
  struct Case {
    const char* name;
    const char* snmp;
    uint64_t retrans, out;
  } cases[] = {
      {"pair", "Tcp: OutSegs RetransSegs\nTcp: 9 4\n", 4, 9},
      {"values line shorter", "Tcp: A OutSegs RetransSegs\nTcp: 1 2\n", 0, 2},
      {"header only", "Tcp: OutSegs RetransSegs\nUdp: 1 2\n", 0, 0},
      {"unparsable value", "Tcp: OutSegs RetransSegs\nTcp: x 5\n", 5, 0},
      {"empty", "", 0, 0},
  };
  for (const auto& c : cases) {
    proc.Write("net/snmp", c.snmp);
    auto [retrans, out] = readTCPSegments(proc.root());
    EXPECT_EQ(retrans, c.retrans) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

TEST(MetricsTest, UptimeAndSingleValueFiles) {
  ProcCopy proc(kBasic);
  proc.Write("uptime", "");
  EXPECT_EQ(readUptime(proc.root()), 0u);
  proc.Write("uptime", "99.999 1\n");
  // Only the first field is read, and fractional seconds are dropped, so 99.999 gives 99.
  EXPECT_EQ(readUptime(proc.root()), 99u);
  proc.Write("loadavg", "nan 1 1\n");
  EXPECT_EQ(readLoad(proc.root()), 0) << "a non-finite load could not be sent as JSON";
  proc.Write("sys/net/netfilter/nf_conntrack_count", "  17 \n");
  // Whitespace around the number is ignored, and a file that does not exist reads as 0.
  EXPECT_EQ(readUintFile(proc.root() + "/sys/net/netfilter/nf_conntrack_count"), 17u);
  EXPECT_EQ(readUintFile(proc.root() + "/sys/net/netfilter/absent"), 0u);
}

TEST(MetricsTest, DiskUsageCountsReservedBlocksAsUsed) {
  // The second argument is subtracted from the first to get used blocks: total is 1000 * 4096 =
  // 4096000 and used is (1000 - 250) * 4096 = 3072000.
  auto [total, used] = diskUsage(1000, 250, 4096);
  EXPECT_EQ(total, 4096000u);
  EXPECT_EQ(used, 3072000u);
  EXPECT_EQ(diskUsage(1000, 1000, 4096).second, 0u);
  EXPECT_EQ(readDisk("/nonexistent/path"), std::make_pair(uint64_t{0}, uint64_t{0}));
  // The real filesystem holding the test data, so only bounds can be checked.
  auto [real_total, real_used] = readDisk(FM_TESTDATA_DIR);
  EXPECT_GT(real_total, 0u);
  EXPECT_LE(real_used, real_total);
}

}  // namespace
}  // namespace fm::agent
