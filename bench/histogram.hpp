#pragma once
// Latency histogram with log-linear buckets: exact below 128 ns, then 64
// buckets per power of two (under 1.6 % error), merged by adding counts.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

class Histogram {
 public:
  void record(uint64_t ns) {
    ++counts_[indexOf(ns)];
    ++total_;
    max_ = std::max(max_, ns);
  }

  void merge(const Histogram& other) {
    for (size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
  }

  void reset() { *this = Histogram{}; }

  uint64_t count() const { return total_; }
  uint64_t max() const { return max_; }

  // The value at quantile q (0..1), the middle of its bucket; 0 when empty.
  uint64_t quantile(double q) const {
    if (total_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total_) + 0.5);
    rank = std::clamp<uint64_t>(rank, 1, total_);
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(middleOf(i), max_);
    }
    return max_;
  }

 private:
  static constexpr size_t kBuckets = 64 * 58 + 64;

  static size_t indexOf(uint64_t v) {
    if (v < 128) return static_cast<size_t>(v);
    unsigned shift = static_cast<unsigned>(std::bit_width(v)) - 7;  // v >> shift lies in [64, 128)
    return 64 * shift + static_cast<size_t>(v >> shift);
  }

  static uint64_t middleOf(size_t i) {
    if (i < 128) return i;
    unsigned shift = static_cast<unsigned>(i / 64 - 1);
    uint64_t low = static_cast<uint64_t>(i % 64 + 64) << shift;
    return low + (uint64_t{1} << shift) / 2;
  }

  std::array<uint64_t, kBuckets> counts_{};
  uint64_t total_ = 0;
  uint64_t max_ = 0;
};
