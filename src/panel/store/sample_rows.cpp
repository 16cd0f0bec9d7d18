#include "panel/store/sample_rows.h"

#include <charconv>
#include <cmath>

#include "panel/store/doc.h"
#include "panel/store/schema.h"

namespace fm::panel {
namespace {

constexpr char kMetric = 'M';
constexpr char kCounter = 'C';
constexpr char kTarget = 'T';

// Texts packed as they are: printable ASCII without the separator.
bool Plain(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == ',') return false;
  }
  return true;
}

template <class N>
void Num(std::string& out, N v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.push_back(',');
  out.append(buf, r.ptr);
}

void Start(std::string& out, char kind, const Time& at) {
  out.push_back(kind);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, at.Unix());
  out.append(buf, r.ptr);
  Num(out, at.Nanosecond());
  Num(out, at.Offset());
}

// Reads the fields of a packed row in order.
class Fields {
 public:
  Fields(std::string_view text, char kind) : text_(text) {
    ok_ = !text_.empty() && text_.front() == kind;
    if (ok_) text_.remove_prefix(1);
  }
  std::string_view Next() {
    if (!ok_ || done_) {
      ok_ = false;
      return {};
    }
    size_t comma = text_.find(',');
    std::string_view f = text_.substr(0, comma);
    if (comma == std::string_view::npos) {
      done_ = true;
    } else {
      text_.remove_prefix(comma + 1);
    }
    return f;
  }
  template <class N>
  void Read(N& v) {
    std::string_view f = Next();
    if (!ok_) return;
    auto r = std::from_chars(f.data(), f.data() + f.size(), v);
    if (r.ec != std::errc() || r.ptr != f.data() + f.size() || f.empty()) ok_ = false;
  }
  void ReadTime(Time& t) {
    int64_t sec = 0;
    int32_t nsec = 0, off = 0;
    Read(sec);
    Read(nsec);
    Read(off);
    if (nsec < 0 || nsec >= 1000000000) ok_ = false;
    if (ok_) t = Time::FromUnix(sec, nsec, off);
  }
  void ReadText(std::string& s) {
    std::string_view f = Next();
    if (ok_) s.assign(f);
  }
  // Whether every field was read well and none is left over.
  bool Finished() const { return ok_ && done_; }
  // Whether every field so far was read well and more follow.
  bool More() const { return ok_ && !done_; }

 private:
  std::string_view text_;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace

Result<std::string> SampleRow(std::string_view, const NodeMetricSample& s) {
  const NodeMetrics& m = s.metrics;
  if (!std::isfinite(m.load1) || !std::isfinite(m.cpu_percent)) return RowValue(s);
  std::string out;
  out.reserve(120);
  Start(out, kMetric, s.at);
  Num(out, m.load1);
  Num(out, m.cpu_percent);
  for (uint64_t v :
       {m.memory_total, m.memory_used, m.disk_total, m.disk_used, m.net_in, m.net_out, m.uptime,
        m.conntrack_count, m.conntrack_max, m.tcp_retrans_segments, m.tcp_out_segments}) {
    Num(out, v);
  }
  Num(out, m.forwarding_rule_count);
  return out;
}

Result<std::string> SampleRow(std::string_view key, const RuleCounterSample& s) {
  if (key.size() != s.rule_id.size() + 1 + s.protocol.size() || !key.starts_with(s.rule_id) ||
      key[s.rule_id.size()] != '|' || !key.ends_with(s.protocol)) {
    return RowValue(s);
  }
  std::string out;
  out.reserve(48);
  Start(out, kCounter, s.at);
  Num(out, s.packets);
  Num(out, s.bytes);
  return out;
}

Result<std::string> SampleRow(std::string_view key, const TargetIPSample& s) {
  if (key != s.rule_id || !Plain(s.target_ip) || !Plain(s.target_host)) return RowValue(s);
  std::string out;
  out.reserve(48 + s.target_ip.size() + s.target_host.size());
  Start(out, kTarget, s.resolved_at);
  out.push_back(',');
  out += s.target_ip;
  out.push_back(',');
  out += s.target_host;
  return out;
}

bool ReadPackedSample(std::string_view, std::string_view text, NodeMetricSample& out) {
  Fields f(text, kMetric);
  NodeMetrics& m = out.metrics;
  f.ReadTime(out.at);
  f.Read(m.load1);
  f.Read(m.cpu_percent);
  for (uint64_t* v : {&m.memory_total, &m.memory_used, &m.disk_total, &m.disk_used, &m.net_in,
                      &m.net_out, &m.uptime, &m.conntrack_count, &m.conntrack_max,
                      &m.tcp_retrans_segments, &m.tcp_out_segments}) {
    f.Read(*v);
  }
  f.Read(m.forwarding_rule_count);
  return f.Finished();
}

bool ReadPackedSample(std::string_view key, std::string_view text, RuleCounterSample& out) {
  Fields f(text, kCounter);
  f.ReadTime(out.at);
  f.Read(out.packets);
  f.Read(out.bytes);
  if (!f.Finished()) return false;
  const size_t bar = key.rfind('|');
  if (bar == std::string_view::npos) return false;
  out.rule_id.assign(key.substr(0, bar));
  out.protocol.assign(key.substr(bar + 1));
  return true;
}

bool ReadPackedSample(std::string_view key, std::string_view text, TargetIPSample& out) {
  Fields f(text, kTarget);
  f.ReadTime(out.resolved_at);
  f.ReadText(out.target_ip);
  f.ReadText(out.target_host);
  if (!f.Finished()) return false;
  out.rule_id.assign(key);
  return true;
}

std::optional<Time> PackedSampleTime(std::string_view text) {
  if (!IsPackedSample(text)) return std::nullopt;
  Fields f(text, text.front());
  Time t;
  f.ReadTime(t);
  // The time is never the last field.
  if (!f.More()) return std::nullopt;
  return t;
}

namespace {

template <class S>
std::optional<std::string> Repack(std::string_view key, std::string_view text) {
  S s;
  if (!json::Decode(text, s)) return std::nullopt;
  auto row = SampleRow(key, s);
  if (!row || !IsPackedSample(*row)) return std::nullopt;
  return std::move(*row);
}

}  // namespace

std::optional<std::string> RepackSampleRow(std::string_view table, std::string_view key,
                                           std::string_view text) {
  if (IsPackedSample(text)) return std::nullopt;
  if (table == schema::kMetricSamples) return Repack<NodeMetricSample>(key, text);
  if (table == schema::kCounterSamples) return Repack<RuleCounterSample>(key, text);
  if (table == schema::kTargetSamples) return Repack<TargetIPSample>(key, text);
  return std::nullopt;
}

}  // namespace fm::panel
