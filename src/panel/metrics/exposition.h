// Writer of the Prometheus text exposition format, version 0.0.4: one
// "# HELP" and one "# TYPE" line per metric family, then its samples. Label
// values and help texts are escaped as the format requires. The writer
// refuses a family name it has written before and drops a sample whose
// series (name and label set) it has written before, so a scrape never shows
// the same series twice. Not thread-safe; one writer per scrape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fm::panel::metrics {

// The content type of a scrape reply in this format.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge, Histogram };

// One label: name (a fixed identifier chosen by the code) and value (any
// text; escaped on output).
struct Label {
  std::string_view name;
  std::string_view value;
};

// Label value escaping: backslash, double quote and line feed become \\, \"
// and \n; every other byte is kept.
void AppendEscapedLabelValue(std::string& out, std::string_view value);
// Help text escaping: backslash and line feed become \\ and \n.
void AppendEscapedHelp(std::string& out, std::string_view help);
// A sample value: integers without a fraction, other numbers in the
// shortest form that reads back exactly, and "+Inf", "-Inf", "NaN".
void AppendValue(std::string& out, double value);
// Whether name is a valid metric or label name ([a-zA-Z_:][a-zA-Z0-9_:]*;
// label names may not contain ':').
bool ValidMetricName(std::string_view name);
bool ValidLabelName(std::string_view name);

class ExpositionWriter {
 public:
  ExpositionWriter();
  ExpositionWriter(const ExpositionWriter&) = delete;
  ExpositionWriter& operator=(const ExpositionWriter&) = delete;

  // Starts a family: writes its HELP and TYPE lines. Returns false (and
  // writes nothing; the family's samples are then dropped until the next
  // Family call) when the name is invalid or was started before.
  bool Family(std::string_view name, std::string_view help, MetricType type);

  // One sample of the current family. suffix is appended to the family name
  // ("" for counters and gauges; "_bucket", "_sum", "_count" for
  // histograms). Returns false when the sample was dropped: no family open,
  // an invalid label name, or a series already written.
  bool Sample(std::string_view suffix, std::initializer_list<Label> labels, double value);
  bool Sample(std::string_view suffix, const std::vector<Label>& labels, double value);
  bool Sample(std::string_view suffix, const Label* labels, size_t count, double value);

  // A whole histogram series of the current family: cumulative bucket counts
  // for the upper bounds (ascending; a "+Inf" bucket holding count is
  // always added last), then _sum and _count. bucket_counts[i] is the number
  // of observations <= bounds[i] (cumulative).
  void Histogram(const std::vector<Label>& labels, const std::vector<double>& bounds,
                 const std::vector<uint64_t>& cumulative_counts, double sum, uint64_t count);

  // Samples dropped because their series was already written.
  size_t duplicates() const { return duplicates_; }
  size_t size() const { return out_.size(); }
  // Reserves room for the expected output size and number of series.
  void Reserve(size_t bytes, size_t series = 0) {
    out_.reserve(bytes);
    series_.reserve(series);
  }
  // The text written so far; the writer is empty afterwards.
  std::string Take();

 private:
  // A series key is a span of out_ (the sample line up to its value), so
  // checking for duplicates copies nothing.
  struct Span {
    size_t begin;
    size_t length;
  };
  struct SpanHash {
    const std::string* text;
    size_t operator()(const Span& s) const;
  };
  struct SpanEq {
    const std::string* text;
    bool operator()(const Span& a, const Span& b) const;
  };

  std::string out_;
  std::string family_;  // the open family's name; empty when none
  std::unordered_set<std::string> families_;
  std::unordered_set<Span, SpanHash, SpanEq> series_;
  size_t duplicates_ = 0;
};

}  // namespace fm::panel::metrics
