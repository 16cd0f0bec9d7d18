// Random sources for tests: a counting source with a known byte stream and a
// source that fails.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "common/crypto.h"

namespace fm::testing {

// Yields the bytes start, start+1, ... (mod 256). After fail_after bytes have
// been handed out, every request fails.
class CountingRandom : public RandomSource {
 public:
  explicit CountingRandom(uint8_t start = 0, size_t fail_after = SIZE_MAX)
      : next_(start), left_(fail_after) {}
  Status Fill(std::span<uint8_t> out) override {
    std::lock_guard lock(mu_);
    if (out.size() > left_) return Fail("counting random: exhausted");
    left_ -= out.size();
    for (auto& b : out) b = next_++;
    return {};
  }

 private:
  std::mutex mu_;
  uint8_t next_;
  size_t left_;
};

class FailingRandom : public RandomSource {
 public:
  Status Fill(std::span<uint8_t>) override { return Fail("entropy source unavailable"); }
};

}  // namespace fm::testing
