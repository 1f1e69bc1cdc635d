/*
 * Builds chunkers around the native rolling hash and passes their calls on to it. A create call
 * turns each chunk size into a threshold and moves a new hash into the chunker, so chunkers made
 * by one strategy share no rolling state. The multi-level variant also regroups the hash's flat
 * answer into pairs.
 */
#include "chunker/rabinKarpCdc.hpp"

#include "chunker/errors.hpp"

namespace vclient::chunker {

namespace {

// A size of 4096 gives 1/4096, about 0.000244. A negative size gives a negative threshold, which
// `GearWindow::limit_for` rejects with `ValueError`.
double threshold_for(std::int64_t chunk_size) {
  if (chunk_size == 0) throw ZeroDivisionError("RabinKarpCDC: chunk size is 0");
  return 1.0 / static_cast<double>(chunk_size);
}

}  // namespace

RabinKarpCDC::Chunker::Chunker(std::unique_ptr<RabinKarpHash> rolling_hash)
    : rolling_hash_(std::move(rolling_hash)) {}

Boundaries RabinKarpCDC::Chunker::next_chunk_boundaries(std::string_view buf,
                                                        std::int64_t prepend_bytes) {
  return rolling_hash_->next_chunk_boundaries(buf, prepend_bytes);
}

RabinKarpCDC::MultiLevelChunker::MultiLevelChunker(
    std::unique_ptr<RabinKarpMultiThresholdHash> rolling_hash)
    : rolling_hash_(std::move(rolling_hash)) {}

LevelBoundaries RabinKarpCDC::MultiLevelChunker::next_chunk_boundaries_levels(
    std::string_view buf, std::int64_t prepend_bytes) {
  return pair_off(rolling_hash_->next_chunk_boundaries_with_thresholds(buf, prepend_bytes));
}

LevelBoundaries RabinKarpCDC::MultiLevelChunker::pair_off(const std::vector<std::int64_t>& flat) {
  LevelBoundaries out;
  out.reserve(flat.size() / 2);
  // {5, 0, 9, 1} becomes (5, 0), (9, 1). Testing i + 1 instead of size() - 1 avoids unsigned
  // wraparound on an empty input.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2) out.emplace_back(flat[i], flat[i + 1]);
  return out;
}

RabinKarpCDC::RabinKarpCDC(std::int64_t window_size, std::uint64_t seed) : seed_(seed) {
  window_size_ = window_size;
}

std::unique_ptr<BaseChunker> RabinKarpCDC::create_chunker(std::int64_t chunk_size) const {
  auto hash = std::make_unique<RabinKarpHash>(window_size_, seed_);
  hash->set_threshold(threshold_for(chunk_size));
  return std::make_unique<Chunker>(std::move(hash));
}

std::unique_ptr<BaseMultiLevelChunker> RabinKarpCDC::create_multilevel_chunker(
    const std::vector<std::int64_t>& chunk_sizes) const {
  std::vector<double> thresholds;
  thresholds.reserve(chunk_sizes.size());
  // The order must be kept: a level is the index of its size in `chunk_sizes`.
  for (std::int64_t size : chunk_sizes) thresholds.push_back(threshold_for(size));
  return std::make_unique<MultiLevelChunker>(
      std::make_unique<RabinKarpMultiThresholdHash>(window_size_, seed_, std::move(thresholds)));
}

}  // namespace vclient::chunker
