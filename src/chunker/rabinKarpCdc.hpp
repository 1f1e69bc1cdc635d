// Content-defined chunking over the native rolling hash (rabinkarprh.hpp).
//
// `RabinKarpCDC` makes chunkers whose boundaries follow the content: a position ends a chunk
// when the rolling hash of the last `window_size` bytes passes the test whose threshold is
// 1.0 / chunk_size, so chunks are chunk_size bytes long on average. Window size, seed and
// threshold are the only parameters: no minimum or maximum chunk length. Each chunker owns
// its native hash, which carries the whole rolling state from call to call; the chunker
// never keeps or re-reads buffer bytes. Threads: see base.hpp.
#pragma once

#include "chunker/base.hpp"
#include "chunker/rabinkarprh.hpp"

namespace vclient::chunker {

class RabinKarpCDC : public BaseChunkingStrategy {
 public:
  // The rolling-hash chunker: one call of the native hash per buffer, answer unchanged.
  class Chunker : public BaseChunker {
   public:
    explicit Chunker(std::unique_ptr<RabinKarpHash> rolling_hash);

    using BaseChunker::next_chunk_boundaries;
    // Errors of the native hash propagate unchanged.
    [[nodiscard]] Boundaries next_chunk_boundaries(std::string_view buf,
                                                   std::int64_t prepend_bytes) override;

    [[nodiscard]] const RabinKarpHash& rolling_hash() const { return *rolling_hash_; }

   private:
    std::unique_ptr<RabinKarpHash> rolling_hash_;
  };

  // The rolling-hash multi-level chunker: one native hash serves every level.
  class MultiLevelChunker : public BaseMultiLevelChunker {
   public:
    explicit MultiLevelChunker(std::unique_ptr<RabinKarpMultiThresholdHash> rolling_hash);

    using BaseMultiLevelChunker::next_chunk_boundaries_levels;
    // Pairs off the native flat answer (boundary, level, ...); a last unpaired element is
    // dropped.
    [[nodiscard]] LevelBoundaries next_chunk_boundaries_levels(std::string_view buf,
                                                               std::int64_t prepend_bytes) override;

    // Pairs a flat boundary/level sequence as described above.
    [[nodiscard]] static LevelBoundaries pair_off(const std::vector<std::int64_t>& flat);

    [[nodiscard]] const RabinKarpMultiThresholdHash& rolling_hash() const { return *rolling_hash_; }

   private:
    std::unique_ptr<RabinKarpMultiThresholdHash> rolling_hash_;
  };

  // Both arguments are required. Throws nothing; a bad window size fails when a chunker
  // is created.
  RabinKarpCDC(std::int64_t window_size, std::uint64_t seed);

  // Throws `ZeroDivisionError` for a chunk size of 0 and `ValueError` for a negative one.
  [[nodiscard]] std::unique_ptr<BaseChunker> create_chunker(std::int64_t chunk_size) const override;
  // Throws like `create_chunker`, for any of the sizes.
  [[nodiscard]] std::unique_ptr<BaseMultiLevelChunker> create_multilevel_chunker(
      const std::vector<std::int64_t>& chunk_sizes) const override;

  [[nodiscard]] std::uint64_t seed() const { return seed_; }

 private:
  std::uint64_t seed_;
};

}  // namespace vclient::chunker
