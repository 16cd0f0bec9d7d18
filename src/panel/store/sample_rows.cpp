/*
 * Turns node metric, rule counter and target IP samples into row values and back. SampleRow writes
 * a binary form through putTime, putU, putS and putF. TextSampleRow writes the older
 * comma-separated text form. Both fall back to RowValue when the key does not fit the sample or a
 * fraction is not finite. Readers look at the first byte: 0x01 to 0x03 goes to the Bytes reader,
 * and anything else goes through readText to the Fields reader. Both readers clear an ok flag on
 * the first bad field and make later reads do nothing or yield zero, so callers check once at the
 * end. The order of fields in writers and readers must stay the same, or stored rows read wrong.
 */
#include "panel/store/sample_rows.h"

#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>

#include "panel/store/doc.h"
#include "panel/store/schema.h"

namespace fm::panel {
namespace {

// Kind letters that open a text row. None is '{', so IsPackedSample tells them from JSON, and none
// is a byte from 0x01 to 0x03, so isBinary tells them from the binary form.
constexpr char kMetric = 'M';
constexpr char kCounter = 'C';
constexpr char kTarget = 'T';

// Texts packed as they are: printable ASCII without the separator.
bool Plain(std::string_view s) {
  // The reader splits on every comma, so a comma inside a text would shift every later field;
  // TextSampleRow sends such a sample to RowValue instead.
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == ',') return false;
  }
  return true;
}

// Appends a comma, then the shortest decimal form that to_chars gives for v; for a double,
// from_chars reads that form back to the same value. 32 bytes hold any 64-bit integer (at most 20
// digits) and any shortest double.
template <class N>
void Num(std::string& out, N v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.push_back(',');
  out.append(buf, r.ptr);
}

// The seconds follow the kind letter with no comma, so after the letter is stripped the first
// field is the seconds; for example, a counter at 1700000000 s, 5000 ns and offset 0 starts
// "C1700000000,5000,0".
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
  // A text that does not start with kind leaves ok_ false, so every later read fails and Finished
  // returns false.
  Fields(std::string_view text, char kind) : text_(text) {
    ok_ = !text_.empty() && text_.front() == kind;
    if (ok_) text_.remove_prefix(1);
  }
  // Returns the text up to the next comma; the last field has no comma after it and sets done_.
  // Asking for a field after done_ clears ok_, which is how a row with too few fields fails, while
  // the done_ check in Finished catches a row with too many.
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
  // Rejects an empty field, an unparsed tail such as "12x", and values out of N's range; "-1"
  // fails for an unsigned N.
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
    // Nanoseconds must lie in 0 to 999999999. t is assigned only when all three fields parsed, so
    // a failure leaves it as it was.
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

// key is not checked for metric rows. The eleven unsigned fields go in a fixed order that the list
// in readText and the list in ReadPackedSample repeat; reordering any of the three lists misreads
// stored rows.
Result<std::string> TextSampleRow(std::string_view, const NodeMetricSample& s) {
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

// Packs only when key is exactly rule_id, '|', protocol; for example, rule "rul_a" with "tcp"
// needs the key "rul_a|tcp". The reader rebuilds both texts from the key alone, so a row under any
// other key keeps RowValue's form.
Result<std::string> TextSampleRow(std::string_view key, const RuleCounterSample& s) {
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

// key must equal rule_id because the reader takes rule_id from the key. The host is the last
// field, so no comma follows it.
Result<std::string> TextSampleRow(std::string_view key, const TargetIPSample& s) {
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

namespace {

// The text form of version 3 files.
bool readText(std::string_view, std::string_view text, NodeMetricSample& out) {
  // A Read after a failure does nothing, so one Finished check at the end covers every field.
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

bool readText(std::string_view key, std::string_view text, RuleCounterSample& out) {
  Fields f(text, kCounter);
  f.ReadTime(out.at);
  f.Read(out.packets);
  f.Read(out.bytes);
  if (!f.Finished()) return false;
  // Splits at the last '|', the shape of key that the writer requires.
  const size_t bar = key.rfind('|');
  if (bar == std::string_view::npos) return false;
  out.rule_id.assign(key.substr(0, bar));
  out.protocol.assign(key.substr(bar + 1));
  return true;
}

bool readText(std::string_view key, std::string_view text, TargetIPSample& out) {
  Fields f(text, kTarget);
  f.ReadTime(out.resolved_at);
  f.ReadText(out.target_ip);
  f.ReadText(out.target_host);
  if (!f.Finished()) return false;
  out.rule_id.assign(key);
  return true;
}

// ---- the binary form
//
// A kind byte (below any printable character, so that neither JSON nor the
// text form starts with it), the time as zigzag varints of seconds and
// offset around a plain varint of nanoseconds, then the sample's numbers as
// varints (whole numbers) or eight little-endian bytes (fractions), and
// texts as a varint length and their bytes (the last text without one).
constexpr char kBinMetric = '\x01';
constexpr char kBinCounter = '\x02';
constexpr char kBinTarget = '\x03';

// IsPackedSample counts these bytes as packed too, since none is '{'; this narrower test decides
// which reader runs.
bool isBinary(std::string_view text) {
  return !text.empty() &&
         (text.front() == kBinMetric || text.front() == kBinCounter || text.front() == kBinTarget);
}

// Seven bits per byte, low bits first, with the top bit set while more bytes follow; 300 becomes
// 0xAC 0x02, and any value below 128 takes one byte.
void putU(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// Zigzag maps small values of either sign to small unsigned ones (0→0, -1→1, 1→2). An offset of
// -3600 becomes 7199, which takes two bytes instead of ten.
void putS(std::string& out, int64_t v) {
  putU(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
// Writes the raw IEEE bits low byte first, so the value reads back exactly whatever the host's
// byte order.
void putF(std::string& out, double v) {
  const auto bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}
void putTime(std::string& out, char kind, const Time& at) {
  out.push_back(kind);
  putS(out, at.Unix());
  putU(out, static_cast<uint64_t>(at.Nanosecond()));
  putS(out, at.Offset());
}

// Reads the fields of a binary row in order.
class Bytes {
 public:
  Bytes(std::string_view text, char kind) : text_(text) {
    ok_ = !text_.empty() && text_.front() == kind;
    if (ok_) text_.remove_prefix(1);
  }
  // Accepts at most ten bytes (shifts 0 through 63). Running out of text or a longer run clears
  // ok_ and yields 0.
  uint64_t U() {
    uint64_t v = 0;
    for (int shift = 0; ok_; shift += 7) {
      if (text_.empty() || shift > 63) {
        ok_ = false;
        break;
      }
      const auto b = static_cast<unsigned char>(text_.front());
      text_.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    return 0;
  }
  // Undoes putS: 7199 gives 3599 xor -1, which is -3600.
  int64_t S() {
    const uint64_t u = U();
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }
  double F() {
    if (!ok_ || text_.size() < 8) {
      ok_ = false;
      return 0;
    }
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      bits |= static_cast<uint64_t>(static_cast<unsigned char>(text_[static_cast<size_t>(i)]))
              << (8 * i);
    }
    text_.remove_prefix(8);
    return std::bit_cast<double>(bits);
  }
  void ReadTime(Time& t) {
    const int64_t sec = S();
    const uint64_t nsec = U();
    const int64_t off = S();
    // The offset must fit the int32 that FromUnix takes here, and nanoseconds must stay under one
    // second.
    if (nsec >= 1000000000 || off < INT32_MIN || off > INT32_MAX) ok_ = false;
    if (ok_) t = Time::FromUnix(sec, static_cast<int32_t>(nsec), static_cast<int32_t>(off));
  }
  // A length larger than what remains fails instead of reading past the row.
  void Text(std::string& s) {
    const uint64_t n = U();
    if (!ok_ || n > text_.size()) {
      ok_ = false;
      return;
    }
    s.assign(text_.substr(0, n));
    text_.remove_prefix(n);
  }
  // The row's last text has no length; it takes all remaining bytes, so Finished holds right after
  // it.
  void Rest(std::string& s) {
    if (!ok_) return;
    s.assign(text_);
    text_ = {};
  }
  bool Finished() const { return ok_ && text_.empty(); }
  bool ok() const { return ok_; }

 private:
  std::string_view text_;
  bool ok_ = false;
};

}  // namespace

Result<std::string> SampleRow(std::string_view, const NodeMetricSample& s) {
  const NodeMetrics& m = s.metrics;
  // Same fallback as the text form for a non-finite load1 or cpu_percent; forwarding_rule_count
  // goes through the zigzag pair, putS here and S on reading.
  if (!std::isfinite(m.load1) || !std::isfinite(m.cpu_percent)) return RowValue(s);
  std::string out;
  out.reserve(96);
  putTime(out, kBinMetric, s.at);
  putF(out, m.load1);
  putF(out, m.cpu_percent);
  for (uint64_t v :
       {m.memory_total, m.memory_used, m.disk_total, m.disk_used, m.net_in, m.net_out, m.uptime,
        m.conntrack_count, m.conntrack_max, m.tcp_retrans_segments, m.tcp_out_segments}) {
    putU(out, v);
  }
  putS(out, m.forwarding_rule_count);
  return out;
}

Result<std::string> SampleRow(std::string_view key, const RuleCounterSample& s) {
  if (key.size() != s.rule_id.size() + 1 + s.protocol.size() || !key.starts_with(s.rule_id) ||
      key[s.rule_id.size()] != '|' || !key.ends_with(s.protocol)) {
    return RowValue(s);
  }
  std::string out;
  out.reserve(32);
  putTime(out, kBinCounter, s.at);
  putU(out, s.packets);
  putU(out, s.bytes);
  return out;
}

// There is no Plain check here: the length before the ip marks where the host begins, so either
// text may hold any bytes.
Result<std::string> SampleRow(std::string_view key, const TargetIPSample& s) {
  if (key != s.rule_id) return RowValue(s);
  std::string out;
  out.reserve(24 + s.target_ip.size() + s.target_host.size());
  putTime(out, kBinTarget, s.resolved_at);
  putU(out, s.target_ip.size());
  out += s.target_ip;
  out += s.target_host;
  return out;
}

bool ReadPackedSample(std::string_view key, std::string_view text, NodeMetricSample& out) {
  if (!isBinary(text)) return readText(key, text, out);
  // The kind byte must be kBinMetric; a binary row of another kind fails in the Bytes constructor,
  // and the function returns false.
  Bytes b(text, kBinMetric);
  NodeMetrics& m = out.metrics;
  b.ReadTime(out.at);
  m.load1 = b.F();
  m.cpu_percent = b.F();
  for (uint64_t* v : {&m.memory_total, &m.memory_used, &m.disk_total, &m.disk_used, &m.net_in,
                      &m.net_out, &m.uptime, &m.conntrack_count, &m.conntrack_max,
                      &m.tcp_retrans_segments, &m.tcp_out_segments}) {
    *v = b.U();
  }
  m.forwarding_rule_count = b.S();
  return b.Finished();
}

bool ReadPackedSample(std::string_view key, std::string_view text, RuleCounterSample& out) {
  if (!isBinary(text)) return readText(key, text, out);
  Bytes b(text, kBinCounter);
  b.ReadTime(out.at);
  out.packets = b.U();
  out.bytes = b.U();
  if (!b.Finished()) return false;
  const size_t bar = key.rfind('|');
  if (bar == std::string_view::npos) return false;
  out.rule_id.assign(key.substr(0, bar));
  out.protocol.assign(key.substr(bar + 1));
  return true;
}

bool ReadPackedSample(std::string_view key, std::string_view text, TargetIPSample& out) {
  if (!isBinary(text)) return readText(key, text, out);
  Bytes b(text, kBinTarget);
  b.ReadTime(out.resolved_at);
  b.Text(out.target_ip);
  b.Rest(out.target_host);
  if (!b.Finished()) return false;
  out.rule_id.assign(key);
  return true;
}

std::optional<Time> PackedSampleTime(std::string_view text) {
  if (!IsPackedSample(text)) return std::nullopt;
  Time t;
  if (isBinary(text)) {
    // The kind is taken from the row itself, so any of the three binary kinds passes, since only
    // the leading time is read.
    Bytes b(text, text.front());
    b.ReadTime(t);
    if (!b.ok()) return std::nullopt;
    return t;
  }
  // Again the letter comes from the row, so any first character other than '{' passes the
  // constructor.
  Fields f(text, text.front());
  f.ReadTime(t);
  // The time is never the last field.
  if (!f.More()) return std::nullopt;
  return t;
}

bool IsBinarySample(std::string_view text) { return isBinary(text); }

namespace {

template <class S>
std::optional<std::string> Repack(std::string_view key, std::string_view text) {
  S s;
  if (IsPackedSample(text)) {
    if (!ReadPackedSample(key, text, s)) return std::nullopt;
  } else if (!json::Decode(text, s)) {
    return std::nullopt;
  }
  auto row = SampleRow(key, s);
  // nullopt when SampleRow fell back to RowValue (a key that does not fit the sample, or a
  // non-finite number), so such rows stay as stored.
  if (!row || !isBinary(*row)) return std::nullopt;
  return std::move(*row);
}

}  // namespace

std::optional<std::string> RepackSampleRow(std::string_view table, std::string_view key,
                                           std::string_view text) {
  // Binary rows are skipped first; the table name then picks the sample type, and rows of any
  // other table are never repacked.
  if (isBinary(text)) return std::nullopt;
  if (table == schema::kMetricSamples) return Repack<NodeMetricSample>(key, text);
  if (table == schema::kCounterSamples) return Repack<RuleCounterSample>(key, text);
  if (table == schema::kTargetSamples) return Repack<TargetIPSample>(key, text);
  return std::nullopt;
}

}  // namespace fm::panel
