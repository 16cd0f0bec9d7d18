/*
 * Best-effort readers for /proc text files and one statfs call. Each reader chains readWholeFile,
 * lines, fields, parseUint or parseFloat, and any failure becomes zeros. CollectMetrics calls each
 * reader in turn. It keeps the last CPU sample in prev_cpu_, so cpu_percent is a delta between
 * consecutive calls.
 */
#include "agent/runtime/metrics.h"

#include <fcntl.h>
#include <sys/statfs.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/strings.h"

namespace fm::agent {
namespace {

// The pieces of s separated by runs of white space.
std::vector<std::string_view> fields(std::string_view s) {
  // An empty or all-blank string gives an empty vector.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A trailing newline produces a final empty piece: "a\nb\n" gives "a", "b", "". Empty input gives
// one empty line.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Base-10 unsigned 64-bit; anything else (sign, blanks, overflow) is 0.
uint64_t parseUint(std::string_view s) {
  // The whole string must be consumed, so "12 kB" or " 12" gives 0.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// from_chars accepts "inf" and "nan", and isfinite rejects them.
double parseFloat(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A non-finite value could not be sent as JSON at all.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

std::string join(const std::string& root, std::string_view rel) {
  return root + "/" + std::string(rel);
}

}  // namespace

// Reads in 4096-byte chunks until end of file or until max_bytes is reached. The last chunk is cut
// to the remaining room: with max_bytes 10, a 4096-byte read keeps 10 bytes and the loop stops. A
// read error part way through discards everything read so far.
std::optional<std::string> readWholeFile(const std::string& path, size_t max_bytes) {
  ScopedFd fd(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < max_bytes) {
    ssize_t n = ReadRetry(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, std::min(static_cast<size_t>(n), max_bytes - out.size()));
  }
  return out;
}

double readLoad(const std::string& proc_root) {
  auto text = readWholeFile(join(proc_root, "loadavg"));
  if (!text) return 0;
  auto f = fields(*text);
  if (f.empty()) return 0;
  // The first field of loadavg is the one-minute average.
  return parseFloat(f[0]);
}

std::pair<uint64_t, uint64_t> readMem(const std::string& proc_root) {
  auto text = readWholeFile(join(proc_root, "meminfo"));
  if (!text) return {0, 0};
  uint64_t total = 0, free = 0, buffers = 0, cached = 0;
  for (std::string_view line : lines(*text)) {
    auto f = fields(line);
    if (f.size() < 2) continue;
    std::string_view key = f[0];
    if (key.ends_with(':')) key.remove_suffix(1);
    // The file gives kB; unsigned arithmetic wraps like the kernel's counters.
    uint64_t value = parseUint(f[1]) * 1024;
    if (key == "MemTotal") {
      total = value;
    } else if (key == "MemFree") {
      free = value;
    } else if (key == "Buffers") {
      buffers = value;
    } else if (key == "Cached") {
      cached = value;
    }
  }
  uint64_t reclaimable = free + buffers + cached;
  // Used is total minus free, buffers and cached, or 0 when those reach the total. For example,
  // total 8 GiB with free 2, buffers 1 and cached 3 gives used 2 GiB.
  uint64_t used = reclaimable < total ? total - free - buffers - cached : 0;
  return {total, used};
}

std::pair<uint64_t, uint64_t> readDisk(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return {0, 0};
  return diskUsage(st.f_blocks, st.f_bavail, static_cast<uint64_t>(st.f_bsize));
}

// Example: 1000 blocks, 300 available and 4096-byte blocks give total 4096000 and used 2867200. If
// available is at least blocks, used is 0.
std::pair<uint64_t, uint64_t> diskUsage(uint64_t blocks, uint64_t available, uint64_t block_size) {
  uint64_t total = blocks * block_size;
  uint64_t used = available * block_size < total ? block_size * (blocks - available) : 0;
  return {total, used};
}

std::pair<uint64_t, uint64_t> readNet(const std::string& proc_root) {
  auto text = readWholeFile(join(proc_root, "net/dev"));
  if (!text) return {0, 0};
  uint64_t rx = 0, tx = 0;
  for (std::string_view line : lines(*text)) {
    size_t colon = line.find(':');
    // Lines without a colon, or with fewer than 16 counters, are skipped.
    if (colon == std::string_view::npos) continue;
    // The loopback interface "lo" is excluded from the totals.
    if (TrimSpace(line.substr(0, colon)) == "lo") continue;
    auto f = fields(line.substr(colon + 1));
    if (f.size() < 16) continue;
    rx += parseUint(f[0]);
    // Each line has eight receive columns and then the transmit columns, so f[0] is bytes received
    // and f[8] is bytes sent.
    tx += parseUint(f[8]);
  }
  return {rx, tx};
}

uint64_t readUptime(const std::string& proc_root) {
  auto text = readWholeFile(join(proc_root, "uptime"));
  if (!text) return 0;
  auto f = fields(*text);
  if (f.empty()) return 0;
  double v = parseFloat(f[0]);
  // Negative, NaN and out-of-range values have no whole-second meaning.
  if (!(v >= 0) || v >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(v);
}

uint64_t readUintFile(const std::string& path) {
  auto text = readWholeFile(path);
  if (!text) return 0;
  return parseUint(TrimSpace(*text));
}

std::pair<uint64_t, uint64_t> readTCPSegments(const std::string& proc_root) {
  auto text = readWholeFile(join(proc_root, "net/snmp"));
  if (!text) return {0, 0};
  auto ls = lines(*text);
  uint64_t retrans = 0, out = 0;
  // net/snmp pairs a header line with a value line, both starting with "Tcp:". Column j of the
  // header names column j of the values. If there are several pairs, the last one wins.
  for (size_t i = 0; i + 1 < ls.size(); ++i) {
    if (!ls[i].starts_with("Tcp:") || !ls[i + 1].starts_with("Tcp:")) continue;
    auto header = fields(ls[i]);
    auto values = fields(ls[i + 1]);
    for (size_t j = 0; j < header.size() && j < values.size(); ++j) {
      uint64_t v = parseUint(values[j]);
      if (header[j] == "OutSegs") {
        out = v;
      } else if (header[j] == "RetransSegs") {
        retrans = v;
      }
    }
  }
  return {retrans, out};
}

std::optional<CPUTimes> readCPUTimes(const std::string& proc_root) {
  auto text = readWholeFile(join(proc_root, "stat"));
  if (!text) return std::nullopt;
  for (std::string_view line : lines(*text)) {
    auto f = fields(line);
    // Only the aggregate "cpu" line is used, not "cpu0" and the rest.
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal; guest time is already
    // part of user time, so later columns are left out.
    if (f.size() < 5) return std::nullopt;
    uint64_t vals[8] = {};
    // Counters missing after idle stay 0. A non-numeric value among the first eight rejects the
    // whole sample.
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), v);
      if (ec != std::errc() || p != f[i].data() + f[i].size()) return std::nullopt;
      vals[i - 1] = v;
    }
    CPUTimes t;
    for (uint64_t v : vals) t.total += v;
    // Idle plus iowait counts as not busy. For example, 100 0 50 800 50 gives total 1000 and busy
    // 150.
    uint64_t idle = vals[3] + vals[4];
    t.busy = t.total >= idle ? t.total - idle : 0;
    return t;
  }
  return std::nullopt;
}

double cpuPercent(const CPUTimes& prev, const CPUTimes& cur) {
  // If total has not grown or busy went backwards, the result is 0. This also rules out division
  // by zero.
  if (cur.total <= prev.total || cur.busy < prev.busy) return 0;
  double busy = static_cast<double>(cur.busy - prev.busy);
  double total = static_cast<double>(cur.total - prev.total);
  // Example: from busy 150 of 1000 to busy 250 of 1400 gives 100/400, which is 25 percent.
  double pct = 100.0 * busy / total;
  return pct > 100.0 ? 100.0 : pct;
}

uint64_t readSelfRSS(const std::string& proc_root) {
  auto text = readWholeFile(join(proc_root, "self/status"));
  if (!text) return 0;
  for (std::string_view line : lines(*text)) {
    if (!line.starts_with("VmRSS:")) continue;
    auto f = fields(line.substr(6));
    if (f.size() != 2 || f[1] != "kB") return 0;
    uint64_t kib = parseUint(f[0]);
    // A count whose bytes would overflow 64 bits gives 0.
    return kib > UINT64_MAX / 1024 ? 0 : kib * 1024;
  }
  return 0;
}

NodeMetrics MetricsCollector::CollectMetrics(int64_t forwarding_rule_count) {
  const std::string& proc = paths_.proc_root;
  NodeMetrics m;
  m.load1 = readLoad(proc);
  // A failed CPU read leaves prev_cpu_ unchanged and cpu_percent at its default. The next good
  // sample is then compared with the older one.
  if (auto cpu = readCPUTimes(proc)) {
    // The first successful sample is only stored, so cpu_percent stays 0 on that call.
    if (prev_cpu_) m.cpu_percent = cpuPercent(*prev_cpu_, *cpu);
    prev_cpu_ = *cpu;
  }
  std::tie(m.memory_total, m.memory_used) = readMem(proc);
  std::tie(m.disk_total, m.disk_used) = readDisk(paths_.disk_path);
  std::tie(m.net_in, m.net_out) = readNet(proc);
  m.uptime = readUptime(proc);
  m.conntrack_count = readUintFile(join(proc, "sys/net/netfilter/nf_conntrack_count"));
  m.conntrack_max = readUintFile(join(proc, "sys/net/netfilter/nf_conntrack_max"));
  std::tie(m.tcp_retrans_segments, m.tcp_out_segments) = readTCPSegments(proc);
  m.forwarding_rule_count = forwarding_rule_count;
  m.agent_rss = readSelfRSS(proc);
  return m;
}

}  // namespace fm::agent
