// The native rolling hash under the content-defined chunker.
//
// `RabinKarpHash` rolls a polynomial hash over exactly the last `window_size` bytes of one
// stream, handed over in consecutive buffers, and reports the positions where the hash
// passes the boundary test that its threshold drives; `RabinKarpMultiThresholdHash` does
// the same for several thresholds at once and tags each boundary with its level.
//
// The arithmetic: every byte value b maps to a word G[b] of window_size bits drawn from the
// seed, and the hash after a byte is h = 2*h + G[b] modulo 2^window_size, i.e. the sum of
// G[b_j]*2^j over the last window_size bytes (a Rabin-Karp polynomial with base 2): a byte
// leaves the window by being shifted out, so no byte is ever re-read. The boundary test
// reads the hash as a binary fraction in [0, 1), led by its top bits, which mix every byte
// of the window, and declares a boundary where that fraction is below the threshold, so a
// position ends a chunk with probability `threshold`.
//
// Fixed rules of this component:
// - positions before the stream's first full window are never boundaries;
// - boundaries depend only on the stream's bytes, window size, seed and threshold, never on
//   where the stream was cut into buffers (the rolling state carries over);
// - a window holding one repeated byte value (a run of zeros, say) never passes the test
//   for any threshold up to 0.5, so zero-filled content has no boundary at all;
// - prepended zero bytes are stream content, but boundaries among them are not reported.
//
// Threads: an object is one stream's state; use it from one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vclient::chunker {

// The rolling state and the scan shared by both hash classes.
class GearWindow {
 public:
  // Throws `ValueError` unless 1 <= window_size <= 64.
  GearWindow(std::int64_t window_size, std::uint64_t seed);

  // The test limit for a threshold: a score below it is a boundary.
  // Throws `ValueError` unless 0 <= threshold <= 1 (NaN included).
  [[nodiscard]] static std::uint64_t limit_for(double threshold);

  // Rolls `count` zero bytes into the window without reporting anything.
  void roll_zeros(std::int64_t count);

  // Rolls every byte of `buf`; calls hit(position, score) for each position (1-based end
  // offset in `buf`) whose score is below `limit`, in ascending order.
  template <class Hit>
  void scan(std::string_view buf, std::uint64_t limit, Hit&& hit);

  [[nodiscard]] std::int64_t window_size() const { return window_size_; }

 private:
  // G[b] << (64 - window_size): the hash is kept in the top window_size bits of a 64-bit
  // word, so a byte leaves the window by overflowing out of the word, and the word itself
  // is the score (the hash read as a binary fraction).
  std::array<std::uint64_t, 256> gear_{};
  std::int64_t window_size_;
  std::uint64_t hash_ = 0;
  std::int64_t seen_ = 0;     // bytes seen so far, saturated at window_size
};

// One stream, one threshold.
class RabinKarpHash {
 public:
  // Throws `ValueError` unless 1 <= window_size <= 64. The threshold starts at 0 (no
  // boundaries) until `set_threshold`.
  RabinKarpHash(std::int64_t window_size, std::uint64_t seed);

  // The share of positions that end a chunk (1.0 / expected chunk size).
  // Throws `ValueError` unless 0 <= threshold <= 1.
  void set_threshold(double threshold);

  // Boundaries in `buf` (ascending end offsets from 1 to buf.size()), after rolling
  // `prepend_bytes` zero bytes in first. Throws `ValueError` for a negative prepend_bytes.
  [[nodiscard]] std::vector<std::int64_t> next_chunk_boundaries(std::string_view buf,
                                                                std::int64_t prepend_bytes = 0);

  [[nodiscard]] std::int64_t window_size() const { return window_.window_size(); }
  [[nodiscard]] std::uint64_t seed() const { return seed_; }
  [[nodiscard]] double threshold() const { return threshold_; }

 private:
  GearWindow window_;
  std::uint64_t seed_;
  double threshold_ = 0.0;
  std::uint64_t limit_ = 0;
};

// One stream, several thresholds; level i belongs to thresholds[i].
class RabinKarpMultiThresholdHash {
 public:
  // Throws `ValueError` for a bad window size or any threshold outside [0, 1].
  RabinKarpMultiThresholdHash(std::int64_t window_size, std::uint64_t seed,
                              std::vector<double> thresholds);

  // A flat sequence: boundary, level, boundary, level ... in ascending boundary order.
  // A position passes level i when its score is below thresholds[i]; it is listed once,
  // with the highest level it passes. Throws `ValueError` for a negative prepend_bytes.
  [[nodiscard]] std::vector<std::int64_t> next_chunk_boundaries_with_thresholds(
      std::string_view buf, std::int64_t prepend_bytes = 0);

  [[nodiscard]] std::int64_t window_size() const { return window_.window_size(); }
  [[nodiscard]] std::uint64_t seed() const { return seed_; }
  [[nodiscard]] const std::vector<double>& thresholds() const { return thresholds_; }

 private:
  GearWindow window_;
  std::uint64_t seed_;
  std::vector<double> thresholds_;
  std::vector<std::uint64_t> limits_;
  std::uint64_t max_limit_ = 0;
};

// ---- implementation of the hot loop (a template, so that the hit handler inlines)

template <class Hit>
void GearWindow::scan(std::string_view buf, std::uint64_t limit, Hit&& hit) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(buf.data());
  const auto* const end = begin + buf.size();
  const auto* p = begin;
  const std::uint64_t* const gear = gear_.data();
  std::uint64_t h = hash_;
  // Until the byte that fills the first window, roll without testing.
  if (seen_ < window_size_) {
    const auto warm = std::min<std::int64_t>(window_size_ - 1 - seen_, end - p);
    for (const auto* stop = p + std::max<std::int64_t>(warm, 0); p < stop; ++p) h = 2 * h + gear[*p];
    seen_ = std::min<std::int64_t>(window_size_, seen_ + static_cast<std::int64_t>(buf.size()));
  }
  // One shift-and-add per byte (a single lea on x86-64) carries the hash; the test is
  // one compare whose branch is almost never taken.
#pragma GCC unroll 8
  for (; p < end; ++p) {
    h = 2 * h + gear[*p];
    if (h < limit) [[unlikely]] hit(p + 1 - begin, h);
  }
  hash_ = h;
}

}  // namespace vclient::chunker
