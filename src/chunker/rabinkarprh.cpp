#include "chunker/rabinkarprh.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "vclient/error.hpp"

namespace vclient::chunker {

namespace {

// SplitMix64: a small, well-mixed generator; the seed fully decides the byte table.
std::uint64_t split_mix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

void check_prepend(std::int64_t prepend_bytes) {
  if (prepend_bytes < 0) {
    throw ValueError("rabinkarprh: prepend_bytes: " + std::to_string(prepend_bytes) +
                     " is negative");
  }
}

}  // namespace

GearWindow::GearWindow(std::int64_t window_size, std::uint64_t seed) : window_size_(window_size) {
  if (window_size < 1 || window_size > 64) {
    throw ValueError("rabinkarprh: window size " + std::to_string(window_size) +
                     " is outside 1..64");
  }
  const int unused_bits = static_cast<int>(64 - window_size);
  std::uint64_t state = seed;
  // A window full of byte c holds the word G[c] * (2^w - 1) = -G[c] (mod 2^64, in the top
  // w bits). Setting the top bit of that value gives it a score of at least 0.5, so runs
  // of one byte value never pass the test of any threshold up to 0.5.
  constexpr std::uint64_t top = std::uint64_t{1} << 63;
  for (auto& g : gear_) {
    const std::uint64_t drawn = split_mix(state) << unused_bits;
    const std::uint64_t run_hash = (0 - drawn) | top;
    g = 0 - run_hash;
  }
}

std::uint64_t GearWindow::limit_for(double threshold) {
  if (!(threshold >= 0.0 && threshold <= 1.0)) {
    throw ValueError("rabinkarprh: threshold " + std::to_string(threshold) +
                     " is outside [0, 1]");
  }
  const double scaled = std::ldexp(threshold, 64);
  if (scaled >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(scaled);
}

void GearWindow::roll_zeros(std::int64_t count) {
  // Only the last window_size bytes count, so at most that many zeros need rolling.
  const std::int64_t rolled = std::min(count, window_size_);
  for (std::int64_t i = 0; i < rolled; ++i) hash_ = 2 * hash_ + gear_[0];
  seen_ = std::min(window_size_, seen_ + count);
}

RabinKarpHash::RabinKarpHash(std::int64_t window_size, std::uint64_t seed)
    : window_(window_size, seed), seed_(seed) {}

void RabinKarpHash::set_threshold(double threshold) {
  limit_ = GearWindow::limit_for(threshold);
  threshold_ = threshold;
}

std::vector<std::int64_t> RabinKarpHash::next_chunk_boundaries(std::string_view buf,
                                                               std::int64_t prepend_bytes) {
  check_prepend(prepend_bytes);
  window_.roll_zeros(prepend_bytes);
  std::vector<std::int64_t> out;
  window_.scan(buf, limit_, [&out](std::int64_t pos, std::uint64_t) { out.push_back(pos); });
  return out;
}

RabinKarpMultiThresholdHash::RabinKarpMultiThresholdHash(std::int64_t window_size,
                                                         std::uint64_t seed,
                                                         std::vector<double> thresholds)
    : window_(window_size, seed), seed_(seed), thresholds_(std::move(thresholds)) {
  limits_.reserve(thresholds_.size());
  for (double t : thresholds_) {
    limits_.push_back(GearWindow::limit_for(t));
    max_limit_ = std::max(max_limit_, limits_.back());
  }
}

std::vector<std::int64_t> RabinKarpMultiThresholdHash::next_chunk_boundaries_with_thresholds(
    std::string_view buf, std::int64_t prepend_bytes) {
  check_prepend(prepend_bytes);
  window_.roll_zeros(prepend_bytes);
  std::vector<std::int64_t> out;
  window_.scan(buf, max_limit_, [&](std::int64_t pos, std::uint64_t score) {
    std::int64_t level = 0;
    for (std::size_t i = 0; i < limits_.size(); ++i) {
      if (score < limits_[i]) level = static_cast<std::int64_t>(i);
    }
    out.push_back(pos);
    out.push_back(level);
  });
  return out;
}

}  // namespace vclient::chunker
