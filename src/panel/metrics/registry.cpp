/*
 * Implements the labelled counter and histogram families and the registry that writes them.
 * Updates copy the label values into an owned key and change the family's map under its own mutex;
 * Write then turns each stored key back into labels and emits the series in the map's sorted key
 * order. Registry::Write holds the registry lock while each collector takes its own family lock,
 * always in that order.
 */
#include "panel/metrics/registry.h"

#include <algorithm>
#include <cmath>

namespace fm::panel::metrics {

namespace {

// Copies each view into an owned string, so the map key does not depend on the caller's buffers
// once the call returns.
std::vector<std::string> keyOf(std::initializer_list<std::string_view> values) {
  std::vector<std::string> key;
  key.reserve(values.size());
  for (auto v : values) key.emplace_back(v);
  return key;
}

std::vector<Label> labelsOf(const std::vector<std::string>& names,
                            const std::vector<std::string>& values) {
  std::vector<Label> labels;
  labels.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) labels.push_back(Label{names[i], values[i]});
  return labels;
}

}  // namespace

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {}

void CounterVec::Add(std::initializer_list<std::string_view> values, uint64_t n) {
  // Checked before taking the lock: a tuple of the wrong length never creates a series.
  if (values.size() != label_names_.size()) return;
  auto key = keyOf(values);
  std::lock_guard lock(mu_);
  values_[std::move(key)] += n;
}

uint64_t CounterVec::Value(std::initializer_list<std::string_view> values) const {
  auto key = keyOf(values);
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? 0 : it->second;
}

void CounterVec::Write(ExpositionWriter& w) const {
  // When Family refuses the name, for example because a family of that name was already written in
  // this scrape, none of this family's samples are written.
  if (!w.Family(name_, help_, MetricType::Counter)) return;
  std::lock_guard lock(mu_);
  for (const auto& [key, v] : values_) {
    w.Sample("", labelsOf(label_names_, key), static_cast<double>(v));
  }
}

HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
                           std::vector<double> bounds)
    : name_(std::move(name)), help_(std::move(help)), label_names_(std::move(label_names)) {
  // For example, {1, 0.5, 1, +Inf} becomes {0.5, 1}; lower_bound in Observe needs this sorted,
  // duplicate-free order.
  std::erase_if(bounds, [](double b) { return std::isnan(b) || std::isinf(b); });
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  bounds_ = std::move(bounds);
}

void HistogramVec::Observe(std::initializer_list<std::string_view> values, double v) {
  if (values.size() != label_names_.size()) return;
  // The first bound not below v: "le" buckets hold observations <= bound.
  size_t idx = std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin();
  auto key = keyOf(values);
  std::lock_guard lock(mu_);
  Series& s = series_[std::move(key)];
  // Buckets are sized on a series' first observation, so each stored series has one bucket per
  // bound, as Write expects.
  if (s.buckets.empty()) s.buckets.assign(bounds_.size(), 0);
  if (idx < bounds_.size()) ++s.buckets[idx];
  s.sum += v;
  ++s.count;
}

uint64_t HistogramVec::Count(std::initializer_list<std::string_view> values) const {
  auto key = keyOf(values);
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  return it == series_.end() ? 0 : it->second.count;
}

void HistogramVec::Write(ExpositionWriter& w) const {
  if (!w.Family(name_, help_, MetricType::Histogram)) return;
  std::lock_guard lock(mu_);
  // Reused across series: each is overwritten in full. Per-bound counts {1, 0, 2} become
  // cumulative {1, 1, 3}.
  std::vector<uint64_t> cumulative(bounds_.size());
  for (const auto& [key, s] : series_) {
    uint64_t running = 0;
    for (size_t i = 0; i < bounds_.size(); ++i) {
      running += s.buckets[i];
      cumulative[i] = running;
    }
    w.Histogram(labelsOf(label_names_, key), bounds_, cumulative, s.sum, s.count);
  }
}

std::vector<double> LatencyBuckets() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

void Registry::Register(const Collector* c) {
  std::lock_guard lock(mu_);
  collectors_.push_back(c);
}

void Registry::Write(ExpositionWriter& w) const {
  std::lock_guard lock(mu_);
  for (const Collector* c : collectors_) c->Write(w);
}

}  // namespace fm::panel::metrics
