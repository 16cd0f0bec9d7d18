// Process metrics: labelled counters and histograms that code updates as
// things happen, and a registry that writes them all in one scrape. Every
// type here is thread-safe; updates take a short per-family lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "panel/metrics/exposition.h"

namespace fm::panel::metrics {

// Anything the registry can write: one family.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Write(ExpositionWriter& w) const = 0;
};

// A family of monotonically increasing counters, one per label-value tuple.
// Label values are given in the order of the label names.
class CounterVec : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names);
  // Adds n to the series of values; a tuple of the wrong length is ignored.
  void Add(std::initializer_list<std::string_view> values, uint64_t n = 1);
  // The current value of a series (0 when never added to).
  uint64_t Value(std::initializer_list<std::string_view> values) const;
  void Write(ExpositionWriter& w) const override;

 private:
  std::string name_, help_;
  std::vector<std::string> label_names_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, uint64_t> values_;
};

// A family of histograms with fixed upper bounds (seconds for latencies).
class HistogramVec : public Collector {
 public:
  // bounds are sorted and deduplicated; +Inf and NaN bounds are dropped
  // (every histogram ends with its +Inf bucket anyway).
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> bounds);
  void Observe(std::initializer_list<std::string_view> values, double v);
  // Observations of a series so far (0 when none).
  uint64_t Count(std::initializer_list<std::string_view> values) const;
  const std::vector<double>& bounds() const { return bounds_; }
  void Write(ExpositionWriter& w) const override;

 private:
  struct Series {
    std::vector<uint64_t> buckets;  // per bound, not cumulative
    double sum = 0;
    uint64_t count = 0;
  };
  std::string name_, help_;
  std::vector<std::string> label_names_;
  std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Series> series_;
};

// Latency bounds in seconds, 0.5 ms to 10 s.
std::vector<double> LatencyBuckets();

// Collectors in registration order. Register before the first scrape; a
// collector must outlive the registry.
class Registry {
 public:
  void Register(const Collector* c);
  void Write(ExpositionWriter& w) const;

 private:
  mutable std::mutex mu_;
  std::vector<const Collector*> collectors_;
};

}  // namespace fm::panel::metrics
