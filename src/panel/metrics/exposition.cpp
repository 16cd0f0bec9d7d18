/*
 * Builds one scrape's text in a single growing string: Family writes the HELP and TYPE header and
 * makes that name current, and each Sample appends one line under the current family. Every sample
 * line's name-and-labels prefix is remembered as an offset range into that same string, so a
 * repeated series is found and cut off without copying any text. Histogram expands one series into
 * its bucket, sum and count lines through Sample. Take hands over the text and resets all state
 * for the next scrape.
 */
#include "panel/metrics/exposition.h"

#include <charconv>
#include <cmath>
#include <functional>

namespace fm::panel::metrics {

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

void AppendEscapedHelp(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[32];
  std::to_chars_result r;
  // Whole numbers that a double holds exactly print without exponent or
  // fraction, as counters are expected to look.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value);
  }
  out.append(buf, r.ptr);
}

namespace {

bool nameChar(char c, bool first, bool colon_ok) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (c == ':') return colon_ok;
  return !first && c >= '0' && c <= '9';
}

bool validName(std::string_view name, bool colon_ok) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!nameChar(name[i], i == 0, colon_ok)) return false;
  }
  return true;
}

std::string_view typeText(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

bool ValidMetricName(std::string_view name) { return validName(name, true); }
bool ValidLabelName(std::string_view name) {
  // Names starting with "__" are reserved for Prometheus itself.
  return validName(name, false) && !name.starts_with("__");
}

// Hashes the text the span covers, reading through the pointer to out_ on every call, so stored
// offsets stay valid when out_ reallocates as it grows.
size_t ExpositionWriter::SpanHash::operator()(const Span& s) const {
  return std::hash<std::string_view>()(std::string_view(*text).substr(s.begin, s.length));
}

bool ExpositionWriter::SpanEq::operator()(const Span& a, const Span& b) const {
  std::string_view t(*text);
  return t.substr(a.begin, a.length) == t.substr(b.begin, b.length);
}

// Both functors hold the address of out_, which is why the writer cannot be copied: a copy's set
// would still read the original's text.
ExpositionWriter::ExpositionWriter() : series_(0, SpanHash{&out_}, SpanEq{&out_}) {}

bool ExpositionWriter::Family(std::string_view name, std::string_view help, MetricType type) {
  // Cleared before validation, so a refused Family leaves no family open and the following Sample
  // calls fail until a Family call succeeds.
  family_.clear();
  // The name is recorded only after it validates; a name seen before in this scrape is refused
  // even with a different type.
  if (!ValidMetricName(name) || !families_.emplace(name).second) return false;
  family_ = name;
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  AppendEscapedHelp(out_, help);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += typeText(type);
  out_ += '\n';
  return true;
}

bool ExpositionWriter::Sample(std::string_view suffix, std::initializer_list<Label> labels,
                              double value) {
  return Sample(suffix, labels.begin(), labels.size(), value);
}

bool ExpositionWriter::Sample(std::string_view suffix, const std::vector<Label>& labels,
                              double value) {
  return Sample(suffix, labels.data(), labels.size(), value);
}

bool ExpositionWriter::Sample(std::string_view suffix, const Label* labels, size_t count,
                              double value) {
  if (family_.empty()) return false;
  for (size_t i = 0; i < count; ++i) {
    if (!ValidLabelName(labels[i].name)) return false;
    // A label name given twice would make an invalid line.
    for (size_t j = 0; j < i; ++j) {
      if (labels[j].name == labels[i].name) return false;
    }
  }
  // The key is the text from here to the end of the label block, before the value: for example,
  // requests_total{route="/a",code="200"} written twice keeps the first line, and the second is
  // cut back to this offset and counted in duplicates_.
  const size_t begin = out_.size();
  out_ += family_;
  out_ += suffix;
  if (count > 0) {
    out_ += '{';
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out_ += ',';
      out_ += labels[i].name;
      out_ += "=\"";
      AppendEscapedLabelValue(out_, labels[i].value);
      out_ += '"';
    }
    out_ += '}';
  }
  // Label order is part of the key: the code writes each family's labels in
  // one fixed order, so the same set always has the same text.
  if (!series_.insert(Span{begin, out_.size() - begin}).second) {
    out_.resize(begin);
    ++duplicates_;
    return false;
  }
  out_ += ' ';
  AppendValue(out_, value);
  out_ += '\n';
  return true;
}

void ExpositionWriter::Histogram(const std::vector<Label>& labels,
                                 const std::vector<double>& bounds,
                                 const std::vector<uint64_t>& cumulative_counts, double sum,
                                 uint64_t count) {
  // A caller label named le makes every bucket Sample fail the duplicate-name check.
  std::vector<Label> with_le = labels;
  with_le.push_back(Label{"le", ""});
  std::string le;
  // Only pairs present in both vectors are written. For example, bounds {0.1, 1}, cumulative
  // counts {2, 5} and count 7 give le="0.1" 2, le="1" 5, le="+Inf" 7.
  for (size_t i = 0; i < bounds.size() && i < cumulative_counts.size(); ++i) {
    if (std::isinf(bounds[i])) continue;  // +Inf is written below, once
    le.clear();
    AppendValue(le, bounds[i]);
    with_le.back().value = le;
    Sample("_bucket", with_le, static_cast<double>(cumulative_counts[i]));
  }
  with_le.back().value = "+Inf";
  Sample("_bucket", with_le, static_cast<double>(count));
  Sample("_sum", labels, sum);
  Sample("_count", labels, static_cast<double>(count));
}

std::string ExpositionWriter::Take() {
  // Cleared before out_ is moved away, because the stored spans are offsets into that text; out_
  // is then cleared so the writer starts empty whatever the moved-from string holds.
  series_.clear();
  families_.clear();
  family_.clear();
  std::string out = std::move(out_);
  out_.clear();
  return out;
}

}  // namespace fm::panel::metrics
